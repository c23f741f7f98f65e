// index_coding.cc - decoding an index into the filtered list.
#include "rolz/index_coding.h"

namespace vexm {

// Sums the eligible slots' counts, then walks them again in the same slot order to find whose
// range holds the decoder's target; these ranges must equal those indexSymbol gives the encoder.
bool decodeFilteredIndex(RangeDecoder& decoder, const ListView& list, std::int32_t candidateCount,
                         Candidate* chosen) {
  if (!indexIsCoded(candidateCount)) {
    *chosen = list.candidateAt(0);
    // Nothing is read from the coder here; the source is -1 when no entry is eligible.
    return chosen->source >= 0;
  }
  std::uint32_t total = 0;
  list.forEachInSlotOrder(list.eligible, [&](int slot, int) {
    total += list.count(slot);
    return true;
  });
  if (total == 0) return false;  // no candidate starts with the byte
  const std::uint32_t target = decoder.getFreq(total);
  std::uint32_t cum = 0;
  int j = 0;
  bool found = false;
  list.forEachInSlotOrder(list.eligible, [&](int slot, int entry) {
    const std::uint32_t c = list.count(slot);
    // With counts 3, 1, 2 and target 3, the first slot is passed (0 + 3 <= 3) and the second,
    // covering just 3, is chosen with j = 1.
    if (cum + c <= target) {
      cum += c;
      ++j;
      return true;
    }
    *chosen = {j, slot, storedPosition(list.stored[entry])};
    found = true;
    return false;
  });
  // A target at or beyond the total passes every slot.
  if (!found) return false;
  decoder.decode(cum, list.count(chosen->slot));
  return true;
}

}  // namespace vexm
