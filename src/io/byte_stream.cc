// byte_stream.cc - the slow paths of the buffered reader and writer (refill,
// flush, patch), reading a source in full, and the memory seams.
#include "io/byte_stream.h"

#include <algorithm>
#include <cstring>

namespace vexm::io {

// Moves bytes between the 64 KiB buffers and the function pointers of a source or sink, and
// supplies such pointers for memory. The reader's buffer holds, in order, consumed bytes up to
// pos_, unread ones up to size_, and held_ more that get() must not deliver. Errors are latched in
// failed_ while get() and put() carry on, so a caller checks the flag afterwards.
std::uint8_t FileByteReader::refill() {
  if (hold_ > 0 || source_.read == nullptr) {
    // The buffer keeps what is held back, and a caller's input whatever a
    // decoder that tries it may ask for.
    if (!atEnd_ && !inputEnded_ && source_.read != nullptr) {
      topUp(1);
      if (pos_ < size_) return buffer_[pos_++];
    }
    // inputEnded_ is left alone: a fed reader may only have run dry for now, and rewind() can
    // clear atEnd_ before more is appended.
    atEnd_ = true;
    return 0;
  }
  if (!atEnd_) {
    long n = source_.read(source_.context, buffer_, kStreamBufferSize);
    if (n > 0) {
      size_ = static_cast<int>(n);
      // The first byte is returned right here, so reading resumes at the second.
      pos_ = 1;
      received_ += static_cast<std::uint64_t>(n);
      return buffer_[0];
    }
    failed_ = n < 0;
  }
  // Past the end every call returns 0; the buffer stays empty.
  atEnd_ = true;
  inputEnded_ = true;
  pos_ = size_ = 0;
  return 0;
}

void FileByteReader::compact() {
  if (pos_ == 0) return;
  // The held bytes move along with the unread ones: with pos_ 10, size_ 50 and held_ 8, 48 bytes
  // move and size_ becomes 40.
  const int kept = size_ + held_ - pos_;
  std::memmove(buffer_, buffer_ + pos_, static_cast<std::size_t>(kept));
  size_ -= pos_;
  pos_ = 0;
}

void FileByteReader::topUp(int want) {
  // Without this cap a full buffer would lead to a read of capacity 0, whose result of 0 would
  // pass for the end of the data. With 8 bytes to hold back, at most 65528 can be unread.
  if (want > kStreamBufferSize - hold_) want = kStreamBufferSize - hold_;
  compact();
  // One read may add nothing readable, since the held share is filled first: 5 bytes into an empty
  // buffer with hold_ 8 are all held.
  while (size_ - pos_ < want && !inputEnded_) {
    const int filled = size_ + held_;
    const long n = source_.read(source_.context, buffer_ + filled, static_cast<std::size_t>(kStreamBufferSize - filled));
    if (n <= 0) {
      failed_ = n < 0;
      inputEnded_ = true;
      break;
    }
    received_ += static_cast<std::uint64_t>(n);
    settle(filled + static_cast<int>(n));
  }
}

std::size_t FileByteReader::append(const std::uint8_t* data, std::size_t size) {
  // Consumed bytes are reclaimed only when the free space at the back is too small, which saves a
  // move on most small appends.
  if (size > static_cast<std::size_t>(kStreamBufferSize - size_ - held_)) compact();
  const int filled = size_ + held_;
  const std::size_t take = std::min(size, static_cast<std::size_t>(kStreamBufferSize - filled));
  if (take == 0) return 0;
  std::memcpy(buffer_ + filled, data, take);
  received_ += take;
  settle(filled + static_cast<int>(take));
  return take;
}

// Empties the buffer before it asks the source, so order is kept: with 100 bytes buffered and
// 70000 wanted, 100 are copied and the other 69900 are requested straight into dst.
std::size_t FileByteReader::read(std::uint8_t* dst, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    if (pos_ == size_) {
      if (atEnd_) break;
      // Large reads bypass the buffer.
      if (size - done >= kStreamBufferSize) {
        long n = source_.read(source_.context, dst + done, size - done);
        if (n <= 0) {
          failed_ = n < 0;
          atEnd_ = true;
          break;
        }
        done += static_cast<std::size_t>(n);
        continue;
      }
      long n = source_.read(source_.context, buffer_, kStreamBufferSize);
      if (n <= 0) {
        failed_ = n < 0;
        atEnd_ = true;
        break;
      }
      size_ = static_cast<int>(n);
      pos_ = 0;
    }
    std::size_t take = std::min<std::size_t>(size - done, static_cast<std::size_t>(size_ - pos_));
    std::memcpy(dst + done, buffer_ + pos_, take);
    pos_ += static_cast<int>(take);
    done += take;
  }
  return done;
}

