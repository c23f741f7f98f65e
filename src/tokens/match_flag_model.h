// match_flag_model.h - the literal/match decision of every token.
//
// One record of two weights per order-2 context. Right after a match in a
// context its match weight counts three-fold, since matches come in runs.
#ifndef VEXM_TOKENS_MATCH_FLAG_MODEL_H
#define VEXM_TOKENS_MATCH_FLAG_MODEL_H

#include <cstdint>

#include "coder/range_coder.h"

namespace vexm {

struct FlagRecord {
  std::uint16_t literalCount = 255;
  std::uint16_t matchCount = 1;
  std::uint8_t lastFlag = 0;
};

class MatchFlagModel {
 public:
  static constexpr std::uint16_t kIncrement = 15;

  void encodeFlag(RangeEncoder& encoder, int context, bool isMatch) {
    FlagRecord& r = records_[context];
    std::uint32_t lit = r.literalCount;
    std::uint32_t m = matchWeight(r);
    if (isMatch) {
      encoder.encode(lit, m, lit + m);
    } else {
      encoder.encode(0, lit, lit + m);
    }
    update(r, isMatch);
  }

  bool decodeFlag(RangeDecoder& decoder, int context) {
    FlagRecord& r = records_[context];
    std::uint32_t lit = r.literalCount;
    std::uint32_t m = matchWeight(r);
    bool isMatch = decoder.getFreq(lit + m) >= lit;
    if (isMatch) {
      decoder.decode(lit, m);
    } else {
      decoder.decode(0, lit);
    }
    update(r, isMatch);
    return isMatch;
  }

  const FlagRecord& record(int context) const { return records_[context]; }
  FlagRecord& record(int context) { return records_[context]; }

 private:
  static std::uint32_t matchWeight(const FlagRecord& r) {
    return r.lastFlag ? 3u * r.matchCount : r.matchCount;
  }

  static void update(FlagRecord& r, bool isMatch) {
    r.lastFlag = isMatch ? 1 : 0;
    if (isMatch) {
      r.matchCount = static_cast<std::uint16_t>(r.matchCount + kIncrement);
    } else {
      r.literalCount = static_cast<std::uint16_t>(r.literalCount + kIncrement);
    }
    if (r.literalCount + r.matchCount > 4095) {
      r.literalCount = static_cast<std::uint16_t>(r.literalCount - (r.literalCount >> 1));
      r.matchCount = static_cast<std::uint16_t>(r.matchCount - (r.matchCount >> 1));
    }
  }

  FlagRecord records_[65536];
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
