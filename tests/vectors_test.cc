// vectors_test.cc - byte-exact agreement with files that an independent
// implementation of the format wrote, at every level, in both directions.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace vexm::test {
namespace {

struct Vector {
  std::string name;
  int level;
};

std::vector<Vector> allVectors() {
  std::vector<Vector> out;
  for (const auto& entry : std::filesystem::directory_iterator(dataPath("vectors/input"))) {
    for (int level = 0; level <= 8; ++level) out.push_back({entry.path().filename().string(), level});
  }
  std::sort(out.begin(), out.end(), [](const Vector& a, const Vector& b) {
    return a.name != b.name ? a.name < b.name : a.level < b.level;
  });
  return out;
}

class VectorTest : public ::testing::TestWithParam<Vector> {};

TEST_P(VectorTest, CompressesToExpectedBytesAndRestores) {
  const Vector& v = GetParam();
  Bytes input = readFile(dataPath("vectors/input/" + v.name));
  Bytes expected = readFile(dataPath("vectors/expected/" + v.name + "." + std::to_string(v.level) + ".vx"));
  EXPECT_EQ(compress(input, v.level), expected);
  EXPECT_EQ(decompress(expected), input);
}

INSTANTIATE_TEST_SUITE_P(Vectors, VectorTest, ::testing::ValuesIn(allVectors()),
                         [](const ::testing::TestParamInfo<Vector>& info) {
                           std::string name = info.param.name + "_" + std::to_string(info.param.level);
                           for (auto& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace vexm::test
