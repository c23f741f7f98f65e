// literal_coder.h - literal bytes as two nibbles, each from the best of
// seven context models.
//
// Each nibble position (high, low) has a NibbleModelSet: seven models that
// each name one NibbleTable under the current contexts.
//
//   model  table                          learns by
//   0      ctx16[c16][0]                  5
//   1      ctx16[c16][1]                  1
//   2      ctx16[c16][2]                  never (uniform)
//   3      ctx8[c16 & 255][0]             25
//   4      ctx8[c16 & 255][1]             1
//   5      ctx8[c16 & 255][2]             never (uniform)
//   6      ctx20[c20]                     7
//
// One model, the set's current one, codes the nibble. Then all seven are
// scored on the probability they gave it, scores decay geometrically, and the
// best becomes the current model for the next literal. Scores are stored in
// single precision and computed in double precision; both sides must round
// identically, which is why the build forbids floating-point contraction.
//
// The format: doc/format.md, section 8.
#ifndef VEXM_LITERAL_LITERAL_CODER_H
#define VEXM_LITERAL_LITERAL_CODER_H

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/compiler.h"
#include "common/context_slot.h"
#include "common/zeroed_array.h"
#include "format/constants.h"
#include "literal/nibble_table.h"
#include "rolz/block_window.h"

namespace vexm {

// Rounds to single precision exactly as a store to a float field does. The
// barrier keeps optimisers from folding the rounding into the next double
// operation: without it GCC 12's vectoriser at -O3 drops the round trip
// between the score sum and its decay, which changes the coded bytes. The
// empty asm claims to change the float in its register, which costs nothing;
// elsewhere a volatile store and load do the same through memory.
inline float roundToSingle(double x) {
#if VEXM_FLOAT_IN_SSE_REGISTER
  float stored = static_cast<float>(x);
  __asm__("" : "+x"(stored));
  return stored;
#elif (defined(__GNUC__) || defined(__clang__)) && defined(__aarch64__)
  float stored = static_cast<float>(x);
  __asm__("" : "+w"(stored));
  return stored;
#else
  volatile float stored = static_cast<float>(x);
  return stored;
#endif
}

// A directory of its own: an entry per key.
template <std::uint32_t kKeys>
class OwnDirectory {
 public:
  explicit OwnDirectory(ZeroedArena* arena) : entries_(takeZeroed<std::uint32_t>(arena, kKeys)) {}  // throws std::bad_alloc
  std::uint32_t& operator[](std::uint32_t key) const { return entries_[key]; }

 private:
  ZeroedArray<std::uint32_t> entries_;
};

// A directory keyed by an order-2 context as contextAt gives it (the
// farther byte high): lane `lane` of the wide group entries of the context
// slots, which other models share (`shared`), or else slots of its own.
class SlotDirectory {
 public:
  SlotDirectory(ZeroedArena* arena, ContextSlot* shared, int lane)  // throws std::bad_alloc
      : own_(shared != nullptr ? ZeroedArray<ContextSlot>() : takeZeroed<ContextSlot>(arena, format::kContextCount, 64)),
        lane_(&(shared != nullptr ? shared : own_.get())[0].wideGroup[lane]) {}
  // The entry of `key` is its slot's: kStride entries on from the last.
  std::uint32_t& operator[](std::uint32_t key) const { return lane_[std::size_t{key} * kStride]; }

 private:
  static constexpr std::size_t kStride = sizeof(ContextSlot) / sizeof(std::uint32_t);
  static_assert(sizeof(ContextSlot) % sizeof(std::uint32_t) == 0);
  ZeroedArray<ContextSlot> own_;  // where the slots are not shared
  std::uint32_t* lane_;           // the first slot's entry of the lane
};

// Context tables in groups of kGroupTables whose contexts share their upper
// bits (the key). A group is placed in a pool when it is first used, so a
// run touches memory in proportion to the contexts it meets instead of
// faulting in pages scattered over the whole table space, which would
// dominate the cost of small files. The tables inside a group stay adjacent,
// so the cache lines a context uses are the same as in a flat array. The
// directory, OwnDirectory or SlotDirectory, holds each key's group number + 1
// (0: not yet placed).
//
// Once `kFlatFrom` groups are placed (0: never), the input meets so many
// contexts that the pool will be mostly used anyway. The groups then move to
// their keys' places, and from there on a table is found without the
// directory: a hint for it need not wait for a load first. Flat, the pool is
// in blocks of sixteen keys that share all but their last four bits; in a
// `kCrossed` pool the keys' last bits and the table indices swap roles
// inside a block, so that the sixteen keys' tables of one index are
// adjacent.
template <int kGroupTables, std::uint32_t kKeys, typename Directory, std::uint32_t kFlatFrom = 0, bool kCrossed = false>
class GroupedTables {
 public:
  // The directory's arguments after `arena`, from which it and the keys
  // are taken where there is one.
  template <typename... DirectoryArgs>
  explicit GroupedTables(ZeroedArena* arena, DirectoryArgs... directoryArgs)  // throws std::bad_alloc
      : directory_(arena, directoryArgs...),
        keyOfGroup_(takeZeroed<std::uint16_t>(arena, kKeys)),
        // On a cache line, so that the two tables of a 16-bit context always
        // share one. The pool fills from its start, so a small input stays in
        // the first part, where small pages keep it cheap; past it the system
        // may give large pages, which save most of the page walks of a large
        // input.
        pool_(allocateZeroed<NibbleTable>(std::size_t{kKeys} * kGroupTables, 64, kSmallPagePart)) {}

