// candidate_table.h - the reduced-offset dictionary and its upkeep, token by
// token.
//
// For each of the 65536 order-2 contexts a list of `slotCount` earlier
// positions where the context occurred, with one frequency count per slot
// index. A match is sent as the index of a slot in the current context's list,
// coded with those counts, never as a distance (index_coding.h).
//
// Lists keep their filled slots as a prefix. A new position enters slot 0 of
// an empty list, then slot (n >> 4) + 1 while the list fills, then slot
// floor(4 * slotCount / 7) of a full one, pushing later slots back. A match
// moves its position to slot 0; counts stay with slot indices, so they measure
// how often each index is chosen. After a match only candidates that start
// with the byte known to follow it are eligible: the filtered list.
//
// Storage is offset so that zeroed memory is the empty state: a position is
// stored as position + 1 (0 = empty slot, slot_mask.h), a count as count - 1
// and a total as total - 1. A context gets its list from a pool at its first
// insertion in a block, and a record per context names its list (0: the
// pool's first list, which stays empty) and holds what every token reads of
// it: the insertion count, the total and where the list's ring starts. So a
// small input touches only a few pages, and a new block clears only the
// lists the last one used.
//
// No insertion shifts a whole list: a full list keeps its tail as a ring, and
// a filling one its slots in reverse (see CandidateTable).
//
// The format: doc/format.md, section 5.
#ifndef VEXM_ROLZ_CANDIDATE_TABLE_H
#define VEXM_ROLZ_CANDIDATE_TABLE_H

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "common/compiler.h"
#include "common/context_slot.h"
#include "common/zeroed_array.h"
#include "format/constants.h"
#include "rolz/block_window.h"
#include "rolz/list_view.h"
#include "rolz/slot_mask.h"

namespace vexm {

inline constexpr int kNoContext = 0x200000;  // differs from every real context

class CandidateTable {
 public:
  static constexpr int kCountIncrement = 3;

  // `searchTags`: enter each position with its tag, for the match search.
  // The records and the list owners come from `arena` where there is one.
  CandidateTable(BlockWindow& window, int slotCount, bool searchTags = false,
                 ZeroedArena* arena = nullptr);  // throws std::bad_alloc

  // Empties every list for a new block (the window is reset by its owner).
  void resetForBlock();

  // Returns the table to the state of a new table, for the next run; clears
  // only the lists the last block used.
  void resetForRun();

  // Blocks begun since the last resetForRun.
  int blocksStarted() const { return blocksStarted_; }
  // The memory of the list pool that blocks so far have reached.
  std::size_t reachedBytes() const {
    return pagesHeldFor(std::size_t{std::max(listsReached_, listsUsed_) + 1} * stride_);
  }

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

  // ---- One token ---------------------------------------------------------
  //
  // A match's list is chosen with selectList (the compressor before its
  // search, the decompressor once the copy count is known) and its index
  // coded against currentList() (index_coding.h); then the token is taken,
  // which is all the upkeep it causes: the match's slot update, the entry of
  // every byte it covers (passing the block's last byte ends the block) and
  // what the next token needs to know of it.

  // Chooses the list the current position searches and codes: the filtered
  // list when the previous token was a match, else the context's own list.
  void selectList(int context);
  const ListView& currentList() const { return current_; }

  // A literal token, once its byte is in the window.
  VEXM_ALWAYS_INLINE void takeLiteral() {
    if (searchTags_) {
      enterOne<true>();
    } else {
      enterOne<false>();
    }
    lastWasMatch_ = false;
  }

  // A match token of `copyCount` bytes with `chosen`, a candidate of the
  // current list of `context`: raises the chosen slot's count and moves its
  // position to the front, calls copy() (where the decompressor puts the
  // bytes into the window), then enters every byte the match covers. The
  // byte that followed the copied ones at the source is the next one: the
  // next token's list keeps only candidates that start with it, and a
  // literal there is that byte.
  template <typename Copy>
  VEXM_ALWAYS_INLINE void takeMatch(int context, const Candidate& chosen, int copyCount, Copy&& copy) {
    recordMatch(context, chosen);
    copy();
    enter(copyCount);
    pendingByte_ = window_.buffer[chosen.source + copyCount];
    lastWasMatch_ = true;
  }
  VEXM_ALWAYS_INLINE void takeMatch(int context, const Candidate& chosen, int copyCount) {
    takeMatch(context, chosen, copyCount, [] {});
  }

  // Asks for the cache lines that the next insertion under `context`
  // writes: its entry's position and byte (and, in a filling list, the
  // entries it moves, which end there). A hint for the decompressor, which
  // learns a literal's context a token before the literal is entered.
  VEXM_ALWAYS_INLINE void prefetchInsertion(int context) const {
    prefetchInsertion(shape(), context);
  }

  // A hint: the records of the sixteen contexts that can follow a literal
  // whose high nibble is `high`, after `nearByte` (followersOf).
  VEXM_ALWAYS_INLINE void prefetchFollowers(std::uint32_t nearByte, std::uint32_t high) const {
    const ContextRecord* first = records_.get() + followersOf(nearByte, high);
    prefetchWrite(first);
    prefetchWrite(first + 8);
  }

