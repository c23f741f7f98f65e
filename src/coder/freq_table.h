// freq_table.h - adaptive frequency tables for the match length.
//
// One count per symbol, the exact sum beside it. Each coded symbol's count
// grows by a fixed increment; once the sum passes the limit every count x
// becomes x - (x >> shift), so recent symbols outweigh old ones and no count
// ever reaches 0. Cumulative sums are recomputed by a linear pass.
//
// The format: doc/format.md, section 9.
#ifndef VEXM_CODER_FREQ_TABLE_H
#define VEXM_CODER_FREQ_TABLE_H

#include <cstdint>

#include "coder/range_coder.h"
#include "format/constants.h"

namespace vexm {

template <int kSymbols, std::uint32_t kIncrement, std::uint32_t kLimit, int kShift>
struct FreqTable {
  static constexpr int symbols = kSymbols;

  std::uint16_t counts[kSymbols];
  std::uint32_t total = kSymbols;

  FreqTable() {
    for (auto& c : counts) c = 1;
  }

  void encode(RangeEncoder& encoder, int symbol) {
    std::uint32_t cum = 0;
    int s = 0;
    if constexpr (kBlocked) {
      for (; s + kBlock <= symbol; s += kBlock) cum += blockSum(s);
    }
    for (; s < symbol; ++s) cum += counts[s];
    encoder.encode(cum, counts[symbol], total);
    update(symbol);
  }

  int decode(RangeDecoder& decoder) {
    const int s = peek(decoder);
    update(s);
    return s;
  }

  // As decode, leaving the counts as they are.
  int peek(RangeDecoder& decoder) const {
    std::uint32_t v = decoder.getFreq(total);
    std::uint32_t cum = 0;
    int s = 0;
    if constexpr (kBlocked) {
      // A block whose counts all fit below v would be passed symbol by
      // symbol: it is passed at once. The last block is left to the scan,
      // which stops at the last symbol.
      for (; s + kBlock < kSymbols; s += kBlock) {
        const std::uint32_t block = blockSum(s);
        if (cum + block > v) break;
        cum += block;
      }
    }
    while (s < kSymbols - 1 && cum + counts[s] <= v) cum += counts[s++];
    decoder.decode(cum, counts[s]);
    return s;
  }

  // Long tables are searched in blocks of 16 counts.
  static constexpr int kBlock = 16;
  static constexpr bool kBlocked = kSymbols >= 4 * kBlock && kSymbols % kBlock == 0;

  std::uint32_t blockSum(int from) const {
    std::uint32_t sum = 0;
    for (int i = 0; i < kBlock; ++i) sum += counts[from + i];
    return sum;
  }

  void update(int symbol) {
    counts[symbol] = static_cast<std::uint16_t>(counts[symbol] + kIncrement);
    total += kIncrement;
    if (total > kLimit) {
      total = 0;
      for (auto& c : counts) {
        c = static_cast<std::uint16_t>(c - (c >> kShift));
        total += c;
      }
    }
  }
};

using FreqTable16 = FreqTable<16, 15, format::kCountTotalLimit, 2>;
using FreqTable256 = FreqTable<256, 63, format::kLongCountTotalLimit, 1>;

}  // namespace vexm

#endif  // VEXM_CODER_FREQ_TABLE_H
