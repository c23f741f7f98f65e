// compiler.h - what vexm asks of the compiler: exact floating point, which
// vector kernels are built, inlining and prefetch hints.
//
// Every SSE2 kernel has a plain C++ form that gives the same results bit for
// bit. This header is the one place that picks between them, so that the
// choice cannot differ from one file to the next: the kernels test
// VEXM_HAVE_SSE2 and nothing else. A VEXM_PORTABLE build (a CMake option)
// takes the plain forms on any target, which is how they are tested on x86.
#ifndef VEXM_COMMON_COMPILER_H
#define VEXM_COMMON_COMPILER_H

#include <cstddef>

// The literal models' arithmetic must round the same on every side of a
// stream, so that decoding repeats encoding bit for bit.
#if defined(__FAST_MATH__)
#error "vexm needs exact IEEE floating point: build without -ffast-math"
#endif

#if defined(__SSE2__) && !defined(VEXM_PORTABLE)
#define VEXM_HAVE_SSE2 1
#include <emmintrin.h>
#else
#define VEXM_HAVE_SSE2 0
#endif

// 1 where floats are held in SSE registers whatever the kernels are: x86
// compiled with SSE2, by GCC or Clang. It names the register class of an asm
// operand (roundToSingle) and is independent of VEXM_PORTABLE; it must not
// select a kernel.
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__)
#define VEXM_FLOAT_IN_SSE_REGISTER 1
#else
#define VEXM_FLOAT_IN_SSE_REGISTER 0
#endif

namespace vexm {

// The cache line size of the targets vexm is tuned for: the unit that data
// written by two threads must not share.
inline constexpr std::size_t kCacheLine = 64;

// Asks for the cache line holding p ahead of a write (or, with prefetchRead,
// a read). Only a hint, which never faults; other compilers get nothing.
// Always inlined, as must be any function that does nothing but call it:
// GCC 12 otherwise finds such a function without effect and drops its calls
// before inlining, and with them the prefetch.
#if defined(__GNUC__) || defined(__clang__)
#define VEXM_ALWAYS_INLINE [[gnu::always_inline]]
#else
#define VEXM_ALWAYS_INLINE
#endif

template <int kForWrite>
VEXM_ALWAYS_INLINE inline void prefetchLine(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p, kForWrite);
#else
  static_cast<void>(p);
#endif
}
VEXM_ALWAYS_INLINE inline void prefetchWrite(const void* p) { prefetchLine<1>(p); }
VEXM_ALWAYS_INLINE inline void prefetchRead(const void* p) { prefetchLine<0>(p); }

}  // namespace vexm

#endif  // VEXM_COMMON_COMPILER_H
