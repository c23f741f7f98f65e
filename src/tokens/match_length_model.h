// match_length_model.h - the copy count of a match, and the end marker.
//
// Short counts (3..14) take one symbol of a 16-symbol table; symbol 15
// escapes to a 256-symbol table for counts 15..254; symbol 0 ends the stream.
// The kinds of the two previous tokens choose one of four table pairs.
//
// The format: doc/format.md, section 7.
#ifndef VEXM_TOKENS_MATCH_LENGTH_MODEL_H
#define VEXM_TOKENS_MATCH_LENGTH_MODEL_H

#include <cstdint>

#include "coder/freq_table.h"
#include "format/constants.h"

namespace vexm {

class MatchLengthModel {
 public:
  static constexpr int kEndOfStream = 0;
  static constexpr int kInvalid = -1;  // a symbol no encoder writes
  static constexpr int kEscape = 15;
  static constexpr int kLongBase = 15;
  static constexpr int kLongSymbols = format::kMaxCopyCount + 1 - kLongBase;
  static_assert(kLongSymbols <= FreqTable256::symbols);

  // `copyCount`: kMinCopyCount to kMaxCopyCount.
  void encodeCopyCount(RangeEncoder& encoder, int copyCount, std::uint8_t history) {
    int k = history & 3;
    if (copyCount < kEscape) {
      shortTables_[k].encode(encoder, copyCount);
    } else {
      shortTables_[k].encode(encoder, kEscape);
      longTables_[k].encode(encoder, copyCount - kLongBase);
    }
  }

  void encodeEndOfStream(RangeEncoder& encoder, std::uint8_t history) {
    shortTables_[history & 3].encode(encoder, kEndOfStream);
  }

  // The copy count, kEndOfStream, or kInvalid for damaged data.
  int decodeCopyCount(RangeDecoder& decoder, std::uint8_t history) { return codeCopyCount<true>(decoder, history); }
  // As decodeCopyCount, leaving the tables as they are.
  int peekCopyCount(RangeDecoder& decoder, std::uint8_t history) { return codeCopyCount<false>(decoder, history); }

  void reset() { *this = MatchLengthModel{}; }

  const FreqTable16& shortTable(int k) const { return shortTables_[k]; }
  const FreqTable256& longTable(int k) const { return longTables_[k]; }

 private:
  template <bool kLearn>
  int codeCopyCount(RangeDecoder& decoder, std::uint8_t history) {
    int k = history & 3;
    int s = kLearn ? shortTables_[k].decode(decoder) : shortTables_[k].peek(decoder);
    if (s == kEndOfStream) return kEndOfStream;
    if (s < format::kMinCopyCount) return kInvalid;
    if (s < kEscape) return s;
    int extra = kLearn ? longTables_[k].decode(decoder) : longTables_[k].peek(decoder);
    return extra < kLongSymbols ? kLongBase + extra : kInvalid;
  }

  FreqTable16 shortTables_[4];
  FreqTable256 longTables_[4];
};

}  // namespace vexm

#endif  // VEXM_TOKENS_MATCH_LENGTH_MODEL_H