std::size_t FileByteReader::readSome(std::uint8_t* dst, std::size_t size) {
  // Buffered bytes are returned without touching the source, even if fewer than asked for. The
  // size test keeps an empty request from being taken for the end.
  if (pos_ == size_ && !atEnd_ && size > 0) {
    const long n = source_.read(source_.context, dst, size);
    if (n > 0) return static_cast<std::size_t>(n);
    failed_ = n < 0;
    atEnd_ = true;
    return 0;
  }
  const std::size_t take = std::min<std::size_t>(size, static_cast<std::size_t>(size_ - pos_));
  if (take > 0) std::memcpy(dst, buffer_ + pos_, take);
  pos_ += static_cast<int>(take);
  return take;
}

void FileByteWriter::flushBuffer() {
  if (!failed_ && pos_ > 0 && !sink_.write(sink_.context, buffer_, static_cast<std::size_t>(pos_))) {
    failed_ = true;
  }
  // Counted even after a failure, when the sink is no longer called, so that flushed_ stays the
  // output offset of buffer_[0], which patch() relies on.
  flushed_ += static_cast<std::uint64_t>(pos_);
  pos_ = 0;
}

void FileByteWriter::write(const std::uint8_t* data, std::size_t size) {
  const auto room = static_cast<std::size_t>(kStreamBufferSize - pos_);
  if (size <= room) {
    std::memcpy(buffer_ + pos_, data, size);
    pos_ += static_cast<int>(size);
    return;
  }
  // What is waiting must reach the sink before the new data, or the output would be out of order.
  flushBuffer();
  if (size < static_cast<std::size_t>(kStreamBufferSize)) {
    std::memcpy(buffer_, data, size);
    pos_ = static_cast<int>(size);
    return;
  }
  if (!failed_ && !sink_.write(sink_.context, data, size)) failed_ = true;
  flushed_ += size;
}

void FileByteWriter::patch(std::uint64_t offset, std::uint8_t byte) {
  if (offset >= flushed_) {
    // With flushed_ at 65536, offset 65540 is buffer_[4].
    buffer_[offset - flushed_] = byte;
  } else if (failed_ || sink_.patch == nullptr || !sink_.patch(sink_.context, offset, byte)) {
    failed_ = true;
  }
}

std::int64_t seekTarget(std::uint64_t size, std::int64_t offset, int origin) {
  const auto end = static_cast<std::int64_t>(size);
  const std::int64_t target = (origin == kSeekEnd ? end : 0) + offset;
  // The end itself is a valid position, where a read gives 0. For 100 bytes, -8 from kSeekEnd
  // gives 92, while 101 from kSeekSet gives -1.
  return target < 0 || target > end ? -1 : target;
}

long readFully(const ByteSource& source, std::uint8_t* dst, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const long n = source.read(source.context, dst + done, size - done);
    // A failure discards the count of bytes already copied into dst.
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

long readAt(const ByteSource& source, std::int64_t offset, std::uint8_t* dst, std::size_t size) {
  if (source.seek(source.context, offset, kSeekSet) < 0) return -1;
  return readFully(source, dst, size);
}

ByteSource MemorySource::source() {
  // The context points at this object, which must therefore outlive the returned source; all
  // copies of it share one offset.
  return {this,
          [](void* context, std::uint8_t* dst, std::size_t capacity) -> long {
            auto* self = static_cast<MemorySource*>(context);
            std::size_t n = std::min(capacity, self->size - self->offset);
            // An empty input may have a null data pointer, which memcpy must not be given even for
            // 0 bytes.
            if (n > 0) std::memcpy(dst, self->data + self->offset, n);
            self->offset += n;
            return static_cast<long>(n);
          },
          [](void* context, std::int64_t offset, int origin) -> std::int64_t {
            auto* self = static_cast<MemorySource*>(context);
            const std::int64_t target = seekTarget(self->size, offset, origin);
            if (target >= 0) self->offset = static_cast<std::size_t>(target);
            return target;
          }};
}

ByteSink BufferSink::sink() {
  return {this,
          [](void* context, const std::uint8_t* bytes, std::size_t n) {
            auto* self = static_cast<BufferSink*>(context);
            // A write is taken whole or not at all. Comparing with the room left avoids the
            // overflow that size + n could have.
            if (n > self->capacity - self->size) {
              self->full = true;
              return false;
            }
            if (n > 0) std::memcpy(self->data + self->size, bytes, n);
            self->size += n;
            return true;
          },
          [](void* context, std::uint64_t offset, std::uint8_t byte) {
            auto* self = static_cast<BufferSink*>(context);
            if (offset >= self->size) return false;
            self->data[offset] = byte;
            return true;
          }};
}
ByteSource LimitedSource::source() {
  return {this, [](void* context, std::uint8_t* dst, std::size_t capacity) -> long {
            auto* self = static_cast<LimitedSource*>(context);
            if (capacity > self->remaining) capacity = static_cast<std::size_t>(self->remaining);
            // At the limit the inner source is not called, so it stays at the first byte after the
            // limited stretch.
            if (capacity == 0) return 0;
            const long n = self->inner.read(self->inner.context, dst, capacity);
            if (n > 0) self->remaining -= static_cast<std::uint64_t>(n);
            return n;
          }};
}

}  // namespace vexm::io
