// nibble_table.h - the 16-symbol statistics of one literal context.
//
// Stored with their initial state subtracted (a count c as c - 1, the total
// as total - 16), so that all-zero memory is a fresh table: the large context
// arrays come zeroed from the system and only the pages a run reaches are
// ever touched.
#ifndef VEXM_LITERAL_NIBBLE_TABLE_H
#define VEXM_LITERAL_NIBBLE_TABLE_H

#include <cstdint>

#include "coder/range_coder.h"

namespace vexm {

struct NibbleTable {
  std::uint8_t countsLess1[16];   // count of each nibble value, minus 1
  std::uint16_t totalLess16;      // sum of the counts, minus 16

  std::uint32_t count(int symbol) const { return countsLess1[symbol] + 1u; }
  std::uint32_t total() const { return totalLess16 + 16u; }

  void encode(RangeEncoder& encoder, int symbol) const {
    std::uint32_t cum = static_cast<std::uint32_t>(symbol);
    for (int s = 0; s < symbol; ++s) cum += countsLess1[s];
    encoder.encode(cum, count(symbol), total());
  }

  int decode(RangeDecoder& decoder) const {
    std::uint32_t v = decoder.getFreq(total());
    std::uint32_t cum = 0;
    int s = 0;
    while (s < 15 && cum + count(s) <= v) cum += count(s++);
    decoder.decode(cum, count(s));
    return s;
  }

  // Adds `increment`; when the raised count passes 128 every count is halved,
  // rounding up, so none drops below 1.
  void update(int symbol, int increment) {
    countsLess1[symbol] = static_cast<std::uint8_t>(countsLess1[symbol] + increment);
    totalLess16 = static_cast<std::uint16_t>(totalLess16 + increment);
    if (countsLess1[symbol] >= 128) {
      std::uint32_t sum = 0;
      for (auto& c : countsLess1) {
        std::uint32_t x = c + 1u;
        x -= x >> 1;
        c = static_cast<std::uint8_t>(x - 1);
        sum += x;
      }
      totalLess16 = static_cast<std::uint16_t>(sum - 16);
    }
  }
};

static_assert(sizeof(NibbleTable) == 18);

}  // namespace vexm

#endif  // VEXM_LITERAL_NIBBLE_TABLE_H
