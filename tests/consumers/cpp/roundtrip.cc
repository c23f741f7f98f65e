// A C++20 program built against an installed vexm (see
// scripts/check_install.sh): it compresses generated text with
// vexm::Compressor, restores it with vexm::Decompressor and compares. Exits 0
// only when every step worked; prints the first one that did not.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <vexm/vexm.hpp>

namespace {

int failed(const char* step, const vexm::Result& result) {
  std::fprintf(stderr, "roundtrip.cc: %s: %s (status %d, errno %d)\n", step, vexm::statusMessage(result.status),
               static_cast<int>(result.status), result.systemError);
  return 1;
}

// Lines drawn by a fixed generator: text the model has something to find in.
std::vector<std::uint8_t> makeText(std::size_t size) {
  constexpr std::string_view lines[] = {"a context can be used for any number of runs\n",
                                        "each run starts from a fresh state\n", "nothing in the library is global\n",
                                        "the data is checked to its last byte\n"};
  std::vector<std::uint8_t> text;
  std::uint32_t state = 2024;
  while (text.size() < size) {
    state = state * 1103515245u + 12345u;
    std::string_view line = lines[(state >> 16) % std::size(lines)];
    text.insert(text.end(), line.begin(), line.end());
  }
  text.resize(size);
  return text;
}

}  // namespace

int main() {
  if (std::strcmp(vexm_version_string(), VEXM_VERSION_STRING) != 0) {
    std::fprintf(stderr, "roundtrip.cc: library version %s, header version %s\n", vexm_version_string(),
                 VEXM_VERSION_STRING);
    return 1;
  }

  const std::vector<std::uint8_t> text = makeText(20000);
  vexm::Compressor compressor(vexm::kDefaultLevel);
  vexm::Decompressor decompressor;
  std::vector<std::uint8_t> packed;
  std::vector<std::uint8_t> firstPacked;
  std::vector<std::uint8_t> restored;

  // Twice through the same contexts: each run starts from a fresh state, so
  // the second writes the same bytes as the first.
  for (int run = 0; run < 2; ++run) {
    if (vexm::Result r = compressor.compress(text, packed); !r.ok()) return failed("Compressor::compress", r);
    if (run == 0) {
      firstPacked = packed;
    } else if (packed != firstPacked) {
      std::fprintf(stderr, "roundtrip.cc: the second run through one context wrote other bytes\n");
      return 1;
    }
    if (packed.empty() || packed.size() >= text.size()) {
      std::fprintf(stderr, "roundtrip.cc: %zu bytes of text compressed to %zu\n", text.size(), packed.size());
      return 1;
    }
    if (vexm::Result r = decompressor.decompress(packed, restored); !r.ok())
      return failed("Decompressor::decompress", r);
    if (restored != text) {
      std::fprintf(stderr, "roundtrip.cc: run %d restored %zu bytes that differ from the input\n", run,
                   restored.size());
      return 1;
    }
  }
  return 0;
}
