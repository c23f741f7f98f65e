// info.cc - what a compressed file says about itself without being decoded:
// its level, its layout and, where it states it, the restored size.
#include <algorithm>
#include <cstring>

#include "api/caller_stream.h"
#include "api/context.h"

namespace vexm::api {

namespace {

constexpr std::size_t kHead = format::kHeadBytes;
constexpr std::size_t kTail = format::kTrailerBytes;

// Reads a source without seek to its end, adding to `size` what it reads and
// keeping its last eight bytes in `tail`.
bool readToEnd(const io::ByteSource& input, std::uint64_t* size, std::uint8_t tail[kTail]) {
  std::uint8_t chunk[65536];
  for (;;) {
    const long n = input.read(input.context, chunk, sizeof chunk);
    if (n < 0) return false;
    if (n == 0) return true;
    const auto got = static_cast<std::size_t>(n);
    // Slide the kept tail along by what this chunk adds.
    const std::size_t keep = std::min(got, kTail);
    std::memmove(tail, tail + keep, kTail - keep);
    std::memcpy(tail + kTail - keep, chunk + got - keep, keep);
    *size += got;
  }
}

// What the file's head and, in the length-stated layout, its end say; a
// failed read or seek gives VEXM_ERROR_READ.
vexm_status readInfo(const io::ByteSource& input, vexm_info* info) {
  format::StreamLayout layout;
  std::uint64_t size = 0;
  if (input.seek != nullptr) {
    if (const vexm_status status = readLayout(input, &layout, &size); status != VEXM_OK) return status;
  } else {
    // The first two bytes, then the rest for the size and the tail.
    std::uint8_t head[kHead] = {};
    std::uint8_t tail[kTail] = {};
    const long got = io::readFully(input, head, kHead);
    if (got < 0) return VEXM_ERROR_READ;
    size = static_cast<std::uint64_t>(got);
    std::memcpy(tail + kTail - kHead, head, kHead);
    // A damaged head needs no size: an endless input is not read on.
    if (size == kHead && !format::headCanBegin(head)) return VEXM_ERROR_CORRUPT;
    if (size == kHead && !readToEnd(input, &size, tail)) return VEXM_ERROR_READ;
    if (!format::parseLayout(head, size, tail, &layout)) return VEXM_ERROR_CORRUPT;
  }
  info->slot_count = layout.slotCount;
  info->level = format::levelOfSlotCount(layout.slotCount);
  info->length_stated = layout.lengthStated ? 1 : 0;
  info->compressed_size = size;
  info->restored_size = layout.restoredLength;
  return VEXM_OK;
}

}  // namespace

vexm_status readLayout(const io::ByteSource& input, format::StreamLayout* layout, std::uint64_t* size) {
  const std::int64_t end = input.seek(input.context, 0, io::kSeekEnd);
  if (end < 0) return VEXM_ERROR_READ;
  *size = static_cast<std::uint64_t>(end);
  // A short read is damage, or a file cut short; a failed one is the source's.
  auto shortRead = [](long got) { return got < 0 ? VEXM_ERROR_READ : VEXM_ERROR_CORRUPT; };
  std::uint8_t head[kHead] = {};
  std::uint8_t tail[kTail] = {};
  const auto headBytes = static_cast<std::size_t>(std::min<std::uint64_t>(*size, kHead));
  long got = io::readAt(input, 0, head, headBytes);
  if (got != static_cast<long>(headBytes)) return shortRead(got);
  if (format::isLengthStated(head[0]) && *size >= format::kLengthStatedMinimumSize) {
    got = io::readAt(input, end - static_cast<std::int64_t>(kTail), tail, kTail);
    if (got != static_cast<long>(kTail)) return shortRead(got);
  }
  return format::parseLayout(head, *size, tail, layout) ? VEXM_OK : VEXM_ERROR_CORRUPT;
}

}  // namespace vexm::api

extern "C" vexm_status vexm_read_info(const vexm_source* source, vexm_info* info) {
  if (source == nullptr || source->read == nullptr || info == nullptr) return VEXM_ERROR_ARGUMENT;
  // Only the fields the caller's struct has room for are written.
  vexm_info result;
  std::memset(&result, 0, sizeof result);
  const std::size_t room = std::min(info->struct_size, sizeof result);
  result.struct_size = room;
  int systemError = 0;
  const vexm_status status = vexm::api::guarded(&systemError, [&] {
    vexm::api::CallerSource input(*source);
    return vexm::api::readInfo(input.source(), &result);
  });
  if (status == VEXM_OK) std::memcpy(info, &result, room);
  return status;
}
