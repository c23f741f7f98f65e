// slot_mask.h - how a list stores a candidate, and the vector kernels that
// find candidates by tag or by byte.
//
// A stored slot holds a window index + 1 in its low 25 bits (0: empty). On
// the compressing side the 7 bits above hold a hash of the four bytes at the
// position (its tag): two positions whose tags differ cannot share four
// bytes, so the search passes over most candidates without reading the
// window there. The decompressor, which does not know those bytes yet when
// it enters a position, stores tag 0 and never reads tags.
//
// A kernel marks the entries it finds in a SlotMask, one bit per entry; the
// visiting loops then walk the set bits.
#ifndef VEXM_ROLZ_SLOT_MASK_H
#define VEXM_ROLZ_SLOT_MASK_H

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/compiler.h"
#include "rolz/block_window.h"

namespace vexm {

// Readable entries behind the end of every run of stored positions, so that
// vector kernels may load whole vectors and mask what lies past a run.
inline constexpr int kListSlack = 16;

inline constexpr std::uint32_t kSlotPositionMask = 0x1FFFFFF;  // position + 1, up to kFullLimit + 1
inline constexpr std::uint32_t kSlotTagMask = ~kSlotPositionMask;
static_assert(kFullLimit + 1 <= static_cast<std::int32_t>(kSlotPositionMask));

// The tag of window index p, in its place in a stored slot: a hash of the
// bytes p to p + 3 (the window has spare bytes behind the block for it).
inline std::uint32_t tagAt(const std::uint8_t* buffer, std::int32_t p) {
  std::uint32_t x;
  std::memcpy(&x, buffer + p, 4);
  return (x * 0x9E3779B1u) & kSlotTagMask;
}

// The window index a stored slot names (-1 for an empty one).
inline std::int32_t storedPosition(std::uint32_t stored) {
  return static_cast<std::int32_t>(stored & kSlotPositionMask) - 1;
}

// One bit per stored entry of a list (bit i of the mask: entry i), as the
// vector kernels find them.
struct SlotMask {
  std::uint64_t word[4] = {};
  bool test(int i) const { return (word[i >> 6] >> (i & 63)) & 1; }
};

// The entries 0 .. count - 1 whose tag is `tag` (a tag in its slot place).
inline SlotMask entriesWithTag(const std::uint32_t* stored, int count, std::uint32_t tag) {
  SlotMask m;
#if VEXM_HAVE_SSE2
  // Sixteen entries a round; the last may reach past `count` into readable
  // memory (kListSlack) and is cut off below.
  const __m128i want = _mm_set1_epi32(static_cast<int>(tag));
  const __m128i mask = _mm_set1_epi32(static_cast<int>(kSlotTagMask));
  auto same = [&](int k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stored + k));
    return _mm_cmpeq_epi32(_mm_and_si128(v, mask), want);
  };
  for (int k = 0; k < count; k += 16) {
    const __m128i low = _mm_packs_epi32(same(k), same(k + 4));
    const __m128i high = _mm_packs_epi32(same(k + 8), same(k + 12));
    const auto bits = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(low, high))));
    m.word[k >> 6] |= bits << (k & 63);
  }
  if ((count & 63) != 0) m.word[count >> 6] &= (std::uint64_t{1} << (count & 63)) - 1;
#else
  for (int k = 0; k < count; ++k) {
    if (((stored[k] ^ tag) & kSlotTagMask) == 0) m.word[k >> 6] |= std::uint64_t{1} << (k & 63);
  }
#endif
  return m;
}

// Entries 0 .. count - 1 all set.
inline SlotMask firstEntries(int count) {
  SlotMask m;
  for (int w = 0; w < 4; ++w) {
    const int bits = std::clamp(count - 64 * w, 0, 64);
    m.word[w] = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  }
  return m;
}

// The entries 0 .. count - 1 whose byte is `value`. `bytes` must be readable
// up to the next multiple of 16 entries.
inline SlotMask entriesWithByte(const std::uint8_t* bytes, int count, std::uint8_t value) {
  SlotMask m;
#if VEXM_HAVE_SSE2
  const __m128i want = _mm_set1_epi8(static_cast<char>(value));
  for (int k = 0; k < count; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k));
    const auto bits = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want))));
    m.word[k >> 6] |= bits << (k & 63);
  }
  if ((count & 63) != 0) m.word[count >> 6] &= (std::uint64_t{1} << (count & 63)) - 1;
#else
  for (int k = 0; k < count; ++k) {
    if (bytes[k] == value) m.word[k >> 6] |= std::uint64_t{1} << (k & 63);
  }
#endif
  return m;
}

// The visiting loops run per token with a small callback: always inlined,
// so that the callback is too.

// Calls f(slot, entry) for the set entries lo .. hi - 1 in increasing order,
// slot being `slotOfLo` + (entry - lo), while f returns true. False when f
// stopped it.
template <typename F>
VEXM_ALWAYS_INLINE inline bool forEachRising(const SlotMask& m, int lo, int hi, int slotOfLo, F&& f) {
  for (int w = lo >> 6; w < 4 && 64 * w < hi; ++w) {
    std::uint64_t bits = m.word[w];
    if (64 * w < lo) bits &= ~std::uint64_t{0} << (lo & 63);
    if (64 * w + 64 > hi) bits &= (std::uint64_t{1} << (hi & 63)) - 1;
    while (bits != 0) {
      const int entry = 64 * w + std::countr_zero(bits);
      bits &= bits - 1;
      if (!f(slotOfLo + entry - lo, entry)) return false;
    }
  }
  return true;
}

// The same for entries n - 1 down to 0, slot n - 1 - entry.
template <typename F>
VEXM_ALWAYS_INLINE inline bool forEachFalling(const SlotMask& m, int n, F&& f) {
  for (int w = (n - 1) >> 6; w >= 0; --w) {
    std::uint64_t bits = m.word[w];
    while (bits != 0) {
      const int entry = 64 * w + 63 - std::countl_zero(bits);
      bits &= ~(std::uint64_t{1} << (entry & 63));
      if (!f(n - 1 - entry, entry)) return false;
    }
  }
  return true;
}

}  // namespace vexm

#endif  // VEXM_ROLZ_SLOT_MASK_H
