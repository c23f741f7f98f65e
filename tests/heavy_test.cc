// heavy_test.cc - round trips of inputs of one block and more (a block is
// 22,020,096 bytes): block starts, the reset of the table between blocks, and
// the end of an input that fills its last block exactly.
#include <gtest/gtest.h>

#include "rolz/block_window.h"
#include "format/stream_layout.h"
#include "test_support.h"
#include "vexm/vexm.hpp"

namespace vexm::test {
namespace {

struct Heavy {
  const char* name;
  std::size_t size;
  std::vector<int> levels;
  bool stated;  // whether the end needs the length-stated layout
};

void PrintTo(const Heavy& input, std::ostream* os) { *os << input.name; }

const Heavy kHeavy[] = {
    {"blockPlus5000", kBlockSize + 5000u, {0, 1, 2, 3, 4, 5, 6, 7, 8}, false},
    {"oneBlock", kBlockSize, {0, 6, 8}, true},
    {"twoBlocks", 2u * kBlockSize, {0, 6}, true},
    {"blockPlusOne", kBlockSize + 1u, {0}, true},
};

class HeavyRoundTrip : public ::testing::TestWithParam<std::tuple<Heavy, int>> {};

TEST_P(HeavyRoundTrip, RestoresEveryByte) {
  const auto& [input, level] = GetParam();
  Bytes data = textLike(input.size, 5);
  if (input.name == std::string("blockPlusOne")) data.back() = 'Z';
  Bytes packed = compress(data, level);
  EXPECT_EQ(format::isLengthStated(packed[0]), input.stated);
  Bytes restored = decompress(packed);
  EXPECT_TRUE(restored == data) << "restored " << restored.size() << " of " << data.size() << " bytes";
}

// Two blocks and one byte of zeros: a length-stated file whose last twelve
// bytes, cut off, leave eight zero bytes to read as a stated length of 0.
TEST(HeavyDamage, CutLengthStatedFileIsRejected) {
  Bytes packed = compress(Bytes(2u * kBlockSize + 1u, 0), 0);
  ASSERT_TRUE(format::isLengthStated(packed[0]));
  packed.resize(packed.size() - 12);
  Bytes out;
  EXPECT_EQ(decompressBuffer(packed.data(), packed.size(), out).status, Status::corruptInput);
  EXPECT_TRUE(out.empty());
}

// A run of more than one block leaves more behind than its last block's
// lists show; the next run through the same contexts must not see it.
TEST(HeavyReuse, ContextsAfterARunOfTwoBlocksStartFresh) {
  const Bytes big = textLike(kBlockSize + 5000u, 5);
  const Bytes small = textLike(70000, 9);
  Compressor compressor(6);
  Decompressor decompressor;
  Bytes bigPacked, smallPacked, restored;
  ASSERT_TRUE(compressor.compress(big, bigPacked).ok());
  ASSERT_TRUE(compressor.compress(small, smallPacked).ok());
  EXPECT_EQ(smallPacked, compress(small, 6));
  ASSERT_TRUE(decompressor.decompress(bigPacked, restored).ok());
  EXPECT_TRUE(restored == big);
  ASSERT_TRUE(decompressor.decompress(smallPacked, restored).ok());
  EXPECT_EQ(restored, small);
}

INSTANTIATE_TEST_SUITE_P(Blocks, HeavyRoundTrip, ::testing::ValuesIn(byLevel(kHeavy)),
                         [](const auto& info) { return caseLevelName(info); });

}  // namespace
}  // namespace vexm::test
