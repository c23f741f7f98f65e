// range_coder.h - the byte-oriented range coder every symbol goes through.
//
// The encoder keeps a 32-bit low end with an explicit carry flag. A finished
// byte is held back in `cache_`, together with any run of 0xFF bytes after it
// (`pending_`), until it is known whether a carry will still raise them. The
// decoder needs no carry: it compares code and low modulo 2^32.
//
// Contract for every symbol: 1 <= totFreq <= 65535, freq >= 1 and
// cumFreq + freq <= totFreq. As range stays at least 2^24 between symbols,
// range / totFreq is then at least 256.
//
// The format: doc/format.md, section 10.
#ifndef VEXM_CODER_RANGE_CODER_H
#define VEXM_CODER_RANGE_CODER_H

#include <cstdint>

#include "io/byte_stream.h"

namespace vexm {

class RangeEncoder {
 public:
  // `firstByte` is put in place of the stream's first byte, 0x00, which is
  // the initial cache: no carry ever reaches it, since the interval starts
  // below 2^32.
  explicit RangeEncoder(io::FileByteWriter& writer, std::uint8_t firstByte = 0) : writer_(writer), cache_(firstByte) {}

  void encode(std::uint32_t cumFreq, std::uint32_t freq, std::uint32_t totFreq) {
    std::uint32_t r = range_ / totFreq;
    std::uint32_t newLow = low_ + r * cumFreq;
    if (newLow < low_) carry_ = true;
    low_ = newLow;
    range_ = r * freq;
    while (range_ <= 0xFFFFFFu) {
      range_ <<= 8;
      shiftLow();
    }
  }

  // Ends the stream: the four bytes of low + 1 follow the held-back bytes.
  void flush() {
    std::uint32_t old = low_;
    low_ += 1;
    if (old == 0xFFFFFFFFu) carry_ = true;
    for (int i = 0; i < 5; ++i) shiftLow();
  }

  std::uint64_t bytesOut() const { return bytesOut_; }

 private:
  void put(std::uint8_t byte) {
    writer_.put(byte);
    ++bytesOut_;
  }

  void shiftLow() {
    if (carry_) {
      put(static_cast<std::uint8_t>(cache_ + 1));
      for (; pending_ > 0; --pending_) put(0x00);
      carry_ = false;
      cache_ = static_cast<std::uint8_t>(low_ >> 24);
    } else if (low_ > 0xFEFFFFFFu) {
      ++pending_;
    } else {
      put(cache_);
      for (; pending_ > 0; --pending_) put(0xFF);
      cache_ = static_cast<std::uint8_t>(low_ >> 24);
    }
    low_ <<= 8;
  }

  io::FileByteWriter& writer_;
  std::uint32_t low_ = 0;
  std::uint32_t range_ = 0xFFFFFFFFu;
  std::uint32_t pending_ = 0;
  std::uint8_t cache_ = 0;
  bool carry_ = false;
  std::uint64_t bytesOut_ = 0;
};

class RangeDecoder {
 public:
  explicit RangeDecoder(io::FileByteReader& reader) : reader_(&reader) {}

  // Reads the first five bytes of the stream and returns the first, which an
  // encoder always writes as 0x00. With `firstByteImplied` the first byte is
  // not in the data and counts as 0x00.
  std::uint8_t start(bool firstByteImplied) {
    std::uint8_t first = firstByteImplied ? 0 : reader_->get();
    code_ = first;
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | reader_->get();
    return first;
  }

  // The value that locates the next symbol in [0, totFreq). Only damaged data
  // gives a larger one; it is clamped so that no model scan leaves its table,
  // and the decoder remembers the damage.
  std::uint32_t getFreq(std::uint32_t totFreq) {
    range_ /= totFreq;
    std::uint32_t v = (code_ - low_) / range_;
    if (v >= totFreq) {
      damaged_ = true;
      v = totFreq - 1;
    }
    return v;
  }

  // A symbol of two: [0, split) or [split, totFreq), as getFreq and decode
  // would find it (true for the second), with one division: v >= split
  // exactly when code - low >= split * (range / totFreq). A value past the
  // total, from damaged data only, falls in the second, as getFreq's clamp
  // would have it.
  bool decodeSplit(std::uint32_t split, std::uint32_t totFreq) {
    range_ /= totFreq;
    const std::uint32_t offset = code_ - low_;
    if (offset >= totFreq * range_) damaged_ = true;
    const std::uint32_t at = split * range_;
    const bool second = offset >= at;
    if (second) {
      low_ += at;
      range_ *= totFreq - split;
    } else {
      range_ *= split;
    }
    normalize();
    return second;
  }

  void decode(std::uint32_t cumFreq, std::uint32_t freq) {
    low_ += range_ * cumFreq;
    range_ *= freq;
    normalize();
  }

  // After the last symbol: whether the bytes read since are the encoder's
  // flush, low + 1. Low and code agree modulo 2^32, as during decoding.
  bool flushMatches() const { return code_ == low_ + 1; }

  std::uint64_t bytesIn() const { return bytesIn_; }
  bool damaged() const { return damaged_; }

 private:
  void normalize() {
    while (range_ <= 0xFFFFFFu) {
      code_ = (code_ << 8) | reader_->get();
      low_ <<= 8;
      range_ <<= 8;
      ++bytesIn_;
    }
  }

  io::FileByteReader* reader_;
  std::uint32_t low_ = 0;
  std::uint32_t range_ = 0xFFFFFFFFu;
  std::uint32_t code_ = 0;
  std::uint64_t bytesIn_ = 5;
  bool damaged_ = false;
};

}  // namespace vexm

#endif  // VEXM_CODER_RANGE_CODER_H
