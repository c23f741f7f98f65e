// match_flag_model.h - the literal/match decision of every token.
//
// One record of two weights per order-2 context (common/context_slot.h).
// Right after a match in a context its match weight counts three-fold, since
// matches come in runs.
//
// The format: doc/format.md, section 6.
#ifndef VEXM_TOKENS_MATCH_FLAG_MODEL_H
#define VEXM_TOKENS_MATCH_FLAG_MODEL_H

#include <cstdint>
#include <cstring>

#include "coder/range_coder.h"
#include "common/compiler.h"
#include "common/context_slot.h"
#include "common/zeroed_array.h"
#include "format/constants.h"

namespace vexm {

class MatchFlagModel {
 public:
  static constexpr std::uint16_t kIncrement = 15;

  // Each context's record is the flag of its ContextSlot. `shared`: the
  // slots of every context, which the literal coder uses too; without, the
  // model's own, from `arena` where there is one.
  explicit MatchFlagModel(ZeroedArena* arena = nullptr, ContextSlot* shared = nullptr)
      : own_(shared != nullptr ? ZeroedArray<ContextSlot>() : takeZeroed<ContextSlot>(arena, format::kContextCount, 64)),
        slots_(shared != nullptr ? shared : own_.get()) {}

  void encodeFlag(RangeEncoder& encoder, int context, bool isMatch) {
    FlagRecord& r = record(context);
    std::uint32_t lit = r.literalCount();
    std::uint32_t m = matchWeight(r);
    if (isMatch) {
      encoder.encode(lit, m, lit + m);
    } else {
      encoder.encode(0, lit, lit + m);
    }
    update(r, isMatch);
  }

  bool decodeFlag(RangeDecoder& decoder, int context) {
    FlagRecord& r = record(context);
    const bool isMatch = peekFlag(decoder, context);
    update(r, isMatch);
    return isMatch;
  }
  // As decodeFlag, leaving the record as it is.
  bool peekFlag(RangeDecoder& decoder, int context) const {
    const FlagRecord& r = record(context);
    std::uint32_t lit = r.literalCount();
    std::uint32_t m = matchWeight(r);
    return decoder.decodeSplit(lit, lit + m);
  }

  // A hint: the cache line of `context`'s record, for a token ahead.
  VEXM_ALWAYS_INLINE void prefetch(int context) const { prefetchWrite(&record(context)); }

  // Back to the initial weights, for one context or all of them.
  void clear(int context) { record(context) = {}; }
  void clearAll() {
    for (int context = 0; context < format::kContextCount; ++context) clear(context);
  }

  FlagRecord& record(int context) const { return slots_[context].flag; }

  // A hint: the records of the sixteen contexts that can follow a literal
  // whose high nibble is `high`, after `nearByte` (followersOf).
  VEXM_ALWAYS_INLINE void prefetchFollowers(std::uint32_t nearByte, std::uint32_t high) const {
    const ContextSlot* first = slots_ + followersOf(nearByte, high);
    for (int line = 0; line < 4; ++line) prefetchWrite(first + line * 4);
  }

 private:
  static std::uint32_t matchWeight(const FlagRecord& r) {
    return r.lastFlag ? 3u * r.matchCount() : r.matchCount();
  }

  static void update(FlagRecord& r, bool isMatch) {
    r.lastFlag = isMatch ? 1 : 0;
    std::uint32_t lit = r.literalCount();
    std::uint32_t match = r.matchCount();
    if (isMatch) {
      match += kIncrement;
    } else {
      lit += kIncrement;
    }
    if (lit + match > format::kCountTotalLimit) {
      lit -= lit >> 1;
      match -= match >> 1;
    }
    r.setLiteralCount(lit);
    r.setMatchCount(match);
  }

  ZeroedArray<ContextSlot> own_;  // where the slots are not shared
  ContextSlot* slots_;
};

// Newest token kind in bit 0: 1 for a match, 0 for a literal.
inline std::uint8_t pushMatch(std::uint8_t history) {
  return static_cast<std::uint8_t>((history << 1) | 1);
}
inline std::uint8_t pushLiteral(std::uint8_t history) {
  return static_cast<std::uint8_t>(history << 1);
}

}  // namespace vexm

#endif  // VEXM_TOKENS_MATCH_FLAG_MODEL_H
