// spool.h - bytes held back for a later pass: in memory while they are few,
// in an unnamed temporary file beyond that.
//
// Where the layout cannot be known ahead, a compressed file's first two
// bytes are settled only at its end: a sink that cannot rewrite them then
// gets the output through a spool.
#ifndef VEXM_IO_SPOOL_H
#define VEXM_IO_SPOOL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/byte_stream.h"

namespace vexm::io {

class Spool {
 public:
  // Bytes kept in memory before the spool moves to a temporary file.
  static constexpr std::size_t kMemoryLimit = std::size_t{1} << 20;

  Spool() = default;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();

  // Empties the spool (and drops its temporary file) for a new run.
  void clear();

  bool append(const std::uint8_t* data, std::size_t size);
  // Overwrites one byte already appended.
  bool patch(std::uint64_t offset, std::uint8_t byte);
  // Copies `size` bytes from `offset`, all of which were appended.
  bool readAt(std::uint64_t offset, std::uint8_t* dst, std::size_t size);

  std::uint64_t size() const { return size_; }
  // The memory it holds, whether or not bytes are in it now.
  std::size_t memoryBytes() const { return memory_.capacity(); }
  // errno of the failed call, or 0.
  int error() const { return error_; }
  // Whether that failure was memory that could not grow (error() is then
  // ENOMEM) rather than the temporary file's.
  bool outOfMemory() const { return outOfMemory_; }

  // The spool as the sink of a writer: appends, and patches in place.
  ByteSink sink();

 private:
  bool moveToFile();

  std::vector<std::uint8_t> memory_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  int error_ = 0;
  bool outOfMemory_ = false;
};

}  // namespace vexm::io

#endif  // VEXM_IO_SPOOL_H