  // Every table fresh again: clears the groups in use, a prefix of the
  // pool (all of it once flat), and their directory entries.
  void reset() {
    groupsReached_ = std::max(groupsReached_, flat_ ? kKeys : groupsUsed_);
    for (std::uint32_t g = 0; g < groupsUsed_; ++g) entry(keyOfGroup_[g]) = 0;
    const std::size_t groups = flat_ ? kKeys : groupsUsed_;
    std::memset(static_cast<void*>(pool_.get()), 0, groups * kGroupTables * sizeof(NibbleTable));
    groupsUsed_ = 0;
    flat_ = false;
  }

  // The group of `key`, placed if new; not for a crossed pool, whose
  // groups are not adjacent once flat.
  NibbleTable* group(std::uint32_t key) {
    static_assert(!kCrossed);
    return table(key, 0);
  }

  // Table `index` of the group of `key`, placed if new.
  NibbleTable* table(std::uint32_t key, std::uint32_t index) {
    if (!flat_) {
      std::uint32_t& number = entry(key);
      if (number != 0 || !place(key, number)) return pool_.get() + std::size_t{number - 1} * kGroupTables + index;
    }
    return flatTable(key, index);
  }

  // The memory of the pool that runs so far have reached.
  std::size_t reachedBytes() const {
    const std::uint32_t groups = std::max(groupsReached_, flat_ ? kKeys : groupsUsed_);
    return pagesHeldFor(std::size_t{groups} * kGroupTables * sizeof(NibbleTable));
  }

  // The group of `key` (not crossed), or table `index` of it, if it has
  // been placed or the pool is flat, else null; places nothing.
  NibbleTable* placedGroup(std::uint32_t key) const {
    static_assert(!kCrossed);
    return placedTable(key, 0);
  }
  NibbleTable* placedTable(std::uint32_t key, std::uint32_t index) const {
    if (flat_) return flatTable(key, index);
    const std::uint32_t number = entry(key);
    return number == 0 ? nullptr : pool_.get() + std::size_t{number - 1} * kGroupTables + index;
  }

  bool flat() const { return flat_; }

 private:
  std::uint32_t& entry(std::uint32_t key) const { return directory_[key]; }

  // Gives the next group of the pool to a new key, whose directory entry is
  // `number`; returns whether that made the pool flat. Its first and last
  // bytes are written at once: the first touch of a page as a read would
  // map the shared zero page, and the update right after would fault a
  // second time.
  bool place(std::uint32_t key, std::uint32_t& number) {
    keyOfGroup_[groupsUsed_] = static_cast<std::uint16_t>(key);
    number = ++groupsUsed_;
    if (groupsUsed_ == kFlatFrom) [[unlikely]] {
      goFlat();
      return true;
    }
    NibbleTable* g = pool_.get() + std::size_t{number - 1} * kGroupTables;
    g[0].countsLess1[0] = 0;
    g[kGroupTables - 1].countsLess1[15] = 0;
    return false;
  }

  NibbleTable* flatTable(std::uint32_t key, std::uint32_t index) const {
    const std::uint32_t inBlock = kCrossed ? index * kGroupTables + (key & 15) : (key & 15) * kGroupTables + index;
    return pool_.get() + std::size_t{key >> 4} * kBlockTables + inBlock;
  }
  static constexpr std::size_t kBlockTables = std::size_t{16} * kGroupTables;

