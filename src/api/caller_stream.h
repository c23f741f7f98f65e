// caller_stream.h - a caller's vexm_source and vexm_sink as the library's
// internal source and sink.
//
// Every function that takes a vexm_source or a vexm_sink goes through these
// two, so a caller's callbacks are checked and their errno kept in one place.
#ifndef VEXM_API_CALLER_STREAM_H
#define VEXM_API_CALLER_STREAM_H

#include <cstddef>
#include <cstdint>

#include "io/byte_stream.h"
#include "vexm/vexm.h"

namespace vexm::api {

// Whether a caller's source or sink can be used: it is there, with the
// callback that every run needs.
inline bool usable(const vexm_source* source) { return source != nullptr && source->read != nullptr; }
inline bool usable(const vexm_sink* sink) { return sink != nullptr && sink->write != nullptr; }

// Reads and seeks through the caller's callbacks; seeks only where the
// caller can. A read that claims more than it was asked for is a failure.
// Its errno is that of the failed read or seek, EIO where the callback set
// none.
class CallerSource {
 public:
  explicit CallerSource(const vexm_source& source) : caller_(source) {}
  CallerSource(const CallerSource&) = delete;
  CallerSource& operator=(const CallerSource&) = delete;

  io::ByteSource source();
  // Returns `status`, having kept in *systemError this source's errno where
  // `status` is a read failure (a failed read or seek).
  vexm_status record(vexm_status status, int* systemError) const {
    if (status == VEXM_ERROR_READ) *systemError = error_;
    return status;
  }

 private:
  static long read(void* context, std::uint8_t* dst, std::size_t capacity);
  static std::int64_t seek(void* context, std::int64_t offset, int origin);

  vexm_source caller_;
  int error_ = 0;
};

// Writes through the caller's callbacks; patches only where the caller can
// rewrite. Its errno is that of the failed write or rewrite, 0 where the
// callback set none.
class CallerSink {
 public:
  explicit CallerSink(const vexm_sink& sink) : caller_(sink) {}
  CallerSink(const CallerSink&) = delete;
  CallerSink& operator=(const CallerSink&) = delete;

  io::ByteSink sink();
  // Returns `status`, having kept in *systemError this sink's errno where
  // `status` is a write failure.
  vexm_status record(vexm_status status, int* systemError) const {
    if (status == VEXM_ERROR_WRITE) *systemError = error_;
    return status;
  }

 private:
  static bool write(void* context, const std::uint8_t* data, std::size_t size);
  static bool patch(void* context, std::uint64_t offset, std::uint8_t byte);

  vexm_sink caller_;
  int error_ = 0;
};

}  // namespace vexm::api

#endif  // VEXM_API_CALLER_STREAM_H
