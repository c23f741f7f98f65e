// roundtrip_fuzz.cc - arbitrary bytes compressed and restored.
//
// The first byte picks the level, the rest is the input. The restored bytes
// must equal the input at every level, whichever form the compressor chose.
// When it chose the length-stated layout (byte 0 is 0, the length at the
// end), the ordinary layout built from the same coded stream must fail to
// restore the input: otherwise the end marker was readable and the stated
// length was not needed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/stream_layout.h"
#include "fuzz_check.h"
#include "vexm/vexm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int level = data[0] % (vexm::kMaxLevel + 1);
  const int slotCount = vexm::slotCountForLevel(level);
  const std::uint8_t* input = data + 1;
  const std::size_t inputSize = size - 1;

  std::vector<std::uint8_t> packed;
  vexm::Result r = vexm::compressBuffer(input, inputSize, packed, level);
  if (r.status == vexm::Status::outOfMemory) return 0;
  VEXM_FUZZ_CHECK(r.ok());
  VEXM_FUZZ_CHECK(packed.size() >= 2);

  vexm::format::StreamLayout layout;
  VEXM_FUZZ_CHECK(vexm::format::parseLayout(packed.data(), packed.size(), &layout));
  VEXM_FUZZ_CHECK(layout.slotCount == slotCount);
  const bool stated = layout.lengthStated;
  if (stated) {
    VEXM_FUZZ_CHECK(layout.restoredLength == inputSize);
  } else {
    VEXM_FUZZ_CHECK(packed[1] == 0);  // the coded stream's first byte
  }

  // The exact size as the bound: restoring must not need a byte more.
  std::vector<std::uint8_t> restored;
  r = vexm::decompressBuffer(packed.data(), packed.size(), restored, inputSize);
  if (r.status == vexm::Status::outOfMemory) return 0;
  VEXM_FUZZ_CHECK(r.ok());
  VEXM_FUZZ_CHECK(restored.size() == inputSize);
  VEXM_FUZZ_CHECK(std::equal(restored.begin(), restored.end(), input));

  if (stated) {
    // The same stream in the ordinary layout: the header, the stream's first
    // byte (0), the rest of the stream.
    std::vector<std::uint8_t> ordinary;
    ordinary.push_back(static_cast<std::uint8_t>(slotCount));
    ordinary.push_back(0);
    ordinary.insert(ordinary.end(), packed.begin() + static_cast<std::ptrdiff_t>(layout.streamOffset),
                    packed.begin() + static_cast<std::ptrdiff_t>(layout.streamOffset + layout.streamBytes));
    r = vexm::decompressBuffer(ordinary.data(), ordinary.size(), restored, inputSize);
    const bool sameBytes = r.ok() && restored.size() == inputSize && std::equal(restored.begin(), restored.end(), input);
    VEXM_FUZZ_CHECK(!sameBytes);
  }
  return 0;
}
