// file_test.cc - the output file layer: nothing appears under the output
// name before the commit, an existing output stays whole until then, a
// discard leaves no trace, and the callbacks always name what exists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "files/file.h"
#include "test_support.h"
#include "vexm/vexm.hpp"

namespace vexm::test {
namespace {

namespace fs = std::filesystem;

// What the callbacks were told, in order: a name, "none" for null, "commit".
struct CallbackLog {
  std::vector<std::string> events;
  static void onTempFile(void* user, const char* path) {
    auto* log = static_cast<CallbackLog*>(user);
    log->events.push_back(path != nullptr ? std::string(path) : "none");
    if (path != nullptr) {
      EXPECT_TRUE(fs::exists(path)) << "told of a temporary file that is not there";
    }
  }
  static void onCommit(void* user) { static_cast<CallbackLog*>(user)->events.push_back("commit"); }

  // File options that report both callbacks here.
  vexm_file_options options() {
    vexm_file_options o;
    vexm_file_options_init(&o);
    o.user = this;
    o.on_temp_file = onTempFile;
    o.on_commit = onCommit;
    return o;
  }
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

  CallbackLog log;
  files::OutputOptions options;
  options.user = &log;
  options.onTempFile = CallbackLog::onTempFile;
  options.onCommit = CallbackLog::onCommit;
  options.unnamed = unnamed;
  options.sync = true;

