// match_finder.h - the compressor's choice between a match and a literal.
//
// At each token the candidates of the current context are compared with the
// bytes ahead. The longest wins, with a bias toward slots that matches often
// choose: one byte longer wins only against a count at most three times its
// own, two bytes longer always wins, equal lengths go to the higher count.
// The match is then given up if a start one, two or three bytes later would
// be clearly longer, so that a literal there leads into the better match.
//
// The format: doc/format.md, section 11.
#ifndef VEXM_ROLZ_MATCH_FINDER_H
#define VEXM_ROLZ_MATCH_FINDER_H

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/compiler.h"
#include "format/constants.h"
#include "rolz/candidate_table.h"

namespace vexm {

// Number of equal leading bytes of a and b, at most `cap`.
inline int commonLength(const std::uint8_t* a, const std::uint8_t* b, int cap) {
  int n = 0;
  while (n + 8 <= cap) {
    std::uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        return n + (std::countr_zero(x ^ y) >> 3);
      } else {
        return n + (std::countl_zero(x ^ y) >> 3);
      }
    }
    n += 8;
  }
  while (n < cap && a[n] == b[n]) ++n;
  return n;
}

// The search's verdict on one token.
struct MatchChoice {
  int copyCount = 0;    // a match's (the verified length - 1); 0 for a literal
  Candidate candidate;  // the match's candidate in the current list
  bool isMatch() const { return copyCount != 0; }
};

class MatchFinder {
 public:
  MatchFinder(const BlockWindow& window, CandidateTable& table) : window_(window), table_(table) {}

  // Selects the current list and searches it at the window's position.
  MatchChoice find() {
    const std::uint8_t* buffer = window_.buffer;
    const std::int32_t position = window_.position;
    const int maxLength = std::min(window_.limit - position, format::kMaxMatch);

    table_.selectList(contextAt(buffer, position));
    const ListView& list = table_.currentList();
    int length = 0;
    int best = 0;
    // A match needs 4 bytes, so with fewer ahead the token is a literal.
    if (maxLength >= format::kMinMatch) {
      // A candidate with another tag is shorter than 4 bytes, so only
      // same-tag candidates are compared; shorter ones change the outcome
      // only through the one-byte-longer rule against a best of 3 bytes, so
      // the first candidate of 5 bytes or more is the best so far whatever
      // came before it. Without one of 4 or more the token is a literal.
      // After a match the list is the context's own: a candidate outside
      // the filtered list starts with another byte than this position, so
      // it measures 0 bytes and changes nothing once a best of 4 or more is
      // held, and it never becomes one.
      const SlotMask sameTag = entriesWithTag(list.stored, list.size, tagAt(buffer, position));
      bool exactlyFour = false;
      list.forEachInSlotOrder(sameTag, [&](int k, int entry) {
        const int len = commonLength(buffer + storedPosition(list.stored[entry]), buffer + position, maxLength);
        if (length < format::kMinMatch) {
          if (len == format::kMinMatch) {
            exactlyFour = true;
            return false;
          }
          if (len > format::kMinMatch) {
            length = len;
            best = k;
          }
        } else if (len > length && (3 * list.count(k) > list.count(best) || len - length >= 2)) {
          length = len;
          best = k;
        } else if (len == length && list.count(k) > list.count(best)) {
          best = k;
        }
        return true;
      });
      // With exactly 4 the shorter ones before it are measured as well.
      if (exactlyFour) chooseFromStart(list, sameTag, maxLength, &length, &best);
    }
    if (length < format::kMinMatch) return {};
    // Given up when a start one, two or three bytes later is clearly longer.
    if ((maxLength >= 5 && longerAt(position + 1, maxLength - 1, length)) ||
        (maxLength >= 6 && longerAt(position + 2, maxLength - 3, length + 1)) ||
        (maxLength >= 8 && longerAt(position + 3, maxLength - 5, length + 3))) {
      return {};
    }
    return {length - 1, list.candidateInSlot(best)};
  }

 private:
  // The choice rule over every candidate of the current list from its
  // start, comparing each until the best has 4 bytes and only same-tag ones
  // after that. The filtered list's candidates are visited in the
  // context's list, skipping the others: the rule starts with its first
  // candidate as the best, as on the list itself.
  void chooseFromStart(const ListView& list, const SlotMask& sameTag, int maxLength, int* lengthOut,
                       int* bestOut) const {
    const std::uint8_t* buffer = window_.buffer;
    const std::int32_t position = window_.position;
    int length = 0;
    int best = -1;
    list.forEachInSlotOrder(list.filtered ? list.eligible : firstEntries(list.size), [&](int k, int entry) {
      if (best < 0) best = k;
      // Once the best has 4 bytes, a shorter candidate cannot matter.
      if (length >= format::kMinMatch && !sameTag.test(entry)) return true;
      const int len = commonLength(buffer + storedPosition(list.stored[entry]), buffer + position, maxLength);
      if (len > length && (3 * list.count(k) > list.count(best) || len - length >= 2)) {
        length = len;
        best = k;
      } else if (len == length && list.count(k) > list.count(best)) {
        best = k;
      }
      return true;
    });
    *lengthOut = length;
    *bestOut = best;
  }

  // Whether some candidate of the unfiltered list at `start` matches more
  // than `threshold` bytes, comparing at most `cap`.
  bool longerAt(std::int32_t start, int cap, int threshold) const {
    const std::uint8_t* buffer = window_.buffer;
    const ListView list = table_.contextList(contextAt(buffer, start));
    // The threshold is at least 4, so only candidates with the same tag
    // count, in any order, and a comparison may stop one byte past it.
    const SlotMask sameTag = entriesWithTag(list.stored, list.size, tagAt(buffer, start));
    const int enough = std::min(cap, threshold + 1);
    for (int w = 0; w < 4; ++w) {
      for (std::uint64_t bits = sameTag.word[w]; bits != 0; bits &= bits - 1) {
        const std::uint32_t stored = list.stored[64 * w + std::countr_zero(bits)];
        if (commonLength(buffer + storedPosition(stored), buffer + start, enough) > threshold) return true;
      }
    }
    return false;
  }

  const BlockWindow& window_;
  CandidateTable& table_;
};

}  // namespace vexm

#endif  // VEXM_ROLZ_MATCH_FINDER_H
