// stream_layout.h - the bytes around the coded stream.
//
// A compressed file is one range-coded stream behind a header, in one of two
// layouts:
//
//   ordinary       byte 0 = slotCount (1..255), then the whole stream.
//   length-stated  byte 0 = 0, byte 1 = slotCount in place of the stream's
//                  first byte (always 0), the rest of the stream, then the
//                  restored length in eight bytes, least significant first.
//
// The compressor chooses the second layout only when the decoder could not
// otherwise read the end token. Nothing else frames the stream: no checksum,
// no block marker. This file is the one place that knows these bytes; the
// drivers, the interface and the tests go through it.
//
// The format: doc/format.md, section 2.
#ifndef VEXM_FORMAT_STREAM_LAYOUT_H
#define VEXM_FORMAT_STREAM_LAYOUT_H

#include <cstddef>
#include <cstdint>

#include "format/constants.h"
#include "io/byte_stream.h"

namespace vexm::format {

inline constexpr std::size_t kHeadBytes = 2;     // what parseLayout reads from the front
inline constexpr std::size_t kTrailerBytes = 8;  // the stated length
// The encoder's flush alone writes five bytes, the first of which the
// length-stated header replaces.
inline constexpr std::uint64_t kLengthStatedMinimumSize = kHeadBytes + 4 + kTrailerBytes;

// Byte 0 of a file in the length-stated layout; any other value is the
// slot count of an ordinary file.
inline constexpr std::uint8_t kLengthStatedMark = 0;

inline bool isLengthStated(std::uint8_t firstByte) { return firstByte == kLengthStatedMark; }

// False when a file's first two bytes cannot begin a compressed file,
// whatever follows them: a length-stated file's byte 1 is its slot count,
// never 0. A reader that must take in the whole file before it can parse
// the layout checks this first.
inline bool headCanBegin(const std::uint8_t head[kHeadBytes]) { return !isLengthStated(head[0]) || head[1] != 0; }

// Whether two bytes can begin a compressed file in either layout: an
// ordinary file's byte 1 is the stream's first byte, always 0, and a
// length-stated file's byte 1 is its slot count, never 0, so exactly one of
// the two is 0. Data that fails is no compressed file whatever follows; data
// that passes can still be damaged. Stricter than headCanBegin, which leaves
// the ordinary layout's byte 1 to the range decoder.
inline bool headOfEitherLayout(const std::uint8_t head[kHeadBytes]) {
  return isLengthStated(head[0]) != (head[1] == 0);
}

// What a file's first two and last eight bytes say.
struct StreamLayout {
  int slotCount = 0;
  bool lengthStated = false;
  std::uint64_t restoredLength = 0;  // length-stated layout only
  std::uint64_t streamOffset = 0;    // where the coded stream's bytes start
  std::uint64_t streamBytes = 0;     // how many there are
};

// Reads the layout of a file of `fileSize` bytes from its first two bytes
// (`head`; head[1] is read only in the length-stated layout) and its last
// eight (`tail`, likewise). False when the bytes cannot begin a compressed
// file.
bool parseLayout(const std::uint8_t head[kHeadBytes], std::uint64_t fileSize, const std::uint8_t tail[kTrailerBytes],
                 StreamLayout* layout);

// The same for a whole file in memory.
bool parseLayout(const std::uint8_t* file, std::size_t size, StreamLayout* layout);

// The eight-byte restored length of the length-stated layout.
std::uint64_t readTrailer(const std::uint8_t trailer[kTrailerBytes]);
void writeTrailer(std::uint64_t restoredLength, std::uint8_t trailer[kTrailerBytes]);

// Compressor: the header, before the stream's first byte. With
// `lengthStated`, for a file settled in that layout before its first byte,
// only the mark: the file's byte 1, the slot count, is put by the encoder in
// place of the stream's first byte (firstStreamByte). Otherwise the ordinary
// header, which stateLength can still turn.
void writeHeader(io::FileByteWriter& writer, int slotCount, bool lengthStated = false);
// What the file holds in place of the stream's first byte (always 0x00).
inline std::uint8_t firstStreamByte(int slotCount, bool lengthStated) {
  return lengthStated ? static_cast<std::uint8_t>(slotCount) : std::uint8_t{0};
}

// Compressor, after the stream of a file that writeHeader began in the
// length-stated layout: the trailer.
void appendTrailer(io::FileByteWriter& writer, std::uint64_t restoredLength);

// Compressor, after the stream: turns the ordinary header into the
// length-stated one and appends the trailer.
void stateLength(io::FileByteWriter& writer, int slotCount, std::uint64_t restoredLength);

}  // namespace vexm::format

#endif  // VEXM_FORMAT_STREAM_LAYOUT_H
