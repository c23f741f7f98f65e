// stream_layout.cc - reading and writing the header and the trailer.
#include "format/stream_layout.h"

namespace vexm::format {

// Turns a file's first two and last eight bytes into a StreamLayout, and writes those bytes back.
// The in-memory parseLayout fills in zeros for a short file and leaves the decision to the
// overload that takes head and tail. A writer either marks the file at once in writeHeader and
// ends with appendTrailer, or starts ordinary and calls stateLength, whose patches go back to
// offsets 0 and 1.
bool parseLayout(const std::uint8_t head[kHeadBytes], std::uint64_t fileSize, const std::uint8_t tail[kTrailerBytes],
                 StreamLayout* layout) {
  if (fileSize == 0) return false;
  if (!isLengthStated(head[0])) {
    *layout = {head[0], false, 0, 1, fileSize - 1};
    return true;
  }
  // The size is tested before the subtraction below, which could otherwise wrap; at the minimum of
  // 14 bytes, 14 - 2 - 8 leaves 4 stream bytes.
  if (fileSize < kLengthStatedMinimumSize || !headCanBegin(head)) return false;
  *layout = {head[1], true, readTrailer(tail), kHeadBytes, fileSize - kHeadBytes - kTrailerBytes};
  return true;
}

bool parseLayout(const std::uint8_t* file, std::size_t size, StreamLayout* layout) {
  const std::uint8_t head[kHeadBytes] = {size > 0 ? file[0] : std::uint8_t{0}, size > 1 ? file[1] : std::uint8_t{0}};
  const std::uint8_t* tail = size >= kTrailerBytes ? file + size - kTrailerBytes : nullptr;
  const std::uint8_t none[kTrailerBytes] = {};
  return parseLayout(head, size, tail != nullptr ? tail : none, layout);
}

std::uint64_t readTrailer(const std::uint8_t trailer[kTrailerBytes]) {
  std::uint64_t length = 0;
  // Goes from the last byte down, so trailer[0] ends lowest: bytes 2, 1 and then zeros give 258.
  for (std::size_t i = kTrailerBytes; i-- > 0;) length = (length << 8) | trailer[i];
  return length;
}

void writeTrailer(std::uint64_t restoredLength, std::uint8_t trailer[kTrailerBytes]) {
  for (std::size_t i = 0; i < kTrailerBytes; ++i) trailer[i] = static_cast<std::uint8_t>(restoredLength >> (8 * i));
}

void writeHeader(io::FileByteWriter& writer, int slotCount, bool lengthStated) {
  writer.put(lengthStated ? kLengthStatedMark : static_cast<std::uint8_t>(slotCount));
}

void appendTrailer(io::FileByteWriter& writer, std::uint64_t restoredLength) {
  std::uint8_t trailer[kTrailerBytes];
  writeTrailer(restoredLength, trailer);
  for (std::uint8_t b : trailer) writer.put(b);
}

void stateLength(io::FileByteWriter& writer, int slotCount, std::uint64_t restoredLength) {
  // A patch that fails is not reported here; it shows in the writer's failed().
  writer.patch(0, kLengthStatedMark);
  writer.patch(1, static_cast<std::uint8_t>(slotCount));
  appendTrailer(writer, restoredLength);
}

}  // namespace vexm::format
