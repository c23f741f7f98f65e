// candidate_table.cc - building the table, clearing it for a block or a run,
// the filtered list, and the rarer steps of the upkeep: halving a list's
// counts, moving a match's position to the front, reordering a list that
// has just filled.
#include "rolz/candidate_table.h"

#include <algorithm>
#include <cstring>

namespace vexm {

namespace {

// Moves entries from .. from + count - 1 of both arrays to `to`.
void moveEntries(std::uint32_t* positions, std::uint8_t* bytes, int to, int from, int count) {
  std::memmove(positions + to, positions + from, static_cast<std::size_t>(count) * sizeof(std::uint32_t));
  std::memmove(bytes + to, bytes + from, static_cast<std::size_t>(count));
}

void copyEntry(std::uint32_t* positions, std::uint8_t* bytes, int to, int from) {
  positions[to] = positions[from];
  bytes[to] = bytes[from];
}

}  // namespace

CandidateTable::CandidateTable(BlockWindow& window, int slotCount, bool searchTags, ZeroedArena* arena)
    : window_(window),
      slotCount_(slotCount),
      fullInsertSlot_(4 * slotCount / 7),
      searchTags_(searchTags),
      // Positions, then their bytes (whole vectors of 16), then counts.
      stride_(static_cast<std::size_t>(slotCount) * sizeof(std::uint32_t) +
              ((static_cast<std::size_t>(slotCount) + 15) & ~std::size_t{15}) +
              ((static_cast<std::size_t>(slotCount) + 3) & ~std::size_t{3})),
      bytesOffset_(static_cast<std::size_t>(slotCount) * sizeof(std::uint32_t)),
      countsOffset_(bytesOffset_ + ((static_cast<std::size_t>(slotCount) + 15) & ~std::size_t{15})),
      records_(takeZeroed<ContextRecord>(arena, format::kContextCount, 64)),
      // Lists are handed out from the pool's start: past what a small input
      // uses, large pages.
      pool_(allocateZeroed<std::uint8_t>(kLists * stride_ + kListSlack * sizeof(std::uint32_t), 64, kSmallPagePart)),
      contextOfList_(takeZeroed<std::uint16_t>(arena, kLists)) {}

void CandidateTable::resetForBlock() {
  ++blocksStarted_;
  listsReached_ = std::max(listsReached_, listsUsed_);
  // The lists in use are a prefix of the pool, and each knows its context:
  // a small block clears a little, not every record.
  for (std::uint32_t list = 1; list <= listsUsed_; ++list) records_[contextOfList_[list]] = {};
  if (listsUsed_ > 0) std::memset(pool_.get() + stride_, 0, listsUsed_ * stride_);
  listsUsed_ = 0;
}

void CandidateTable::resetForRun() {
  resetForBlock();
  blocksStarted_ = 0;
  lastInsertContext_ = kNoContext;
  current_ = {};
  pendingByte_ = 0;
  lastWasMatch_ = false;
}

void CandidateTable::selectList(int context) {
  // In place, and `eligible` only where it is read: this runs every token.
  setView(records_[context], &current_);
  if (!lastWasMatch_) return;
  // Only candidates whose first byte is the one known to follow the previous
  // match can start a match here; they keep their order.
  current_.filtered = true;
  current_.eligible = entriesWithByte(current_.bytes, current_.size, pendingByte_);
}

void CandidateTable::halveCounts(ContextRecord& r) {
  std::uint8_t* counts = countsOf(r);
  std::int32_t sum = 0;
  for (int i = 0; i < slotCount_; ++i) {
    int x = counts[i] + 1;
    x -= x >> 1;
    counts[i] = static_cast<std::uint8_t>(x - 1);
    sum += x;
  }
  r.setTotalLess1(sum - 1);
}

void CandidateTable::moveToFront(const ContextRecord& r, int s) {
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

void CandidateTable::putInSlotOrder(const ContextRecord& r) {
  std::reverse(positionsOf(r), positionsOf(r) + slotCount_);
  std::reverse(bytesOf(r), bytesOf(r) + slotCount_);
}

}  // namespace vexm
