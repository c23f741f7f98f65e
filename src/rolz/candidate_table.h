// candidate_table.h - the reduced-offset dictionary.
//
// For each of the 65536 order-2 contexts a list of `slotCount` earlier
// positions where the context occurred, with one frequency count per slot
// index. A match is sent as the index of a slot in the current context's list,
// coded with those counts, never as a distance.
//
// Lists keep their filled slots as a prefix. A new position enters slot 0 of
// an empty list, then slot (n >> 4) + 1 while the list fills, then slot
// floor(4 * slotCount / 7) of a full one, pushing later slots back. A match
// moves its position to slot 0; counts stay with slot indices, so they measure
// how often each index is chosen. After a match only candidates that start
// with the byte known to follow it are eligible: the filtered list.
//
// Storage is offset so that zeroed memory is the empty state: a position is
// stored as position + 1 (0 = empty slot), a count as count - 1 and a total
// as total - 1. A context gets its list from a pool at its first insertion in
// a block, and a record per context names its list (0: the pool's first
// list, which stays empty) and holds what every token reads of it: the
// insertion count, the total and where the list's ring starts. So a small
// input touches only a few pages, and a new block clears only the lists the
// last one used.
//
// No insertion shifts a whole list: a full list keeps its tail as a ring, and
// a filling one its slots in reverse (see CandidateTable).
//
// A window index needs 25 bits. On the compressing side the 7 bits above it
// hold a hash of the four bytes at the position (its tag): two positions
// whose tags differ cannot share four bytes, so the search passes over most
// candidates without reading the window there. The decompressor, which does
// not know those bytes yet when it enters a position, stores tag 0 and never
// reads tags.
#ifndef VEXM_ROLZ_CANDIDATE_TABLE_H
#define VEXM_ROLZ_CANDIDATE_TABLE_H

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>

#include "coder/range_coder.h"
#include "common/simd.h"
#include "common/zeroed_array.h"
#include "rolz/block_window.h"

namespace vexm {

inline constexpr int kMaxSlotCount = 255;
inline constexpr int kNoContext = 0x200000;  // differs from every real context
// Readable entries behind the end of every run of stored positions, so that
// vector kernels may load whole vectors and mask what lies past a run.
inline constexpr int kListSlack = 16;

inline constexpr std::uint32_t kSlotPositionMask = 0x1FFFFFF;  // position + 1, up to kFullLimit + 1
inline constexpr std::uint32_t kSlotTagMask = ~kSlotPositionMask;
static_assert(kFullLimit + 1 <= static_cast<std::int32_t>(kSlotPositionMask));

// The tag of window index p, in its place in a stored slot: a hash of the
// bytes p to p + 3 (the window has spare bytes behind the block for it).
inline std::uint32_t tagAt(const std::uint8_t* buffer, std::int32_t p) {
  std::uint32_t x;
  std::memcpy(&x, buffer + p, 4);
  return (x * 0x9E3779B1u) & kSlotTagMask;
}

// The window index a stored slot names (-1 for an empty one).
inline std::int32_t slotIndex(std::uint32_t stored) {
  return static_cast<std::int32_t>(stored & kSlotPositionMask) - 1;
}

// The visiting loops below run per token with a small callback: always
// inlined, so that the callback is too.

// One bit per stored entry of a list (bit i of the mask: entry i), as the
// vector kernels find them.
struct SlotMask {
  std::uint64_t word[4] = {};
  bool test(int i) const { return (word[i >> 6] >> (i & 63)) & 1; }
};

// The entries 0 .. count - 1 whose tag is `tag` (a tag in its slot place).
inline SlotMask entriesWithTag(const std::uint32_t* stored, int count, std::uint32_t tag) {
  SlotMask m;
#if VEXM_HAVE_SSE2
  // Sixteen entries a round; the last may reach past `count` into readable
  // memory (kListSlack) and is cut off below.
  const __m128i want = _mm_set1_epi32(static_cast<int>(tag));
  const __m128i mask = _mm_set1_epi32(static_cast<int>(kSlotTagMask));
  auto same = [&](int k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stored + k));
    return _mm_cmpeq_epi32(_mm_and_si128(v, mask), want);
  };
  for (int k = 0; k < count; k += 16) {
    const __m128i low = _mm_packs_epi32(same(k), same(k + 4));
    const __m128i high = _mm_packs_epi32(same(k + 8), same(k + 12));
    const auto bits = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(low, high))));
    m.word[k >> 6] |= bits << (k & 63);
  }
  if ((count & 63) != 0) m.word[count >> 6] &= (std::uint64_t{1} << (count & 63)) - 1;
