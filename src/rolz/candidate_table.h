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
// a block, and a directory maps contexts to lists (0: the pool's first list,
// which stays empty) and holds their insertion counts, which every token
// reads. So a small input touches only a few pages, and a new block clears
// only the lists the last one used.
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

// The list in use at the current position, in stored form, read-only.
struct ListView {
  const std::uint32_t* positions;  // stored form, tags included
  const std::uint8_t* counts;      // stored form: count - 1
  std::uint32_t total;             // real total
  int size;                        // filled slots
  bool filtered;
  std::uint32_t count(int k) const { return counts[k] + 1u; }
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
  std::int32_t insertionCount(int context) const { return directory_[context].insertionCount; }

  // A context's own list, unfiltered.
  ListView contextList(int context) const {
    return {positionsOf(context), countsOf(context), static_cast<std::uint32_t>(totalOf(context) + 1),
            filledSlots(context), false};
  }

  // ---- One token: both drivers make these calls in this order ------------
  //
  //   selectList    the compressor before its search, the decompressor
  //                 once a match's length is known
  //   encodeIndex / decodeIndex, recordMatch   a match only
  //   advance       once per byte the token covers
  //   noteMatch / noteLiteral                  the token's kind, for the next

  // Chooses the list the current position searches and codes: the filtered
  // list when the previous token was a match, else the context's own list.
  void selectList(int context);
  const ListView& currentList() const { return current_; }

  // The candidate at `listIndex` of the current list.
  Candidate candidate(int listIndex) const {
    return {listIndex, current_.filtered ? filteredOrigin_[listIndex] : listIndex,
            slotIndex(current_.positions[listIndex])};
  }

  // The chosen candidate's place in the current list as a coder symbol: its
  // cumulative count, its count and the list total.
  IndexSymbol indexSymbol(const Candidate& chosen) const {
    const int k = chosen.listIndex;
    std::uint32_t cum = static_cast<std::uint32_t>(k);
    for (int i = 0; i < k; ++i) cum += current_.counts[i];
    return {cum, current_.count(k), current_.total};
  }

  // Whether a match in a context with `candidateCount` insertions this block
  // codes its index: with fewer than two it is implied as 0.
  static bool indexIsCoded(std::int32_t candidateCount) { return candidateCount > 1; }

  // Codes the chosen candidate's place in the current list, where it is coded.
  void encodeIndex(RangeEncoder& encoder, std::int32_t candidateCount, const Candidate& chosen) const {
    if (!indexIsCoded(candidateCount)) return;
    indexSymbol(chosen).encode(encoder);
  }