  // Moves every placed group to its key's place, in place. The moves form
  // chains: a group is taken out of its place, put in its key's, and the
  // group found there, if any, is carried on in the same way, until a
  // place is free. While it moves, a key's directory entry still names the
  // place its group came from; so a place still holds the group it was
  // given exactly when the entry of that group's key names it.
  void goFlat() {
    constexpr std::size_t kBytes = kGroupTables * sizeof(NibbleTable);
    auto at = [this](std::uint32_t place) { return static_cast<void*>(pool_.get() + std::size_t{place} * kGroupTables); };
    auto holdsOwn = [this](std::uint32_t place) {
      return place < groupsUsed_ && keyOfGroup_[place] != place && entry(keyOfGroup_[place]) == place + 1;
    };
    for (std::uint32_t start = 0; start < groupsUsed_; ++start) {
      if (!holdsOwn(start)) continue;  // in its key's place, or moved on
      NibbleTable carried[kGroupTables];
      std::memcpy(carried, at(start), kBytes);
      std::memset(at(start), 0, kBytes);
      std::uint32_t key = keyOfGroup_[start];
      for (;;) {
        if (!holdsOwn(key)) {
          std::memcpy(at(key), carried, kBytes);
          entry(key) = key + 1;
          break;
        }
        const std::uint32_t nextKey = keyOfGroup_[key];
        NibbleTable found[kGroupTables];
        std::memcpy(found, at(key), kBytes);
        std::memcpy(at(key), carried, kBytes);
        entry(key) = key + 1;
        std::memcpy(carried, found, kBytes);
        key = nextKey;
      }
    }
    if constexpr (kCrossed) {
      // Block by block, table (key & 15, index) to (index, key & 15): a
      // transposition, for the blocks that hold a placed group.
      for (std::uint32_t block = 0; block < kKeys / 16; ++block) {
        bool used = false;
        for (std::uint32_t k = 0; k < 16; ++k) used |= entry(block * 16 + k) != 0;
        if (!used) continue;
        NibbleTable* t = pool_.get() + std::size_t{block} * kBlockTables;
        for (std::uint32_t i = 0; i < 16; ++i) {
          for (std::uint32_t j = i + 1; j < 16; ++j) std::swap(t[i * 16 + j], t[j * 16 + i]);
        }
      }
    }
    flat_ = true;
  }

  static_assert(kKeys <= format::kContextCount);  // keys fit keyOfGroup_
  static_assert(!kCrossed || (kGroupTables == 16 && kFlatFrom != 0));  // a block is square
  Directory directory_;
  ZeroedArray<std::uint16_t> keyOfGroup_;  // by group number, for reset
  ZeroedArray<NibbleTable> pool_;
  std::uint32_t groupsUsed_ = 0;
  std::uint32_t groupsReached_ = 0;  // the most groups of any run so far
  bool flat_ = false;
};

// `kCrossed`: model 6's pool is crossed once flat (GroupedTables).
template <bool kCrossed>
class NibbleModels {
 public:
  static constexpr int kModels = 7;
  // Model 6's pool goes flat at a quarter of its groups: 4 of its 16 MiB.
  static constexpr std::uint32_t kWideFlatFrom = format::kContextCount / 4;
  static constexpr int kInitialModel = 4;
  // What models 2 and 5 earn for any nibble: (1 + 1) / (1 + 16) for the
  // uniform table's count and total. The constant is the correctly rounded
  // quotient, so it is the double that the division would give.
  static constexpr double kUniformEarning = 2.0 / 17.0;
  // After each nibble every score decays by kDecay, model 6's by kDecay6.
  static constexpr double kDecay = 0.97;
  static constexpr double kDecay6 = 0.969;

  // `slots`, `lane`: model 6's directory is lane `lane` of the wide group
  // entries of these context slots, which other models share; without, of
  // the set's own.
  explicit NibbleModels(ZeroedArena* arena = nullptr, ContextSlot* slots = nullptr, int lane = 0)
      : wide_(arena, slots, lane), narrow_(arena) {  // throws std::bad_alloc
    setContexts(0, 0);
  }

  // Back to the state of a new set.
  std::size_t reachedBytes() const { return wide_.reachedBytes() + narrow_.reachedBytes(); }

  void reset() {
    wide_.reset();
    narrow_.reset();
    std::memset(static_cast<void*>(ctx8_), 0, sizeof ctx8_);
    currentModel_ = kInitialModel;
    for (auto& s : scores_) s = 0.0;
    setContexts(0, 0);
  }

  void setContexts(std::uint32_t c16, std::uint32_t c20) {
    setContextsIn(narrow_.group(c16 >> 4), wide_.table(wideKeyOf(c20), c20 & 15), c16);
  }