  // A hint, once the token under `context` is known to be a match: the
  // window bytes of the list's first two candidates, which most matches
  // copy, while the copy count and the index are still being decoded.
  VEXM_ALWAYS_INLINE void prefetchLikelySources(int context) const {
    const ListView v = contextList(context);
    prefetchRead(window_.buffer + storedPosition(v.storedSlot(0)));
    if (v.size > 1) prefetchRead(window_.buffer + storedPosition(v.storedSlot(1)));
  }

  bool lastWasMatch() const { return lastWasMatch_; }
  // The byte a literal right after a match stands for.
  std::uint8_t impliedByte() const { return pendingByte_; }

  int lastInsertContext() const { return lastInsertContext_; }

  // Inspection, for tests: position in slot k of a context (-1 = empty),
  // its count, and the list total.
  std::int32_t slotPosition(int context, int k) const {
    const ListView v = contextList(context);
    return k < v.size ? storedPosition(v.storedSlot(k)) : -1;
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
  // and the list number (up to 65536) with the total - 1 (at most
  // kCountTotalLimit + 2) above it.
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
  static_assert(format::kMaxSlotCount - 4 * format::kMaxSlotCount / 7 <= 128);  // ring heads in 7 bits
  static_assert(format::kSlotCountLimit + kCountIncrement <= 0xFF);             // counts stay in a byte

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

  ListView viewOf(const ContextRecord& r) const {
    ListView v;
    setView(r, &v);
    return v;
  }

  // Sets every field of `v` but `eligible` to the unfiltered list of `r`.
  void setView(const ContextRecord& r, ListView* v) const {
    v->stored = positionsOf(r);
    v->bytes = bytesOf(r);
    v->counts = countsOf(r);
    v->total = static_cast<std::uint32_t>(r.totalLess1() + 1);
    v->slotCount = slotCount_;
    v->filtered = false;
    const std::int32_t n = r.insertionCount();
    if (n >= slotCount_) {
      v->size = slotCount_;
      v->front = fullInsertSlot_;
      v->back = fullInsertSlot_ + r.ringHead();
      v->reversed = false;
    } else {
      v->size = n;
      v->front = 0;
      v->back = 0;
      v->reversed = true;
    }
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
    if (static_cast<std::uint32_t>(r.totalLess1() + 1) > format::kCountTotalLimit ||
        counts[s] + 1 > format::kSlotCountLimit) {
      halveCounts(r);
    }
    if (s > 0) moveToFront(r, s);
  }

  // Every count of the list becomes ceil(count / 2), and the total their sum.
  void halveCounts(ContextRecord& r);

  // Moves slot s (1 or more) to slot 0 and slots 0 .. s - 1 one on.
  void moveToFront(const ContextRecord& r, int s);

  static constexpr int kPrefetchDistance = 4;

  // The advance step `count` times: enters each byte from the window's
  // position on under its context (unless the previous position had the
  // same context) and moves the window on. Passing the block's last byte
  // ends the block instead. One test of the tag flag per token, not per byte.
  VEXM_ALWAYS_INLINE void enter(int count) {
    if (searchTags_) {
      enterPositions<true>(count);
    } else {
      enterPositions<false>(count);
    }
  }

  // The table's fixed shape and the hot arrays, copied into locals for the
  // span of one token: the bytes stored into the lists could alias members,
  // which would otherwise be read again after every store.
  struct Shape {
    ContextRecord* records;
    std::uint8_t* pool;
    std::size_t stride;
    std::size_t bytesOffset;
    int slotCount;
    int fullInsertSlot;
  };

  Shape shape() const { return {records_.get(), pool_.get(), stride_, bytesOffset_, slotCount_, fullInsertSlot_}; }

  template <bool kTags>
  VEXM_ALWAYS_INLINE void enterPositions(int count) {
    std::int32_t p = window_.position;
    std::int32_t end = p + count;
    const bool endsBlock = end > window_.limit;
    if (endsBlock) end = window_.limit;
    const Shape s = shape();
    const std::uint8_t* buffer = window_.buffer;
    int last = lastInsertContext_;
    for (; p < end; ++p) last = enterAt<kTags>(s, buffer, p, last);
    lastInsertContext_ = last;
    if (endsBlock && p == window_.limit) {
      window_.blockDone = true;
      ++p;
    }
    window_.position = p;
  }

  // The advance step once, for a literal.
  template <bool kTags>
  VEXM_ALWAYS_INLINE void enterOne() {
    const std::int32_t p = window_.position;
    if (p == window_.limit) [[unlikely]] {
      window_.blockDone = true;
      window_.position = p + 1;
      return;
    }
    lastInsertContext_ = enterAt<kTags>(shape(), window_.buffer, p, lastInsertContext_);
    window_.position = p + 1;
  }

  // Enters position p of the window's `buffer`, unless its context is
  // `last`, the previous position's; returns its context.
  template <bool kTags>
  VEXM_ALWAYS_INLINE int enterAt(const Shape& shape, const std::uint8_t* buffer, std::int32_t p, int last) {
    if constexpr (kTags) prefetchAhead(shape, p);
    const int c = contextAt(buffer, p);
    if (c != last) {
      const std::uint32_t tag = kTags ? tagAt(buffer, p) : 0;
      insertPosition(shape, c, static_cast<std::uint32_t>(p + 1) | tag, buffer[p]);
    }
    return c;
  }

  // The entry the next position entered into the list of `r` takes.
  static int insertionEntry(const Shape& shape, const ContextRecord& r) {
    const std::int32_t n = r.insertionCount();
    const int head = r.ringHead();
    return n >= shape.slotCount ? shape.fullInsertSlot + (head == 0 ? shape.slotCount - shape.fullInsertSlot : head) - 1
                                : n;
  }

  VEXM_ALWAYS_INLINE void prefetchInsertion(const Shape& shape, int c) const {
    const ContextRecord& r = shape.records[c];
    const std::uint8_t* list = shape.pool + std::size_t{r.list()} * shape.stride;
    const int entry = insertionEntry(shape, r);
    prefetchWrite(list + std::size_t(entry) * sizeof(std::uint32_t));
    prefetchWrite(list + shape.bytesOffset + std::size_t(entry));
  }

  // Asks for the list of a position a few bytes on: its first lines, which
  // the search there reads first, and the entry that that position is likely
  // to enter. (Written out here: GCC 12 drops a call to a function that only
  // prefetches from an address it has loaded.)
  VEXM_ALWAYS_INLINE void prefetchAhead(const Shape& shape, std::int32_t p) const {
    const ContextRecord& ahead = shape.records[contextAt(window_.buffer, std::min(p + kPrefetchDistance, window_.limit))];
    const auto* positions = reinterpret_cast<const std::uint32_t*>(shape.pool + std::size_t{ahead.list()} * shape.stride);
    prefetchWrite(positions);
    prefetchWrite(positions + 16);
    prefetchWrite(positions + insertionEntry(shape, ahead));
  }

  // `stored`: the position in stored form; `byte`: the byte there.
  VEXM_ALWAYS_INLINE void insertPosition(const Shape& shape, int c, std::uint32_t stored, std::uint8_t byte) {
    ContextRecord& r = shape.records[c];
    if (r.list() == 0) [[unlikely]] openList(r, c);
    const std::int32_t n = r.insertionCount();
    std::uint8_t* list = shape.pool + std::size_t{r.list()} * shape.stride;
    auto* positions = reinterpret_cast<std::uint32_t*>(list);
    std::uint8_t* bytes = list + shape.bytesOffset;
    if (n >= shape.slotCount) {
      // The ring's head moves back one entry, onto the slot that drops out.
      const int ring = shape.slotCount - shape.fullInsertSlot;
      const int head = r.ringHead() == 0 ? ring - 1 : r.ringHead() - 1;
      r.countAndHead = static_cast<std::uint32_t>(n + 1) | (static_cast<std::uint32_t>(head) << ContextRecord::kHeadShift);
      positions[shape.fullInsertSlot + head] = stored;
      bytes[shape.fullInsertSlot + head] = byte;
      return;
    }
    // Slots 0 .. s - 1, at entries n - s .. n - 1, move one entry up: at
    // most 16, mostly 1 to 4, too few for a call to memmove.
    const int s = n == 0 ? 0 : (n >> 4) + 1;
    for (int i = n; i > n - s; --i) {
      positions[i] = positions[i - 1];
      bytes[i] = bytes[i - 1];
    }
    positions[n - s] = stored;
    bytes[n - s] = byte;
    r.countAndHead += 1;
    if (n + 1 < shape.slotCount) {
      r.addToTotal(1);
    } else {
      putInSlotOrder(r);
    }
  }

  // Gives context c the next list of the pool, at its first insertion in
  // the block.
  void openList(ContextRecord& r, int c) {
    r.listAndTotal |= ++listsUsed_;
    contextOfList_[listsUsed_] = static_cast<std::uint16_t>(c);
  }

  // A list that has just filled: from reverse slot order to slot order.
  void putInSlotOrder(const ContextRecord& r);

  BlockWindow& window_;
  int slotCount_;
  int fullInsertSlot_;       // floor(4 * slotCount / 7)
  bool searchTags_;
  std::size_t stride_;       // bytes per list
  std::size_t bytesOffset_;
  std::size_t countsOffset_;
  // A list for every context, after the pool's first, which stays empty.
  static constexpr std::size_t kLists = std::size_t{format::kContextCount} + 1;
  ZeroedArray<ContextRecord> records_;  // by context
  ZeroedArray<std::uint8_t> pool_;        // kLists lists
  ZeroedArray<std::uint16_t> contextOfList_;  // by list number, for clearing
  std::uint32_t listsUsed_ = 0;
  std::uint32_t listsReached_ = 0;  // the most lists of any block so far
  int blocksStarted_ = 0;

  int lastInsertContext_ = kNoContext;
  ListView current_{};
  // What the last token leaves for the next one's list.
  std::uint8_t pendingByte_ = 0;
  bool lastWasMatch_ = false;
};

}  // namespace vexm

#endif  // VEXM_ROLZ_CANDIDATE_TABLE_H
