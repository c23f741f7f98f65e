// caller_stream.cc - the caller's callbacks behind the internal seams. errno
// is cleared before each callback, so that a value found after a failure is
// the callback's own.
#include "api/caller_stream.h"

#include <cerrno>

namespace vexm::api {

namespace {

// Turns a caller's callbacks into the library's byte source and sink. Each descriptor carries the
// adapter's own address as context, which the static functions cast back before calling on with
// the caller's user pointer, so the adapter has to outlive its descriptors. Failures leave an
// errno for error(). The seek constants must agree because origin is passed on untranslated.
static_assert(io::kSeekSet == VEXM_SEEK_SET && io::kSeekEnd == VEXM_SEEK_END);

int errnoOr(int fallback) { return errno != 0 ? errno : fallback; }

}  // namespace

io::ByteSource CallerSource::source() {
  return {this, &CallerSource::read, caller_.seek != nullptr ? &CallerSource::seek : nullptr};
}

long CallerSource::read(void* context, std::uint8_t* dst, std::size_t capacity) {
  auto* self = static_cast<CallerSource*>(context);
  errno = 0;
  const std::ptrdiff_t n = self->caller_.read(self->caller_.user, dst, capacity);
  // With capacity 4096, both -1 and 4097 end here; accepting the latter would let the reader take
  // bytes beyond its buffer.
  if (n < 0 || static_cast<std::size_t>(n) > capacity) {
    self->error_ = errnoOr(EIO);
    return -1;
  }
  return static_cast<long>(n);
}

std::int64_t CallerSource::seek(void* context, std::int64_t offset, int origin) {
  auto* self = static_cast<CallerSource*>(context);
  errno = 0;
  const std::int64_t at = self->caller_.seek(self->caller_.user, offset, origin);
  if (at < 0) self->error_ = errnoOr(EIO);
  return at;
}

io::ByteSink CallerSink::sink() {
  return {this, &CallerSink::write, caller_.rewrite != nullptr ? &CallerSink::patch : nullptr};
}

bool CallerSink::write(void* context, const std::uint8_t* data, std::size_t size) {
  auto* self = static_cast<CallerSink*>(context);
  errno = 0;
  if (self->caller_.write(self->caller_.user, data, size) == 0) return true;
  // No EIO stands in here, so error() stays 0 when the callback sets no errno.
  self->error_ = errnoOr(0);
  return false;
}

bool CallerSink::patch(void* context, std::uint64_t offset, std::uint8_t byte) {
  auto* self = static_cast<CallerSink*>(context);
  errno = 0;
  if (self->caller_.rewrite(self->caller_.user, offset, &byte, 1) == 0) return true;
  self->error_ = errnoOr(0);
  return false;
}

}  // namespace vexm::api