  // Model 6's group of c20 is kept under the 16-bit context c20 >> 4 in the
  // order of the context tables (contextAt), whose slots hold its directory
  // entry: the key is that context with its bytes swapped.
  static std::uint32_t wideKeyOf(std::uint32_t c20) {
    const std::uint32_t c16 = c20 >> 4;
    return ((c16 & 0xFF) << 8) | (c16 >> 8);
  }

  // The group of c16 >> 4, and model 6's group of the wide key (not in a
  // crossed set) or its table `index` (c20 & 15), placed if new, for a
  // caller that sets contexts of the same groups with setContextsIn.
  NibbleTable* narrowGroup(std::uint32_t c16Key) { return narrow_.group(c16Key); }
  NibbleTable* wideGroup(std::uint32_t wideKey) { return wide_.group(wideKey); }
  NibbleTable* wideTable(std::uint32_t wideKey, std::uint32_t index) { return wide_.table(wideKey, index); }
  // `wideTable`: model 6's table.
  void setContextsIn(NibbleTable* narrow, NibbleTable* wideTable, std::uint32_t c16) {
    c16_ = c16;
    ctx16Pair_ = narrow + (c16 & 15) * 2;
    ctx20Table_ = wideTable;
  }

  // Asks for the tables that setContexts(c16, c20) would name: the pair of
  // models 0 and 1 and model 6's table. A group not yet placed is left
  // alone; it is placed, fresh, at its first use.
  // `wideKey` is wideKeyOf(c20).
  VEXM_ALWAYS_INLINE void prefetchTables(std::uint32_t c16, std::uint32_t c20, std::uint32_t wideKey) const {
    if (const NibbleTable* g = narrow_.placedGroup(c16 >> 4)) prefetchWrite(g + (c16 & 15) * 2);
    if (const NibbleTable* t = wide_.placedTable(wideKey, c20 & 15)) prefetchWrite(t);
  }

  // The groups of c16 >> 4 and of the wide key where they have been placed,
  // else null; places nothing.
  NibbleTable* placedNarrowGroup(std::uint32_t c16Key) { return narrow_.placedGroup(c16Key); }
  NibbleTable* placedWideGroup(std::uint32_t wideKey) const { return wide_.placedGroup(wideKey); }
  NibbleTable* placedWideTable(std::uint32_t wideKey, std::uint32_t index) const {
    return wide_.placedTable(wideKey, index);
  }
  bool wideFlat() const { return wide_.flat(); }

  // Asks for every table of a narrow and a wide group: the sixteen pairs of
  // models 0 and 1 (eight cache lines) and the sixteen tables of model 6
  // (four).
  VEXM_ALWAYS_INLINE static void prefetchGroups(const NibbleTable* narrow, const NibbleTable* wide) {
    for (int line = 0; line < 8; ++line) prefetchWrite(narrow + line * 4);
    for (int line = 0; line < 4; ++line) prefetchWrite(wide + line * 4);
  }

  // Models 2 and 5 never learn, so their tables are not stored: they are the
  // uniform table for every context.
  const NibbleTable& table(int model) const {
    switch (model) {
      case 0: case 1: return ctx16Pair_[model];
      case 3: case 4: return ctx8_[(c16_ & 0xFF) * 2 + static_cast<std::uint32_t>(model - 3)];
      case 2: case 5: return kUniformNibbleTable;
      default: return *ctx20Table_;
    }
  }
  const NibbleTable& codingTable() const { return table(currentModel_); }

  // Scores the models on the nibble that occurred and makes the best one the
  // current model. Both forms give the same scores and choice bit for bit.
  void scoreAndSelect(int symbol) {
#if VEXM_HAVE_SSE2
    scoreAndSelectVector(symbol);
#else
    scoreAndSelectScalar(symbol);
#endif
  }