#else
  for (int k = 0; k < count; ++k) {
    if (((stored[k] ^ tag) & kSlotTagMask) == 0) m.word[k >> 6] |= std::uint64_t{1} << (k & 63);
  }
#endif
  return m;
}

// Entries 0 .. count - 1 all set.
inline SlotMask firstEntries(int count) {
  SlotMask m;
  for (int w = 0; w < 4; ++w) {
    const int bits = std::clamp(count - 64 * w, 0, 64);
    m.word[w] = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  }
  return m;
}

// The entries 0 .. count - 1 whose byte is `value`. `bytes` must be readable
// up to the next multiple of 16 entries.
inline SlotMask entriesWithByte(const std::uint8_t* bytes, int count, std::uint8_t value) {
  SlotMask m;
#if VEXM_HAVE_SSE2
  const __m128i want = _mm_set1_epi8(static_cast<char>(value));
  for (int k = 0; k < count; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k));
    const auto bits = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want))));
    m.word[k >> 6] |= bits << (k & 63);
  }
  if ((count & 63) != 0) m.word[count >> 6] &= (std::uint64_t{1} << (count & 63)) - 1;
#else
  for (int k = 0; k < count; ++k) {
    if (bytes[k] == value) m.word[k >> 6] |= std::uint64_t{1} << (k & 63);
  }
#endif
  return m;
}

// Calls f(slot, entry) for the set entries lo .. hi - 1 in increasing order,
// slot being `slotOfLo` + (entry - lo), while f returns true. False when f
// stopped it.
template <typename F>
VEXM_ALWAYS_INLINE inline bool forEachRising(const SlotMask& m, int lo, int hi, int slotOfLo, F&& f) {
  for (int w = lo >> 6; w < 4 && 64 * w < hi; ++w) {
    std::uint64_t bits = m.word[w];
    if (64 * w < lo) bits &= ~std::uint64_t{0} << (lo & 63);
    if (64 * w + 64 > hi) bits &= (std::uint64_t{1} << (hi & 63)) - 1;
    while (bits != 0) {
      const int entry = 64 * w + std::countr_zero(bits);
      bits &= bits - 1;
      if (!f(slotOfLo + entry - lo, entry)) return false;
    }
  }
  return true;
}

// The same for entries n - 1 down to 0, slot n - 1 - entry.
template <typename F>
VEXM_ALWAYS_INLINE inline bool forEachFalling(const SlotMask& m, int n, F&& f) {
  for (int w = (n - 1) >> 6; w >= 0; --w) {
    std::uint64_t bits = m.word[w];
    while (bits != 0) {
      const int entry = 64 * w + 63 - std::countl_zero(bits);
      bits &= ~(std::uint64_t{1} << (entry & 63));
      if (!f(n - 1 - entry, entry)) return false;
    }
  }
  return true;
}

// A context's list, read-only. Its filled slots are entries 0 .. size - 1
// of `stored` and `bytes`, though not in slot order (see CandidateTable): a
// list that is filling holds slot k at entry size - 1 - k; a full one holds
// slots 0 .. front - 1 in place and the slots from `front` on as a ring that
// starts at entry `back`. `counts` are in slot order.
//
// After a match the list in use is the filtered list: the candidates whose
// first byte is the one known to come next, in slot order. It is not built:
// `eligible` marks their entries, and an index into it counts only them.
struct ListView {
  const std::uint32_t* stored = nullptr;  // stored positions, tags included
  const std::uint8_t* bytes = nullptr;    // the byte at each stored position
  const std::uint8_t* counts = nullptr;   // stored form: count - 1
  std::uint32_t total = 0;                // real total of the context's list
  int size = 0;                           // filled slots
  bool reversed = false;                  // filling: slot k at entry size - 1 - k
  int front = 0;
  int back = 0;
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
};

// One candidate of the current list, as a match names it.
struct Candidate {
  int listIndex = 0;        // its place in the current list: the coded symbol
  int slot = 0;             // its slot in the context's own list, whose count it raises
  std::int32_t source = 0;  // the window index it names
};

// A candidate index as the range coder takes it.
struct IndexSymbol {
  std::uint32_t cum = 0;
  std::uint32_t freq = 0;
  std::uint32_t total = 0;
  void encode(RangeEncoder& encoder) const { encoder.encode(cum, freq, total); }
};

