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

// Over blocks, the layout decided from the last block ahead of the run (the
// buffer call) is the one the table gives at the end (a source without
// seek), whatever the context carried into that block; and every way of
// feeding the compressor, with one thread or two, writes the same bytes.
TEST(HeavyPaths, EveryPathWritesTheBufferCallsBytesOverBlocks) {
  const struct {
    const char* name;
    Bytes (*make)();
    int level;
    bool stated;
  } cases[] = {
      // Position 2 of the last block has context 0, as the one before it.
      {"zerosAndAZero", [] { return Bytes(format::kBlockSize + 1u, 0); }, 6, true},
      // The decoder enters the last block's only byte: its context differs.
      {"lettersAndAZero",
       [] {
         Bytes b(format::kBlockSize + 1u, 'a');
         b.back() = 0;
         return b;
       },
       6, false},
      {"textPlus3000", [] { return textLike(format::kBlockSize + 3000u, 7); }, 0, false},
  };
  // A source that cannot seek, in reads of up to 1 MiB.
  struct Pipe {
    const Bytes* data;
    std::size_t offset = 0;
    static std::ptrdiff_t read(void* user, void* buffer, std::size_t capacity) {
      auto* self = static_cast<Pipe*>(user);
      const std::size_t n = std::min({capacity, std::size_t{1} << 20, self->data->size() - self->offset});
      std::memcpy(buffer, self->data->data() + self->offset, n);
      self->offset += n;
      return static_cast<std::ptrdiff_t>(n);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = c.make();
    Bytes packed;
    for (int threads : {1, 2}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      Compressor compressor(c.level);
      ASSERT_EQ(compressor.setThreads(threads), Status::ok);
      Bytes whole;
      ASSERT_TRUE(compressor.compress(data, whole).ok());
      EXPECT_EQ(format::isLengthStated(whole[0]), c.stated);
      if (packed.empty()) packed = whole;
      EXPECT_TRUE(whole == packed);

      Pipe pipe{&data};
      vexm_source source{};
      source.user = &pipe;
      source.read = Pipe::read;
      Bytes streamed;
      detail::VectorWriter writer{&streamed};
      ASSERT_TRUE(compressor.compressStream(source, writer.sink()).ok());
      EXPECT_TRUE(streamed == packed) << "decided at the end";

      Bytes pieces;
      detail::VectorWriter piecesWriter{&pieces};
      ASSERT_TRUE(compressor.begin(piecesWriter.sink()).ok());
      std::uint32_t state = 11;
      for (std::size_t at = 0; at < data.size();) {
        state = state * 1664525u + 1013904223u;
        const std::size_t n = std::min<std::size_t>(1 + (state >> 8) % (3u << 20), data.size() - at);
        ASSERT_TRUE(compressor.write({data.data() + at, n}).ok());
        at += n;
      }
      ASSERT_TRUE(compressor.end().ok());
      EXPECT_TRUE(pieces == packed) << "in pieces";

      Bytes stepped;
      Bytes room(100000);
      bool finished = false;
      for (std::size_t at = 0; !finished;) {
        state = state * 1664525u + 1013904223u;
        vexm_in_buffer in{data.data() + at, std::min<std::size_t>(1 + (state >> 8) % (1u << 20), data.size() - at),
                          0};
        vexm_out_buffer out{room.data(), 1 + (state >> 12) % room.size(), 0};
        ASSERT_TRUE(compressor.update(out, in, at + in.size == data.size(), finished).ok());
        stepped.insert(stepped.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(out.pos));
        at += in.pos;
      }
      EXPECT_TRUE(stepped == packed) << "in buffer steps";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, HeavyRoundTrip, ::testing::ValuesIn(byLevel(kHeavy)),
                         [](const auto& info) { return caseLevelName(info); });

}  // namespace
}  // namespace vexm::test