  // Model m earns (1 + f) / (1 + T), where f is the nibble's count and T the
  // total of the model's table; models 2 and 5 keep the uniform table (count
  // 1 of 16) for ever and earn 2 / 17. A model's score plus its earning is
  // summed in double precision and stored in single. Model 0 starts as the
  // best; model 1 takes over if its sum is greater before rounding, then each
  // of models 2 to 6 in turn if its stored score is greater than the best's.
  // Then every score decays.
  //
  // Models 2 and 5 start equal, earn the same and decay alike, so their
  // scores are always equal, and model 5 never wins, as model 2 comes first
  // and ties keep the earlier model: model 5 shares model 2's stored score.
  void scoreAndSelectScalar(int symbol) {
    auto earn = [symbol](const NibbleTable& t) {
      const double hit = static_cast<double>(t.count(symbol) + 1);  // exact in any precision
      const double all = static_cast<double>(t.total() + 1);
      return hit / all;
    };
    const double earnings[kModels] = {earn(table(0)), earn(table(1)), kUniformEarning, earn(table(3)),
                                      earn(table(4)), kUniformEarning, earn(table(6))};
    double sums[kModels];
    float stored[kModels];
    for (int m = 0; m < kModels; ++m) {
      sums[m] = static_cast<double>(score(m)) + earnings[m];
      stored[m] = roundToSingle(sums[m]);
    }

    int best = sums[1] > sums[0] ? 1 : 0;
    for (int m = 2; m < kModels; ++m) {
      if (stored[m] > stored[best]) best = m;
    }
    currentModel_ = best;

    for (int m = 0; m < kModels; ++m) {
      const double decay = m == 6 ? kDecay6 : kDecay;
      setScore(m, roundToSingle(static_cast<double>(stored[m]) * decay));
    }
  }

#if VEXM_HAVE_SSE2
  // The scalar rule with only the work that can change a score or the
  // choice: model 5 is left out. The scores stay in double vectors, (0, 1),
  // (2, 3) and (4, 6), each holding the single-precision value the rule
  // stores, with IEEE double operations in every lane, so each result is
  // the scalar one.
  //
  // The choice without a branch: rounding is monotonic, so the largest
  // stored score of all models is the best one's; the best is the first
  // model, in the rule's order, whose stored score equals it. Of models 0
  // and 1 only the one that won the double comparison takes part.
  void scoreAndSelectVector(int symbol) {
    const NibbleTable* entry16 = ctx16Pair_;
    const NibbleTable* entry8 = &ctx8_[(c16_ & 0xFF) * 2];
    const NibbleTable& wide = *ctx20Table_;
    // Counts and totals in their stored form (each count less 1); a count
    // plus 1 is the stored value plus 2, a total plus 1 the stored sum plus 17.
    const __m128i hits = _mm_add_epi32(_mm_setr_epi32(entry16[0].countsLess1[symbol], entry16[1].countsLess1[symbol],
                                                      entry8[0].countsLess1[symbol], entry8[1].countsLess1[symbol]),
                                       _mm_set1_epi32(2));
    const __m128i alls = _mm_add_epi32(storedTotals(entry16, entry8), _mm_set1_epi32(17));
    const __m128d earn01 = _mm_div_pd(_mm_cvtepi32_pd(hits), _mm_cvtepi32_pd(alls));
    const __m128d earn34 =
        _mm_div_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(hits, 0xEE)), _mm_cvtepi32_pd(_mm_shuffle_epi32(alls, 0xEE)));
    const __m128d earn6 = _mm_div_sd(_mm_cvtsi32_sd(_mm_setzero_pd(), wide.countsLess1[symbol] + 2),
                                     _mm_cvtsi32_sd(_mm_setzero_pd(), static_cast<int>(wide.total()) + 1));

    const __m128d s01 = _mm_add_pd(_mm_load_pd(scores_), earn01);
    const __m128d s23 = _mm_add_pd(_mm_load_pd(scores_ + 2), _mm_unpacklo_pd(_mm_set_sd(kUniformEarning), earn34));
    const __m128d s46 = _mm_add_pd(_mm_load_pd(scores_ + 4), _mm_shuffle_pd(earn34, earn6, 1));
    // The stored scores: each sum rounded to single precision and back.
    const __m128d r01 = _mm_cvtps_pd(_mm_cvtpd_ps(s01));
    const __m128d r23 = _mm_cvtps_pd(_mm_cvtpd_ps(s23));
    const __m128d r46 = _mm_cvtps_pd(_mm_cvtpd_ps(s46));

    const int oneBeatsZero = _mm_comigt_sd(_mm_unpackhi_pd(s01, s01), s01);
    __m128d best = _mm_max_pd(_mm_max_pd(r01, r23), r46);
    best = _mm_max_pd(best, _mm_shuffle_pd(best, best, 1));
    unsigned atBest = static_cast<unsigned>(_mm_movemask_pd(_mm_cmpeq_pd(r01, best)) |
                                            (_mm_movemask_pd(_mm_cmpeq_pd(r23, best)) << 2) |
                                            (_mm_movemask_pd(_mm_cmpeq_pd(r46, best)) << 4));
    // Of models 0 and 1 the loser of their comparison drops out.
    atBest &= ~(2u >> oneBeatsZero);
    const int lane = std::countr_zero(atBest);
    currentModel_ = lane == kLaneOfModel[6] ? 6 : lane;