class CandidateTable {
 public:
  static constexpr int kCountIncrement = 3;

  // `searchTags`: enter each position with its tag, for the match search.
  CandidateTable(BlockWindow& window, int slotCount, bool searchTags = false);  // throws std::bad_alloc

  // Empties every list for a new block (the window is reset by its owner).
  void resetForBlock();

  // Returns the table to the state of a new table, for the next run; clears
  // only the lists the last block used.
  void resetForRun();

  // Blocks begun since the last resetForRun.
  int blocksStarted() const { return blocksStarted_; }

  // Calls f(context) for each context that has a list in the current block:
  // in a run of one block, every context that had an insertion.
  template <typename F>
  void forEachListedContext(F&& f) const {
    for (std::uint32_t list = 1; list <= listsUsed_; ++list) f(static_cast<int>(contextOfList_[list]));
  }

  int slotCount() const { return slotCount_; }
  std::int32_t insertionCount(int context) const { return records_[context].insertionCount(); }

  // A context's own list, unfiltered.
  ListView contextList(int context) const { return viewOf(records_[context]); }

  // ---- One token: both drivers make these calls in this order ------------
  //
  //   selectList    the compressor before its search, the decompressor
  //                 once a match's length is known
  //   indexSymbol / decodeIndex, recordMatch   a match only
  //   advance       once per byte the token covers
  //   noteMatch / noteLiteral                  the token's kind, for the next

  // Chooses the list the current position searches and codes: the filtered
  // list when the previous token was a match, else the context's own list.
  void selectList(int context);
  const ListView& currentList() const { return current_; }

  // The candidate at `listIndex` of the current list (-1 as its source when
  // there is none).
  Candidate candidate(int listIndex) const {
    if (!current_.filtered) return {listIndex, listIndex, slotIndex(current_.storedSlot(listIndex))};
    Candidate found{listIndex, 0, -1};
    int j = 0;
    current_.forEachInSlotOrder(current_.eligible, [&](int slot, int entry) {
      if (j++ < listIndex) return true;
      found.slot = slot;
      found.source = slotIndex(current_.stored[entry]);
      return false;
    });
    return found;
  }

  // The candidate the search chose in slot `slot` of the context's list,
  // named by its place in the current list.
  Candidate candidateInSlot(int slot) const {
    int listIndex = slot;
    if (current_.filtered) {
      listIndex = 0;
      current_.forEachInSlotOrder(current_.eligible, [&](int k, int) {
        if (k >= slot) return false;
        ++listIndex;
        return true;
      });
    }
    return {listIndex, slot, slotIndex(current_.storedSlot(slot))};
  }

  // The chosen candidate's place in the current list as a coder symbol: its
  // cumulative count, its count and the list total.
  IndexSymbol indexSymbol(const Candidate& chosen) const {
    const int k = chosen.slot;
    if (!current_.filtered) {
      std::uint32_t cum = static_cast<std::uint32_t>(k);
      for (int i = 0; i < k; ++i) cum += current_.counts[i];
      return {cum, current_.count(k), current_.total};
    }
    std::uint32_t cum = 0;
    std::uint32_t total = 0;
    forEachEligible([&](int slot) {
      const std::uint32_t c = current_.count(slot);
      if (slot < k) cum += c;
      total += c;
    });
    return {cum, current_.count(k), total};
  }

  // Whether a match in a context with `candidateCount` insertions this block
  // codes its index: with fewer than two it is implied as 0.
  static bool indexIsCoded(std::int32_t candidateCount) { return candidateCount > 1; }

  // Decodes a match's candidate in the current list; false when the data
  // names none.
  bool decodeIndex(RangeDecoder& decoder, std::int32_t candidateCount, Candidate* chosen) const {
    if (current_.filtered) return decodeFilteredIndex(decoder, candidateCount, chosen);
    int k = 0;
    if (indexIsCoded(candidateCount)) {
      std::uint32_t target = decoder.getFreq(current_.total);
      std::uint32_t cum = 0;
      while (k < slotCount_ - 1 && cum + current_.count(k) <= target) cum += current_.count(k++);
      if (cum + current_.count(k) <= target) return false;
      decoder.decode(cum, current_.count(k));
    }
    if (k >= current_.size) return false;
    *chosen = candidate(k);
    return true;
  }

