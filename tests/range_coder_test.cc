// range_coder_test.cc - the coder's exact bytes (carry, held-back 0xFF bytes,
// the five-byte flush) and the decoder reading them back exactly.
#include <gtest/gtest.h>

#include <memory>

#include "coder/range_coder.h"
#include "io/byte_stream.h"
#include "test_support.h"

namespace vexm::test {
namespace {

struct Symbol {
  std::uint32_t cum, freq, total;
};

struct CoderCase {
  const char* name;
  std::vector<Symbol> symbols;
  Bytes expected;
};

class RangeCoderVectors : public ::testing::TestWithParam<CoderCase> {};

TEST_P(RangeCoderVectors, WritesExactBytesAndDecodesThemBack) {
  const CoderCase& c = GetParam();
  // encodeSymbols also checks that bytesOut counts every byte written.
  Bytes stream = encodeSymbols([&](RangeEncoder& e) {
    for (const Symbol& s : c.symbols) e.encode(s.cum, s.freq, s.total);
  });
  EXPECT_EQ(stream, c.expected);

  StreamDecoder d(stream);
  RangeDecoder& decoder = d.decoder;
  EXPECT_EQ(d.firstByte, 0);
  for (const Symbol& s : c.symbols) {
    std::uint32_t v = decoder.getFreq(s.total);
    EXPECT_GE(v, s.cum);
    EXPECT_LT(v, s.cum + s.freq);
    decoder.decode(s.cum, s.freq);
  }
  EXPECT_EQ(decoder.bytesIn(), stream.size());  // every byte read, none beyond
  EXPECT_FALSE(d.reader->atEnd());
  d.reader->get();
  EXPECT_TRUE(d.reader->atEnd());
  EXPECT_FALSE(decoder.damaged());
}

INSTANTIATE_TEST_SUITE_P(
    Coder, RangeCoderVectors,
    ::testing::Values(
        CoderCase{"pendingFF", {{255, 1, 256}, {0, 1, 16}}, {0x00, 0xFE, 0xFF, 0xFF, 0x01, 0x01}},
        CoderCase{"carryIntoCache", {{255, 1, 256}, {15, 1, 16}}, {0x00, 0xFF, 0xEF, 0xFF, 0x00, 0x11}},
        CoderCase{"carryThroughPending",
                  {{255, 1, 256}, {0, 1, 256}, {255, 1, 256}},
                  {0x00, 0xFF, 0x00, 0xFE, 0x00, 0xFF, 0x01, 0x01}},
        CoderCase{"noShift", {{0, 128, 256}, {0, 8, 16}}, {0x00, 0x00, 0x00, 0x00, 0x01}}),
    [](const ::testing::TestParamInfo<CoderCase>& info) { return std::string(info.param.name); });

TEST(RangeDecoder, ClampsValuesOfDamagedDataAndRemembersIt) {
  StreamDecoder d({0x00, 0xFF, 0xFF, 0xFF, 0xFF});
  // code - low is near 2^32, far past the total.
  EXPECT_EQ(d.decoder.getFreq(16), 15u);
  EXPECT_TRUE(d.decoder.damaged());
}

}  // namespace
}  // namespace vexm::test