    const __m128d decay = _mm_set1_pd(kDecay);
    _mm_store_pd(scores_, _mm_cvtps_pd(_mm_cvtpd_ps(_mm_mul_pd(r01, decay))));
    _mm_store_pd(scores_ + 2, _mm_cvtps_pd(_mm_cvtpd_ps(_mm_mul_pd(r23, decay))));
    _mm_store_pd(scores_ + 4, _mm_cvtps_pd(_mm_cvtpd_ps(_mm_mul_pd(r46, _mm_setr_pd(kDecay, kDecay6)))));
  }
#endif

  void updateTables(int symbol) {
    NibbleTable* entry16 = ctx16Pair_;
    NibbleTable* entry8 = &ctx8_[(c16_ & 0xFF) * 2];
    entry16[0].update(symbol, 5);
    entry8[0].update(symbol, 25);
    entry16[1].update(symbol, 1);
    entry8[1].update(symbol, 1);
    ctx20Table_->update(symbol, 7);
  }

  int currentModel() const { return currentModel_; }
  float score(int model) const { return static_cast<float>(scores_[kLaneOfModel[model]]); }
  // Puts a score in place, for tests that set up a choice.
  void setScore(int model, float value) { scores_[kLaneOfModel[model]] = value; }

 private:
#if VEXM_HAVE_SSE2
  // The stored sums of the tables of models 0, 1, 3 and 4 (each total less
  // 16) in four 32-bit lanes. Each byte sum comes as two halves in 16-bit
  // lanes; the packs gather the eight halves in model order and one
  // multiply-add adds each pair. Between updates a stored count is at most
  // 127, so every half fits the signed packs.
  static __m128i storedTotals(const NibbleTable* entry16, const NibbleTable* entry8) {
    auto halves = [](const NibbleTable& t) {
      return _mm_sad_epu8(_mm_load_si128(reinterpret_cast<const __m128i*>(t.countsLess1)), _mm_setzero_si128());
    };
    const __m128i halves01 = _mm_packs_epi32(halves(entry16[0]), halves(entry16[1]));
    const __m128i halves34 = _mm_packs_epi32(halves(entry8[0]), halves(entry8[1]));
    return _mm_madd_epi16(_mm_packs_epi32(halves01, halves34), _mm_set1_epi16(1));
  }
#endif

  // Model 6: 2^20 tables, grouped by the upper 16 bits of c20 (keyed by
  // wideKeyOf), flat once kWideFlatFrom groups are placed. Models 0 and 1:
  // two tables for each of the 65536 values of c16, grouped by its upper 12
  // bits.
  GroupedTables<16, format::kContextCount, SlotDirectory, kWideFlatFrom, kCrossed> wide_;
  GroupedTables<32, 4096, OwnDirectory<4096>> narrow_;
  NibbleTable* ctx16Pair_;
  NibbleTable* ctx20Table_;
  NibbleTable ctx8_[256 * 2] = {};  // models 3, 4
  std::uint32_t c16_ = 0;
  int currentModel_ = kInitialModel;
  // The scores, single-precision values held as doubles, in the vector
  // form's lanes: models 0, 1, 2 (and 5), 3, 4, 6.
  static constexpr int kLaneOfModel[kModels] = {0, 1, 2, 3, 4, 2, 5};
  alignas(16) double scores_[6] = {};
};

// The low nibble's set, and the high nibble's, whose model 6 pool is
// crossed once flat.
using NibbleModelSet = NibbleModels<false>;
using HighNibbleModelSet = NibbleModels<true>;

class LiteralCoder {
 public:
  // `slots`: the context slots whose wide group entries hold the two sets'
  // model 6 directories, the high set's in lane 0 and the low set's in
  // lane 1; without, the coder's own.
  explicit LiteralCoder(ZeroedArena* arena = nullptr, ContextSlot* slots = nullptr)  // throws std::bad_alloc
      : ownSlots_(slots != nullptr ? ZeroedArray<ContextSlot>()
                                   : takeZeroed<ContextSlot>(arena, format::kContextCount, 64)),
        high_(arena, slots != nullptr ? slots : ownSlots_.get(), 0),
        low_(arena, slots != nullptr ? slots : ownSlots_.get(), 1) {}

  // The bytes of the pools that runs so far have reached.
  std::size_t reachedBytes() const { return high_.reachedBytes() + low_.reachedBytes(); }

  void reset() {
    high_.reset();
    low_.reset();
  }

