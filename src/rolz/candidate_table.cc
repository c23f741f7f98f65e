// candidate_table.cc - building the table, clearing it for a block or a run,
// and the filtered list.
#include "rolz/candidate_table.h"

#include <cstring>

namespace vexm {

CandidateTable::CandidateTable(BlockWindow& window, int slotCount, bool searchTags)
    : window_(window),
      slotCount_(slotCount),
      fullInsertSlot_(4 * slotCount / 7),
      searchTags_(searchTags),
      stride_(static_cast<std::size_t>(slotCount) * sizeof(std::uint32_t) +
              ((static_cast<std::size_t>(slotCount) + 3) & ~std::size_t{3})),
      countsOffset_(static_cast<std::size_t>(slotCount) * sizeof(std::uint32_t)),
      records_(allocateZeroed<ContextRecord>(65536, 64)),
      pool_(allocateZeroed<std::uint8_t>(65537 * stride_ + kListSlack * sizeof(std::uint32_t), 64)),
      contextOfList_(allocateZeroed<std::uint16_t>(65537)) {}

void CandidateTable::resetForBlock() {
  ++blocksStarted_;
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
  noteLiteral();
}

void CandidateTable::selectList(int context) {
  current_ = contextList(context);
  if (!afterMatch()) return;
  // Only candidates whose first byte is the one known to follow the previous
  // match can start a match here; they keep their order.
  const std::uint8_t* buffer = window_.buffer;
  const std::uint8_t* counts = current_.counts;
  int j = 0;
  std::uint32_t total = 0;
  current_.forEachSlot([&](int slot, int entry) {
    const std::uint32_t stored = current_.stored[entry];
    if (buffer[slotIndex(stored)] == pendingByte_) {
      filteredPositions_[j] = stored;
      filteredCounts_[j] = counts[slot];
      filteredOrigin_[j] = slot;
      total += counts[slot] + 1u;
      ++j;
    }
    return true;
  });
  filteredPositions_[j] = 0;
  ListView filtered;
  filtered.stored = filteredPositions_;
  filtered.counts = filteredCounts_;
  filtered.total = total;
  filtered.size = j;
  filtered.front = j;
  filtered.back = j;
  filtered.filtered = true;
  current_ = filtered;
}

}  // namespace vexm