  // After a match from `context`'s list: raises the chosen slot's count
  // (halving the list's counts when they grow large) and moves its position
  // to the front.
  void recordMatch(int context, const Candidate& chosen) {
    ContextRecord& r = records_[context];
    assert(r.list() != 0);  // a match needs candidates, so the context has a list
    std::uint8_t* counts = countsOf(r);
    const int s = chosen.slot;
    counts[s] = static_cast<std::uint8_t>(counts[s] + kCountIncrement);
    r.addToTotal(kCountIncrement);
    if (r.totalLess1() + 1 > 4095 || counts[s] + 1 > 240) {
      std::int32_t sum = 0;
      for (int i = 0; i < slotCount_; ++i) {
        int x = counts[i] + 1;
        x -= x >> 1;
        counts[i] = static_cast<std::uint8_t>(x - 1);
        sum += x;
      }
      r.setTotalLess1(sum - 1);
    }
    if (s > 0) moveToFront(r, s);
  }

  // Enters the byte at the window's position under its context (unless the
  // previous position had the same context) and moves the window on. Passing
  // the block's last byte ends the block instead.
  void advance() {
    std::int32_t p = window_.position;
    if (p == window_.limit) {
      window_.blockDone = true;
      window_.position = p + 1;
      return;
    }
    if (searchTags_) {
      // Asks for the list of a position a few bytes on: its first lines,
      // which the search there reads first, and the entry that that position
      // is likely to enter. (Written out here: GCC 12 drops a call to a
      // function that only prefetches from an address it has loaded.)
      const ContextRecord& ahead = records_[contextAt(window_.buffer, std::min(p + kPrefetchDistance, window_.limit))];
      const std::uint32_t* positions = positionsOf(ahead);
      const std::int32_t n = ahead.insertionCount();
      const int head = ahead.ringHead();
      prefetchWrite(positions);
      prefetchWrite(positions + 16);
      prefetchWrite(positions + (n >= slotCount_ ? fullInsertSlot_ + (head == 0 ? slotCount_ - fullInsertSlot_ : head) - 1 : n));
    }
    int c = contextAt(window_.buffer, p);
    if (c != lastInsertContext_) {
      insertPosition(c, static_cast<std::uint32_t>(p + 1) | (searchTags_ ? tagAt(window_.buffer, p) : 0),
                     window_.buffer[p]);
    }
    window_.position = p + 1;
    lastInsertContext_ = c;
  }

  // After a match of `copyCount` bytes from `source`, once they are in the
  // window: the byte that followed them there is the next byte, so the next
  // token's list keeps only candidates that start with it, and a literal
  // there is that byte.
  void noteMatch(std::int32_t source, int copyCount) {
    pendingByte_ = window_.buffer[source + copyCount];
    previousMatchLength_ = copyCount + 1;
  }
  void noteLiteral() {
    pendingByte_ = 0;
    previousMatchLength_ = 0;
  }
  bool afterMatch() const { return previousMatchLength_ > 3; }
  // The byte a literal right after a match stands for.
  std::uint8_t impliedByte() const { return pendingByte_; }

  int lastInsertContext() const { return lastInsertContext_; }

  // Inspection, for tests: position in slot k of a context (-1 = empty),
  // its count, and the list total.
  std::int32_t slotPosition(int context, int k) const {
    const ListView v = contextList(context);
    return k < v.size ? slotIndex(v.storedSlot(k)) : -1;
  }
  int slotCountValue(int context, int k) const { return countsOf(records_[context])[k] + 1; }
  // The byte kept beside slot k's position (k must be filled).
  std::uint8_t slotByte(int context, int k) const {
    const ListView v = contextList(context);
    return v.bytes[v.entryOf(k)];
  }
  std::int32_t listTotal(int context) const { return records_[context].totalLess1() + 1; }