  // The high nibble's contexts at a position, and its narrow group and
  // model 6 table where they are known (else null): c16 is the order-2
  // context, (b1 << 8) | b2, and c20 adds the upper half of b3, where b1,
  // b2, b3 are the bytes one, two and three places back; at the first
  // position of a block b3 would lie before the window and is taken as 0.
  // `wideKey` is both sets' model 6 key there: wideKeyOf(c20), which is the
  // position's contextAt.
  struct HighContexts {
    std::uint32_t c16;
    std::uint32_t c20;
    std::uint32_t wideKey;
    NibbleTable* narrow;
    NibbleTable* wide;
  };
  static HighContexts highContextsAt(const BlockWindow& window, std::int32_t position) {
    const std::uint8_t* b = window.buffer;
    return highContextsOf(b[position - 1], b[position - 2], position >= 3 ? b[position - 3] : 0);
  }
  static HighContexts highContextsOf(std::uint32_t b1, std::uint32_t b2, std::uint32_t b3) {
    const std::uint32_t c16 = (b1 << 8) | b2;
    return {c16, (c16 << 4) | (b3 >> 4), (b2 << 8) | b1, nullptr, nullptr};
  }

  // Asks for the cache lines of the tables that coding a literal at
  // `position` will use first: the high nibble's. (The prefetch calls are
  // always inlined: GCC takes a function that only prefetches for one
  // without effect and drops its calls before inlining.) The three bytes before
  // `position` must be those it will be coded with. Only a hint: it changes
  // no state, so calling it or not, for a position that is then coded or
  // not, leaves the coded bytes as they are. Worth making as soon as those
  // bytes are known, a token or more before the literal is coded.
  //
  // It returns the contexts and the high nibble's tables it found, for
  // decodeLiteral at the same position, so that they are computed and looked
  // up once.
  VEXM_ALWAYS_INLINE HighContexts prefetchHigh(const BlockWindow& window, std::int32_t position) {
    return prefetchHigh(highContextsAt(window, position));
  }
  // The same for the contexts of highContextsOf, where the bytes are not in
  // the window yet.
  VEXM_ALWAYS_INLINE HighContexts prefetchHigh(HighContexts at) {
    at.narrow = high_.placedNarrowGroup(at.c16 >> 4);
    at.wide = high_.placedWideTable(at.wideKey, at.c20 & 15);
    if (at.narrow != nullptr) prefetchWrite(at.narrow + (at.c16 & 15) * 2);
    if (at.wide != nullptr) prefetchWrite(at.wide);
    return at;
  }

  // Once a literal's high nibble `high` is known, after `b1` and `b2` (the
  // bytes one and two before the literal), the next position's model 6
  // table in the high set is one of sixteen, which a flat (crossed) pool
  // keeps side by side: asks for them, four cache lines, with no load to
  // wait for first.
  VEXM_ALWAYS_INLINE void prefetchNextHigh(std::uint32_t high, std::uint32_t b1, std::uint32_t b2) const {
    if (!high_.wideFlat()) return;
    const NibbleTable* first = high_.placedWideTable((b1 << 8) | (high << 4), b2 >> 4);
    for (int line = 0; line < 4; ++line) prefetchWrite(first + line * 4);
  }
  // The same for the low set's model 6 tables under `wideKey` (the next
  // position's contextAt), once the literal's byte is known.
  VEXM_ALWAYS_INLINE void prefetchNextLow(std::uint32_t wideKey) const {
    if (!low_.wideFlat()) return;
    const NibbleTable* g = low_.placedWideGroup(wideKey);
    for (int line = 0; line < 4; ++line) prefetchWrite(g + line * 4);
  }

  // As prefetchHigh, where the literal's byte is in the window already (the
  // compressor's case): the exact tables of both nibbles.
  VEXM_ALWAYS_INLINE void prefetchKnown(const BlockWindow& window, std::int32_t position) const {
    const HighContexts at = highContextsAt(window, position);
    high_.prefetchTables(at.c16, at.c20, at.wideKey);
    const std::uint32_t h = window.buffer[position] >> 4u;
    low_.prefetchTables(lowC16(at.c16, h), lowC20(at.c16, h), at.wideKey);
  }

  // Codes the byte at `position`. Asks for no tables itself: they are to be
  // asked for with prefetchKnown, a few tokens before.
  void encodeLiteral(RangeEncoder& encoder, const BlockWindow& window, std::int32_t position) {
    codeLiteral<true>(encoder, highContextsAt(window, position), window.buffer[position]);
  }

