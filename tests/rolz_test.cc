// rolz_test.cc - the candidate table and the match search: where positions
// enter a list, how matches reorder it, the filtered list after a match,
// block starts, and the search's lookahead.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "driver/driver.h"
#include "rolz/candidate_table.h"
#include "rolz/match_finder.h"
#include "test_support.h"

namespace vexm::test {
namespace {

// A window over a small buffer with the table built on it.
struct Rig {
  explicit Rig(int slotCount, const Bytes& block) : storage(kWindowBytes, 0), window{storage.data()} {
    table = std::make_unique<CandidateTable>(window, slotCount, /*searchTags=*/true);  // as the compressor builds it
    startBlock(window, *table);
    std::memcpy(storage.data() + 2, block.data(), block.size());
    window.limit = static_cast<std::int32_t>(block.size()) + 1;
  }
  void advanceTo(std::int32_t position) {
    while (window.position < position) table->advance();
  }
  Bytes storage;
  BlockWindow window;
  std::unique_ptr<CandidateTable> table;
};

// "ab" repeated: positions 4, 6, 8, ... have context 'a' + 256 * 'b', and no
// two neighbours share a context, so every position is inserted.
constexpr int kAb = 'a' + 256 * 'b';
Bytes abRun(std::size_t pairs) {
  Bytes b;
  for (std::size_t i = 0; i < pairs; ++i) {
    b.push_back('a');
    b.push_back('b');
  }
  return b;
}
std::int32_t abPosition(int k) { return 4 + 2 * (k - 1); }  // k-th insertion, from 1

TEST(CandidateTable, InsertionSlotsWhileFillingAndWhenFull) {
  Rig rig(64, abRun(100));
  rig.advanceTo(abPosition(1) + 1);
  EXPECT_EQ(rig.table->slotPosition(kAb, 0), abPosition(1));
  rig.advanceTo(abPosition(16) + 1);  // insertions 2..16 each into slot 1
  EXPECT_EQ(rig.table->slotPosition(kAb, 1), abPosition(16));
  EXPECT_EQ(rig.table->slotPosition(kAb, 15), abPosition(2));
  EXPECT_EQ(rig.table->slotPosition(kAb, 16), -1);
  rig.advanceTo(abPosition(17) + 1);  // n = 16: slot 2
  EXPECT_EQ(rig.table->slotPosition(kAb, 1), abPosition(16));
  EXPECT_EQ(rig.table->slotPosition(kAb, 2), abPosition(17));
  EXPECT_EQ(rig.table->slotPosition(kAb, 3), abPosition(15));
  rig.advanceTo(abPosition(64) + 1);
  EXPECT_EQ(rig.table->listTotal(kAb), 64);  // 1 + min(n, slotCount - 1)
  const std::int32_t last = rig.table->slotPosition(kAb, 63);
  rig.advanceTo(abPosition(65) + 1);  // full: slot 36, the last slot's position is dropped
  EXPECT_EQ(rig.table->slotPosition(kAb, 36), abPosition(65));
  EXPECT_NE(rig.table->slotPosition(kAb, 63), last);
  EXPECT_EQ(rig.table->insertionCount(kAb), 65);
  EXPECT_EQ(rig.table->listTotal(kAb), 64);  // full lists stop growing the total
}

TEST(CandidateTable, FullListInsertSlotForOtherSizes) {
  struct Case {
    int slotCount;
    int slot;
  };
  for (const Case& c : {Case{1, 0}, Case{2, 1}, Case{8, 4}, Case{16, 9}, Case{255, 145}}) {
    Rig rig(c.slotCount, abRun(300));
    rig.advanceTo(abPosition(c.slotCount + 1) + 1);
    EXPECT_EQ(rig.table->slotPosition(kAb, c.slot), abPosition(c.slotCount + 1)) << c.slotCount;
  }
}

TEST(CandidateTable, RunsOfOneContextInsertOnlyTheirFirstPosition) {
  Rig rig(64, Bytes(50, 'z'));
  rig.advanceTo(40);
  EXPECT_EQ(rig.table->insertionCount('z' + 256 * 'z'), 1);
  EXPECT_EQ(rig.table->slotPosition('z' + 256 * 'z', 0), 4);
}

TEST(CandidateTable, LastInsertContextSurvivesABlockStart) {
  for (bool endsInZeros : {true, false}) {
    // The position before the block's last byte has context 0 exactly when
    // the two bytes before it are zero.
    Bytes block = endsInZeros ? Bytes{'q', 0, 0, 'r', 's'} : Bytes{'q', 'r', 's', 't', 'u'};
    Rig rig(4, block);
    while (!rig.window.blockDone) rig.table->advance();
    startBlock(rig.window, *rig.table);
    rig.window.limit = 5;
    rig.table->advance();  // position 2, context 0
    EXPECT_EQ(rig.table->insertionCount(0), endsInZeros ? 0 : 1);
  }
}

TEST(CandidateTable, BlockResetEmptiesEveryList) {
  Rig rig(8, abRun(20));
  rig.advanceTo(30);
  ASSERT_GT(rig.table->insertionCount(kAb), 0);
  startBlock(rig.window, *rig.table);
  EXPECT_EQ(rig.table->insertionCount(kAb), 0);
  EXPECT_EQ(rig.table->slotPosition(kAb, 0), -1);
  EXPECT_EQ(rig.table->listTotal(kAb), 1);
  EXPECT_EQ(rig.window.position, 2);
}

// Decodes from a stream holding one symbol (cum, freq, total), as the
// compressor codes a slot index of the current list; false when the table
// finds no candidate there.
bool decodeSlot(const CandidateTable& table, std::int32_t candidates, std::uint32_t cum, std::uint32_t freq,
                std::uint32_t total, Candidate* chosen) {
  StreamDecoder d(encodeSymbols([&](RangeEncoder& e) { e.encode(cum, freq, total); }));
  return table.decodeIndex(d.decoder, candidates, chosen);
}

TEST(CandidateTable, MatchMovesItsPositionToTheFrontAndRaisesItsSlotCount) {
  Rig rig(64, abRun(20));
  rig.advanceTo(abPosition(7) + 1);  // 7 insertions; list total 8
  std::int32_t before[7];
  for (int i = 0; i < 7; ++i) before[i] = rig.table->slotPosition(kAb, i);
  rig.table->noteLiteral();
  rig.table->selectList(kAb);
  Candidate chosen;
  ASSERT_TRUE(decodeSlot(*rig.table, 7, 5, 1, 8, &chosen));
  EXPECT_EQ(chosen.source, before[5]);
  rig.table->recordMatch(kAb, chosen);
  EXPECT_EQ(rig.table->slotPosition(kAb, 0), before[5]);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(rig.table->slotPosition(kAb, i), before[i - 1]);
  EXPECT_EQ(rig.table->slotPosition(kAb, 6), before[6]);
  EXPECT_EQ(rig.table->slotCountValue(kAb, 5), 4);  // the slot index, not the position
  EXPECT_EQ(rig.table->slotCountValue(kAb, 0), 1);
  EXPECT_EQ(rig.table->listTotal(kAb), 11);
}

TEST(CandidateTable, CountsHalveWhenOnePasses240) {
  Rig rig(64, abRun(20));
  rig.advanceTo(abPosition(2) + 1);  // two insertions: total 3
  for (int match = 1; match <= 80; ++match) {
    std::uint32_t total = static_cast<std::uint32_t>(rig.table->listTotal(kAb));
    rig.table->noteLiteral();
    rig.table->selectList(kAb);
    Candidate chosen;
    ASSERT_TRUE(decodeSlot(*rig.table, 2, 0, static_cast<std::uint32_t>(rig.table->slotCountValue(kAb, 0)), total,
                           &chosen));
    rig.table->recordMatch(kAb, chosen);
    if (match == 79) {
      EXPECT_EQ(rig.table->slotCountValue(kAb, 0), 238);
    }
  }
  // 241 after the 80th increment: every count halved, rounding up; the total
  // becomes the exact sum of all 64 counts.
  EXPECT_EQ(rig.table->slotCountValue(kAb, 0), 121);
  EXPECT_EQ(rig.table->slotCountValue(kAb, 1), 1);
  EXPECT_EQ(rig.table->listTotal(kAb), 121 + 63);
}

TEST(CandidateTable, FilteredListKeepsCandidatesStartingWithThePendingByte) {
  // Occurrences of "ab" followed by x, y, x: only the two followed by x stay.
  Bytes block = {'a', 'b', 'x', '1', 'a', 'b', 'y', '2', 'a', 'b', 'x', '3', 'a', 'b', 'q'};
  Rig rig(8, block);
  rig.advanceTo(15);
  ASSERT_EQ(rig.table->insertionCount(kAb), 3);
  // A match of four bytes from window index 1 is followed by the x at 4.
  rig.table->noteMatch(1, 3);
  ASSERT_TRUE(rig.table->afterMatch());
  ASSERT_EQ(rig.table->impliedByte(), 'x');
  rig.table->selectList(kAb);
  // Filtered: slot 0 (position 4) and slot 1 (position 12), counts 1 + 1.
  Candidate chosen;
  ASSERT_TRUE(decodeSlot(*rig.table, 3, 1, 1, 2, &chosen));
  EXPECT_EQ(chosen.source, 12);
  EXPECT_EQ(chosen.listIndex, 1);
  EXPECT_EQ(chosen.slot, 1);

  rig.table->noteMatch(13, 3);  // followed by the q at 16: no candidate starts with q
  rig.table->selectList(kAb);
  EXPECT_FALSE(decodeSlot(*rig.table, 3, 0, 1, 2, &chosen));
}

// The search at `position` after the table has seen every earlier position.
int findAt(const Bytes& block, std::int32_t position, int slotCount = 64) {
  Rig rig(slotCount, block);
  rig.advanceTo(position);
  MatchFinder finder(rig.window, *rig.table);
  return finder.find().length;
}

TEST(MatchFinder, LookaheadGivesUpAMatchWhenALaterStartIsClearlyLonger) {
  struct Case {
    int offset;     // the later start, 1 to 3 bytes ahead
    int laterLength;
    bool givenUp;
  };
  const Bytes s = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R'};
  for (const Case& c : {Case{1, 10, false}, Case{1, 11, true}, Case{2, 11, false}, Case{2, 12, true},
                        Case{3, 13, false}, Case{3, 14, true}}) {
    Bytes block;
    auto filler = [&](std::uint8_t tag) {
      for (int i = 0; i < 6; ++i) block.push_back(static_cast<std::uint8_t>(0xA0 + tag * 8 + i));
    };
    filler(0);
    // A match of 10 at the current position: "uv" + ABCDEFGHIJ, then a stop.
    block.insert(block.end(), {'u', 'v'});
    block.insert(block.end(), s.begin(), s.begin() + 10);
    block.push_back('#');
    filler(1);
    // The two bytes before the later start, then laterLength matching bytes.
    block.push_back(c.offset == 1 ? 'v' : s[static_cast<std::size_t>(c.offset) - 2]);
    block.push_back(s[static_cast<std::size_t>(c.offset) - 1]);
    block.insert(block.end(), s.begin() + c.offset, s.begin() + c.offset + c.laterLength);
    block.push_back('%');
    filler(2);
    block.insert(block.end(), {'u', 'v'});
    const std::int32_t position = static_cast<std::int32_t>(block.size()) + 2;
    block.insert(block.end(), s.begin(), s.end());
    filler(3);
    filler(4);
    int length = findAt(block, position);
    EXPECT_EQ(length, c.givenUp ? 0 : 10) << "offset " << c.offset << " length " << c.laterLength;
  }
}

TEST(MatchFinder, NoMatchWithinThreeBytesOfTheBlockEnd) {
  // "abcd" twice; from the second start only `left` bytes remain.
  for (int left : {0, 1, 2, 3, 4, 5}) {
    Bytes block = {'x', 'y', 'c', 'd', 'e', 'f', 'g', 'h', '!', 'x', 'y'};
    const std::int32_t position = static_cast<std::int32_t>(block.size()) + 2;
    block.insert(block.end(), {'c', 'd', 'e', 'f', 'g', 'h'});
    block.resize(block.size() - 6 + static_cast<std::size_t>(left) + 1);
    int length = findAt(block, position);
    // limit - position = left; lengths are capped there, and with fewer than
    // 4 bytes left the token is a literal.
    if (left < kMinMatch) {
      EXPECT_LT(length, kMinMatch) << left;
    } else {
      EXPECT_EQ(length, left) << left;
    }
  }
}

TEST(MatchFinder, EqualLengthsKeepTheEarlierSlot) {
  // Two earlier occurrences of "pq" + "rstu" + different stops.
  Bytes block = {'p', 'q', 'r', 's', 't', 'u', '1', 'p', 'q', 'r', 's', 't', 'u', '2', 'p', 'q'};
  const std::int32_t position = static_cast<std::int32_t>(block.size()) + 2;
  block.insert(block.end(), {'r', 's', 't', 'u', '3', '.', '.', '.', '.', '.'});
  Rig rig(8, block);
  rig.advanceTo(position);
  MatchFinder finder(rig.window, *rig.table);
  const MatchChoice choice = finder.find();
  EXPECT_EQ(choice.length, 4);
  EXPECT_EQ(choice.candidate.listIndex, 0);
  EXPECT_EQ(choice.candidate.source, 4);
  // The next token's list keeps the candidates that start with the u that
  // followed the source.
  rig.table->noteMatch(choice.candidate.source, choice.copyCount());
  EXPECT_EQ(rig.table->impliedByte(), 'u');
}

}  // namespace
}  // namespace vexm::test
