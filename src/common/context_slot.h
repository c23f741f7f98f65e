// context_slot.h - what a token looks up under its order-2 context in two
// models, in one record of 16 bytes.
//
// Every token decodes its match flag from the record of its context
// (tokens/match_flag_model.h) and, as a literal, codes its high nibble with
// model 6 tables found through a directory entry keyed by the same two bytes
// (literal/literal_coder.h), until that pool goes flat; the low nibble's
// entry has that key too. Kept side by side, the three share a cache line,
// which the token start reads once: four contexts' records to a line.
#ifndef VEXM_COMMON_CONTEXT_SLOT_H
#define VEXM_COMMON_CONTEXT_SLOT_H

#include <cstdint>

namespace vexm {

// The first of the sixteen order-2 contexts (block_window.h) that the
// byte after `nearByte` can make once its high nibble `high` is known: they
// are neighbours, which a literal asks for before its low nibble.
inline std::uint32_t followersOf(std::uint32_t nearByte, std::uint32_t high) { return (nearByte << 8) | (high << 4); }

// The two weights of the match flag start at 255 and 1. They are stored
// exclusive-or'ed with those values, so that a fresh record is all zero
// bytes.
struct FlagRecord {
  static constexpr std::uint16_t kInitialLiteral = 255;
  static constexpr std::uint16_t kInitialMatch = 1;

  static FlagRecord of(std::uint16_t literal, std::uint16_t match, std::uint8_t last) {
    FlagRecord r;
    r.setLiteralCount(literal);
    r.setMatchCount(match);
    r.lastFlag = last;
    return r;
  }

  std::uint16_t literalCount() const { return literalStored ^ kInitialLiteral; }
  std::uint16_t matchCount() const { return matchStored ^ kInitialMatch; }
  void setLiteralCount(std::uint32_t v) { literalStored = static_cast<std::uint16_t>(v ^ kInitialLiteral); }
  void setMatchCount(std::uint32_t v) { matchStored = static_cast<std::uint16_t>(v ^ kInitialMatch); }

  std::uint16_t literalStored;
  std::uint16_t matchStored;
  std::uint8_t lastFlag;
};

struct alignas(16) ContextSlot {
  // The number of wide directory lanes: the high and the low nibble's set.
  static constexpr int kWideLanes = 2;

  FlagRecord flag;
  // Each literal set's model 6 group under this context as its key: the
  // group's number + 1 in the set's pool, 0 while it has none.
  std::uint32_t wideGroup[kWideLanes];
};
static_assert(sizeof(ContextSlot) == 16);

}  // namespace vexm

#endif  // VEXM_COMMON_CONTEXT_SLOT_H