  files::InputFile in;
  ASSERT_TRUE(in.open(input.c_str()));
  {
    files::OutputFile out;
    ASSERT_EQ(out.open(output.c_str(), &in, options), VEXM_OK);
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
      ASSERT_EQ(out.commit(), VEXM_OK);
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

class FileFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vexm-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(FileFunctions, SyncedRunRestores) {
  const Bytes data = textLike(100000, 2);
  writeFile(path("in"), data);
  vexm_file_options options;
  vexm_file_options_init(&options);
  options.sync = 1;
  ASSERT_TRUE(Compressor(6).compressFile(path("in").c_str(), path("in.vx").c_str(), &options).ok());
  ASSERT_TRUE(Decompressor().decompressFile(path("in.vx").c_str(), path("out").c_str(), &options).ok());
  EXPECT_EQ(readFile(path("out")), data);
}

// A regular file can seek: a length-stated one is read from its end first,
// then decoded in place up to its stated length. Either layout, cut short
// or followed by another byte, is refused and leaves no output.
TEST_F(FileFunctions, RegularFileInputInBothLayouts) {
  Bytes stated = textLike(200000, 5);
  stated.push_back(0xEE);
  for (bool lengthStated : {false, true}) {
    SCOPED_TRACE(lengthStated ? "length-stated" : "ordinary");
    const Bytes data = lengthStated ? stated : textLike(200000, 5);
    const Bytes packed = compress(data, 4);
    ASSERT_EQ(packed[0] == 0, lengthStated);
    Bytes cut(packed.begin(), packed.end() - 1);
    Bytes longer = packed;
    longer.push_back(0);
    const struct {
      const char* name;
      const Bytes* file;
      bool restores;
    } cases[] = {{"whole", &packed, true}, {"cut short", &cut, false}, {"one byte more", &longer, false}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      writeFile(path("in.vx"), *c.file);
      fs::remove(path("out"));
      const Result r = Decompressor().decompressFile(path("in.vx").c_str(), path("out").c_str());
      EXPECT_EQ(r.status, c.restores ? Status::ok : Status::corruptInput);
      if (c.restores) {
        EXPECT_EQ(readFile(path("out")), data);
      } else {
        EXPECT_FALSE(fs::exists(path("out")));
      }
    }
  }
}

struct ProgressLog {
  std::uint64_t last = 0;
  int calls = 0;
  static int record(void* user, std::uint64_t uncompressed, std::uint64_t) {
    auto* self = static_cast<ProgressLog*>(user);
    self->last = uncompressed;
    ++self->calls;
    return 0;
  }
};

int recordSlots(void* user, int slotCount) {
  static_cast<std::vector<int>*>(user)->push_back(slotCount);
  return 0;
}

int refuse(void*, int) { return 1; }

// The callbacks of a whole run, through the public functions: progress to
// the input's size, the header's slot count, and the output's name changes
// ending in the commit.
TEST_F(FileFunctions, CallbacksFollowTheRun) {
  const Bytes data = textLike(300000, 4);
  writeFile(path("in"), data);
  CallbackLog log;
  vexm_file_options options = log.options();

  Compressor compressor(3);
  ProgressLog progress;
  compressor.setProgress(ProgressLog::record, &progress);
  ASSERT_TRUE(compressor.compressFile(path("in").c_str(), path("in.vx").c_str(), &options).ok());
  EXPECT_EQ(progress.last, data.size());
  EXPECT_GE(progress.calls, 2);
  ASSERT_FALSE(log.events.empty());
  EXPECT_EQ(log.events.back(), "commit");

  Decompressor decompressor;
  std::vector<int> slots;
  decompressor.setHeaderCallback(recordSlots, &slots);
  log.events.clear();
  ASSERT_TRUE(decompressor.decompressFile(path("in.vx").c_str(), path("out").c_str(), &options).ok());
  EXPECT_EQ(slots, std::vector<int>{slotCountForLevel(3)});
  EXPECT_EQ(readFile(path("out")), data);
  ASSERT_FALSE(log.events.empty());
  EXPECT_EQ(log.events.back(), "commit");
  EXPECT_TRUE(strayFiles(dir_).empty());
}

// A failed run leaves no output and an existing one as it was.
TEST_F(FileFunctions, FailuresLeaveNoOutput) {
  const Bytes data = textLike(50000, 9);
  writeFile(path("in"), data);
  ASSERT_TRUE(Compressor(6).compressFile(path("in").c_str(), path("in.vx").c_str()).ok());
  const Bytes packed = readFile(path("in.vx"));
  writeFile(path("cut.vx"), Bytes(packed.begin(), packed.end() - 3));
  fs::create_directories(dir_ / "subdir");
  const Bytes old = {'o', 'l', 'd'};

  Decompressor refusing;
  refusing.setHeaderCallback(refuse, nullptr);
  const struct {
    const char* name;
    Decompressor* decompressor;  // null: compression
    std::string input;
    std::string output;
    Status status;
    int systemError;  // -1: any
  } cases[] = {
      {"damaged input", nullptr, path("cut.vx"), path("old"), Status::corruptInput, -1},
      {"refused header", &refusing, path("in.vx"), path("old"), Status::cancelled, -1},
      {"missing input", nullptr, path("missing"), path("old"), Status::cannotOpenInput, ENOENT},
      {"directory as input", nullptr, path("subdir"), path("old"), Status::cannotOpenInput, -1},
      {"output in a missing directory", nullptr, path("in.vx"), path("none/out"), Status::cannotOpenOutput, ENOENT},
      {"output is the input", nullptr, path("in.vx"), path("in.vx"), Status::sameFile, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path("old"), old);
    CallbackLog log;
    vexm_file_options options = log.options();
    Decompressor fresh;
    Decompressor& d = c.decompressor != nullptr ? *c.decompressor : fresh;
    const Result r = d.decompressFile(c.input.c_str(), c.output.c_str(), &options);
    EXPECT_EQ(r.status, c.status) << statusMessage(r.status);
    if (c.systemError >= 0) {
      EXPECT_EQ(r.systemError, c.systemError);
    }
    EXPECT_EQ(readFile(path("old")), old);
    EXPECT_EQ(readFile(path("in.vx")), packed);
    EXPECT_TRUE(strayFiles(dir_).empty());
    EXPECT_TRUE(std::find(log.events.begin(), log.events.end(), "commit") == log.events.end());
  }
}

// Fields past the caller's struct_size are not read: a caller built
// against an older, shorter struct gets the defaults for the rest.
TEST_F(FileFunctions, OptionsBeyondTheStatedSizeAreIgnored) {
  writeFile(path("in"), textLike(1000, 1));
  CallbackLog log;
  vexm_file_options options = log.options();
  options.struct_size = offsetof(vexm_file_options, user);
  ASSERT_TRUE(Compressor(1).compressFile(path("in").c_str(), path("in.vx").c_str(), &options).ok());
  EXPECT_TRUE(log.events.empty());
  options.struct_size = offsetof(vexm_file_options, on_commit);
  ASSERT_TRUE(Compressor(1).compressFile(path("in").c_str(), path("in2.vx").c_str(), &options).ok());
  EXPECT_TRUE(std::find(log.events.begin(), log.events.end(), "commit") == log.events.end());
  EXPECT_EQ(readFile(path("in.vx")), readFile(path("in2.vx")));
}

// A pipe cannot seek: a length-stated file from one is held back and
// decoded once complete, an ordinary one as it arrives.
TEST_F(FileFunctions, PipeInputIsReadAsAStream) {
  std::signal(SIGPIPE, SIG_IGN);  // a writer left without a reader fails instead
  for (const Bytes& data : {textLike(200000, 5), [] {
                              Bytes b = textLike(200000, 5);
                              b.push_back(0xEE);
                              return b;
                            }()}) {
    const Bytes packed = compress(data, 4);
    SCOPED_TRACE(packed[0] == 0 ? "length-stated" : "ordinary");
    const std::string fifo = path("fifo");
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] { writeFile(fifo, packed); });
    const Result r = Decompressor().decompressFile(fifo.c_str(), path("out").c_str());
    // Whatever the run did, the writer is let go: a reader of our own takes
    // what is left (nothing, once the run has read to the end).
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) ::fcntl(fd, F_SETFL, 0);
    char rest[4096];
    while (fd >= 0 && ::read(fd, rest, sizeof rest) > 0) {
    }
    if (fd >= 0) ::close(fd);
    writer.join();
    ASSERT_TRUE(r.ok()) << statusMessage(r.status);
    EXPECT_TRUE(readFile(path("out")) == data);
  }
}

// keep_attributes gives the output the input's mode and times, new or
// replacing; without it a new output gets 0664 less the mask and a replaced
// one keeps its own bits.
TEST_F(FileFunctions, AttributesKeptOnRequest) {
  writeFile(path("in"), textLike(20000, 3));
  ASSERT_EQ(::chmod(path("in").c_str(), 0640), 0);
  const struct timespec times[2] = {{1500000000, 123456789}, {1600000000, 987654321}};
  const mode_t mask = ::umask(022);
  struct Case {
    const char* name;
    bool keep;
    bool replacing;
    mode_t want;
  } const cases[] = {
      {"kept, new", true, false, 0640},
      {"kept, replacing", true, true, 0640},
      {"not kept, new", false, false, 0644},
      {"not kept, replacing", false, true, 0606},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each run reads the input, which can move its access time.
    ASSERT_EQ(::utimensat(AT_FDCWD, path("in").c_str(), times, 0), 0);
    fs::remove(path("out"));
    if (c.replacing) {
      writeFile(path("out"), {'o'});
      ASSERT_EQ(::chmod(path("out").c_str(), 0606), 0);
    }
    vexm_file_options options;
    vexm_file_options_init(&options);
    options.keep_attributes = c.keep ? 1 : 0;
    ASSERT_TRUE(Compressor(2).compressFile(path("in").c_str(), path("out").c_str(), &options).ok());
    struct stat st;
    ASSERT_EQ(::stat(path("out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    if (c.keep) {
      EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
      EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
      EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
    }
  }
  ::umask(mask);
}

// An exclusive output never replaces a file: not one there at the start,
// nor one that appears under its name during the run, in either form of
// temporary file.
TEST_F(FileFunctions, ExclusiveOutputNeverReplaces) {
  writeFile(path("in"), textLike(5000, 7));
  writeFile(path("out"), {'o', 'l', 'd'});
  vexm_file_options options;
  vexm_file_options_init(&options);
  options.exclusive = 1;
  const Result r = Compressor(1).compressFile(path("in").c_str(), path("out").c_str(), &options);
  EXPECT_EQ(r.status, Status::cannotOpenOutput);
  EXPECT_EQ(r.systemError, EEXIST);
  EXPECT_EQ(readFile(path("out")), (Bytes{'o', 'l', 'd'}));

  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    fs::remove(path("late"));
    files::InputFile in;
    ASSERT_TRUE(in.open(path("in").c_str()));
    files::OutputOptions opts;
    opts.unnamed = unnamed;
    opts.exclusive = true;
    files::OutputFile out;
    ASSERT_EQ(out.open(path("late").c_str(), &in, opts), VEXM_OK);
    writeFile(path("late"), {'l', 'a', 't', 'e'});
    EXPECT_EQ(out.commit(), VEXM_ERROR_OUTPUT_OPEN);
    EXPECT_EQ(out.error(), EEXIST);
    out.discard();
    EXPECT_EQ(readFile(path("late")), (Bytes{'l', 'a', 't', 'e'}));
    EXPECT_TRUE(strayFiles(dir_).empty());
  }
}

// The temporary name does not grow with the output's: an output name of
// the longest length a directory takes can be written, also replaced and
// through a named temporary file.
TEST_F(FileFunctions, LongestOutputNameCanBeWritten) {
  writeFile(path("in"), textLike(3000, 2));
  const std::string longest = path(std::string(255, 'n').c_str());
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    files::InputFile in;
    ASSERT_TRUE(in.open(path("in").c_str()));
    files::OutputOptions opts;
    opts.unnamed = unnamed;
    files::OutputFile out;
    ASSERT_EQ(out.open(longest.c_str(), &in, opts), VEXM_OK) << std::strerror(out.error());
    const std::uint8_t data[] = {'x'};
    io::ByteSink sink = out.sink();
    ASSERT_TRUE(sink.write(sink.context, data, 1));
    ASSERT_EQ(out.commit(), VEXM_OK) << std::strerror(out.error());
    EXPECT_EQ(readFile(longest), (Bytes{'x'}));
  }
}

// The *_to_file functions take their input from a source, with the same
// output guarantees as the file functions.
TEST_F(FileFunctions, SourceIntoFile) {
  const Bytes data = textLike(70000, 8);
  vexm::detail::MemoryReader reader{data.data(), data.size()};
  const vexm_source source = reader.source();
  Compressor compressor(5);
  ASSERT_TRUE(compressor.compressToFile(source, path("packed").c_str()).ok());
  EXPECT_EQ(readFile(path("packed")), compress(data, 5));

  const Bytes packed = readFile(path("packed"));
  vexm::detail::MemoryReader again{packed.data(), packed.size()};
  const vexm_source from = again.source();
  Decompressor decompressor;
  ASSERT_TRUE(decompressor.decompressToFile(from, path("out").c_str()).ok());
  EXPECT_EQ(readFile(path("out")), data);

  // A damaged source leaves nothing.
  vexm::detail::MemoryReader cut{packed.data(), packed.size() - 2};
  const vexm_source shortSource = cut.source();
  EXPECT_EQ(decompressor.decompressToFile(shortSource, path("none").c_str()).status, Status::corruptInput);
  EXPECT_FALSE(fs::exists(path("none")));
  EXPECT_TRUE(strayFiles(dir_).empty());
}

}  // namespace
}  // namespace vexm::test
