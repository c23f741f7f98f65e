// byte_stream.h - byte-at-a-time buffered input and output.
//
// The coders read and write one byte per call, so the fast path of get() and
// put() is one comparison and one array access, inline. Everything else goes
// through a small seam that is called once per 64 KiB: a ByteSource fills the
// reader's buffer, a ByteSink takes the writer's full buffer. Files, memory
// buffers, a spool or a caller's callbacks differ only in the seam, never in
// the coders.
#ifndef VEXM_IO_BYTE_STREAM_H
#define VEXM_IO_BYTE_STREAM_H

#include <cstddef>
#include <cstdint>

namespace vexm::io {

inline constexpr int kStreamBufferSize = 65536;

// The origins of ByteSource::seek; the same values as VEXM_SEEK_SET and
// VEXM_SEEK_END.
inline constexpr int kSeekSet = 0;  // from the first byte
inline constexpr int kSeekEnd = 2;  // from the end, offset <= 0

// `read` fills `dst` with up to `capacity` bytes. It returns the number
// delivered, which is 0 only at the end of the data, or -1 after a failure
// (the source keeps the reason). Short counts are allowed anywhere.
// `seek`, null where the data comes only in order, moves to `offset` from
// `origin` and returns the new position from the first byte, or -1 after a
// failure.
struct ByteSource {
  void* context = nullptr;
  long (*read)(void* context, std::uint8_t* dst, std::size_t capacity) = nullptr;
  std::int64_t (*seek)(void* context, std::int64_t offset, int origin) = nullptr;
};

// The position `offset` from `origin` in data of `size` bytes, or -1 where
// that is outside the data: the seek of a source that knows its size.
std::int64_t seekTarget(std::uint64_t size, std::int64_t offset, int origin);

// Reads `size` bytes, fewer only where the data ends first. Returns the
// count read, or -1 after a failure.
long readFully(const ByteSource& source, std::uint8_t* dst, std::size_t size);
// As readFully, from `offset` of a source that can seek; a failed seek is a
// failure.
long readAt(const ByteSource& source, std::int64_t offset, std::uint8_t* dst, std::size_t size);

// Takes `size` bytes; returns false after a failure. `patch` overwrites one
// byte that was written earlier, at `offset` from the start of the output.
struct ByteSink {
  void* context = nullptr;
  bool (*write)(void* context, const std::uint8_t* data, std::size_t size) = nullptr;
  bool (*patch)(void* context, std::uint64_t offset, std::uint8_t byte) = nullptr;
};

// Reads any ByteSource; it never sees a file (the name is kept for its callers).
//
// A source without a read function is fed by the caller instead: append()
// copies bytes in, endInput() says that no more will come. A reader can also
// hold back the last bytes it has (holdBack()): they are delivered by no
// get() and stay in the buffer, so that once the input has ended they are
// its last bytes (a length-stated file's trailer). Either way the bytes come
// in through topUp() or append(), which keep the buffer's unread bytes at
// its front.
class FileByteReader {
 public:
  FileByteReader() = default;
  explicit FileByteReader(ByteSource source) : source_(source) {}
  FileByteReader(const FileByteReader&) = delete;
  FileByteReader& operator=(const FileByteReader&) = delete;

  // The next byte, or 0 once the data is used up (atEnd() then holds).
  std::uint8_t get() {
    if (pos_ < size_) return buffer_[pos_++];
    return refill();
  }

  // Copies up to `size` bytes into `dst`; fewer only at the end of the data.
  std::size_t read(std::uint8_t* dst, std::size_t size);
  // Copies what is buffered, or else what one read of the source gives, up
  // to `size` bytes: a pipe's bytes as they come. 0 only at the end.
  std::size_t readSome(std::uint8_t* dst, std::size_t size);

  // Starts over on `source`, with nothing buffered.
  void reset(ByteSource source) {
    source_ = source;
    pos_ = size_ = held_ = hold_ = 0;
    atEnd_ = failed_ = inputEnded_ = false;
    received_ = 0;
  }

  // Set once a byte beyond the end of the data has been asked for.
  bool atEnd() const { return atEnd_; }
  // Set when the source reported a failure (atEnd() is then set too).
  bool failed() const { return failed_; }

  // The bytes get() delivers before it needs more input.
  int unread() const { return size_ - pos_; }

