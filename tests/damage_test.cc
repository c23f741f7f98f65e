// damage_test.cc - damaged, truncated and foreign input: the decoder always
// stops, never leaves its tables, and reports damage instead of output.
#include <gtest/gtest.h>

#include "test_support.h"
#include "vexm/vexm.h"

namespace vexm::test {
namespace {

Result tryDecompress(const Bytes& data, Bytes* out) {
  return decompressBuffer(data.data(), data.size(), *out, 64u << 20);
}

// A file with matches, escapes and literals after matches, in both layouts.
Bytes sample(bool extended) {
  Bytes input = textLike(1500, 3);
  if (extended) input.push_back(0xEE);  // a last context seen nowhere before
  Bytes packed = compress(input, 4);
  EXPECT_EQ(packed[0] == 0, extended);
  return packed;
}

TEST(Damage, EveryTruncationIsRejected) {
  for (bool extended : {false, true}) {
    Bytes packed = sample(extended);
    for (std::size_t size = 0; size < packed.size(); ++size) {
      Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(size));
      Bytes out;
      Result r = tryDecompress(cut, &out);
      if (!extended) {
        // An ordinary stream needs every one of its bytes.
        EXPECT_EQ(r.status, Status::corruptInput) << "size " << size;
      } else {
        // A cut extended file reads its length from other bytes; it may still
        // restore some consistent output, but never more than it states.
        EXPECT_TRUE(r.status == Status::corruptInput || r.ok()) << "size " << size;
      }
      if (!r.ok()) {
        EXPECT_TRUE(out.empty());
      }
    }
  }
}

TEST(Damage, EveryFlippedByteStopsCleanly) {
  for (bool extended : {false, true}) {
    Bytes packed = sample(extended);
    Bytes original = decompress(packed);
    int rejected = 0;
    for (std::size_t offset = 0; offset < packed.size(); ++offset) {
      for (std::uint8_t mask : {0x01, 0xFF}) {
        Bytes bad = packed;
        bad[offset] ^= mask;
        Bytes out;
        Result r = tryDecompress(bad, &out);
        ASSERT_TRUE(r.ok() || r.status == Status::corruptInput) << statusMessage(r.status);
        if (!r.ok()) ++rejected;
      }
    }
    // No checksum: some flips decode to another consistent end, most do not.
    EXPECT_GT(rejected, static_cast<int>(packed.size()));
  }
}

TEST(Damage, ForeignAndMalformedHeadersAreRejected) {
  Bytes good = sample(false);
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes firstStreamByte = good;
  firstStreamByte[1] = 1;
  Bytes extendedGood = sample(true);
  Bytes extendedLonger = extendedGood;
  extendedLonger.at(extendedLonger.size() - 8) ^= 0x40;  // states 64 more bytes
  Bytes extendedZeroSlots = extendedGood;
  extendedZeroSlots[1] = 0;
  const Bytes cases[] = {
      {},                                      // empty file
      {0},                                     // header byte 0, nothing else
      {0, 64, 0xFE, 0xFF},                     // too short for the extended form
      {0, 64, 0xFE, 0xFF, 0xFF, 1, 1, 0, 0, 0, 0, 0, 0, 0},  // 13 bytes
      extendedZeroSlots,
      extendedLonger,
      trailing,                                // bytes after the end marker
      firstStreamByte,                         // the stream's first byte is always 0
      {'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0},     // another program's file
  };
  for (const Bytes& c : cases) {
    Bytes out;
    EXPECT_EQ(tryDecompress(c, &out).status, Status::corruptInput) << "size " << c.size();
    EXPECT_TRUE(out.empty());
  }
}

TEST(Damage, StatedLengthBeyondTheLimitIsRejectedBeforeDecoding) {
  Bytes packed = sample(true);
  for (int i = 0; i < 8; ++i) packed[packed.size() - 8 + static_cast<std::size_t>(i)] = 0xFF;
  Bytes out;
  EXPECT_EQ(tryDecompress(packed, &out).status, Status::corruptInput);
}

}  // namespace
}  // namespace vexm::test