  // Decodes a match's candidate in the current list; false when the data
  // names none.
  bool decodeIndex(RangeDecoder& decoder, std::int32_t candidateCount, Candidate* chosen) const {
    int k = 0;
    if (indexIsCoded(candidateCount)) {
      if (current_.total == 0) return false;  // filtered list without candidates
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
    assert(directory_[context].list != 0);  // a match needs candidates, so the context has a list
    std::uint8_t* counts = countsOf(context);
    std::int32_t& totalLess1 = totalOf(context);
    const int s = chosen.slot;
    counts[s] = static_cast<std::uint8_t>(counts[s] + kCountIncrement);
    totalLess1 += kCountIncrement;
    if (totalLess1 + 1 > 4095 || counts[s] + 1 > 240) {
      std::int32_t sum = 0;
      for (int i = 0; i < slotCount_; ++i) {
        int x = counts[i] + 1;
        x -= x >> 1;
        counts[i] = static_cast<std::uint8_t>(x - 1);
        sum += x;
      }
      totalLess1 = sum - 1;
    }
    std::uint32_t* positions = positionsOf(context);
    std::uint32_t p = positions[s];
    std::memmove(positions + 1, positions, static_cast<std::size_t>(s) * sizeof(std::uint32_t));
    positions[0] = p;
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
    if (searchTags_) prefetchList(contextAt(window_.buffer, std::min(p + kPrefetchDistance, window_.limit)));
    int c = contextAt(window_.buffer, p);
    if (c != lastInsertContext_) {
      insertPosition(c, static_cast<std::uint32_t>(p + 1) | (searchTags_ ? tagAt(window_.buffer, p) : 0));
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
  std::int32_t slotPosition(int context, int k) const { return slotIndex(positionsOf(context)[k]); }
  int slotCountValue(int context, int k) const { return countsOf(context)[k] + 1; }
  std::int32_t listTotal(int context) const { return totalOf(context) + 1; }

 private:
  struct DirectoryEntry {
    std::uint32_t list;           // number in the pool; 0: none yet this block
    std::int32_t insertionCount;  // this block
  };
  // A list in the pool: its total (stored as total - 1), then slotCount
  // positions, then slotCount counts.
  static constexpr std::size_t kPositionsOffset = sizeof(std::int32_t);

  std::uint8_t* listOf(int context) const { return pool_.get() + std::size_t{directory_[context].list} * stride_; }
  std::int32_t& totalOf(int context) const { return *reinterpret_cast<std::int32_t*>(listOf(context)); }
  std::uint32_t* positionsOf(int context) const {
    return reinterpret_cast<std::uint32_t*>(listOf(context) + kPositionsOffset);
  }
  std::uint8_t* countsOf(int context) const { return listOf(context) + countsOffset_; }
  int filledSlots(int context) const { return std::min(directory_[context].insertionCount, slotCount_); }

  static constexpr int kPrefetchDistance = 4;

  void prefetchList(int c) const {
    const std::uint8_t* list = listOf(c);
    for (std::size_t i = 0; i < 128 && i < stride_; i += 64) prefetchWrite(list + i);
  }

  // `stored`: the position in stored form.
  void insertPosition(int c, std::uint32_t stored) {
    DirectoryEntry& entry = directory_[c];
    if (entry.list == 0) {  // the context's first insertion this block
      entry.list = ++listsUsed_;
      contextOfList_[entry.list] = static_cast<std::uint16_t>(c);
    }
    std::int32_t n = entry.insertionCount;
    std::uint32_t* positions = positionsOf(c);
    if (n == 0) {
      positions[0] = stored;
    } else {
      int s = n < slotCount_ ? (n >> 4) + 1 : fullInsertSlot_;
      // Slots past the filled prefix are empty, so shifting stops there.
      int last = std::min(n, slotCount_ - 1);
      std::memmove(positions + s + 1, positions + s, static_cast<std::size_t>(last - s) * sizeof(std::uint32_t));
      positions[s] = stored;
    }
    entry.insertionCount = ++n;
    if (n < slotCount_) totalOf(c) += 1;
  }

  BlockWindow& window_;
  int slotCount_;
  int fullInsertSlot_;       // floor(4 * slotCount / 7)
  bool searchTags_;
  std::size_t stride_;       // bytes per list
  std::size_t countsOffset_;
  ZeroedArray<DirectoryEntry> directory_;  // 65536 contexts
  ZeroedArray<std::uint8_t> pool_;        // 65537 lists, the first always empty
  ZeroedArray<std::uint16_t> contextOfList_;  // by list number, for clearing
  std::uint32_t listsUsed_ = 0;
  int blocksStarted_ = 0;

  int lastInsertContext_ = kNoContext;
  ListView current_{};
  std::uint32_t filteredPositions_[kMaxSlotCount + 1] = {};
  std::uint8_t filteredCounts_[kMaxSlotCount + 1] = {};
  int filteredOrigin_[kMaxSlotCount + 1] = {};
  // What the last token leaves for the next one's list.
  std::uint8_t pendingByte_ = 0;
  int previousMatchLength_ = 0;
};

}  // namespace vexm

#endif  // VEXM_ROLZ_CANDIDATE_TABLE_H
