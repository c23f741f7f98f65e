// nibble_table.h - the 16-symbol statistics of one literal context.
//
// Stored with their initial state subtracted (a count c as c - 1), so that
// all-zero memory is a fresh table: the large context arrays come zeroed from
// the system and only the pages a run reaches are ever touched. The total is
// not stored but summed when needed (one SIMD sum of 16 bytes), which keeps a
// table at 16 aligned bytes: a table never straddles two cache lines, and
// four share one.
//
// The format: doc/format.md, section 8.1.
#ifndef VEXM_LITERAL_NIBBLE_TABLE_H
#define VEXM_LITERAL_NIBBLE_TABLE_H

#include <bit>
#include <cstdint>

#include "coder/range_coder.h"
#include "common/compiler.h"

namespace vexm {

struct alignas(16) NibbleTable {
  // Count of each nibble value, minus 1. Between updates every count is at
  // most 128; an update may raise one to 153 before the halving.
  std::uint8_t countsLess1[16];

  std::uint32_t count(int symbol) const { return countsLess1[symbol] + 1u; }
  std::uint32_t total() const { return sumBelow(16) + 16u; }

  // Sum of the stored values of the symbols below `symbol` (0..16).
  std::uint32_t sumBelow(int symbol) const {
#if VEXM_HAVE_SSE2
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(countsLess1));
    const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i below = _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(symbol)));
    const __m128i sums = _mm_sad_epu8(_mm_and_si128(v, below), _mm_setzero_si128());
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
#else
    std::uint32_t sum = 0;
    for (int s = 0; s < symbol; ++s) sum += countsLess1[s];
    return sum;
#endif
  }

  void encode(RangeEncoder& encoder, int symbol) const {
    encoder.encode(sumBelow(symbol) + static_cast<std::uint32_t>(symbol), count(symbol), total());
  }

  int decode(RangeDecoder& decoder) const {
#if VEXM_HAVE_SSE2
    // The symbol is the number of running sums of the counts (through symbol
    // 0, 1, ..., 14) that are at most v, and the counts below it are those
    // of the lanes whose running sum is at most v. The sums, in 16-bit lanes
    // (they stay below 16 * 154), do not depend on v, so the coder's chain
    // from v to the next symbol is only the comparison and two reductions.
    const __m128i stored = _mm_load_si128(reinterpret_cast<const __m128i*>(countsLess1));
    const __m128i zero = _mm_setzero_si128();
    const __m128i halves = _mm_sad_epu8(stored, zero);
    const std::uint32_t v = decoder.getFreq(
        static_cast<std::uint32_t>(_mm_cvtsi128_si32(halves) + _mm_extract_epi16(halves, 4)) + 16);
    const __m128i one = _mm_set1_epi16(1);
    const __m128i countsLow = _mm_add_epi16(_mm_unpacklo_epi8(stored, zero), one);
    const __m128i countsHigh = _mm_add_epi16(_mm_unpackhi_epi8(stored, zero), one);
    __m128i low = _mm_add_epi16(countsLow, _mm_slli_si128(countsLow, 2));
    __m128i high = _mm_add_epi16(countsHigh, _mm_slli_si128(countsHigh, 2));
    low = _mm_add_epi16(low, _mm_slli_si128(low, 4));
    high = _mm_add_epi16(high, _mm_slli_si128(high, 4));
    low = _mm_add_epi16(low, _mm_slli_si128(low, 8));
    high = _mm_add_epi16(high, _mm_slli_si128(high, 8));
    const __m128i lowTotal = _mm_shufflehi_epi16(low, 0xFF);  // lanes 4 to 7: the sum of the low eight
    high = _mm_add_epi16(high, _mm_unpackhi_epi64(lowTotal, lowTotal));
    const __m128i target = _mm_set1_epi16(static_cast<short>(v));
    const __m128i aboveLow = _mm_cmpgt_epi16(low, target);
    const __m128i aboveHigh = _mm_cmpgt_epi16(high, target);
    // The sum through symbol 15 is the total, above v, so a bit is always set.
    const int s = std::countr_zero(static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(aboveLow, aboveHigh))));
    // The counts below it, summed in bytes: each 16-bit count's high byte is 0.
    const __m128i below = _mm_add_epi32(_mm_sad_epu8(_mm_andnot_si128(aboveLow, countsLow), zero),
                                        _mm_sad_epu8(_mm_andnot_si128(aboveHigh, countsHigh), zero));
    const auto cum = static_cast<std::uint32_t>(_mm_cvtsi128_si32(below) + _mm_extract_epi16(below, 4));
#else
    const std::uint32_t v = decoder.getFreq(total());
    std::uint32_t cum = 0;
    int s = 0;
    while (s < 15 && cum + count(s) <= v) cum += count(s++);
#endif
    decoder.decode(cum, count(s));
    return s;
  }

  // Adds `increment`; when the raised count passes 128 every count is halved,
  // rounding up, so none drops below 1. In stored form (c - 1) that halving
  // is a plain shift: ceil((s + 1) / 2) - 1 = s >> 1.
  void update(int symbol, int increment) {
    countsLess1[symbol] = static_cast<std::uint8_t>(countsLess1[symbol] + increment);
    if (countsLess1[symbol] >= 128) {
      for (auto& c : countsLess1) c = static_cast<std::uint8_t>(c >> 1);
    }
  }
};

static_assert(sizeof(NibbleTable) == 16);

// The table of models that never learn: every count 1, total 16.
inline constexpr NibbleTable kUniformNibbleTable = {};

}  // namespace vexm

#endif  // VEXM_LITERAL_NIBBLE_TABLE_H
