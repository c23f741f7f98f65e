// fuzz_check.h - what the fuzz targets share: a check that stops the run.
//
// A broken property aborts, which libFuzzer reports as a crash with the input
// saved, and which fails the corpus replay under CTest.
#ifndef VEXM_FUZZ_FUZZ_CHECK_H
#define VEXM_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

namespace vexm::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace vexm::fuzz

#define VEXM_FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::vexm::fuzz::fail(#cond, __FILE__, __LINE__))

#endif  // VEXM_FUZZ_FUZZ_CHECK_H
