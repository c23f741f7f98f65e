// decompress_fuzz.cc - arbitrary bytes handed to the decoder as a compressed
// file.
//
// Whatever the bytes, the decoder must stop with a result: either the data
// decodes, or it is reported as damaged and nothing is returned. No crash,
// no hang, no leak, no sanitizer report, no exception. One context serves
// every input, so each run starts from what the previous one left and
// clears only that.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_check.h"
#include "vexm/vexm.hpp"

namespace {

// Bounds what one input may restore, so that an input describing a huge
// output costs at most this much time and memory: 1 MiB, or the number of
// bytes in VEXM_FUZZ_MAX_OUTPUT. A bound above one block (21 MiB) lets a
// run reach the decoder's change of block, at some 0.2 s per such input.
std::uint64_t maxOutput() {
  static const std::uint64_t bound = [] {
    const char* text = std::getenv("VEXM_FUZZ_MAX_OUTPUT");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : std::uint64_t{1} << 20;
  }();
  return bound;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vexm::Decompressor decompressor;
  VEXM_FUZZ_CHECK(decompressor.setMaxOutput(maxOutput()) == vexm::Status::ok);
  std::vector<std::uint8_t> out;
  const vexm::Result r = decompressor.decompress({data, size}, out);
  if (r.ok()) {
    VEXM_FUZZ_CHECK(out.size() <= maxOutput());
  } else {
    // Memory data can only be damaged or describe too much; a shortage is
    // the one other outcome.
    VEXM_FUZZ_CHECK(r.status == vexm::Status::corruptInput || r.status == vexm::Status::limitExceeded ||
                    r.status == vexm::Status::outOfMemory);
    VEXM_FUZZ_CHECK(out.empty());
  }
  return 0;
}
