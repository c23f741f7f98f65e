// spool.cc - the memory buffer that moves to an unnamed temporary file once
// it outgrows 1 MiB, and reading it back.
#include "io/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace vexm::io {

namespace {

// A file with no name in $TMPDIR (else /tmp): it vanishes with its
// descriptor, whatever ends the process. Where the file system cannot
// create one, a fresh name is made and removed at once.
int openUnnamedTemporary(int* error) {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  int fd = -1;
#ifdef O_TMPFILE
  // With O_TMPFILE, O_EXCL means the file can never be linked to a name later.
  fd = ::open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string name = std::string(dir) + "/vexm-spool-XXXXXX";
  // mkostemp writes the chosen name over the X's, so it needs the string's own writable buffer,
  // which unlink then reads.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  ::unlink(name.c_str());
  return fd;
}

// Loops because pwrite may take only part of the data. A return of 0 is turned into EIO, so the
// loop cannot spin without progress.
bool writeAllAt(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset, int* error) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n < 0 ? errno : EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

void Spool::clear() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  memory_.clear();
  // A large run's memory is not kept for the next one.
  if (memory_.capacity() > kMemoryLimit) memory_.shrink_to_fit();
  size_ = 0;
  error_ = 0;
  outOfMemory_ = false;
}

// Leaves size_ alone: the bytes land at the same offsets in the file, so append() goes on at
// size_. After a failure error_ is set, and the other calls refuse until clear().
bool Spool::moveToFile() {
  fd_ = openUnnamedTemporary(&error_);
  if (fd_ < 0) return false;
  if (!writeAllAt(fd_, memory_.data(), memory_.size(), 0, &error_)) return false;
  memory_.clear();
  return true;
}

bool Spool::append(const std::uint8_t* data, std::size_t size) {
  if (error_ != 0) return false;
  // The limit itself still fits in memory: with 1048570 bytes held, 6 more stay there, while 7
  // more move everything to the file first.
  if (fd_ < 0 && size_ + size > kMemoryLimit && !moveToFile()) return false;
  if (fd_ >= 0) {
    if (!writeAllAt(fd_, data, size, size_, &error_)) return false;
  } else {
    try {
      memory_.insert(memory_.end(), data, data + size);
    } catch (const std::bad_alloc&) {
      error_ = ENOMEM;
      outOfMemory_ = true;
      return false;
    }
  }
  // Advanced only once all the bytes are stored, so a write that failed halfway is never counted
  // as content.
  size_ += size;
  return true;
}

// An offset at or past size_ is refused without setting error_, so the spool stays usable.
bool Spool::patch(std::uint64_t offset, std::uint8_t byte) {
  if (error_ != 0 || offset >= size_) return false;
  if (fd_ < 0) {
    memory_[offset] = byte;
    return true;
  }
  return writeAllAt(fd_, &byte, 1, offset, &error_);
}

bool Spool::readAt(std::uint64_t offset, std::uint8_t* dst, std::size_t size) {
  // Subtracting instead of adding offset and size keeps the check from wrapping around. With size_
  // 10 and offset 8, a size of 5 is refused because only 2 bytes are left.
  if (error_ != 0 || offset > size_ || size > size_ - offset) return false;
  if (fd_ < 0) {
    if (size > 0) std::memcpy(dst, memory_.data() + offset, size);
    return true;
  }
  while (size > 0) {
    ssize_t n = ::pread(fd_, dst, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // The range was checked above, so 0 here means the file is shorter than size_; it is reported
    // as EIO.
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      return false;
    }
    dst += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

ByteSink Spool::sink() {
  return {this,
          [](void* context, const std::uint8_t* data, std::size_t size) {
            return static_cast<Spool*>(context)->append(data, size);
          },
          [](void* context, std::uint64_t offset, std::uint8_t byte) {
            return static_cast<Spool*>(context)->patch(offset, byte);
          }};
}

}  // namespace vexm::io
