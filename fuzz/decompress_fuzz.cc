// decompress_fuzz.cc - arbitrary bytes handed to the decoder as a compressed
// file.
//
// Whatever the bytes, the decoder must stop with a result: either the data
// decodes, or it is reported as damaged and nothing is returned. No crash,
// no hang, no leak, no sanitizer report, no exception.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "vexm/vexm.h"

namespace {

// Bounds what one input may restore, so that an input describing a huge
// output costs at most this much time and memory.
constexpr std::uint64_t kMaxOutput = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out;
  const vexm::Result r = vexm::decompressBuffer(data, size, out, kMaxOutput);
  if (r.ok()) {
    VEXM_FUZZ_CHECK(out.size() == r.uncompressedBytes);
    VEXM_FUZZ_CHECK(out.size() <= kMaxOutput);
    VEXM_FUZZ_CHECK(r.compressedBytes <= size);
  } else {
    // Memory data can only be damaged; a shortage is the one other outcome.
    VEXM_FUZZ_CHECK(r.status == vexm::Status::corruptInput || r.status == vexm::Status::outOfMemory);
    VEXM_FUZZ_CHECK(out.empty());
  }
  return 0;
}
