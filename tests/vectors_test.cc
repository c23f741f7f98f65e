// vectors_test.cc - byte-exact agreement with files that an independent
// implementation of the format wrote, at every level, in both directions.
#include <gtest/gtest.h>

#include "test_support.h"

namespace vexm::test {
namespace {

class VectorTest : public ::testing::TestWithParam<ReferenceVector> {};

TEST_P(VectorTest, CompressesToExpectedBytesAndRestores) {
  const ReferenceVector& v = GetParam();
  const Bytes input = v.input();
  const Bytes expected = v.expected();
  EXPECT_EQ(compress(input, v.level), expected);
  EXPECT_EQ(decompress(expected), input);
}

INSTANTIATE_TEST_SUITE_P(Vectors, VectorTest, ::testing::ValuesIn(referenceVectors()),
                         [](const ::testing::TestParamInfo<ReferenceVector>& info) {
                           return referenceVectorName(info.param);
                         });

}  // namespace
}  // namespace vexm::test
