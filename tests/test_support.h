// test_support.h - inputs and helpers shared by the tests.
#ifndef VEXM_TESTS_TEST_SUPPORT_H
#define VEXM_TESTS_TEST_SUPPORT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "coder/range_coder.h"
#include "io/byte_stream.h"

namespace vexm::test {

using Bytes = std::vector<std::uint8_t>;

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& data);
std::string dataPath(const std::string& relative);

// Seeded, repeatable inputs.
Bytes randomBytes(std::size_t size, std::uint32_t seed);
Bytes textLike(std::size_t size, std::uint32_t seed);  // words, spaces and newlines

Bytes compress(const Bytes& input, int level);
Bytes decompress(const Bytes& compressed);  // fails the test on error

// Every case paired with each of its own `levels`, for a test over
// (case, level), and the test name "caseName_level".
template <typename Case, std::size_t N>
std::vector<std::tuple<Case, int>> byLevel(const Case (&cases)[N]) {
  std::vector<std::tuple<Case, int>> out;
  for (const Case& c : cases) {
    for (int level : c.levels) out.emplace_back(c, level);
  }
  return out;
}
template <typename Info>
std::string caseLevelName(const Info& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param));
}

// One reference input at one level: its compressed form, written by an
// independent implementation, is expected byte for byte.
struct ReferenceVector {
  std::string name;
  int level;
  Bytes input() const;
  Bytes expected() const;
};
// Every reference input at every level, by name, then level.
std::vector<ReferenceVector> referenceVectors();
// The test name "name_level", with every other character than a letter or a
// digit as '_'.
std::string referenceVectorName(const ReferenceVector& v);

// The bytes a range encoder writes for what `code` sends, flush included.
Bytes encodeSymbols(const std::function<void(RangeEncoder&)>& code);

// A range decoder started on `stream`, with the reader it draws from.
struct StreamDecoder {
  explicit StreamDecoder(const Bytes& stream);
  io::MemorySource memory;
  std::unique_ptr<io::FileByteReader> reader;  // 64 KiB: not on the stack
  RangeDecoder decoder;
  std::uint8_t firstByte = 0;  // what start() returned
};

}  // namespace vexm::test

#endif  // VEXM_TESTS_TEST_SUPPORT_H
