// roundtrip_fuzz.cc - arbitrary bytes compressed and restored.
//
// The first byte picks the level, the rest is the input. The compressed form
// must fit in vexm_compress_bound of the input's size, and the restored
// bytes must equal the input at every level, whichever form the compressor
// chose. When it chose the length-stated layout (byte 0 is 0, the length at
// the end), the ordinary layout built from the same coded stream must fail
// to restore the input: otherwise the end marker was readable and the stated
// length was not needed. The buffer call settles the layout from the input's
// last block before it codes, and fails unless the table after the last
// token gives the same: each input checks that decision too.
//
// The contexts live as long as the process, one compression context per
// level and one decompression context for all, so each run starts from what
// an earlier run left and clears only that. A run that depended on that
// history could still round trip, if both sides carried the same stale
// state; so each file is restored once more after the next input, when the
// decompression context has last run on a later input than the compression
// context that made it. A finding there may need the previous input too:
// replaying the corpus in order gives both.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "format/stream_layout.h"
#include "fuzz_check.h"
#include "vexm/vexm.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

bool restores(vexm::Decompressor& decompressor, const Bytes& packed, const Bytes& input) {
  // The exact size as the bound: restoring must not need a byte more.
  VEXM_FUZZ_CHECK(decompressor.setMaxOutput(input.size()) == vexm::Status::ok);
  Bytes restored;
  const vexm::Result r = decompressor.decompress(packed, restored);
  VEXM_FUZZ_CHECK(r.ok() || r.status == vexm::Status::corruptInput || r.status == vexm::Status::limitExceeded);
  return r.ok() && restored == input;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::unique_ptr<vexm::Compressor> compressors[vexm::kMaxLevel + 1];
  static vexm::Decompressor decompressor;
  static Bytes lastInput;  // with the file made of it, restored once more below
  static Bytes lastPacked;
  if (size == 0) return 0;
  const int level = data[0] % (vexm::kMaxLevel + 1);
  const int slotCount = vexm::slotCountForLevel(level);
  const Bytes input(data + 1, data + size);
  if (!compressors[level]) compressors[level] = std::make_unique<vexm::Compressor>(level);

  Bytes packed(vexm_compress_bound(input.size()));
  std::size_t packedSize = 0;
  const vexm_status status =
      vexm_compress(compressors[level]->get(), packed.data(), packed.size(), &packedSize, input.data(), input.size());
  VEXM_FUZZ_CHECK(status == VEXM_OK);
  VEXM_FUZZ_CHECK(packedSize <= packed.size());
  VEXM_FUZZ_CHECK(packedSize >= 2);
  packed.resize(packedSize);

  vexm::format::StreamLayout layout;
  VEXM_FUZZ_CHECK(vexm::format::parseLayout(packed.data(), packed.size(), &layout));
  VEXM_FUZZ_CHECK(layout.slotCount == slotCount);
  const bool stated = layout.lengthStated;
  if (stated) {
    VEXM_FUZZ_CHECK(layout.restoredLength == input.size());
  } else {
    VEXM_FUZZ_CHECK(packed[1] == 0);  // the coded stream's first byte
  }

  VEXM_FUZZ_CHECK(restores(decompressor, packed, input));

  if (stated) {
    // The same stream in the ordinary layout: the header, the stream's first
    // byte (0), the rest of the stream.
    Bytes ordinary;
    ordinary.push_back(static_cast<std::uint8_t>(slotCount));
    ordinary.push_back(0);
    ordinary.insert(ordinary.end(), packed.begin() + static_cast<std::ptrdiff_t>(layout.streamOffset),
                    packed.begin() + static_cast<std::ptrdiff_t>(layout.streamOffset + layout.streamBytes));
    VEXM_FUZZ_CHECK(!restores(decompressor, ordinary, input));
  }

  // The previous file, whose compression context ran last on an earlier
  // input, restored after this one.
  if (!lastPacked.empty()) VEXM_FUZZ_CHECK(restores(decompressor, lastPacked, lastInput));
  lastInput = input;
  lastPacked = packed;
  return 0;
}
