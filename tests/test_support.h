// test_support.h - inputs and helpers shared by the tests.
#ifndef VEXM_TESTS_TEST_SUPPORT_H
#define VEXM_TESTS_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace vexm::test

#endif  // VEXM_TESTS_TEST_SUPPORT_H
