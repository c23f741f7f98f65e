// info.cc - what a compressed file says about itself without being decoded:
// its level, its layout and, where it states it, the restored size.
#include <algorithm>
#include <cstring>

#include "api/context.h"

namespace vexm::api {

namespace {

// Reads a source without seek to its end, keeping its size and last eight
// bytes.
bool readToEnd(SourceSeam& input, std::uint64_t* size, std::uint8_t tail[format::kTrailerBytes]) {
  constexpr std::size_t kTail = format::kTrailerBytes;
  io::ByteSource s = input.seam();
  std::uint8_t chunk[65536];
  for (;;) {
    const long n = s.read(s.context, chunk, sizeof chunk);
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

}  // namespace

vexm_status readInfo(const vexm_source& source, vexm_info* info) {
  SourceSeam input{&source};
  constexpr std::size_t kHead = format::kHeadBytes;
  constexpr std::size_t kTail = format::kTrailerBytes;
  std::uint8_t head[kHead] = {};
  std::uint8_t tail[kTail] = {};
  std::uint64_t size = 0;
  auto failure = [&](vexm_status otherwise) { return input.error != 0 ? VEXM_ERROR_READ : otherwise; };

  if (source.seek != nullptr) {
    const std::int64_t end = input.seek(0, VEXM_SEEK_END);
    if (end < 0) return failure(VEXM_ERROR_READ);
    size = static_cast<std::uint64_t>(end);
    const std::size_t headBytes = static_cast<std::size_t>(std::min<std::uint64_t>(size, kHead));
    if (input.seek(0, VEXM_SEEK_SET) < 0 || !input.readFully(head, headBytes)) return failure(VEXM_ERROR_CORRUPT);
    if (size >= kTail && (input.seek(end - static_cast<std::int64_t>(kTail), VEXM_SEEK_SET) < 0 ||
                          !input.readFully(tail, kTail))) {
      return failure(VEXM_ERROR_CORRUPT);
    }
  } else {
    // The first two bytes, then the rest for the size and the tail.
    io::ByteSource s = input.seam();
    while (size < kHead) {
      const long n = s.read(s.context, head + size, static_cast<std::size_t>(kHead - size));
      if (n < 0) return failure(VEXM_ERROR_READ);
      if (n == 0) break;
      size += static_cast<std::uint64_t>(n);
    }
    std::memcpy(tail + kTail - kHead, head, kHead);
    // A damaged head needs no size: an endless input is not read on.
    if (size == kHead && !format::headCanBegin(head)) return VEXM_ERROR_CORRUPT;
    if (size == kHead && !readToEnd(input, &size, tail)) return failure(VEXM_ERROR_READ);
  }

  format::StreamLayout layout;
  if (!format::parseLayout(head, size, tail, &layout)) return VEXM_ERROR_CORRUPT;
  info->slot_count = layout.slotCount;
  info->level = format::levelOfSlotCount(layout.slotCount);
  info->length_stated = layout.lengthStated ? 1 : 0;
  info->compressed_size = size;
  info->restored_size = layout.restoredLength;
  return VEXM_OK;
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
  const vexm_status status =
      vexm::api::guarded(&systemError, [&] { return vexm::api::readInfo(*source, &result); });
  if (status == VEXM_OK) std::memcpy(info, &result, room);
  return status;
}
