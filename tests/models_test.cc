// models_test.cc - the adaptive models: what each codes through the range
// coder, and exactly when each rescales.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <utility>

#include "coder/freq_table.h"
#include "common/compiler.h"
#include "format/constants.h"
#include "literal/literal_coder.h"
#include "test_support.h"
#include "tokens/match_flag_model.h"
#include "tokens/match_length_model.h"

namespace vexm::test {
namespace {

struct Symbol {
  std::uint32_t cum, freq, total;
};

// The model coded exactly these (cumFreq, freq, totFreq) triples.
void expectCodes(const std::function<void(RangeEncoder&)>& code, const std::vector<Symbol>& symbols) {
  Bytes raw = encodeSymbols([&](RangeEncoder& e) {
    for (const Symbol& s : symbols) e.encode(s.cum, s.freq, s.total);
  });
  EXPECT_EQ(encodeSymbols(code), raw);
}

TEST(FreqTable16, CodesCumulativeRangeAndRescalesPastTheLimit) {
  FreqTable16 t;
  expectCodes([&](RangeEncoder& e) { t.encode(e, 3); }, {{3, 1, 16}});
  EXPECT_EQ(t.counts[3], 16);
  EXPECT_EQ(t.total, 31u);

  // From 16, each update adds 15: the 272nd brings the total to 4096.
  FreqTable16 u;
  for (int i = 0; i < 271; ++i) u.update(3);
  EXPECT_EQ(u.total, 4081u);
  u.update(3);  // 4096: rescale, x - (x >> 2)
  std::uint32_t x = 1 + 272 * 15;
  EXPECT_EQ(u.counts[3], x - (x >> 2));
  EXPECT_EQ(u.counts[0], 1);
  EXPECT_EQ(u.total, 15u + (x - (x >> 2)));
}

TEST(FreqTable16, RescaleBoundaryIsStrictlyAboveTheLimit) {
  constexpr std::uint32_t kLimit = format::kCountTotalLimit;
  constexpr int kFirst = static_cast<int>(kLimit) - 30;  // with 15 counts of 1, 15 below the limit
  FreqTable16 t;
  t.counts[0] = kFirst;
  t.total = kLimit - 15;
  t.update(2);  // the limit itself: kept
  EXPECT_EQ(t.total, kLimit);
  EXPECT_EQ(t.counts[2], 16);
  t.update(2);  // past it: every count x becomes x - (x >> 2)
  EXPECT_EQ(t.counts[0], kFirst - (kFirst >> 2));
  EXPECT_EQ(t.counts[2], 31 - (31 >> 2));
  EXPECT_EQ(t.counts[1], 1);
  EXPECT_EQ(t.total, static_cast<std::uint32_t>((kFirst - (kFirst >> 2)) + (31 - (31 >> 2)) + 14));
}

TEST(FreqTable256, RescalesOnlyPast65535AndDecodesFirstCoveringSymbol) {
  FreqTable256 t;
  int updates = 0;
  while (t.total + 63 <= 65535) {
    t.update(7);
    ++updates;
  }
  EXPECT_EQ(t.total, 256u + 63u * static_cast<std::uint32_t>(updates));
  std::uint32_t x = t.counts[7] + 63u;
  t.update(7);
  EXPECT_EQ(t.counts[7], x - (x >> 1));
  EXPECT_EQ(t.total, 255u + (x - (x >> 1)));

  // counts {1, 1, 16, ...}: value 1 is symbol 1, value 2 is symbol 2.
  FreqTable256 d;
  d.counts[2] = 16;
  d.total += 15;
  for (std::uint32_t value : {1u, 2u}) {
    FreqTable256 copy = d;
    Bytes stream = encodeSymbols([&](RangeEncoder& e) { e.encode(value, 1, copy.total); });
    StreamDecoder d(stream);
    EXPECT_EQ(copy.decode(d.decoder), static_cast<int>(value));
  }
}

TEST(MatchFlagModel, WeightsUpdatesAndHalving) {
  MatchFlagModel m;
  expectCodes([&](RangeEncoder& e) { m.encodeFlag(e, 5, false); }, {{0, 255, 256}});
  EXPECT_EQ(m.record(5).literalCount(), 270);
  EXPECT_EQ(m.record(5).matchCount(), 1);

  MatchFlagModel n;
  // A match, then the tripled weight 48 in a total of 303.
  expectCodes(
      [&](RangeEncoder& e) {
        n.encodeFlag(e, 9, true);
        n.encodeFlag(e, 9, false);
      },
      {{255, 1, 256}, {0, 255, 303}});
  EXPECT_EQ(n.record(9).lastFlag, 0);
}

TEST(MatchFlagModel, HalvesWhenStoredSumPassesTheLimit) {
  struct Case {
    std::uint16_t lit, match;
    bool isMatch;
    std::uint16_t wantLit, wantMatch;
  };
  for (const Case& c : {Case{4000, 90, true, 2000, 53}, Case{4000, 80, true, 4000, 95}}) {
    MatchFlagModel m;
    m.record(0) = FlagRecord::of(c.lit, c.match, 0);
    encodeSymbols([&](RangeEncoder& e) { m.encodeFlag(e, 0, c.isMatch); });
    EXPECT_EQ(m.record(0).literalCount(), c.wantLit);
    EXPECT_EQ(m.record(0).matchCount(), c.wantMatch);
  }
}

TEST(MatchFlagModel, DecoderBoundaryBetweenLiteralAndMatch) {
  for (std::uint32_t value : {254u, 255u}) {
    MatchFlagModel m;
    Bytes stream = encodeSymbols([&](RangeEncoder& e) { e.encode(value, 1, 256); });
    StreamDecoder d(stream);
    EXPECT_EQ(m.decodeFlag(d.decoder, 3), value == 255u);
  }
}

TEST(FlagHistory, KeepsTheTwoLatestKinds) {
  std::uint8_t h = 0;
  h = pushLiteral(pushMatch(pushLiteral(h)));  // literal, match, literal
  EXPECT_EQ(h & 3, 2);
}

TEST(MatchLengthModel, ShortEscapeAndEndSymbols) {
  struct Case {
    int copyCount;
    int shortSymbol;
    int longSymbol;  // -1: none
  };
  for (const Case& c : {Case{3, 3, -1}, Case{14, 14, -1}, Case{15, 15, 0}, Case{254, 15, 239}}) {
    MatchLengthModel m;
    std::vector<Symbol> want = {{static_cast<std::uint32_t>(c.shortSymbol), 1, 16}};
    if (c.longSymbol >= 0) want.push_back({static_cast<std::uint32_t>(c.longSymbol), 1, 256});
    expectCodes([&](RangeEncoder& e) { m.encodeCopyCount(e, c.copyCount, 0); }, want);
  }
  MatchLengthModel m;
  expectCodes([&](RangeEncoder& e) { m.encodeEndOfStream(e, 0); }, {{0, 1, 16}});
  // History 1 (literal, then match) uses the second pair of tables.
  MatchLengthModel k;
  encodeSymbols([&](RangeEncoder& e) { k.encodeCopyCount(e, 19, 5); });
  EXPECT_EQ(k.shortTable(1).counts[15], 16);
  EXPECT_EQ(k.longTable(1).counts[4], 64);
  EXPECT_EQ(k.shortTable(0).total, 16u);
}

TEST(MatchLengthModel, RejectsSymbolsNoEncoderWrites) {
  for (std::uint32_t shortSymbol : {1u, 2u}) {
    MatchLengthModel m;
    Bytes stream = encodeSymbols([&](RangeEncoder& e) { e.encode(shortSymbol, 1, 16); });
    StreamDecoder d(stream);
    EXPECT_EQ(m.decodeCopyCount(d.decoder, 0), MatchLengthModel::kInvalid);
  }
}

TEST(NibbleTable, RescalesWhenARaisedCountPasses128) {
  struct Case {
    int increment;
    int updates;
    int wantCount;  // count of the symbol after the updates
  };
  // Fresh table, one symbol again and again: increments 25, 7, 5, 1 rescale at the
  // 6th, 19th, 26th and 128th update.
  for (const Case& c : {Case{25, 5, 126}, Case{25, 6, 76}, Case{7, 19, 67}, Case{5, 26, 66}, Case{1, 127, 128},
                        Case{1, 128, 65}}) {
    NibbleTable t = {};
    for (int i = 0; i < c.updates; ++i) t.update(0, c.increment);
    EXPECT_EQ(static_cast<int>(t.count(0)), c.wantCount) << c.increment << " x" << c.updates;
    EXPECT_EQ(t.count(1), 1u);
    EXPECT_EQ(t.total(), static_cast<std::uint32_t>(c.wantCount + 15));
  }
}

TEST(LiteralCoder, FirstLiteralUsesModelFourAndLeavesEqualScores) {
  auto coder = std::make_unique<LiteralCoder>();
  std::uint8_t buffer[8] = {0, 0, 0x41};
  BlockWindow window{buffer};
  // Fresh tables: both nibbles with frequency 1 of 16.
  expectCodes([&](RangeEncoder& e) { coder->encodeLiteral(e, window, 2); }, {{4, 1, 16}, {1, 1, 16}});
  const float decayed = static_cast<float>(static_cast<double>(static_cast<float>(2.0 / 17.0)) * 0.97);
  const float decayed6 = static_cast<float>(static_cast<double>(static_cast<float>(2.0 / 17.0)) * 0.969);
  auto expectFresh = [&](const auto& set) {
    EXPECT_EQ(set.currentModel(), 0);  // ties keep the lowest model
    for (int m = 0; m < 6; ++m) EXPECT_EQ(set.score(m), decayed);
    EXPECT_EQ(set.score(6), decayed6);
  };
  expectFresh(coder->high());
  expectFresh(coder->low());
}

// The coder runs the vector form of the scoring, which leaves out model 5
// (always model 2's score, never chosen) and chooses without a branch; the
// scalar form states the rule. Pairs of sets see the same nibbles under the
// coder's contexts, one set of each pair scored by each form and both
// updated as the coder does, and must agree on every score (model 5's
// included) and every choice at every nibble.
// A pool that goes flat part way through a run keeps every table's counts
// where a lookup finds them, in either order, and a reset leaves every
// table fresh for a run that starts grouped again.
template <bool kCrossed>
void expectGoingFlatKeepsEveryTable() {
  constexpr std::uint32_t kKeys = 4096;
  using Pool = GroupedTables<16, kKeys, OwnDirectory<kKeys>, 64, kCrossed>;
  auto pool = std::make_unique<Pool>(nullptr);
  std::mt19937 random(11);
  for (int run = 0; run < 2; ++run) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, NibbleTable> expected;
    for (int step = 0; step < 4000; ++step) {
      // Keys below the threshold too, whose places hold other groups when
      // the pool goes flat.
      const std::uint32_t key = random() % 300 * (run + 1);
      const std::uint32_t index = random() % 16;
      const int symbol = static_cast<int>(random() % 16);
      pool->table(key, index)->update(symbol, 25);
      expected[{key, index}].update(symbol, 25);
    }
    ASSERT_TRUE(pool->flat());
    for (std::uint32_t key = 0; key < kKeys; ++key) {
      for (std::uint32_t index = 0; index < 16; ++index) {
        const NibbleTable* t = pool->placedTable(key, index);
        ASSERT_NE(t, nullptr);  // flat: every table has its place
        const auto it = expected.find({key, index});
        const NibbleTable want = it == expected.end() ? NibbleTable{} : it->second;
        ASSERT_EQ(std::memcmp(t->countsLess1, want.countsLess1, 16), 0) << "key " << key << " index " << index;
      }
    }
    pool->reset();
    EXPECT_FALSE(pool->flat());
    EXPECT_EQ(pool->placedTable(0, 0), nullptr);
  }
}

TEST(GroupedTables, GoingFlatKeepsEveryTable) { expectGoingFlatKeepsEveryTable<false>(); }
TEST(GroupedTables, GoingFlatCrossedKeepsEveryTable) { expectGoingFlatKeepsEveryTable<true>(); }

TEST(NibbleModelSet, VectorScoringAgreesWithScalarAtEveryNibble) {
#if VEXM_HAVE_SSE2
  Bytes mixed = textLike(30000, 11);
  for (const Bytes& part : {randomBytes(10000, 12), Bytes(5000, 'x'), textLike(30000, 13)}) {
    mixed.insert(mixed.end(), part.begin(), part.end());
  }
  struct Case {
    const char* name;
    Bytes input;
  };
  const Case cases[] = {{"text", textLike(100000, 1)}, {"random", randomBytes(60000, 2)}, {"mixed", mixed}};
  bool chosen[NibbleModelSet::kModels] = {};
  for (const Case& c : cases) {
    struct Sets {
      std::unique_ptr<NibbleModelSet> scalar = std::make_unique<NibbleModelSet>();
      std::unique_ptr<NibbleModelSet> vector = std::make_unique<NibbleModelSet>();
    } high, low;
    std::uint32_t b1 = 0, b2 = 0, b3 = 0;
    for (std::size_t i = 0; i < c.input.size(); ++i) {
      const std::uint32_t h = c.input[i] >> 4;
      const std::uint32_t c16 = (b1 << 8) | b2;
      struct Step {
        Sets& sets;
        std::uint32_t c16, c20;
        int nibble;
      };
      for (const Step& step : {Step{high, c16, (c16 << 4) | (b3 >> 4), static_cast<int>(h)},
                               Step{low, ((c16 << 4) + h) & 0xFFFF, (c16 << 4) | h, c.input[i] & 15}}) {
        NibbleModelSet& scalar = *step.sets.scalar;
        NibbleModelSet& vector = *step.sets.vector;
        scalar.setContexts(step.c16, step.c20);
        vector.setContexts(step.c16, step.c20);
        scalar.scoreAndSelectScalar(step.nibble);
        vector.scoreAndSelectVector(step.nibble);
        const char* half = &step.sets == &high ? " high" : " low";
        ASSERT_EQ(vector.currentModel(), scalar.currentModel()) << c.name << " byte " << i << half;
        for (int m = 0; m < NibbleModelSet::kModels; ++m) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(vector.score(m)), std::bit_cast<std::uint32_t>(scalar.score(m)))
              << c.name << " byte " << i << half << " model " << m;
        }
        chosen[scalar.currentModel()] = true;
        scalar.updateTables(step.nibble);
        vector.updateTables(step.nibble);
      }
      b3 = b2;
      b2 = b1;
      b1 = c.input[i];
    }
  }
  // Each model that can win did so somewhere on these inputs. Model 5 never
  // wins: its score is always model 2's, which comes first.
  for (int m : {0, 1, 2, 3, 4, 6}) EXPECT_TRUE(chosen[m]) << "model " << m << " never chosen";