  // From now on the last `bytes` bytes the reader has are held back.
  void holdBack(int bytes) {
    hold_ = bytes;
    settle(size_ + held_);
  }
  // The bytes held back, valid until more come in.
  const std::uint8_t* held() const { return buffer_ + size_; }
  int heldCount() const { return held_; }

  // Reads from the source until at least `want` bytes (at most the buffer's
  // size less what is held back) are unread or the source has ended.
  void topUp(int want);
  // Copies in up to `size` bytes of a caller's input and returns how many
  // it took: what the buffer had room for.
  std::size_t append(const std::uint8_t* data, std::size_t size);
  // The caller's input is complete.
  void endInput() { inputEnded_ = true; }
  // Whether every byte of the input is in: the source has ended or failed,
  // or the caller said so.
  bool inputEnded() const { return inputEnded_; }
  // Every byte that has come in, from the first.
  std::uint64_t received() const { return received_; }

  // Drops the unread bytes (not those held back).
  void dropUnread() { pos_ = size_; }
  // Gives the last `count` unread bytes back to the caller that appended
  // them, who will offer them again: the input has not ended. Nothing may
  // be held back.
  void giveBack(int count) {
    size_ -= count;
    received_ -= static_cast<std::uint64_t>(count);
    inputEnded_ = false;
  }

  // Where get() stands, and a return there, for a decoder that tries what
  // the bytes in hand give without taking them.
  int mark() const { return pos_; }
  void rewind(int mark) {
    pos_ = mark;
    atEnd_ = false;
  }

 private:
  std::uint8_t refill();
  // Moves the unread and held bytes to the front of the buffer.
  void compact();
  // The buffer holds bytes up to `filled`: all but the ones held back
  // become readable.
  void settle(int filled) {
    held_ = filled - pos_ < hold_ ? filled - pos_ : hold_;
    size_ = filled - held_;
  }

  ByteSource source_;
  int pos_ = 0;
  int size_ = 0;  // bytes up to here are readable
  int held_ = 0;  // bytes held back after size_
  int hold_ = 0;
  bool atEnd_ = false;
  bool failed_ = false;
  bool inputEnded_ = false;
  std::uint64_t received_ = 0;
  std::uint8_t buffer_[kStreamBufferSize];
};

// Writes to any ByteSink; it never sees a file (the name is kept for its callers).
class FileByteWriter {
 public:
  FileByteWriter() = default;
  explicit FileByteWriter(ByteSink sink) : sink_(sink) {}
  FileByteWriter(const FileByteWriter&) = delete;
  FileByteWriter& operator=(const FileByteWriter&) = delete;

  void put(std::uint8_t byte) {
    if (pos_ == kStreamBufferSize) flushBuffer();
    buffer_[pos_++] = byte;
  }

  // Puts `size` bytes; a large run goes to the sink directly.
  void write(const std::uint8_t* data, std::size_t size);

  // Hands the bytes still waiting to the sink. Returns false if any write of
  // the run failed.
  bool flush() {
    flushBuffer();
    return !failed_;
  }
  bool finish() { return flush(); }

  // Overwrites the byte at `offset`, which must already have been put: in the
  // buffer while it is still there, through the sink's patch otherwise.
  void patch(std::uint64_t offset, std::uint8_t byte);

  // Starts over on `sink`, with nothing written.
  void reset(ByteSink sink) {
    sink_ = sink;
    pos_ = 0;
    failed_ = false;
    flushed_ = 0;
  }

  bool failed() const { return failed_; }

 private:
  void flushBuffer();

  ByteSink sink_;
  int pos_ = 0;
  bool failed_ = false;
  std::uint64_t flushed_ = 0;
  std::uint8_t buffer_[kStreamBufferSize];
};

// Memory as a source, with seek: the buffer functions' input.
struct MemorySource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset = 0;
  ByteSource source();
};

// A caller's buffer of `capacity` bytes as a sink: a write that would pass
// the capacity fails and sets `full`.
struct BufferSink {
  std::uint8_t* data;
  std::size_t capacity;
  std::size_t size = 0;
  bool full = false;
  ByteSink sink();
};

// The next `remaining` bytes of another source, and no more: a stream that
// is followed by data of its own.
struct LimitedSource {
  ByteSource inner;
  std::uint64_t remaining;
  ByteSource source();
};

}  // namespace vexm::io

#endif  // VEXM_IO_BYTE_STREAM_H
