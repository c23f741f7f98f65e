// end_token.h - whether the decoder will read the end token by itself, from
// the input's bytes alone, before any of it is coded.
//
// The compressor writes the ordinary layout when the end token's context has
// a position entered in the last block's table, or when the decoder enters
// the last byte of a partial block there (doc/format.md, 2.4). Both follow
// from the last block's bytes and from the context examined last before it
// (5.4): a position p of the block is entered exactly when its context
// differs from that of p - 1 (for the block's first position, from the one
// carried over from the previous block). So the layout is known as soon as
// the input's size and its last block can be read.
#ifndef VEXM_ROLZ_END_TOKEN_H
#define VEXM_ROLZ_END_TOKEN_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "format/constants.h"
#include "rolz/candidate_table.h"

namespace vexm {

// Whether the end token of an input of `size` bytes is readable, with
// `readAt(offset, dst, n)` filling `dst` with the n input bytes at `offset`
// (false after a failure, and then nullopt here). The last block is read in
// pieces of a small buffer, once, and only until the answer is known.
template <typename ReadAt>
std::optional<bool> endTokenReadable(std::uint64_t size, ReadAt&& readAt) {
  constexpr std::uint64_t kBlock = format::kBlockSize;
  const std::uint64_t n = size % kBlock;  // the last block's bytes
  // An empty input, or whole blocks: the end is position 2 of an emptied
  // window, context 0, with nothing entered.
  if (n == 0) return false;
  const std::uint64_t start = size - n;
  std::uint8_t two[2];
  // A full block before this one was examined up to its position limit - 1,
  // whose context is that block's bytes 0x1500000 - 4 and - 3.
  int carried = kNoContext;
  if (start > 0) {
    if (!readAt(start - 4, two, 2)) return std::nullopt;
    carried = two[0] | (two[1] << 8);
  }
  // The end position's context: the last two bytes, behind the window's
  // leading zero for a block of one byte.
  two[0] = 0;
  if (!readAt(size - (n >= 2 ? 2 : 1), n >= 2 ? two : two + 1, n >= 2 ? 2 : 1)) return std::nullopt;
  const int endContext = two[0] | (two[1] << 8);

  // Positions 2 .. limit: the table enters 2 .. limit - 1 as the compressor
  // codes them, and the decoder, taking the block as full, enters limit too.
  // Their contexts are made of the window's two zeros and the block's bytes
  // but its last.
  int previous = carried;
  int context = 0;  // position 2's
  if (context == endContext && previous != endContext) return true;
  previous = context;
  constexpr std::size_t kPiece = 16384;
  std::uint8_t piece[kPiece];
  for (std::uint64_t at = start, end = size - 1; at < end;) {
    const std::size_t count = static_cast<std::size_t>(end - at < kPiece ? end - at : kPiece);
    if (!readAt(at, piece, count)) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
      context = (context >> 8) | (piece[i] << 8);
      if (context == endContext && previous != endContext) return true;
      previous = context;
    }
    at += count;
  }
  return false;
}

}  // namespace vexm

#endif  // VEXM_ROLZ_END_TOKEN_H
