// list_view.h - one context's candidate list as a token reads it, and the
// candidates a match names in it.
//
// The format: doc/format.md, section 5.6.
#ifndef VEXM_ROLZ_LIST_VIEW_H
#define VEXM_ROLZ_LIST_VIEW_H

#include <algorithm>
#include <bit>
#include <cstdint>

#include "common/compiler.h"
#include "rolz/slot_mask.h"

namespace vexm {

// One candidate of the current list, as a match names it.
struct Candidate {
  int listIndex = 0;        // its place in the current list: the coded symbol
  int slot = 0;             // its slot in the context's own list, whose count it raises
  std::int32_t source = 0;  // the window index it names
};

// A context's list, read-only. Its filled slots are entries 0 .. size - 1
// of `stored` and `bytes`, though not in slot order (see CandidateTable): a
// list that is filling holds slot k at entry size - 1 - k; a full one holds
// slots 0 .. front - 1 in place and the slots from `front` on as a ring that
// starts at entry `back`. `counts` are in slot order, one per slot of the
// list's `slotCount`, filled or not.
//
// After a match the list in use is the filtered list: the candidates whose
// first byte is the one known to come next, in slot order. It is not built:
// `eligible` marks their entries, and an index into it counts only them.
struct ListView {
  const std::uint32_t* stored = nullptr;  // stored positions, tags included
  const std::uint8_t* bytes = nullptr;    // the byte at each stored position
  const std::uint8_t* counts = nullptr;   // stored form: count - 1
  std::uint32_t total = 0;                // real total of the context's list
  int slotCount = 0;
  int size = 0;                           // filled slots
  int front = 0;
  int back = 0;
  bool reversed = false;                  // filling: slot k at entry size - 1 - k
  bool filtered = false;
  SlotMask eligible;                      // filtered: the entries it keeps

  std::uint32_t count(int k) const { return counts[k] + 1u; }
  // The entry that holds slot k (below size).
  int entryOf(int k) const {
    if (reversed) return size - 1 - k;
    if (k < front) return k;
    const int at = k - front + back;
    return at < size ? at : at - (size - front);
  }
  std::uint32_t storedSlot(int k) const { return stored[entryOf(k)]; }
  // The slot that entry e holds.
  int slotOf(int e) const {
    if (reversed) return size - 1 - e;
    if (e < front) return e;
    return e >= back ? front + e - back : front + size - back + e - front;
  }

  // Calls f(slot, entry) for the entries set in `m`, in slot order, while f
  // returns true.
  template <typename F>
  VEXM_ALWAYS_INLINE void forEachInSlotOrder(const SlotMask& m, F&& f) const {
    if (reversed) {
      forEachFalling(m, size, f);
      return;
    }
    const int head = std::min(front, size);
    if (!forEachRising(m, 0, head, 0, f)) return;
    if (!forEachRising(m, back, size, head, f)) return;
    forEachRising(m, head, back, head + size - back, f);
  }

  // Calls f(slot) for each candidate of the filtered list, in no set order.
  template <typename F>
  VEXM_ALWAYS_INLINE void forEachEligible(F&& f) const {
    for (int w = 0; w < 4; ++w) {
      for (std::uint64_t bits = eligible.word[w]; bits != 0; bits &= bits - 1) f(slotOf(64 * w + std::countr_zero(bits)));
    }
  }

  // The candidate at `listIndex` of this list (-1 as its source when there
  // is none).
  Candidate candidateAt(int listIndex) const {
    if (!filtered) return {listIndex, listIndex, storedPosition(storedSlot(listIndex))};
    Candidate found{listIndex, 0, -1};
    int j = 0;
    forEachInSlotOrder(eligible, [&](int slot, int entry) {
      if (j++ < listIndex) return true;
      found.slot = slot;
      found.source = storedPosition(stored[entry]);
      return false;
    });
    return found;
  }

  // The candidate in slot `slot` of the context's list (a filled one, and
  // eligible when the list is filtered), named by its place in this list.
  Candidate candidateInSlot(int slot) const {
    int listIndex = slot;
    if (filtered) {
      listIndex = 0;
      forEachInSlotOrder(eligible, [&](int k, int) {
        if (k >= slot) return false;
        ++listIndex;
        return true;
      });
    }
    return {listIndex, slot, storedPosition(storedSlot(slot))};
  }
};

}  // namespace vexm

#endif  // VEXM_ROLZ_LIST_VIEW_H
