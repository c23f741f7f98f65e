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
      // Positions, then their bytes (whole vectors of 16), then counts.
      stride_(static_cast<std::size_t>(slotCount) * sizeof(std::uint32_t) +
              ((static_cast<std::size_t>(slotCount) + 15) & ~std::size_t{15}) +
              ((static_cast<std::size_t>(slotCount) + 3) & ~std::size_t{3})),
      bytesOffset_(static_cast<std::size_t>(slotCount) * sizeof(std::uint32_t)),
      countsOffset_(bytesOffset_ + ((static_cast<std::size_t>(slotCount) + 15) & ~std::size_t{15})),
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
  current_.filtered = true;
  current_.eligible = entriesWithByte(current_.bytes, current_.size, pendingByte_);
}

}  // namespace vexm
