// rolz_test.cc - the candidate table and the match search: where positions
// enter a list, how matches reorder it, the filtered list after a match,
// block starts, and the search's lookahead.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "format/constants.h"
#include "rolz/candidate_table.h"
#include "rolz/index_coding.h"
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
    while (window.position < position) table->takeLiteral();
  }
  Bytes storage;
  BlockWindow window;
  std::unique_ptr<CandidateTable> table;
};

// "ab" repeated: positions 4, 6, 8, ... have context "ab" ('a' * 256 + 'b',
// the farther byte high), and no two neighbours share a context, so every
// position is inserted.
constexpr int kAb = 'a' * 256 + 'b';
Bytes abRun(std::size_t pairs) {
  Bytes b;
  for (std::size_t i = 0; i < pairs; ++i) {
    b.push_back('a');
    b.push_back('b');
  }
  return b;
}
std::int32_t abPosition(int k) { return 4 + 2 * (k - 1); }  // k-th insertion, from 1
// The same, then z's: a match there enters no position under "ab".
Bytes abRunThenZs(std::size_t pairs, std::size_t zs) {
  Bytes b = abRun(pairs);
  b.insert(b.end(), zs, 'z');
  return b;
}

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
    while (!rig.window.blockDone) rig.table->takeLiteral();
    startBlock(rig.window, *rig.table);
    rig.window.limit = 5;
    rig.table->takeLiteral();  // position 2, context 0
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
  return decodeIndex(d.decoder, table.currentList(), candidates, chosen);
}

TEST(CandidateTable, MatchMovesItsPositionToTheFrontAndRaisesItsSlotCount) {
  Rig rig(64, abRunThenZs(7, 8));
  rig.advanceTo(abPosition(7) + 1);  // 7 insertions; list total 8
  std::int32_t before[7];
  for (int i = 0; i < 7; ++i) before[i] = rig.table->slotPosition(kAb, i);
  rig.table->selectList(kAb);
  Candidate chosen;
  ASSERT_TRUE(decodeSlot(*rig.table, 7, 5, 1, 8, &chosen));
  EXPECT_EQ(chosen.source, before[5]);
  rig.table->takeMatch(kAb, chosen, format::kMinCopyCount);
  EXPECT_EQ(rig.table->slotPosition(kAb, 0), before[5]);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(rig.table->slotPosition(kAb, i), before[i - 1]);
  EXPECT_EQ(rig.table->slotPosition(kAb, 6), before[6]);
  EXPECT_EQ(rig.table->slotCountValue(kAb, 5), 4);  // the slot index, not the position
  EXPECT_EQ(rig.table->slotCountValue(kAb, 0), 1);
  EXPECT_EQ(rig.table->listTotal(kAb), 11);
  EXPECT_EQ(rig.window.position, abPosition(7) + 1 + format::kMinCopyCount);
}

