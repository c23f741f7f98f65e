// heavy_test.cc - round trips of inputs of one block and more (a block is
// 22,020,096 bytes): block starts, the reset of the table between blocks, and
// the end of an input that fills its last block exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "format/constants.h"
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
    {"blockPlus5000", format::kBlockSize + 5000u, {0, 1, 2, 3, 4, 5, 6, 7, 8}, false},
    {"oneBlock", format::kBlockSize, {0, 6, 8}, true},
    {"twoBlocks", 2u * format::kBlockSize, {0, 6}, true},
    {"blockPlusOne", format::kBlockSize + 1u, {0}, true},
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
  Bytes packed = compress(Bytes(2u * format::kBlockSize + 1u, 0), 0);
  ASSERT_TRUE(format::isLengthStated(packed[0]));
  packed.resize(packed.size() - 12);
  Bytes out;
  EXPECT_EQ(decompressBuffer(packed.data(), packed.size(), out).status, Status::corruptInput);
  EXPECT_TRUE(out.empty());
}

// A run of more than one block leaves more behind than its last block's
// lists show; the next run through the same contexts must not see it.
TEST(HeavyReuse, ContextsAfterARunOfTwoBlocksStartFresh) {
  const Bytes big = textLike(format::kBlockSize + 5000u, 5);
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

// Over more than one block the helper thread waits at each block's end
// until the block is coded and the next one loaded.
TEST(HeavyThreads, TwoThreadsWriteWhatOneWritesOverBlocks) {
  const Bytes data = textLike(format::kBlockSize + 300000u, 6);
  for (int level : {0, 6}) {
    Compressor one(level), two(level);
    ASSERT_EQ(one.setThreads(1), Status::ok);
    ASSERT_EQ(two.setThreads(2), Status::ok);
    Bytes onePacked, twoPacked;
    ASSERT_TRUE(one.compress(data, onePacked).ok());
    ASSERT_TRUE(two.compress(data, twoPacked).ok());
    EXPECT_TRUE(twoPacked == onePacked) << "level " << level;
  }
}

// A read that fails at the second block, after the helper has searched the
// first: the run fails and the context's next run is as a new one's.
TEST(HeavyThreads, ReadFailureAtTheSecondBlockLeavesTheContextReusable) {
  struct FailingZeros {
    std::size_t left = format::kBlockSize + 1000u;
    static std::ptrdiff_t read(void* user, void* buffer, std::size_t capacity) {
      auto* self = static_cast<FailingZeros*>(user);
      if (self->left == 0) {
        errno = EIO;
        return -1;
      }
      const std::size_t n = std::min(capacity, self->left);
      std::memset(buffer, 0, n);
      self->left -= n;
      return static_cast<std::ptrdiff_t>(n);
    }
  } zeros;
  vexm_source source{};
  source.user = &zeros;
  source.read = FailingZeros::read;
  Bytes sunk;
  detail::VectorWriter writer{&sunk};
  const vexm_sink sink = writer.sink();
  Compressor compressor(0);
  ASSERT_EQ(compressor.setThreads(2), Status::ok);
  const Result failed = compressor.compressStream(source, sink);
  EXPECT_EQ(failed.status, Status::readError);
  EXPECT_EQ(failed.systemError, EIO);
  const Bytes small = textLike(400000, 8);
  Bytes packed;
  ASSERT_TRUE(compressor.compress(small, packed).ok());
  EXPECT_EQ(packed, compress(small, 0));
}

INSTANTIATE_TEST_SUITE_P(Blocks, HeavyRoundTrip, ::testing::ValuesIn(byLevel(kHeavy)),
                         [](const auto& info) { return caseLevelName(info); });

}  // namespace
}  // namespace vexm::test
