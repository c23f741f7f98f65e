// token_pipeline.h - the compressor's two halves: the search, which chooses
// each token and keeps the candidate table, and the coding, which sends the
// tokens through the models.
//
// The choice of tokens depends only on the block's bytes and the candidate
// table: no model, no flag history and no coder state enter it. So the
// search can run ahead and hand over, per token, what the coding needs
// beyond the window's bytes, which stay put until the block is coded. Both
// the one-thread and the two-thread compressor run these two halves over
// chunks of tokens, so they make the same calls with the same values.
#ifndef VEXM_DRIVER_TOKEN_PIPELINE_H
#define VEXM_DRIVER_TOKEN_PIPELINE_H

#include <cassert>
#include <cstdint>

#include "coder/range_coder.h"
#include "driver/token_models.h"
#include "format/constants.h"
#include "rolz/block_window.h"
#include "rolz/candidate_table.h"
#include "rolz/index_coding.h"
#include "rolz/match_finder.h"

namespace vexm {

// One token as the search leaves it for the coding.
struct SearchedToken {
  static constexpr std::uint8_t kFlagCoded = 1;   // a literal whose context has insertions
  static constexpr std::uint8_t kImplied = 2;     // a literal right after a match: its byte is not coded
  static constexpr std::uint8_t kIndexCoded = 4;  // a match whose context has two or more insertions

  // The candidate index as a coder symbol, for kIndexCoded.
  std::uint16_t cum;
  std::uint16_t freq;
  std::uint16_t total;
  std::uint8_t copyCount;  // a match's; 0 for a literal
  std::uint8_t bits;

  bool isMatch() const { return copyCount != 0; }
  bool codesLiteral() const { return !isMatch() && !(bits & kImplied); }
  // The input bytes the token covers.
  std::uint32_t covers() const { return isMatch() ? copyCount : 1u; }
};
static_assert(sizeof(SearchedToken) == 8);
static_assert(format::kMaxCopyCount <= 0xFF);

// The search side: chooses tokens from the window's position on and keeps
// the table up to date behind them.
class TokenSearch {
 public:
  TokenSearch(BlockWindow& window, CandidateTable& table) : window_(window), table_(table), finder_(window, table) {}

  // Up to `capacity` tokens into `out`, those that start at `stop` or
  // before: with `stop` the window's limit, up to the one that covers the
  // block's last byte (the window's blockDone flag is then set), which moves
  // the position past the limit. Returns how many.
  int fill(SearchedToken* out, int capacity, std::int32_t stop) {
    const std::uint8_t* buffer = window_.buffer;
    int n = 0;
    while (n < capacity && window_.position <= stop) {
      const MatchChoice choice = finder_.find();
      const int context = contextAt(buffer, window_.position);
      const std::int32_t candidates = table_.insertionCount(context);
      if (choice.isMatch()) {
        SearchedToken token{0, 0, 0, static_cast<std::uint8_t>(choice.copyCount), 0};
        if (indexIsCoded(candidates)) {
          const IndexSymbol symbol = indexSymbol(table_.currentList(), choice.candidate);
          assert(symbol.total <= 0xFFFF);  // totals are halved past format::kCountTotalLimit
          token.cum = static_cast<std::uint16_t>(symbol.cum);
          token.freq = static_cast<std::uint16_t>(symbol.freq);
          token.total = static_cast<std::uint16_t>(symbol.total);
          token.bits = SearchedToken::kIndexCoded;
        }
        out[n++] = token;
        table_.takeMatch(context, choice.candidate, choice.copyCount);
      } else {
        const std::uint8_t bits = static_cast<std::uint8_t>((candidates > 0 ? SearchedToken::kFlagCoded : 0) |
                                                            (table_.lastWasMatch() ? SearchedToken::kImplied : 0));
        out[n++] = SearchedToken{0, 0, 0, 0, bits};
        table_.takeLiteral();
      }
    }
    return n;
  }

  std::int32_t position() const { return window_.position; }

 private:
  BlockWindow& window_;
  CandidateTable& table_;
  MatchFinder finder_;
};

// The coding side: sends tokens through the models, reading contexts and
// literals from the window's bytes at a position of its own.
class TokenCoding {
 public:
  // `buffer`: the window's bytes, only read.
  TokenCoding(std::uint8_t* buffer, TokenModels& models, RangeEncoder& encoder)
      : window_{buffer}, models_(models), encoder_(encoder) {}

  void startBlock() { window_.position = kFirstPosition; }
  std::int32_t position() const { return window_.position; }
  std::uint8_t history() const { return history_; }

  // A hint for a token that starts at `position`, a few tokens ahead: the
  // cache lines of its flag record and its literal's tables. It changes no
  // state.
  VEXM_ALWAYS_INLINE void prefetch(const SearchedToken& token, std::int32_t position) const {
    if (token.isMatch() || (token.bits & SearchedToken::kFlagCoded)) {
      models_.flags.prefetch(contextAt(window_.buffer, position));
    }
    if (token.codesLiteral()) models_.literals.prefetchKnown(window_, position);
  }

  // Codes one token; returns the number of input bytes it covers.
  std::uint32_t code(const SearchedToken& token) {
    const std::int32_t p = window_.position;
    const int context = contextAt(window_.buffer, p);
    if (token.isMatch()) {
      models_.flags.encodeFlag(encoder_, context, true);
      models_.lengths.encodeCopyCount(encoder_, token.copyCount, history_);
      history_ = pushMatch(history_);
      if (token.bits & SearchedToken::kIndexCoded) IndexSymbol{token.cum, token.freq, token.total}.encode(encoder_);
      window_.position = p + token.copyCount;
      return token.copyCount;
    }
    if (token.bits & SearchedToken::kFlagCoded) models_.flags.encodeFlag(encoder_, context, false);
    if (!(token.bits & SearchedToken::kImplied)) models_.literals.encodeLiteral(encoder_, window_, p);
    history_ = pushLiteral(history_);
    window_.position = p + 1;
    return 1;
  }

 private:
  // The driver's buffer at the coding's own position; the search moves the
  // driver's window.
  BlockWindow window_;
  TokenModels& models_;
  RangeEncoder& encoder_;
  std::uint8_t history_ = 0;
};

}  // namespace vexm

#endif  // VEXM_DRIVER_TOKEN_PIPELINE_H