TEST(CandidateTable, CountsHalveWhenOnePasses240) {
  Rig rig(64, abRunThenZs(2, 400));
  rig.advanceTo(abPosition(2) + 1);  // two insertions: total 3
  for (int match = 1; match <= 80; ++match) {
    std::uint32_t total = static_cast<std::uint32_t>(rig.table->listTotal(kAb));
    rig.table->selectList(kAb);
    Candidate chosen;
    ASSERT_TRUE(decodeSlot(*rig.table, 2, 0, static_cast<std::uint32_t>(rig.table->slotCountValue(kAb, 0)), total,
                           &chosen));
    rig.table->takeMatch(kAb, chosen, format::kMinCopyCount);
    rig.table->takeLiteral();  // so that the next match uses the whole list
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

TEST(CandidateTable, FilteredListKeepsCandidatesStartingWithTheImpliedByte) {
  // "ab" followed in turn by x, y, x, y, x.
  const std::string text = "abx1aby2abx3aby2abx3ab.";
  Rig rig(8, Bytes(text.begin(), text.end()));
  rig.advanceTo(16);  // "ab" entered at 4 (x), 8 (y) and 12 (x): slots 4, 12, 8
  ASSERT_EQ(rig.table->slotPosition(kAb, 2), 8);
  // At 16, four bytes from 8: the implied byte is the x at 12.
  rig.table->selectList(kAb);
  rig.table->takeMatch(kAb, rig.table->currentList().candidateInSlot(2), 4);
  ASSERT_TRUE(rig.table->lastWasMatch());
  ASSERT_EQ(rig.table->impliedByte(), 'x');
  // Slots 8 (y), 16 (y), 4 (x), 12 (x) with counts 1, 1, 4, 1: the filtered
  // list is slots 2 and 3, its total the sum of their counts.
  rig.table->selectList(kAb);
  const IndexSymbol symbol = indexSymbol(rig.table->currentList(), rig.table->currentList().candidateInSlot(3));
  EXPECT_EQ(symbol.cum, 4u);
  EXPECT_EQ(symbol.freq, 1u);
  EXPECT_EQ(symbol.total, 5u);
  Candidate chosen;
  ASSERT_TRUE(decodeSlot(*rig.table, 4, 4, 1, 5, &chosen));
  EXPECT_EQ(chosen.source, 12);
  EXPECT_EQ(chosen.listIndex, 1);
  EXPECT_EQ(chosen.slot, 3);

  // At 20, three bytes from 12: the implied byte is the b at 15, with which
  // no candidate starts.
  rig.table->takeMatch(kAb, chosen, 3);
  ASSERT_EQ(rig.table->impliedByte(), 'b');
  rig.table->selectList(kAb);
  EXPECT_FALSE(decodeSlot(*rig.table, 5, 0, 1, 2, &chosen));
}

// ---- The table and the search as plain arrays, beside the real ones ------
//
// Every list as slotCount positions in slot order with its counts and total,
// updated by shifting, and the search over it as the rules read: the
// filtered list built by reading the window at every candidate, every
// candidate compared. The real table keeps its lists in another order and
// searches with shortcuts; driven through the same tokens, both must agree
// on every list and every choice.
struct ReferenceTable {
  struct List {
    std::vector<std::int32_t> positions;
    std::vector<int> counts;
    std::int32_t total = 1;
    std::int32_t insertions = 0;
  };
  explicit ReferenceTable(int slotCount) : slotCount(slotCount), lists(format::kContextCount) {}

  List& list(int c) {
    List& l = lists[static_cast<std::size_t>(c)];
    if (l.positions.empty()) {
      l.positions.assign(static_cast<std::size_t>(slotCount), -1);
      l.counts.assign(static_cast<std::size_t>(slotCount), 1);
    }
    return l;
  }

  void insert(int c, std::int32_t x) {
    List& l = list(c);
    const int n = l.insertions;
    const int s = n == 0 ? 0 : n < slotCount ? (n >> 4) + 1 : 4 * slotCount / 7;
    for (int i = slotCount - 1; i > s; --i) l.positions[static_cast<std::size_t>(i)] = l.positions[static_cast<std::size_t>(i - 1)];
    l.positions[static_cast<std::size_t>(s)] = x;
    ++l.insertions;
    if (l.insertions < slotCount) ++l.total;
  }

  void advance(const BlockWindow& w) {
    const std::int32_t p = w.position;
    if (p == w.limit) return;
    const int c = contextAt(w.buffer, p);
    if (c != lastInsert) insert(c, p);
    lastInsert = c;
  }

  void recordMatch(int c, int s) {
    List& l = list(c);
    l.counts[static_cast<std::size_t>(s)] += 3;
    l.total += 3;
    if (l.total > static_cast<std::int32_t>(format::kCountTotalLimit) ||
        l.counts[static_cast<std::size_t>(s)] > format::kSlotCountLimit) {
      l.total = 0;
      for (int& x : l.counts) {
        x -= x >> 1;
        l.total += x;
      }
    }
    const std::int32_t p = l.positions[static_cast<std::size_t>(s)];
    for (int i = s; i > 0; --i) l.positions[static_cast<std::size_t>(i)] = l.positions[static_cast<std::size_t>(i - 1)];
    l.positions[0] = p;
  }

  struct Choice {
    int length = 0;
    int listIndex = 0;
    int slot = 0;
    std::int32_t source = 0;
    std::uint32_t cum = 0, freq = 0, total = 0;
  };

  static int common(const std::uint8_t* b, std::int32_t x, std::int32_t y, int cap) {
    int n = 0;
    while (n < cap && b[x + n] == b[y + n]) ++n;
    return n;
  }

  Choice find(const BlockWindow& w, bool afterMatch, std::uint8_t pending) {
    const std::uint8_t* b = w.buffer;
    const std::int32_t pos = w.position;
    const int m = std::min(w.limit - pos, format::kMaxMatch);
    List& l = list(contextAt(b, pos));
    std::vector<std::int32_t> positions;
    std::vector<int> counts, origin;
    for (int i = 0; i < slotCount; ++i) {
      const std::int32_t p = l.positions[static_cast<std::size_t>(i)];
      if (p == -1 || (afterMatch && b[p] != pending)) continue;
      positions.push_back(p);
      counts.push_back(l.counts[static_cast<std::size_t>(i)]);
      origin.push_back(i);
    }
    Choice c;
    for (std::size_t k = 0; k < positions.size() && m > 2; ++k) {
      const int len = common(b, positions[k], pos, m);
      const int ck = counts[k], cb = counts[static_cast<std::size_t>(c.listIndex)];
      if (len > c.length && (3 * ck > cb || len - c.length >= 2)) {
        c.length = len;
        c.listIndex = static_cast<int>(k);
      } else if (len == c.length && ck > cb) {
        c.listIndex = static_cast<int>(k);
      }
    }
    auto longest = [&](std::int32_t start, int cap) {
      int best = 0;
      const List& later = list(contextAt(b, start));
      for (std::int32_t p : later.positions) {
        if (p == -1) break;
        best = std::max(best, common(b, p, start, cap));
      }
      return best;
    };
    const int len = c.length;
    if (len >= format::kMinMatch && ((m >= 5 && longest(pos + 1, m - 1) > len) || (m >= 6 && longest(pos + 2, m - 3) > len + 1) ||
                     (m >= 8 && longest(pos + 3, m - 5) > len + 3))) {
      c.length = 0;
    }
    if (c.length < format::kMinMatch) return Choice{};
    const auto k = static_cast<std::size_t>(c.listIndex);
    c.slot = origin[k];
    c.source = positions[k];
    for (std::size_t i = 0; i < k; ++i) c.cum += static_cast<std::uint32_t>(counts[i]);
    c.freq = static_cast<std::uint32_t>(counts[k]);
    if (afterMatch) {
      for (int x : counts) c.total += static_cast<std::uint32_t>(x);
    } else {
      c.total = static_cast<std::uint32_t>(l.total);
    }
    return c;
  }

  int slotCount;
  std::vector<List> lists;
  int lastInsert = kNoContext;
};

// The reference's advance step for the `count` bytes from `from` on, which
// the table has entered already.
void enterInReference(ReferenceTable& ref, const BlockWindow& window, std::int32_t from, int count) {
  BlockWindow at = window;
  for (int i = 0; i < count; ++i) {
    at.position = from + i;
    ref.advance(at);
  }
}

// Compresses `block` with the real search and table as the compressor does,
// the reference beside them, and compares every choice and every list a token
// changes. Returns the number of matches whose slot lay in a full list's ring
// part, so that a test can tell that the ring was exercised.
int compareWithReference(int slotCount, const Bytes& block) {
  Rig rig(slotCount, block);
  ReferenceTable ref(slotCount);
  MatchFinder finder(rig.window, *rig.table);
  CandidateTable& table = *rig.table;
  const std::uint8_t* b = rig.window.buffer;
  int ringMatches = 0;
  auto sameList = [&](int c) {
    ReferenceTable::List& l = ref.list(c);
    if (table.insertionCount(c) != l.insertions) return false;
    if (table.listTotal(c) != l.total) return false;
    for (int k = 0; k < slotCount; ++k) {
      if (table.slotPosition(c, k) != l.positions[static_cast<std::size_t>(k)]) return false;
      if (k < l.insertions && table.slotByte(c, k) != b[l.positions[static_cast<std::size_t>(k)]]) return false;
      if (table.slotCountValue(c, k) != l.counts[static_cast<std::size_t>(k)]) return false;
    }
    return true;
  };
  // Whether the list of the position both have just entered agrees.
  auto enteredAgrees = [&](std::int32_t p) { return p == rig.window.limit || sameList(contextAt(b, p)); };
  while (!rig.window.blockDone) {
    const std::int32_t position = rig.window.position;
    const int context = contextAt(b, position);
    const ReferenceTable::Choice want = ref.find(rig.window, table.lastWasMatch(), table.impliedByte());
    const bool wantMatch = want.length >= format::kMinMatch;
    const MatchChoice got = finder.find();
    EXPECT_EQ(got.isMatch(), wantMatch) << "at " << position;
    if (got.isMatch() != wantMatch) return ringMatches;
    if (got.isMatch()) {
      EXPECT_EQ(got.copyCount, want.length - 1) << "at " << position;
      EXPECT_EQ(got.candidate.listIndex, want.listIndex) << "at " << position;
      EXPECT_EQ(got.candidate.slot, want.slot) << "at " << position;
      EXPECT_EQ(got.candidate.source, want.source) << "at " << position;
      const IndexSymbol symbol = indexSymbol(table.currentList(), got.candidate);
      EXPECT_EQ(symbol.cum, want.cum) << "at " << position;
      EXPECT_EQ(symbol.freq, want.freq) << "at " << position;
      EXPECT_EQ(symbol.total, want.total) << "at " << position;
      if (::testing::Test::HasFailure()) return ringMatches;
      if (table.insertionCount(context) > slotCount && want.slot >= 4 * slotCount / 7) ++ringMatches;
      ref.recordMatch(context, want.slot);
      // The match's own list once its slot is updated, before any byte is
      // entered; then every list its bytes entered.
      bool updated = false;
      table.takeMatch(context, got.candidate, got.copyCount, [&] { updated = sameList(context); });
      if (!updated) {
        ADD_FAILURE() << "list differs after the slot update of the match at " << position;
        return ringMatches;
      }
      enterInReference(ref, rig.window, position, got.copyCount);
      for (int i = 0; i < got.copyCount; ++i) {
        if (!enteredAgrees(position + i)) {
          ADD_FAILURE() << "list differs after entering " << position + i << " in the match at " << position;
          return ringMatches;
        }
      }
    } else {
      ref.advance(rig.window);
      table.takeLiteral();
      if (!enteredAgrees(position)) {
        ADD_FAILURE() << "list differs after entering " << position;
        return ringMatches;
      }
    }
  }
  return ringMatches;
}

// Text with long repeats, structured records and a few runs: lists fill and
// overflow, matches reach the ring part, filtered lists come out empty.
Bytes referenceInput() {
  Bytes block = textLike(120000, 11);
  const Bytes noise = randomBytes(4000, 12);
  block.insert(block.end(), noise.begin(), noise.end());
  for (std::uint32_t i = 0; i < 6000; ++i) {
    const std::uint32_t rec[2] = {i / 3, (i * 2654435761u) % 97};
    const auto* p = reinterpret_cast<const std::uint8_t*>(rec);
    block.insert(block.end(), p, p + sizeof rec);
  }
  block.insert(block.end(), 300, 'z');
  const Bytes again = textLike(30000, 11);  // a long repeat of the start
  block.insert(block.end(), again.begin(), again.end());
  return block;
}

TEST(CandidateTable, EveryListAndChoiceAgreesWithThePlainForm) {
  const Bytes block = referenceInput();
  for (int slotCount : {1, 2, 3, 7, 8, 16, 17, 64, 255}) {
    SCOPED_TRACE(slotCount);
    const int ringMatches = compareWithReference(slotCount, block);
    if (::testing::Test::HasFailure()) return;
    // With one or two slots the ring holds only the last slot.
    if (slotCount >= 7) {
      EXPECT_GT(ringMatches, 0) << "no match from a full list's ring part";
    }
  }
}

TEST(CandidateTable, EveryChoiceOnTheReferenceFilesAgreesWithThePlainForm) {
  for (const ReferenceVector& vector : referenceVectors()) {
    if (vector.level != 0) continue;  // each input once
    const Bytes block = vector.input();
    if (block.empty()) continue;      // a block holds a byte at least
    for (int slotCount : {8, 64, 255}) {
      SCOPED_TRACE(vector.name + " at " + std::to_string(slotCount) + " slots");
      compareWithReference(slotCount, block);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(CandidateTable, RingWrapsAroundAndFillingTurnsFull) {
  // One context ("ab") inserted many times over: its ring turns over
  // several times, and every few insertions a match moves a ring slot (or
  // a front slot) to the front.
  for (int slotCount : {8, 64, 255}) {
    SCOPED_TRACE(slotCount);
    Bytes block;
    for (int i = 0; i < 4 * slotCount + 40; ++i) {
      block.push_back('a');
      block.push_back('b');
      block.push_back(static_cast<std::uint8_t>('0' + i % 10));
      block.push_back(static_cast<std::uint8_t>('0' + (i / 10) % 10));
    }
    Rig rig(slotCount, block);
    ReferenceTable ref(slotCount);
    int step = 0;
    while (!rig.window.blockDone) {
      const std::int32_t p = rig.window.position;
      const int n = rig.table->insertionCount(kAb);
      if (p + format::kMinCopyCount + 1 <= rig.window.limit && contextAt(rig.window.buffer, p) == kAb && n >= 2 &&
          ++step % 3 == 0) {
        const int s = (step * 7) % std::min(n, slotCount);
        rig.table->selectList(kAb);
        ref.recordMatch(kAb, s);
        rig.table->takeMatch(kAb, rig.table->currentList().candidateAt(s), format::kMinCopyCount);
        enterInReference(ref, rig.window, p, format::kMinCopyCount);
      } else {
        ref.advance(rig.window);
        rig.table->takeLiteral();
      }
      for (int k = 0; k < slotCount; ++k) {
        const std::int32_t at = ref.list(kAb).positions[static_cast<std::size_t>(k)];
        ASSERT_EQ(rig.table->slotPosition(kAb, k), at) << "slot " << k << " after the token at " << p;
        if (at >= 0) {
          ASSERT_EQ(rig.table->slotByte(kAb, k), rig.window.buffer[at]) << "slot " << k << " after the token at " << p;
        }
      }
      ASSERT_EQ(rig.table->listTotal(kAb), ref.list(kAb).total);
    }
  }
}

// The copy count the search chooses at `position` (0: a literal) after the
// table has seen every earlier position.
int findAt(const Bytes& block, std::int32_t position, int slotCount = 64) {
  Rig rig(slotCount, block);
  rig.advanceTo(position);
  MatchFinder finder(rig.window, *rig.table);
  return finder.find().copyCount;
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
    const int copyCount = findAt(block, position);
    EXPECT_EQ(copyCount, c.givenUp ? 0 : 10 - 1) << "offset " << c.offset << " length " << c.laterLength;
  }
}

TEST(MatchFinder, NoMatchWithinThreeBytesOfTheBlockEnd) {
  // "abcd" twice; from the second start only `left` bytes remain.
  for (int left : {0, 1, 2, 3, 4, 5}) {
    Bytes block = {'x', 'y', 'c', 'd', 'e', 'f', 'g', 'h', '!', 'x', 'y'};
    const std::int32_t position = static_cast<std::int32_t>(block.size()) + 2;
    block.insert(block.end(), {'c', 'd', 'e', 'f', 'g', 'h'});
    block.resize(block.size() - 6 + static_cast<std::size_t>(left) + 1);
    const int copyCount = findAt(block, position);
    // limit - position = left; lengths are capped there, and with fewer than
    // 4 bytes left the token is a literal.
    EXPECT_EQ(copyCount, left < format::kMinMatch ? 0 : left - 1) << left;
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
  EXPECT_EQ(choice.copyCount, 3);  // "rstu": four bytes
  EXPECT_EQ(choice.candidate.listIndex, 0);
  EXPECT_EQ(choice.candidate.source, 4);
  // The next token's list keeps the candidates that start with the u, the
  // fourth byte at the source.
  rig.table->takeMatch(contextAt(rig.window.buffer, position), choice.candidate, choice.copyCount);
  EXPECT_EQ(rig.table->impliedByte(), 'u');
}

}  // namespace
}  // namespace vexm::test
