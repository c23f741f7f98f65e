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
      stride_(kPositionsOffset + static_cast<std::size_t>(slotCount) * sizeof(std::uint32_t) +
              ((static_cast<std::size_t>(slotCount) + 3) & ~std::size_t{3})),
      countsOffset_(kPositionsOffset + static_cast<std::size_t>(slotCount) * sizeof(std::uint32_t)),
      directory_(allocateZeroed<DirectoryEntry>(65536)),
      pool_(allocateZeroed<std::uint8_t>(65537 * stride_)),
      contextOfList_(allocateZeroed<std::uint16_t>(65537)) {}

void CandidateTable::resetForBlock() {
  ++blocksStarted_;
  // The lists in use are a prefix of the pool, and each knows its context:
  // a small block clears a little, not the whole directory.
  for (std::uint32_t list = 1; list <= listsUsed_; ++list) directory_[contextOfList_[list]] = {};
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
  if (!afterMatch()) {
    current_ = contextList(context);
    return;
  }
  const std::uint32_t* positions = positionsOf(context);
  const std::uint8_t* counts = countsOf(context);
  const int filled = filledSlots(context);
  // Only candidates whose first byte is the one known to follow the previous
  // match can start a match here; they keep their order.
  const std::uint8_t* buffer = window_.buffer;
  int j = 0;
  std::uint32_t total = 0;
  for (int i = 0; i < filled; ++i) {
    if (buffer[slotIndex(positions[i])] == pendingByte_) {
      filteredPositions_[j] = positions[i];
      filteredCounts_[j] = counts[i];
      filteredOrigin_[j] = i;
      total += counts[i] + 1u;
      ++j;
    }
  }
  filteredPositions_[j] = 0;
  current_ = {filteredPositions_, filteredCounts_, total, j, true};
}

}  // namespace vexm
