// file_test.cc - the output file layer: nothing appears under the output
// name before the commit, an existing output stays whole until then, a
// discard leaves no trace, and the hooks always name what exists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "io/file.h"
#include "test_support.h"

namespace vexm::test {
namespace {

namespace fs = std::filesystem;

// What the hooks were told, in order: a name, "none" for nullptr, "commit".
struct HookLog {
  std::vector<std::string> events;
  static void onTempFile(void* context, const char* path) {
    auto* log = static_cast<HookLog*>(context);
    log->events.push_back(path != nullptr ? std::string(path) : "none");
    if (path != nullptr) {
      EXPECT_TRUE(fs::exists(path)) << "told of a temporary file that is not there";
    }
  }
  static void onCommit(void* context) { static_cast<HookLog*>(context)->events.push_back("commit"); }
};

std::vector<std::string> strayFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    if (name.find(".vexm-") != std::string::npos) names.push_back(name);
  }
  return names;
}

class OutputFileTest : public ::testing::TestWithParam<std::tuple<bool, bool, bool>> {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ = fs::temp_directory_path() / ("vexm-file-test-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_P(OutputFileTest, NameAppearsOnlyWhenComplete) {
  const auto [unnamed, replacing, commit] = GetParam();
  const std::string input = (dir_ / "input").string();
  const std::string output = (dir_ / "output").string();
  writeFile(input, {'i', 'n'});
  if (replacing) {
    writeFile(output, {'o', 'l', 'd'});
    ::chmod(output.c_str(), 0600);
  }

  HookLog log;
  Observer observer;
  observer.context = &log;
  observer.onTempFile = HookLog::onTempFile;
  observer.onCommit = HookLog::onCommit;
  io::OutputOptions options;
  options.observer = &observer;
  options.unnamed = unnamed;
  options.sync = true;

  io::InputFile in;
  ASSERT_TRUE(in.open(input.c_str()));
  {
    io::OutputFile out;
    ASSERT_EQ(out.open(output.c_str(), in, options), Status::ok);
    io::ByteSink sink = out.sink();
    const std::uint8_t data[] = {'n', 'e', 'w'};
    ASSERT_TRUE(sink.write(sink.context, data, sizeof data));
    // Until the commit the output name shows only what was there before.
    EXPECT_EQ(fs::exists(output), replacing);
    if (replacing) {
      EXPECT_EQ(readFile(output), (Bytes{'o', 'l', 'd'}));
    }
    // A named temporary file is announced; an unnamed one needs no notice.
    EXPECT_EQ(log.events.size(), unnamed ? 0u : 1u);
    EXPECT_EQ(strayFiles(dir_).size(), unnamed ? 0u : 1u);
    if (commit) {
      ASSERT_EQ(out.commit(), Status::ok);
    } else {
      out.discard();
    }
  }

  EXPECT_TRUE(strayFiles(dir_).empty());
  if (commit) {
    EXPECT_EQ(readFile(output), (Bytes{'n', 'e', 'w'}));
    struct stat st;
    ASSERT_EQ(::stat(output.c_str(), &st), 0);
    if (replacing) {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    ASSERT_FALSE(log.events.empty());
    EXPECT_EQ(log.events.back(), "commit");
  } else {
    EXPECT_EQ(fs::exists(output), replacing);
    if (replacing) {
      EXPECT_EQ(readFile(output), (Bytes{'o', 'l', 'd'}));
    }
    EXPECT_TRUE(log.events.empty() || log.events.back() == "none");
  }
  // Every announced name is later withdrawn.
  int open = 0;
  for (const std::string& e : log.events) {
    if (e == "none") --open;
    else if (e != "commit") ++open;
  }
  EXPECT_EQ(open, 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, OutputFileTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "unnamed" : "named") +
                                  (std::get<1>(info.param) ? "_replacing" : "_new") +
                                  (std::get<2>(info.param) ? "_commit" : "_discard");
                         });

TEST(FileFunctions, SyncedRunRestores) {
  const fs::path dir = fs::temp_directory_path() / ("vexm-sync-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const Bytes data = textLike(100000, 2);
  writeFile((dir / "in").string(), data);
  FileOptions options;
  options.sync = true;
  ASSERT_TRUE(compressFile((dir / "in").c_str(), (dir / "in.vx").c_str(), 6, nullptr, &options).ok());
  ASSERT_TRUE(decompressFile((dir / "in.vx").c_str(), (dir / "out").c_str(), nullptr, &options).ok());
  EXPECT_EQ(readFile((dir / "out").string()), data);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vexm::test