#else
  GTEST_SKIP() << "a portable build has only the scalar form";
#endif
}

// Models 0 and 1 compare their double sums before rounding, the others their
// stored scores. Scores are set up so that model 1's sum lies just above or
// just below model 0's, within one float spacing (both store the same float),
// optionally with model 3's stored score equal to theirs. Both forms must
// choose as the rule says.
TEST(NibbleModelSet, ModelOneAgainstZeroWithinOneFloatSpacing) {
  struct Case {
    const char* name;
    bool oneAbove;     // model 1's double sum above model 0's
    bool threeTied;    // model 3 stores the same score
    int wantModel;
  };
  const Case cases[] = {{"one just above", true, false, 1},
                        {"one just below", false, false, 0},
                        {"one above, three tied", true, true, 1},
                        {"one below, three tied", false, true, 0}};
  for (const Case& c : cases) {
    // Updates of nibble 0 give the tables of models 0, 1, 3, 4 and 6
    // different earnings for it. Where sum0 falls between two floats depends
    // on those earnings and on the binade of s0, so both are varied until the
    // case can be set up.
    auto earn = [](const NibbleTable& t) { return static_cast<double>(t.count(0) + 1) / (t.total() + 1); };
    bool found = false;
    for (int trial = 0; trial < 30 && !found; ++trial) {
      const int updates = 1 + trial / 5;
      const float s0 = 1.5f * static_cast<float>(1 << (trial % 5));  // 1.5 to 24
      auto scalar = std::make_unique<NibbleModelSet>();
      auto vector = std::make_unique<NibbleModelSet>();
      for (int u = 0; u < updates; ++u) {
        scalar->updateTables(0);
        vector->updateTables(0);
      }
      const double e0 = earn(scalar->table(0)), e1 = earn(scalar->table(1)), e3 = earn(scalar->table(3));
      const double sum0 = static_cast<double>(s0) + e0;
      // The float next to sum0 - e1 on the wanted side.
      const double target = sum0 - e1;
      float s1 = static_cast<float>(target);
      if (c.oneAbove && static_cast<double>(s1) <= target) s1 = std::nextafter(s1, 100.0f);
      if (!c.oneAbove && static_cast<double>(s1) >= target) s1 = std::nextafter(s1, 0.0f);
      const double sum1 = static_cast<double>(s1) + e1;
      const float s3 = static_cast<float>(sum0 - e3);
      if (static_cast<float>(sum1) != static_cast<float>(sum0) || (sum1 > sum0) != c.oneAbove) continue;
      if (c.threeTied && static_cast<float>(static_cast<double>(s3) + e3) != static_cast<float>(sum0)) continue;
      found = true;
      for (NibbleModelSet* set : {scalar.get(), vector.get()}) {
        set->setScore(0, s0);
        set->setScore(1, s1);
        if (c.threeTied) set->setScore(3, s3);
      }
      scalar->scoreAndSelectScalar(0);
      EXPECT_EQ(scalar->currentModel(), c.wantModel) << c.name << " (scalar)";
#if VEXM_HAVE_SSE2
      vector->scoreAndSelectVector(0);
      EXPECT_EQ(vector->currentModel(), c.wantModel) << c.name << " (vector)";
      for (int m = 0; m < NibbleModelSet::kModels; ++m) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(vector->score(m)), std::bit_cast<std::uint32_t>(scalar->score(m)))
            << c.name << " model " << m;
      }
#endif
    }
    EXPECT_TRUE(found) << c.name << ": no scores found for the case";
  }
}

}  // namespace
}  // namespace vexm::test
