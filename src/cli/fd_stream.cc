// fd_stream.cc - reads, seeks and writes on open descriptors, retrying
// interrupted calls, with the errno of a failure left for the library.
#include "cli/fd_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vexm::cli {

// Seeking is offered only for a regular file whose current offset can be read; otherwise the early
// returns leave seekable_ false and size_ 0.
FdInput::FdInput(int fd) : fd_(fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return;
  seekable_ = true;
  base_ = at;
  // With 100 bytes and a start at 40 this gives 60; a start past the end gives 0, where the bare
  // subtraction would wrap to a huge unsigned value.
  size_ = st.st_size > at ? static_cast<std::uint64_t>(st.st_size - at) : 0;
}

// The source holds a pointer to this object, which must outlive it and stay at the same address.
vexm_source FdInput::source() {
  vexm_source s{};
  s.user = this;
  s.read = &FdInput::read;
  s.seek = seekable_ ? &FdInput::seek : nullptr;
  return s;
}

std::ptrdiff_t FdInput::peek(std::uint8_t* bytes, std::size_t count) {
  if (count > kPeekBytes) count = kPeekBytes;
  // A regular file is read where the reading began, which moves nothing; a
  // pipe's bytes are kept for the reads.
  std::size_t got = 0;
  // A pipe may hand over one byte at a time, so a short read is repeated until count is reached or
  // the data ends.
  while (got < count) {
    const ssize_t n = seekable_ ? ::pread(fd_, bytes + got, count - got, static_cast<off_t>(base_ + static_cast<std::int64_t>(got)))
                                : ::read(fd_, bytes + got, count - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    got += static_cast<std::size_t>(n);
  }
  if (!seekable_) {
    std::memcpy(pending_, bytes, got);
    pendingSize_ = got;
    pendingAt_ = 0;
  }
  return static_cast<std::ptrdiff_t>(got);
}

std::ptrdiff_t FdInput::read(void* user, void* buffer, std::size_t capacity) {
  auto* self = static_cast<FdInput*>(user);
  // Peeked bytes go out alone as a short read, even when the buffer has room for more, so they
  // never wait on the pipe.
  if (self->pendingAt_ < self->pendingSize_ && capacity > 0) {
    const std::size_t n = std::min(capacity, self->pendingSize_ - self->pendingAt_);
    std::memcpy(buffer, self->pending_ + self->pendingAt_, n);
    self->pendingAt_ += n;
    self->bytesRead_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }
  for (;;) {
    const ssize_t n = ::read(self->fd_, buffer, capacity);
    if (n >= 0) {
      self->bytesRead_ += static_cast<std::uint64_t>(n);
      return n;
    }
    if (errno != EINTR) return -1;
  }
}

// Positions count from base_: with base_ 40 in a 100-byte file, offset 10 from the start moves to
// 50 and returns 10, and offset 0 from the end returns 60.
std::int64_t FdInput::seek(void* user, std::int64_t offset, int origin) {
  auto* self = static_cast<FdInput*>(user);
  const off_t at = origin == VEXM_SEEK_END ? ::lseek(self->fd_, static_cast<off_t>(offset), SEEK_END)
                                           : ::lseek(self->fd_, static_cast<off_t>(self->base_ + offset), SEEK_SET);
  if (at < 0) return -1;
  if (at < self->base_) {
    // The lseek itself succeeded here, so errno has to be set by hand.
    errno = EINVAL;
    return -1;
  }
  return at - self->base_;
}

FdOutput::FdOutput(int fd) : fd_(fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const int flags = ::fcntl(fd, F_GETFL);
  // On Linux, pwrite to an O_APPEND descriptor appends whatever the offset, so a rewrite would
  // land at the end.
  if (flags < 0 || (flags & O_APPEND) != 0) return;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return;
  rewritable_ = true;
  base_ = at;
}

vexm_sink FdOutput::sink() {
  vexm_sink s{};
  s.user = this;
  s.write = &FdOutput::write;
  s.rewrite = rewritable_ ? &FdOutput::rewrite : nullptr;
  return s;
}

// A write may take only part of the data, so the loop advances past it; bytesWritten_ also counts
// what went out before a failure.
int FdOutput::write(void* user, const void* data, std::size_t size) {
  auto* self = static_cast<FdOutput*>(user);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(self->fd_, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
    self->bytesWritten_ += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// pwrite leaves the descriptor's offset alone, so later writes continue at the end of the output;
// replaced bytes are not counted again in bytesWritten_.
int FdOutput::rewrite(void* user, std::uint64_t offset, const void* data, std::size_t size) {
  auto* self = static_cast<FdOutput*>(user);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(self->fd_, bytes, size, static_cast<off_t>(self->base_ + static_cast<std::int64_t>(offset)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    bytes += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

vexm_sink DiscardOutput::sink() {
  // Value initialisation leaves rewrite null, so this sink offers sequential writes only.
  vexm_sink s{};
  s.user = this;
  s.write = [](void* user, const void*, std::size_t size) {
    static_cast<DiscardOutput*>(user)->bytesWritten += size;
    return 0;
  };
  return s;
}

}  // namespace vexm::cli
