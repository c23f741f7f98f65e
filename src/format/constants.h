// constants.h - the numbers that fix the compressed format.
//
// Every value here is part of what a compressed file means: changing one
// changes the bytes the compressor writes and what the decompressor accepts.
// Each has this one definition; the code derives whatever else it needs.
//
// The format: doc/format.md, where each value is described in the section
// that uses it.
#ifndef VEXM_FORMAT_CONSTANTS_H
#define VEXM_FORMAT_CONSTANTS_H

#include <cstdint>

#include "vexm/vexm.h"

namespace vexm::format {

// Input bytes per block; a match never reaches into an earlier block.
inline constexpr std::int32_t kBlockSize = 0x1500000;  // 21 MiB

// The order-2 contexts: the two bytes before a position, the nearer one
// high. The candidate lists, the match flags and the literal models' tables
// are kept per context.
inline constexpr int kContextCount = 65536;

// A match is found as a verified length of 4 to 255 bytes and sent as its
// copy count, one less: the token covers that many bytes, and the byte after
// them is known to the next token. Everywhere but the search, a match's
// length is its copy count.
inline constexpr int kMinMatch = 4;
inline constexpr int kMaxMatch = 255;
inline constexpr int kMinCopyCount = kMinMatch - 1;
inline constexpr int kMaxCopyCount = kMaxMatch - 1;

// Candidates per context list: at most what one header byte holds.
inline constexpr int kMaxSlotCount = 255;

// The slot count that level 0..8 writes: 1, 2, 4, ..., 128, then 255. The
// largest level is the public one, so that the two cannot differ.
inline constexpr int kMaxLevel = VEXM_MAX_LEVEL;
constexpr int slotCountForLevel(int level) { return level < kMaxLevel ? 1 << level : kMaxSlotCount; }
static_assert(VEXM_MIN_LEVEL == 0 && slotCountForLevel(kMaxLevel - 1) < kMaxSlotCount);

// The level whose slot count is `slotCount`, or -1 when none has it (a file
// from an encoder that chose another count).
constexpr int levelOfSlotCount(int slotCount) {
  for (int level = 0; level <= kMaxLevel; ++level) {
    if (slotCountForLevel(level) == slotCount) return level;
  }
  return -1;
}

// The adaptive counts of the match flags, of the short copy-count table and
// of every candidate list are halved once their total passes this.
inline constexpr std::uint32_t kCountTotalLimit = 4095;
// The same for the long copy-count table.
inline constexpr std::uint32_t kLongCountTotalLimit = 65535;
// A candidate slot's count is halved with its list's once it passes this, so
// that it stays within a byte after the next increment.
inline constexpr int kSlotCountLimit = 240;

}  // namespace vexm::format

#endif  // VEXM_FORMAT_CONSTANTS_H
