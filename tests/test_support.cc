// test_support.cc - seeded inputs, files, and the coder helpers the tests share.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "vector_sink.h"
#include "vexm/vexm.hpp"

namespace vexm::test {

// A file that can't be opened records a non-fatal failure and yields empty bytes, so the calling
// test runs on with them.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // ASSERT_TRUE returns from the function it stands in, which compiles only because this one
  // returns void.
  ASSERT_TRUE(out.good()) << path;
}

std::string dataPath(const std::string& relative) { return std::string(VEXM_TEST_DATA) + "/" + relative; }

Bytes randomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  // One draw per byte, of which the low 8 bits are kept. The standard fixes the output of mt19937,
  // so a seed gives the same bytes on every platform.
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes textLike(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"the",   "range", "coder", "of",    "vexm",  "keeps", "a",
                                       "list",  "for",   "every", "two",   "byte",  "context", "and",
                                       "sends", "match", "index", "plus",  "length", "literal"};
  std::mt19937 rng(seed);
  Bytes out;
  // The loop starts its last word at size - 1 at the latest, and the longest word adds 7 letters
  // and a separator, so out ends at size + 7 at most and never reallocates.
  out.reserve(size + 16);
  while (out.size() < size) {
    // The word is drawn before the separator. Changing that order or the word list changes the
    // text for every seed.
    const char* w = kWords[rng() % std::size(kWords)];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    out.push_back(rng() % 11 == 0 ? '\n' : ' ');
  }
  // Cuts the last word or separator: for size 5, "range " becomes "range".
  out.resize(size);
  return out;
}

Bytes compress(const Bytes& input, int level) {
  Bytes out;
  Result r = compressBuffer(input.data(), input.size(), out, level);
  EXPECT_TRUE(r.ok()) << statusMessage(r.status);
  return out;
}

Bytes decompress(const Bytes& compressed) {
  Bytes out;
  Result r = decompressBuffer(compressed.data(), compressed.size(), out);
  EXPECT_TRUE(r.ok()) << statusMessage(r.status);
  return out;
}

Bytes encodeSymbols(const std::function<void(RangeEncoder&)>& code) {
  Bytes out;
  VectorSink sink{&out};
  auto writer = std::make_unique<io::FileByteWriter>(sink.sink());
  RangeEncoder encoder(*writer);
  code(encoder);
  // The order matters: flush() hands the coder's last bytes to the writer, finish() passes on what
  // the writer still holds, and only then can out.size() match bytesOut().
  encoder.flush();
  EXPECT_TRUE(writer->finish());
  EXPECT_EQ(encoder.bytesOut(), out.size());
  return out;
}

// Members are built in the order the header declares them, and each one draws on the one before,
// so memory, reader and decoder must stay in that order.
StreamDecoder::StreamDecoder(const Bytes& stream)
    : memory{stream.data(), stream.size()},
      reader(std::make_unique<io::FileByteReader>(memory.source())),
      decoder(*reader) {
  firstByte = decoder.start(false);
}

Bytes ReferenceVector::input() const { return readFile(dataPath("vectors/input/" + name)); }

Bytes ReferenceVector::expected() const {
  // Level 6 of "a.txt" is read from vectors/expected/a.txt.6.vx.
  return readFile(dataPath("vectors/expected/" + name + "." + std::to_string(level) + ".vx"));
}

std::vector<ReferenceVector> referenceVectors() {
  std::vector<ReferenceVector> out;
  // Throws if the directory is missing.
  for (const auto& entry : std::filesystem::directory_iterator(dataPath("vectors/input"))) {
    for (int level = kMinLevel; level <= kMaxLevel; ++level) out.push_back({entry.path().filename().string(), level});
  }
  // Directory iteration has no specified order; sorting keeps the test order stable.
  std::sort(out.begin(), out.end(), [](const ReferenceVector& a, const ReferenceVector& b) {
    return a.name != b.name ? a.name < b.name : a.level < b.level;
  });
  return out;
}

std::string referenceVectorName(const ReferenceVector& v) {
  std::string name = v.name + "_" + std::to_string(v.level);
  for (auto& c : name) {
    // GoogleTest wants only letters, digits and underscores here: "a.txt" at level 6 becomes
    // "a_txt_6". Names that differ only in punctuation would collide. The cast keeps negative char
    // values out of isalnum, where they are undefined.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

}  // namespace vexm::test
