// index_coding.h - a match's candidate index through the range coder.
//
// The index is the candidate's place in the list in use, coded with that
// list's slot counts in slot order: the context's own list with its running
// total, or the filtered list with the exact sum of its counts.
//
// The format: doc/format.md, sections 5.6 and 5.7.
#ifndef VEXM_ROLZ_INDEX_CODING_H
#define VEXM_ROLZ_INDEX_CODING_H

#include <cstdint>

#include "coder/range_coder.h"
#include "common/compiler.h"
#include "rolz/list_view.h"

namespace vexm {

// A candidate index as the range coder takes it.
struct IndexSymbol {
  std::uint32_t cum = 0;
  std::uint32_t freq = 0;
  std::uint32_t total = 0;
  void encode(RangeEncoder& encoder) const { encoder.encode(cum, freq, total); }
};

// Whether a match in a context with `candidateCount` insertions this block
// codes its index: with fewer than two it is implied as 0.
inline bool indexIsCoded(std::int32_t candidateCount) { return candidateCount > 1; }

// The chosen candidate's place in `list` as a coder symbol: its cumulative
// count, its count and the list total.
inline IndexSymbol indexSymbol(const ListView& list, const Candidate& chosen) {
  const int k = chosen.slot;
  if (!list.filtered) {
    std::uint32_t cum = static_cast<std::uint32_t>(k);
    for (int i = 0; i < k; ++i) cum += list.counts[i];
    return {cum, list.count(k), list.total};
  }
  std::uint32_t cum = 0;
  std::uint32_t total = 0;
  list.forEachEligible([&](int slot) {
    const std::uint32_t c = list.count(slot);
    if (slot < k) cum += c;
    total += c;
  });
  return {cum, list.count(k), total};
}

// The sum of 16 stored counts (each count less 1).
inline std::uint32_t storedSum16(const std::uint8_t* counts) {
#if VEXM_HAVE_SSE2
  const __m128i sums = _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(counts)), _mm_setzero_si128());
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
#else
  std::uint32_t sum = 0;
  for (int i = 0; i < 16; ++i) sum += counts[i];
  return sum;
#endif
}

// Decodes a match's candidate in the filtered `list`; false when the data
// names none. Out of line: it walks the filtered list twice, and keeping it
// apart leaves the decompressor's token loop small.
bool decodeFilteredIndex(RangeDecoder& decoder, const ListView& list, std::int32_t candidateCount,
                         Candidate* chosen);

// Decodes a match's candidate in `list`, the list in use; false when the
// data names none.
inline bool decodeIndex(RangeDecoder& decoder, const ListView& list, std::int32_t candidateCount, Candidate* chosen) {
  if (list.filtered) return decodeFilteredIndex(decoder, list, candidateCount, chosen);
  int k = 0;
  if (indexIsCoded(candidateCount)) {
    const std::uint32_t target = decoder.getFreq(list.total);
    std::uint32_t cum = 0;
    // Blocks of 16 slots whose counts all fit below the target are passed
    // at once; the scan stops at the last slot, so the last block is its.
    for (; k + 16 < list.slotCount; k += 16) {
      const std::uint32_t block = storedSum16(list.counts + k) + 16;
      if (cum + block > target) break;
      cum += block;
    }
    while (k < list.slotCount - 1 && cum + list.count(k) <= target) cum += list.count(k++);
    if (cum + list.count(k) <= target) return false;
    decoder.decode(cum, list.count(k));
  }
  if (k >= list.size) return false;
  *chosen = {k, k, storedPosition(list.storedSlot(k))};
  return true;
}

}  // namespace vexm

#endif  // VEXM_ROLZ_INDEX_CODING_H