 private:
  // What a token reads of a context, in 8 bytes, so that the records of
  // all contexts (512 KiB) can stay close to the core: the insertion count
  // (below 2^25, as a window index) with the ring head (below 128) above it,
  // and the list number (up to 65536) with the total - 1 (at most 4097)
  // above it.
  struct ContextRecord {
    std::uint32_t countAndHead;
    std::uint32_t listAndTotal;
    static constexpr std::uint32_t kCountMask = 0x1FFFFFF;
    static constexpr int kHeadShift = 25;
    static constexpr std::uint32_t kListMask = 0x1FFFF;
    static constexpr int kTotalShift = 17;
    std::int32_t insertionCount() const { return static_cast<std::int32_t>(countAndHead & kCountMask); }
    int ringHead() const { return static_cast<int>(countAndHead >> kHeadShift); }
    std::uint32_t list() const { return listAndTotal & kListMask; }
    std::int32_t totalLess1() const { return static_cast<std::int32_t>(listAndTotal >> kTotalShift); }
    void setRingHead(int head) { countAndHead = (countAndHead & kCountMask) | (static_cast<std::uint32_t>(head) << kHeadShift); }
    void setTotalLess1(std::int32_t t) { listAndTotal = list() | (static_cast<std::uint32_t>(t) << kTotalShift); }
    void addToTotal(std::int32_t d) { listAndTotal += static_cast<std::uint32_t>(d) << kTotalShift; }
  };
  static_assert(kFullLimit < static_cast<std::int32_t>(ContextRecord::kCountMask));
  static_assert(kMaxSlotCount - 4 * kMaxSlotCount / 7 <= 128);  // ring heads in 7 bits

  // A list in the pool: slotCount positions, the byte at each (in the same
  // order, padded to whole vectors), then slotCount counts.
  //
  // A full list keeps slots 0 .. F - 1 (F = floor(4 * slotCount / 7), the
  // slot a new position enters) in place and the slots from F on as a ring
  // that starts at F + ringHead: entering a position at F and dropping the
  // last slot is one write in front of the ring.
  //
  // A list with n < slotCount positions keeps them at 0 .. n - 1 in reverse
  // slot order, slot k at n - 1 - k. A new position enters slot (n >> 4) + 1,
  // so only the slots before it, the last few entries, move; the ones behind
  // it keep their places. It is put in slot order once it is full.
  std::uint8_t* listOf(const ContextRecord& r) const { return pool_.get() + std::size_t{r.list()} * stride_; }
  std::uint32_t* positionsOf(const ContextRecord& r) const { return reinterpret_cast<std::uint32_t*>(listOf(r)); }
  std::uint8_t* bytesOf(const ContextRecord& r) const { return listOf(r) + bytesOffset_; }
  std::uint8_t* countsOf(const ContextRecord& r) const { return listOf(r) + countsOffset_; }

  // Calls f(slot) for each candidate of the filtered list, in no set order.
  template <typename F>
  VEXM_ALWAYS_INLINE void forEachEligible(F&& f) const {
    for (int w = 0; w < 4; ++w) {
      for (std::uint64_t bits = current_.eligible.word[w]; bits != 0; bits &= bits - 1) {
        f(current_.slotOf(64 * w + std::countr_zero(bits)));
      }
    }
  }

  bool decodeFilteredIndex(RangeDecoder& decoder, std::int32_t candidateCount, Candidate* chosen) const {
    if (!indexIsCoded(candidateCount)) {
      *chosen = candidate(0);
      return chosen->source >= 0;
    }
    std::uint32_t total = 0;
    forEachEligible([&](int slot) { total += current_.count(slot); });
    if (total == 0) return false;  // no candidate starts with the byte
    const std::uint32_t target = decoder.getFreq(total);
    std::uint32_t cum = 0;
    int j = 0;
    bool found = false;
    current_.forEachInSlotOrder(current_.eligible, [&](int slot, int entry) {
      const std::uint32_t c = current_.count(slot);
      if (cum + c <= target) {
        cum += c;
        ++j;
        return true;
      }
      *chosen = {j, slot, slotIndex(current_.stored[entry])};
      found = true;
      return false;
    });
    if (!found) return false;
    decoder.decode(cum, current_.count(chosen->slot));
    return true;
  }

  ListView viewOf(const ContextRecord& r) const {
    ListView v;
    v.stored = positionsOf(r);
    v.bytes = bytesOf(r);
    v.counts = countsOf(r);
    v.total = static_cast<std::uint32_t>(r.totalLess1() + 1);
    const std::int32_t n = r.insertionCount();
    if (n >= slotCount_) {
      v.size = slotCount_;
      v.front = fullInsertSlot_;
      v.back = fullInsertSlot_ + r.ringHead();
    } else {
      v.size = n;
      v.reversed = true;
    }
    return v;
  }

  static constexpr int kPrefetchDistance = 4;

