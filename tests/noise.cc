// noise.cc - `vexm_test_noise SEED BYTES`: BYTES pseudo-random bytes on
// standard output, the same for a SEED on every machine, so that the shell
// tests' incompressible inputs are the same from run to run.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// splitmix64: every output word passes the usual statistical tests, so the
// stream does not compress.
std::uint64_t nextWord(std::uint64_t* state) {
  std::uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool readNumber(const char* text, std::uint64_t* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t state = 0, remaining = 0;
  if (argc != 3 || !readNumber(argv[1], &state) || !readNumber(argv[2], &remaining)) {
    std::fprintf(stderr, "usage: vexm_test_noise SEED BYTES\n");
    return 2;
  }
  unsigned char buffer[1 << 16];
  while (remaining > 0) {
    std::size_t filled = 0;
    while (filled < sizeof buffer) {
      std::uint64_t word = nextWord(&state);
      for (int i = 0; i < 8; ++i, word >>= 8) buffer[filled++] = static_cast<unsigned char>(word);
    }
    const std::size_t count = remaining < sizeof buffer ? static_cast<std::size_t>(remaining) : sizeof buffer;
    if (std::fwrite(buffer, 1, count, stdout) != count) return 1;
    remaining -= count;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
