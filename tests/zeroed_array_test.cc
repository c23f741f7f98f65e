// zeroed_array_test.cc - the zeroed tables: what an arena hands out, where
// its room ends, and what it hands out again after a rewind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/zeroed_array.h"

namespace vexm::test {
namespace {

bool allZero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

struct Take {
  std::size_t bytes;
  std::size_t alignment;
};

// Arrays of every size and alignment come zeroed, aligned and apart, in the
// arena while they fit and from the system past its end; each is written
// whole, so that an overlap would show as a non-zero byte in a later one.
TEST(ZeroedArena, HandsOutZeroedAlignedArraysThatDoNotOverlap) {
  const std::vector<Take> takes = {{1, 1}, {3000, 64}, {7, 4}, {1000, 16}, {4096, 4096}, {100000, 64}, {5, 8}};
  ZeroedArena arena(8192);
  const auto* first = reinterpret_cast<const std::uint8_t*>(arena.take<std::uint8_t>(0).get());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % kLargePage, 0u);
  std::vector<ZeroedArray<std::uint8_t>> arrays;
  for (const Take& t : takes) {
    SCOPED_TRACE(t.bytes);
    arrays.push_back(arena.take<std::uint8_t>(t.bytes, t.alignment));
    std::uint8_t* p = arrays.back().get();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % t.alignment, 0u);
    EXPECT_TRUE(allZero(p, t.bytes));
    std::fill(p, p + t.bytes, std::uint8_t{0xA5});
  }
  // The 4096 on its boundary fills the arena to its last byte; the two
  // after it come from the system.
  EXPECT_EQ(arena.mark(), 8192u);
}

// A rewind gives back the arrays taken since the mark, zeroed again, and
// leaves those before it as they are.
TEST(ZeroedArena, RewindHandsOutTheSameBytesZeroedAgain) {
  ZeroedArena arena(8192);
  ZeroedArray<std::uint32_t> kept = arena.take<std::uint32_t>(100);
  kept[0] = 7;
  const std::size_t mark = arena.mark();
  std::uint8_t* dropped = arena.take<std::uint8_t>(5000).get();
  std::fill(dropped, dropped + 5000, std::uint8_t{0xFF});
  arena.rewind(mark);
  std::uint8_t* again = arena.take<std::uint8_t>(5000).get();
  EXPECT_EQ(again, dropped);
  EXPECT_TRUE(allZero(again, 5000));
  EXPECT_EQ(kept[0], 7u);
}

}  // namespace
}  // namespace vexm::test