  // `stored`: the position in stored form; `byte`: the byte there.
  void insertPosition(int c, std::uint32_t stored, std::uint8_t byte) {
    ContextRecord& r = records_[c];
    if (r.list() == 0) {  // the context's first insertion this block
      r.listAndTotal |= ++listsUsed_;
      contextOfList_[listsUsed_] = static_cast<std::uint16_t>(c);
    }
    const std::int32_t n = r.insertionCount();
    std::uint32_t* positions = positionsOf(r);
    std::uint8_t* bytes = bytesOf(r);
    if (n >= slotCount_) {
      const int ring = slotCount_ - fullInsertSlot_;
      const int head = r.ringHead() == 0 ? ring - 1 : r.ringHead() - 1;
      r.setRingHead(head);
      positions[fullInsertSlot_ + head] = stored;
      bytes[fullInsertSlot_ + head] = byte;
    } else {
      // Slots 0 .. s - 1, at entries n - s .. n - 1, move one entry up: at
      // most 16, mostly 1 to 4, too few for a call to memmove.
      const int s = n == 0 ? 0 : (n >> 4) + 1;
      for (int i = n; i > n - s; --i) {
        positions[i] = positions[i - 1];
        bytes[i] = bytes[i - 1];
      }
      positions[n - s] = stored;
      bytes[n - s] = byte;
      if (n + 1 == slotCount_) {
        std::reverse(positions, positions + slotCount_);
        std::reverse(bytes, bytes + slotCount_);
      }
    }
    r.countAndHead += 1;
    if (n + 1 < slotCount_) r.addToTotal(1);
  }

  // Moves entries from .. from + count - 1 of both arrays to `to`.
  static void moveEntries(std::uint32_t* positions, std::uint8_t* bytes, int to, int from, int count) {
    std::memmove(positions + to, positions + from, static_cast<std::size_t>(count) * sizeof(std::uint32_t));
    std::memmove(bytes + to, bytes + from, static_cast<std::size_t>(count));
  }
  static void copyEntry(std::uint32_t* positions, std::uint8_t* bytes, int to, int from) {
    positions[to] = positions[from];
    bytes[to] = bytes[from];
  }

  // Moves slot s (1 or more) to slot 0 and slots 0 .. s - 1 one on.
  void moveToFront(const ContextRecord& r, int s) {
    std::uint32_t* positions = positionsOf(r);
    std::uint8_t* bytes = bytesOf(r);
    const ListView v = viewOf(r);
    const int from = v.entryOf(s);
    const std::uint32_t p = positions[from];
    const std::uint8_t b = bytes[from];
    if (v.reversed) {
      // Slots 0 .. s - 1 are entries n - s .. n - 1: one entry down.
      const int n = v.size;
      moveEntries(positions, bytes, n - 1 - s, n - s, s);
      positions[n - 1] = p;
      bytes[n - 1] = b;
      return;
    }
    if (s >= v.front) {
      // Slots front .. s - 1 move on within the ring, then the last slot
      // before it joins the ring.
      const int m = s - v.front;
      const int end = v.back + m;
      if (end < slotCount_) {
        moveEntries(positions, bytes, v.back + 1, v.back, m);
      } else {
        moveEntries(positions, bytes, v.front + 1, v.front, end - slotCount_);
        copyEntry(positions, bytes, v.front, slotCount_ - 1);
        moveEntries(positions, bytes, v.back + 1, v.back, slotCount_ - 1 - v.back);
      }
      copyEntry(positions, bytes, v.back, v.front - 1);
      s = v.front - 1;
    }
    moveEntries(positions, bytes, 1, 0, s);
    positions[0] = p;
    bytes[0] = b;
  }

  BlockWindow& window_;
  int slotCount_;
  int fullInsertSlot_;       // floor(4 * slotCount / 7)
  bool searchTags_;
  std::size_t stride_;       // bytes per list
  std::size_t bytesOffset_;
  std::size_t countsOffset_;
  ZeroedArray<ContextRecord> records_;  // 65536 contexts
  ZeroedArray<std::uint8_t> pool_;        // 65537 lists, the first always empty
  ZeroedArray<std::uint16_t> contextOfList_;  // by list number, for clearing
  std::uint32_t listsUsed_ = 0;
  int blocksStarted_ = 0;

  int lastInsertContext_ = kNoContext;
  ListView current_{};
  // What the last token leaves for the next one's list.
  std::uint8_t pendingByte_ = 0;
  int previousMatchLength_ = 0;
};

}  // namespace vexm

#endif  // VEXM_ROLZ_CANDIDATE_TABLE_H
