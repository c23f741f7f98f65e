// fd_stream.h - open descriptors (standard input and output, an input file
// read straight to standard output) as the library's sources and sinks.
#ifndef VEXM_CLI_FD_STREAM_H
#define VEXM_CLI_FD_STREAM_H

#include <cstddef>
#include <cstdint>

#include "vexm/vexm.h"

namespace vexm::cli {

// Reads from `fd` as it stands. Where it is a regular file the source can
// also seek, relative to where the reading began, so a length-stated file
// on standard input needs no temporary copy.
class FdInput {
 public:
  // The most bytes that peek looks ahead.
  static constexpr std::size_t kPeekBytes = 2;

  explicit FdInput(int fd);
  vexm_source source();
  // Before the first read: the first `count` (at most kPeekBytes) bytes
  // into `bytes`, which the reads then deliver as if never looked at. The
  // number read, fewer only at the end of the data, or -1 after a failure
  // with errno set.
  std::ptrdiff_t peek(std::uint8_t* bytes, std::size_t count);
  std::uint64_t bytesRead() const { return bytesRead_; }
  // The bytes from the start to the end, where the descriptor knows them.
  bool sizeKnown() const { return seekable_; }
  std::uint64_t size() const { return size_; }

 private:
  static std::ptrdiff_t read(void* user, void* buffer, std::size_t capacity);
  static std::int64_t seek(void* user, std::int64_t offset, int origin);

  int fd_;
  bool seekable_ = false;
  std::int64_t base_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t bytesRead_ = 0;
  // What peek took from a descriptor that cannot seek, still to deliver.
  std::uint8_t pending_[kPeekBytes] = {};
  std::size_t pendingSize_ = 0;
  std::size_t pendingAt_ = 0;
};

// Writes to `fd`. Where it is a regular file opened without O_APPEND, the
// sink can also rewrite, so compressed output needs no temporary copy.
class FdOutput {
 public:
  explicit FdOutput(int fd);
  vexm_sink sink();
  std::uint64_t bytesWritten() const { return bytesWritten_; }

 private:
  static int write(void* user, const void* data, std::size_t size);
  static int rewrite(void* user, std::uint64_t offset, const void* data, std::size_t size);

  int fd_;
  bool rewritable_ = false;
  std::int64_t base_ = 0;
  std::uint64_t bytesWritten_ = 0;
};

// A sink that counts and keeps nothing: decoding to check a file.
struct DiscardOutput {
  std::uint64_t bytesWritten = 0;
  vexm_sink sink();
};

}  // namespace vexm::cli

#endif  // VEXM_CLI_FD_STREAM_H
