// block_window.h - the block being coded, behind two zero bytes.
//
// Matches refer only to bytes of the current block. Indices 0 and 1 stand for
// the two bytes before the block, so every position from 2 on has an order-2
// context; the block's bytes occupy indices 2 to `limit`.
//
// The format: doc/format.md, section 3.
#ifndef VEXM_ROLZ_BLOCK_WINDOW_H
#define VEXM_ROLZ_BLOCK_WINDOW_H

#include <cstddef>
#include <cstdint>

#include "common/zeroed_array.h"
#include "format/constants.h"

namespace vexm {

inline constexpr std::int32_t kWindowBytes = format::kBlockSize + 8;  // two leading zeros, six spare
// Bytes the window's storage has beyond kWindowBytes: the decompressor
// copies a match in whole vectors and may write up to 15 bytes past it.
inline constexpr std::int32_t kWindowCopySlack = 16;
inline constexpr std::int32_t kFullLimit = format::kBlockSize + 1;    // index of a full block's last byte
inline constexpr std::int32_t kFirstPosition = 2;

struct BlockWindow {
  std::uint8_t* buffer = nullptr;  // kWindowBytes, owned by the driver
  std::int32_t position = kFirstPosition;  // next byte to code
  // The index of the block's last byte itself, not one past it (a block of
  // n bytes has limit n + 1): the advance step ends the block on passing it.
  std::int32_t limit = kFullLimit;
  bool blockDone = true;                   // the byte at `limit` has been passed
  std::int32_t reached = 0;                // the furthest position of earlier blocks

  void reset() {
    if (position > reached) reached = position;
    buffer[0] = buffer[1] = 0;
    position = kFirstPosition;
    limit = kFullLimit;
    blockDone = false;
  }

  // The memory of the buffer that blocks so far have reached.
  std::size_t reachedBytes() const {
    return pagesHeldFor(static_cast<std::size_t>(position > reached ? position : reached) + kWindowCopySlack);
  }
};

// The order-2 context of p: the two bytes before it, the farther one high
// (0 .. format::kContextCount - 1), the index of the tables kept per
// context. In this order the sixteen contexts that a byte can make once its
// high nibble is known are neighbours (context_slot.h).
inline int contextAt(const std::uint8_t* buffer, std::int32_t p) {
  return (buffer[p - 2] << 8) | buffer[p - 1];
}

}  // namespace vexm

#endif  // VEXM_ROLZ_BLOCK_WINDOW_H