  // Restores the byte at `position`; asks for the low nibble's tables while
  // the high nibble is decoded.
  std::uint8_t decodeLiteral(RangeDecoder& decoder, const BlockWindow& window, std::int32_t position) {
    return codeLiteral<false>(decoder, highContextsAt(window, position), 0);
  }
  // The same, with what prefetchHigh found for this position.
  // `afterHigh(h)` is called once the high nibble h is known, and
  // `afterByte(byte)` once the byte is, before the models learn from its low
  // nibble: for hints that the next token can use.
  template <typename AfterHigh, typename AfterByte>
  VEXM_ALWAYS_INLINE std::uint8_t decodeLiteral(RangeDecoder& decoder, const HighContexts& at, AfterHigh&& afterHigh,
                                                AfterByte&& afterByte) {
    return codeLiteral<false>(decoder, at, 0, afterHigh, afterByte);
  }

  // As decodeLiteral, but no model learns: the coder's state stays what it
  // was, save the groups placed, which are those decoding the literal places.
  std::uint8_t peekLiteral(RangeDecoder& decoder, const BlockWindow& window, std::int32_t position) {
    return codeLiteral<false, false>(decoder, highContextsAt(window, position), 0);
  }

  const HighNibbleModelSet& high() const { return high_; }
  const NibbleModelSet& low() const { return low_; }

 private:
  // The low set's 20-bit context is h * 65536 + c16High. Its tables are
  // stored in the order (c16High, h), a permutation of that index, so that
  // the sixteen tables one high-nibble context can lead to are adjacent.
  static std::uint32_t lowC16(std::uint32_t c16High, std::uint32_t h) { return ((c16High << 4) + h) & 0xFFFF; }
  static std::uint32_t lowC20(std::uint32_t c16High, std::uint32_t h) { return (c16High << 4) | h; }

  // The literal's one sequence, for both directions: the high nibble under
  // the contexts of the bytes before, then the low nibble under contexts
  // that include the high one. The encoder takes the byte from the window;
  // the decoder restores it and returns it.
  //
  // The low nibble's groups are found (and placed) before the high nibble
  // is coded, since lowC16 >> 4 and the wide key do not depend on it; the
  // decoder asks for all their tables meanwhile.
  template <bool kEncode, bool kLearn = true, typename Coder, typename AfterHigh = void (*)(int),
            typename AfterByte = void (*)(int)>
  VEXM_ALWAYS_INLINE std::uint8_t codeLiteral(Coder& coder, const HighContexts& at, int known,
                                              AfterHigh&& afterHigh = [](int) {}, AfterByte&& afterByte = [](int) {}) {
    NibbleTable* narrow = at.narrow != nullptr ? at.narrow : high_.narrowGroup(at.c16 >> 4);
    NibbleTable* wide = at.wide != nullptr ? at.wide : high_.wideTable(at.wideKey, at.c20 & 15);
    high_.setContextsIn(narrow, wide, at.c16);
    NibbleTable* const lowNarrow = low_.narrowGroup(at.c16 & 0xFFF);
    NibbleTable* const lowWide = low_.wideGroup(at.wideKey);
    if constexpr (!kEncode) NibbleModelSet::prefetchGroups(lowNarrow, lowWide);
    const int h = codeNibble<kEncode, kLearn>(high_, coder, known >> 4, afterHigh);
    const auto hh = static_cast<std::uint32_t>(h);
    low_.setContextsIn(lowNarrow, lowWide + hh, lowC16(at.c16, hh));
    const int l = codeNibble<kEncode, kLearn>(low_, coder, known & 15, [&](int low) { afterByte(h * 16 + low); });
    return static_cast<std::uint8_t>(h * 16 + l);
  }

  // Codes one nibble with the set's current model (encodes `known`, or
  // decodes and returns the nibble), calls `coded(nibble)`, then lets every
  // model learn from it.
  template <bool kEncode, bool kLearn, typename Set, typename Coder, typename Coded>
  VEXM_ALWAYS_INLINE static int codeNibble(Set& set, Coder& coder, int known, Coded&& coded) {
    int nibble = known;
    if constexpr (kEncode) {
      set.codingTable().encode(coder, nibble);
    } else {
      nibble = set.codingTable().decode(coder);
    }
    coded(nibble);
    if constexpr (kLearn) {
      set.scoreAndSelect(nibble);
      set.updateTables(nibble);
    }
    return nibble;
  }

  // Both sets' model 6 groups are keyed by the literal's order-2 context:
  // their directory entries lie side by side.
  ZeroedArray<ContextSlot> ownSlots_;  // where the slots are not shared
  HighNibbleModelSet high_;
  NibbleModelSet low_;
};

}  // namespace vexm

#endif  // VEXM_LITERAL_LITERAL_CODER_H
