// roundtrip_test.cc - every input restores at every level, in the layout
// its end requires: the ordinary one when the end marker can be read back,
// the length-stated one when it cannot.
#include <gtest/gtest.h>

#include "format/stream_layout.h"
#include "test_support.h"
#include "vexm/vexm.hpp"

namespace vexm::test {
namespace {

struct Input {
  const char* name;
  Bytes (*make)();
};

void PrintTo(const Input& input, std::ostream* os) { *os << input.name; }

Bytes empty() { return {}; }
Bytes oneByte() { return {'x'}; }
Bytes twoZeros() { return {0, 0}; }
Bytes random1k() { return randomBytes(1024, 7); }
Bytes text200k() { return textLike(200000, 11); }
Bytes runs() {
  Bytes b;
  for (int i = 0; i < 300; ++i) b.insert(b.end(), static_cast<std::size_t>(1 + i % 97), static_cast<std::uint8_t>(i * 37));
  return b;
}
Bytes structured() {
  // Records with counters: long matches at varying slots, overlapping copies.
  Bytes b;
  for (std::uint32_t i = 0; i < 20000; ++i) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>((i * 2654435761u) >> (8 * k)));
    b.insert(b.end(), {'r', 'e', 'c', static_cast<std::uint8_t>(i % 7), 0, 0, 0, 0xFF});
  }
  return b;
}
Bytes allValues() {
  Bytes b;
  for (int r = 0; r < 64; ++r) {
    for (int v = 0; v < 256; ++v) b.push_back(static_cast<std::uint8_t>(v ^ r));
  }
  return b;
}
// The last three bytes repeat one value whose context occurs nowhere before:
// the compressor's table lacks the end context, but the decoder enters the
// block's last byte under it, so the ordinary layout still ends the stream.
Bytes endContextFromLastByte() { return {'a', 'b', 'c', 'Q', 'Q', 'Q'}; }

const Input kInputs[] = {
    {"empty", empty},       {"oneByte", oneByte},     {"twoZeros", twoZeros},   {"random1k", random1k},
    {"text200k", text200k}, {"runs", runs},           {"structured", structured}, {"allValues", allValues},
    {"endContextFromLastByte", endContextFromLastByte},
};

class RoundTrip : public ::testing::TestWithParam<std::tuple<Input, int>> {};

TEST_P(RoundTrip, RestoresEveryByte) {
  const auto& [input, level] = GetParam();
  Bytes data = input.make();
  Bytes packed = compress(data, level);
  ASSERT_GE(packed.size(), 6u);
  EXPECT_EQ(decompress(packed), data);
  EXPECT_EQ(compress(data, level), packed);  // deterministic

  // The C++ layer's incremental forms, in pieces of 1000 bytes.
  Compressor compressor(level);
  Bytes pushed;
  detail::VectorWriter writer{&pushed};
  ASSERT_TRUE(compressor.begin(writer.sink()).ok());
  for (std::size_t at = 0; at < data.size(); at += 1000) {
    ASSERT_TRUE(compressor.write(std::span(data).subspan(at, std::min<std::size_t>(1000, data.size() - at))).ok());
  }
  ASSERT_TRUE(compressor.end().ok());
  EXPECT_EQ(pushed, packed);
  Decompressor decompressor;
  detail::MemoryReader reader{packed.data(), packed.size()};
  ASSERT_TRUE(decompressor.begin(reader.source()).ok());
  Bytes pulled;
  std::uint8_t piece[1000];
  for (std::size_t got = 1; got > 0;) {
    ASSERT_TRUE(decompressor.read(piece, got).ok());
    pulled.insert(pulled.end(), piece, piece + got);
  }
  EXPECT_EQ(pulled, data);

  format::StreamLayout layout;
  ASSERT_TRUE(format::parseLayout(packed.data(), packed.size(), &layout));
  EXPECT_EQ(layout.slotCount, slotCountForLevel(level));
  if (layout.lengthStated) {
    EXPECT_EQ(layout.restoredLength, data.size());
  } else {
    EXPECT_EQ(packed[1], 0);  // the coded stream's first byte
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, RoundTrip, ::testing::Combine(::testing::ValuesIn(kInputs), ::testing::Range(0, 9)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST(Layout, EndFormFollowsTheDecodersTable) {
  struct Case {
    Input input;
    bool lengthStated;
  };
  for (const Case& c : {Case{{"empty", empty}, true}, Case{{"oneByte", oneByte}, true},
                        Case{{"random1k", random1k}, true}, Case{{"twoZeros", twoZeros}, false},
                        Case{{"endContextFromLastByte", endContextFromLastByte}, false},
                        Case{{"text200k", text200k}, false}}) {
    Bytes packed = compress(c.input.make(), kDefaultLevel);
    EXPECT_EQ(packed[0] == 0, c.lengthStated) << c.input.name;
  }
}

TEST(Layout, LengthStatedIsTheOrdinaryStreamWithItsLengthAppended) {
  // The empty input at the default level: a match flag in a fresh record
  // (255, 1 of 256) and the end symbol (0, 1 of 16), then the flush.
  Bytes packed = compress({}, kDefaultLevel);
  // The stream is 00 FE FF FF 01 01; byte 0 becomes 0, its first byte gives
  // way to the slot count, and eight length bytes (0) follow.
  Bytes want = {0x00, 64, 0xFE, 0xFF, 0xFF, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(packed, want);
}

}  // namespace
}  // namespace vexm::test
