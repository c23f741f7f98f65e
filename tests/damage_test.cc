// damage_test.cc - damaged, truncated and foreign input: the decoder always
// stops, never leaves its tables, and reports damage instead of output (or
// the bound, when a stated length passes it).
#include <gtest/gtest.h>

#include "format/stream_layout.h"
#include "test_support.h"
#include "vexm/vexm.hpp"

namespace vexm::test {
namespace {

constexpr std::uint64_t kBound = 64u << 20;

Result tryDecompress(const Bytes& data, Bytes* out) { return decompressBuffer(data.data(), data.size(), *out, kBound); }

std::uint8_t* trailerOf(Bytes& data) { return data.data() + data.size() - format::kTrailerBytes; }

bool isSlotCount(int byte) {
  for (int level = kMinLevel; level <= kMaxLevel; ++level) {
    if (byte == slotCountForLevel(level)) return true;
  }
  return false;
}

// How damaged data must be refused: as damaged, unless it still has the
// shape of the length-stated layout (byte 0 is 0, byte 1 a slot count) and
// states a length past the bound, which is refused before decoding.
Status refusalFor(const Bytes& data) {
  format::StreamLayout layout;
  const bool stated = format::parseLayout(data.data(), data.size(), &layout) && layout.lengthStated &&
                      isSlotCount(layout.slotCount);
  return stated && layout.restoredLength > kBound ? Status::limitExceeded : Status::corruptInput;
}

// A file with matches, escapes and literals after matches, in both layouts.
Bytes sample(bool stated) {
  Bytes input = textLike(1500, 3);
  if (stated) input.push_back(0xEE);  // a last context seen nowhere before
  Bytes packed = compress(input, 4);
  EXPECT_EQ(format::isLengthStated(packed[0]), stated);
  return packed;
}

TEST(Damage, EveryTruncationIsRejected) {
  for (bool stated : {false, true}) {
    Bytes packed = sample(stated);
    for (std::size_t size = 0; size < packed.size(); ++size) {
      Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(size));
      Bytes out;
      EXPECT_EQ(tryDecompress(cut, &out).status, refusalFor(cut)) << "stated " << stated << " size " << size;
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(Damage, EveryFlippedByteIsRejected) {
  for (bool stated : {false, true}) {
    Bytes packed = sample(stated);
    for (std::size_t offset = 0; offset < packed.size(); ++offset) {
      for (std::uint8_t mask : {0x01, 0xFF}) {
        Bytes bad = packed;
        bad[offset] ^= mask;
        Bytes out;
        Result r = tryDecompress(bad, &out);
        EXPECT_EQ(r.status, refusalFor(bad)) << "stated " << stated << " offset " << offset << " mask " << int{mask};
        EXPECT_TRUE(out.empty());
      }
    }
  }
}

// The length-stated layout is read to its end token and its last byte, as
// the ordinary one is: a stated length that ends early or late, a cut or a
// longer file, and foreign data shaped like the layout all fail.
TEST(Damage, LengthStatedDamageIsRejected) {
  const Bytes good = sample(true);
  const std::size_t trailer = good.size() - format::kTrailerBytes;
  auto statingLength = [&](std::int64_t delta) {
    Bytes b = good;
    format::writeTrailer(format::readTrailer(trailerOf(b)) + static_cast<std::uint64_t>(delta), trailerOf(b));
    return b;
  };
  auto flipped = [&](std::size_t offset, std::uint8_t mask) {
    Bytes b = good;
    b[offset] ^= mask;
    return b;
  };
  auto appended = [&](Bytes extra) {
    Bytes b = good;
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
  };
  auto cut = [&](std::size_t bytes) { return Bytes(good.begin(), good.end() - static_cast<std::ptrdiff_t>(bytes)); };
  // An empty input's file with its length intact and one more stream byte.
  Bytes emptyLonger = compress({}, 6);
  emptyLonger.insert(emptyLonger.begin() + 6, 0x00);

  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"flip in the stream", flipped(good.size() / 2, 0x10)},
      {"flip in the stream's last byte", flipped(trailer - 1, 0x01)},
      {"flip in the length", flipped(trailer + 1, 0x01)},
      {"length one too large", statingLength(1)},
      {"length three too large", statingLength(3)},
      {"length one too small", statingLength(-1)},
      {"length zero", statingLength(-static_cast<std::int64_t>(decompress(good).size()))},
      {"cut by one byte", cut(1)},
      {"cut by twelve bytes", cut(12)},
      {"one zero byte appended", appended({0})},
      {"three bytes appended", appended({0x5A, 0xC3, 0x17})},
      {"empty input, a byte inserted", emptyLonger},
      {"foreign, 14 bytes", {0, 0x40, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"foreign, 24 bytes", {0, 2, 'C', 'A', 'C', 'H', 'E', 0, 0, 0, 0, 0, 0, 0x4C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Bytes out;
    EXPECT_EQ(tryDecompress(c.data, &out).status, refusalFor(c.data)) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

TEST(Damage, ForeignAndMalformedHeadersAreRejected) {
  Bytes good = sample(false);
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes firstStreamByte = good;
  firstStreamByte[1] = 1;
  Bytes statedGood = sample(true);
  Bytes statedLonger = statedGood;
  statedLonger.at(statedLonger.size() - format::kTrailerBytes) ^= 0x40;  // states 64 more bytes
  Bytes statedZeroSlots = statedGood;
  statedZeroSlots[1] = 0;
  const Bytes cases[] = {
      {},                                      // empty file
      {0},                                     // header byte 0, nothing else
      {0, 64, 0xFE, 0xFF},                     // too short for the length-stated layout
      {0, 64, 0xFE, 0xFF, 0xFF, 1, 1, 0, 0, 0, 0, 0, 0, 0},  // 13 bytes
      statedZeroSlots,
      statedLonger,
      trailing,                                // bytes after the end marker
      firstStreamByte,                         // the stream's first byte is always 0
      {'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0},     // another program's file
  };
  for (const Bytes& c : cases) {
    Bytes out;
    EXPECT_EQ(tryDecompress(c, &out).status, refusalFor(c)) << "size " << c.size();
    EXPECT_TRUE(out.empty());
  }
}

TEST(Damage, StatedLengthBeyondTheLimitIsRejectedBeforeDecoding) {
  Bytes packed = sample(true);
  format::writeTrailer(UINT64_MAX, trailerOf(packed));
  Bytes out;
  EXPECT_EQ(tryDecompress(packed, &out).status, Status::limitExceeded);
  EXPECT_TRUE(out.empty());
  // Without a bound the stream itself ends far too early.
  EXPECT_EQ(decompressBuffer(packed.data(), packed.size(), out).status, Status::corruptInput);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace vexm::test
