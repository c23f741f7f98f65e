// vectors_test.cc - byte-exact agreement with files that an independent
// implementation of the format wrote, at every level, in both directions;
// and with digests of what vexm wrote for an input larger than those.
#include <gtest/gtest.h>

#include "test_support.h"

namespace vexm::test {
namespace {

class VectorTest : public ::testing::TestWithParam<ReferenceVector> {};

TEST_P(VectorTest, CompressesToExpectedBytesAndRestores) {
  const ReferenceVector& v = GetParam();
  const Bytes input = v.input();
  const Bytes expected = v.expected();
  EXPECT_EQ(compress(input, v.level), expected);
  EXPECT_EQ(decompress(expected), input);
}

// Inputs that meet most of the 65536 contexts, far more than any reference
// vector, so that the literal models' pools fill and change their layout
// part way (literal_coder.h): their compressed bytes are pinned by a digest
// (64-bit FNV-1a) of what the compressor wrote before that layout existed.
struct Pinned {
  const char* name;
  int level;
  std::uint64_t digest;
};

void PrintTo(const Pinned& p, std::ostream* os) { *os << p.name; }

std::uint64_t digestOf(const Bytes& bytes) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3u;
  return h;
}

// Half noise, half text: the noise meets nearly every context, the text
// gives the models something to learn.
Bytes manyContexts() {
  Bytes data = randomBytes(std::size_t{1} << 19, 7);
  const Bytes text = textLike(std::size_t{1} << 19, 7);
  data.insert(data.end(), text.begin(), text.end());
  return data;
}

class PinnedTest : public ::testing::TestWithParam<Pinned> {};

TEST_P(PinnedTest, CompressesToPinnedBytesAndRestores) {
  const Bytes input = manyContexts();
  const Bytes packed = compress(input, GetParam().level);
  EXPECT_EQ(digestOf(packed), GetParam().digest) << std::hex << digestOf(packed);
  EXPECT_EQ(decompress(packed), input);
}

INSTANTIATE_TEST_SUITE_P(Vectors, PinnedTest,
                         ::testing::Values(Pinned{"level0", 0, 0xf79bb37aef9b897cu},
                                           Pinned{"level6", 6, 0x133f629d025f7992u},
                                           Pinned{"level8", 8, 0xea32c3a37e3e9f4bu}),
                         [](const ::testing::TestParamInfo<Pinned>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Vectors, VectorTest, ::testing::ValuesIn(referenceVectors()),
                         [](const ::testing::TestParamInfo<ReferenceVector>& info) {
                           return referenceVectorName(info.param);
                         });

}  // namespace
}  // namespace vexm::test
