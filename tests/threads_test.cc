// threads_test.cc - compression with the search on a second thread: the
// same bytes as on one thread, callbacks on the caller's thread, and a run
// stopped by the caller or by a failed write leaves the context as good as
// new. Then one context used by several threads at once: every call but
// the one running is refused, and the one running writes the right bytes.
// The suites are named *Threads* so that the ThreadSanitizer build of CI
// runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/context.h"
#include "test_support.h"
#include "vexm/vexm.h"

namespace vexm::test {
namespace {

struct CctxFree {
  void operator()(vexm_cctx* c) const { vexm_cctx_free(c); }
};
using Cctx = std::unique_ptr<vexm_cctx, CctxFree>;

// A context on `threads` threads. With two, every block of `threadedFrom`
// bytes or more goes to the helper (0: every block, however small).
Cctx newCctx(int level, int threads, std::size_t threadedFrom = 0) {
  vexm_cctx* c = nullptr;
  EXPECT_EQ(vexm_cctx_create(&c, level), VEXM_OK);
  EXPECT_EQ(vexm_cctx_set_threads(c, threads), VEXM_OK);
  c->driver.setThreadedBlockMinimum(threadedFrom);
  return Cctx(c);
}

vexm_status compressInto(vexm_cctx* cctx, const Bytes& input, Bytes& out) {
  out.resize(vexm_compress_bound(input.size()));
  std::size_t size = 0;
  const vexm_status status = vexm_compress(cctx, out.data(), out.size(), &size, input.data(), input.size());
  out.resize(size);
  return status;
}

Bytes compressOn(vexm_cctx* cctx, const Bytes& input) {
  Bytes out;
  EXPECT_EQ(compressInto(cctx, input, out), VEXM_OK);
  return out;
}

Bytes compressOneThread(const Bytes& input, int level) { return compressOn(newCctx(level, 1).get(), input); }

// Text, noise and a long run, so that the search meets matches, literals
// and long copies, in more chunks than the helper's ring holds.
Bytes mixedInput(std::size_t size) {
  Bytes out = textLike(size / 2, 3);
  const Bytes noise = randomBytes(size / 4, 4);
  out.insert(out.end(), noise.begin(), noise.end());
  out.resize(size, 'z');
  return out;
}

// ---- The same bytes -------------------------------------------------------

class VectorThreads : public ::testing::TestWithParam<ReferenceVector> {};

TEST_P(VectorThreads, BothModesWriteTheExpectedBytes) {
  const ReferenceVector& v = GetParam();
  const Bytes input = v.input();
  const Bytes expected = v.expected();
  EXPECT_EQ(compressOneThread(input, v.level), expected);
  EXPECT_EQ(compressOn(newCctx(v.level, 2).get(), input), expected);
}

INSTANTIATE_TEST_SUITE_P(Vectors, VectorThreads, ::testing::ValuesIn(referenceVectors()),
                         [](const ::testing::TestParamInfo<ReferenceVector>& info) {
                           return referenceVectorName(info.param);
                         });

struct Generated {
  const char* name;
  Bytes (*make)();
  std::vector<int> levels;
};

void PrintTo(const Generated& g, std::ostream* os) { *os << g.name; }

const Generated kGenerated[] = {
    // Half a million literal tokens: the ring wraps several times.
    {"noise", [] { return randomBytes(std::size_t{1} << 19, 11); }, {6}},
    {"text", [] { return textLike(std::size_t{3} << 19, 12); }, {0, 8}},
    {"mixed", [] { return mixedInput(std::size_t{1} << 20); }, {0, 6, 8}},
};

class GeneratedThreads : public ::testing::TestWithParam<std::tuple<Generated, int>> {};

TEST_P(GeneratedThreads, TwoThreadsWriteWhatOneWrites) {
  const auto& [generated, level] = GetParam();
  const Bytes input = generated.make();
  const Bytes one = compressOneThread(input, level);
  // The default minimum: these blocks are large enough for the helper.
  const Bytes two = compressOn(newCctx(level, 2, kThreadedBlockMinimum).get(), input);
  EXPECT_TRUE(two == one) << "sizes " << two.size() << " and " << one.size();
  EXPECT_TRUE(decompress(two) == input);

  // Fed in pieces of 100 000 bytes: the block is searched on the helper
  // during the write that fills it, or at the end.
  Cctx fed = newCctx(level, 2, kThreadedBlockMinimum);
  Bytes pieces;
  vexm_sink api{};
  api.user = &pieces;
  api.write = [](void* user, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    static_cast<Bytes*>(user)->insert(static_cast<Bytes*>(user)->end(), bytes, bytes + size);
    return 0;
  };
  ASSERT_EQ(vexm_compress_begin(fed.get(), &api), VEXM_OK);
  for (std::size_t at = 0; at < input.size(); at += 100000) {
    ASSERT_EQ(vexm_compress_write(fed.get(), input.data() + at, std::min<std::size_t>(100000, input.size() - at)),
              VEXM_OK);
  }
  ASSERT_EQ(vexm_compress_end(fed.get()), VEXM_OK);
  EXPECT_TRUE(pieces == one);
}

INSTANTIATE_TEST_SUITE_P(Inputs, GeneratedThreads, ::testing::ValuesIn(byLevel(kGenerated)),
                         [](const auto& info) { return caseLevelName(info); });

// One helper serves every run of its context, whatever came before: runs
// of both modes, small and large inputs, in turn.
TEST(Threads, OneContextServesManyRunsInEitherMode) {
  const Cctx cctx = newCctx(6, 2, 64 * 1024);
  for (int i = 0; i < 24; ++i) {
    const std::size_t size = (i % 3 == 0) ? 1000u + 37u * static_cast<std::size_t>(i) : 70000u * (1u + i % 5);
    const Bytes input = mixedInput(size);
    ASSERT_EQ(vexm_cctx_set_threads(cctx.get(), i % 4 == 3 ? 1 : 2), VEXM_OK);
    EXPECT_EQ(compressOn(cctx.get(), input), compressOneThread(input, 6)) << "run " << i << ", " << size << " bytes";
  }
}

// ---- Callbacks and stops ----------------------------------------------------

// Counts progress calls, notes whether any came from another thread, and
// stops the run at call `stopAt` (0: never).
struct ProgressProbe {
  std::thread::id caller = std::this_thread::get_id();
  int calls = 0;
  int stopAt = 0;
  bool foreignThread = false;

  static int onProgress(void* user, std::uint64_t, std::uint64_t) {
    auto* self = static_cast<ProgressProbe*>(user);
    if (std::this_thread::get_id() != self->caller) self->foreignThread = true;
    return ++self->calls == self->stopAt ? 1 : 0;
  }
};

// A source and a sink that note calls from another thread; the sink fails
// with ENOSPC once it would pass `failAt` bytes.
struct ThreadNotingStream {
  std::thread::id caller = std::this_thread::get_id();
  bool foreignThread = false;
  const Bytes* input = nullptr;
  std::size_t offset = 0;
  Bytes out;
  std::size_t failAt = SIZE_MAX;

  void note() {
    if (std::this_thread::get_id() != caller) foreignThread = true;
  }
  vexm_source source() {
    vexm_source s{};
    s.user = this;
    s.read = [](void* user, void* buffer, std::size_t capacity) -> std::ptrdiff_t {
      auto* self = static_cast<ThreadNotingStream*>(user);
      self->note();
      // A little at a time, so that reading is spread over many calls.
      const std::size_t n = std::min({capacity, self->input->size() - self->offset, std::size_t{50000}});
      std::memcpy(buffer, self->input->data() + self->offset, n);
      self->offset += n;
      return static_cast<std::ptrdiff_t>(n);
    };
    return s;
  }
  vexm_sink sink() {
    vexm_sink s{};
    s.user = this;
    s.write = [](void* user, const void* data, std::size_t size) {
      auto* self = static_cast<ThreadNotingStream*>(user);
      self->note();
      if (size > self->failAt || self->out.size() > self->failAt - size) {
        errno = ENOSPC;
        return -1;
      }
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      self->out.insert(self->out.end(), bytes, bytes + size);
      return 0;
    };
    s.rewrite = [](void* user, std::uint64_t offset, const void* data, std::size_t size) {
      auto* self = static_cast<ThreadNotingStream*>(user);
      self->note();
      std::memcpy(self->out.data() + offset, data, size);
      return 0;
    };
    return s;
  }
};

TEST(Threads, CallbacksRunOnTheCallersThread) {
  const Bytes input = mixedInput(std::size_t{1} << 20);
  const Cctx cctx = newCctx(6, 2);
  ProgressProbe probe;
  vexm_cctx_set_progress(cctx.get(), ProgressProbe::onProgress, &probe);
  ThreadNotingStream stream;
  stream.input = &input;
  const vexm_source source = stream.source();
  const vexm_sink sink = stream.sink();
  ASSERT_EQ(vexm_compress_stream(cctx.get(), &source, &sink), VEXM_OK);
  EXPECT_GT(probe.calls, 10);
  EXPECT_FALSE(probe.foreignThread);
  EXPECT_FALSE(stream.foreignThread);
  EXPECT_EQ(stream.out, compressOneThread(input, 6));
}

// Stopping at the first report, in the middle, and at the report that
// follows the last token; the next run of the context writes what a new
// context writes.
TEST(Threads, CancelledRunLeavesTheContextReusable) {
  const Bytes input = mixedInput(std::size_t{1} << 20);
  const Bytes other = textLike(300000, 21);
  const Bytes expected = compressOneThread(other, 6);
  ProgressProbe counting;
  {
    const Cctx cctx = newCctx(6, 2);
    vexm_cctx_set_progress(cctx.get(), ProgressProbe::onProgress, &counting);
    compressOn(cctx.get(), input);
  }
  ASSERT_GT(counting.calls, 10);
  for (int stopAt : {1, counting.calls / 2, counting.calls - 1, counting.calls}) {
    const Cctx cctx = newCctx(6, 2);
    ProgressProbe probe;
    probe.stopAt = stopAt;
    vexm_cctx_set_progress(cctx.get(), ProgressProbe::onProgress, &probe);
    Bytes out;
    EXPECT_EQ(compressInto(cctx.get(), input, out), VEXM_ERROR_CANCELLED) << "stopped at report " << stopAt;
    EXPECT_EQ(probe.calls, stopAt);
    vexm_cctx_set_progress(cctx.get(), nullptr, nullptr);
    EXPECT_EQ(compressOn(cctx.get(), other), expected) << "after a stop at report " << stopAt;
  }
}

TEST(Threads, WriteFailureStopsTheRunAndLeavesTheContextReusable) {
  const Bytes input = mixedInput(std::size_t{1} << 20);
  const Bytes other = textLike(300000, 22);
  const Cctx cctx = newCctx(6, 2);
  for (std::size_t failAt : {std::size_t{0}, std::size_t{100000}}) {
    ThreadNotingStream stream;
    stream.input = &input;
    stream.failAt = failAt;
    const vexm_source source = stream.source();
    const vexm_sink sink = stream.sink();
    EXPECT_EQ(vexm_compress_stream(cctx.get(), &source, &sink), VEXM_ERROR_WRITE) << "failing at " << failAt;
    EXPECT_EQ(vexm_cctx_system_error(cctx.get()), ENOSPC);
    EXPECT_FALSE(stream.foreignThread);
    EXPECT_EQ(compressOn(cctx.get(), other), compressOneThread(other, 6)) << "after failing at " << failAt;
  }
  // A buffer too small fails the same way, as a full output.
  Bytes small(5000);
  std::size_t size = 0;
  EXPECT_EQ(vexm_compress(cctx.get(), small.data(), small.size(), &size, input.data(), input.size()),
            VEXM_ERROR_OUTPUT_FULL);
  EXPECT_EQ(compressOn(cctx.get(), input), compressOneThread(input, 6));
}

// ---- The option ---------------------------------------------------------------

TEST(Threads, SetThreadsTakesZeroOrMoreAndResetRestoresAutomatic) {
  vexm_cctx* raw = nullptr;
  ASSERT_EQ(vexm_cctx_create(&raw, 6), VEXM_OK);
  const Cctx cctx(raw);
  EXPECT_EQ(cctx->driver.threads(), 0);
  for (int threads : {0, 1, 2, 3, 64}) {
    EXPECT_EQ(vexm_cctx_set_threads(raw, threads), VEXM_OK) << threads;
    EXPECT_EQ(cctx->driver.threads(), threads);
  }
  EXPECT_EQ(vexm_cctx_set_threads(raw, -1), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(cctx->driver.threads(), 64);
  EXPECT_EQ(vexm_cctx_set_threads(nullptr, 2), VEXM_ERROR_ARGUMENT);
  vexm_cctx_reset(raw);
  EXPECT_EQ(cctx->driver.threads(), 0);
}

// ---- One context, several threads ----------------------------------------------

struct DctxFree {
  void operator()(vexm_dctx* d) const { vexm_dctx_free(d); }
};
using Dctx = std::unique_ptr<vexm_dctx, DctxFree>;

Dctx newDctx() {
  vexm_dctx* d = nullptr;
  EXPECT_EQ(vexm_dctx_create(&d), VEXM_OK);
  return Dctx(d);
}

// Keeps the first call that reports (progress or header) waiting inside its
// callback until release(), so that the context is surely in use meanwhile.
// Later reports pass straight through and are counted.
class Hold {
 public:
  static int onProgress(void* user, std::uint64_t, std::uint64_t) {
    static_cast<Hold*>(user)->report();
    return 0;
  }
  static int onHeader(void* user, int) {
    static_cast<Hold*>(user)->report();
    return 0;
  }

  void waitUntilHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int reports() {
    const std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  void report() {
    std::unique_lock lock(mutex_);
    if (reports_++ > 0) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int reports_ = 0;
  bool held_ = false;
  bool released_ = false;
};

// What a pipe offers: a source without seek and a sink without rewrite, so
// that a run goes through the context's spool.
struct Pipe {
  explicit Pipe(const Bytes* bytes) : input(bytes) {}

  const Bytes* input;
  std::size_t offset = 0;
  Bytes out;

  vexm_source source() {
    vexm_source s{};
    s.user = this;
    s.read = [](void* user, void* buffer, std::size_t capacity) -> std::ptrdiff_t {
      auto* self = static_cast<Pipe*>(user);
      const std::size_t n = std::min(capacity, self->input->size() - self->offset);
      if (n > 0) std::memcpy(buffer, self->input->data() + self->offset, n);
      self->offset += n;
      return static_cast<std::ptrdiff_t>(n);
    };
    return s;
  }
  vexm_sink sink() {
    vexm_sink s{};
    s.user = this;
    s.write = [](void* user, const void* data, std::size_t size) {
      auto* out = &static_cast<Pipe*>(user)->out;
      out->insert(out->end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
      return 0;
    };
    return s;
  }
};

// A buffer call into a buffer of `capacity` bytes, filled with a pattern
// first: its status, and whether what it left there is right (`want` on
// success, the pattern untouched on a refusal).
template <typename Call>
bool bufferCallIsRight(std::size_t capacity, const Bytes& want, vexm_status* status, Call&& call) {
  constexpr std::uint8_t kPattern = 0xA5;
  Bytes out(capacity, kPattern);
  std::size_t size = SIZE_MAX;
  *status = call(out.data(), out.size(), &size);
  if (*status == VEXM_OK) return size <= capacity && Bytes(out.begin(), out.begin() + size) == want;
  return size == 0 && std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == kPattern; });
}

// A stream call through a Pipe: its status, and whether the sink got `want`
// on success, or nothing at all (and the source was not read) otherwise.
template <typename Call>
bool streamCallIsRight(const Bytes& input, const Bytes& want, vexm_status* status, Call&& call) {
  Pipe pipe{&input};
  const vexm_source source = pipe.source();
  const vexm_sink sink = pipe.sink();
  *status = call(&source, &sink);
  if (*status == VEXM_OK) return pipe.out == want;
  return pipe.out.empty() && pipe.offset == 0;
}

// `callers` threads make `rounds` calls each at once, all on one context:
// `call(caller, round, &status)` makes one and says whether its output is
// right. The first call to report holds the context until another call has
// been refused, or until every other thread is done (so that a context that
// refuses nothing fails the test rather than hanging it). Every call must
// succeed with the right output or be refused without any.
template <typename Call>
void hammer(Hold& hold, int callers, int rounds, Call&& call) {
  struct Attempt {
    vexm_status status;
    bool right;
  };
  std::vector<std::vector<Attempt>> attempts(static_cast<std::size_t>(callers));
  std::vector<std::thread> threads;
  for (int caller = 0; caller < callers; ++caller) {
    threads.emplace_back([&, caller] {
      for (int round = 0; round < rounds; ++round) {
        vexm_status status = VEXM_OK;
        const bool right = call(caller, round, &status);
        attempts[static_cast<std::size_t>(caller)].push_back({status, right});
        if (status == VEXM_ERROR_BUSY) hold.release();
      }
      hold.release();
    });
  }
  for (std::thread& t : threads) t.join();

  int done = 0;
  int refused = 0;
  for (int caller = 0; caller < callers; ++caller) {
    for (int round = 0; round < rounds; ++round) {
      const Attempt& a = attempts[static_cast<std::size_t>(caller)][static_cast<std::size_t>(round)];
      SCOPED_TRACE("caller " + std::to_string(caller) + ", round " + std::to_string(round));
      EXPECT_TRUE(a.status == VEXM_OK || a.status == VEXM_ERROR_BUSY) << vexm_status_message(a.status);
      EXPECT_TRUE(a.right) << (a.status == VEXM_OK ? "wrong output" : "a refused call wrote output");
      done += a.status == VEXM_OK;
      refused += a.status == VEXM_ERROR_BUSY;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(done, 0);
  EXPECT_GE(hold.reports(), done);
}

constexpr int kCallers = 4;
constexpr int kRounds = 6;

// Text, noise and mixed inputs of different sizes, one per caller.
std::vector<Bytes> contendedInputs() {
  std::vector<Bytes> inputs;
  for (int i = 0; i < kCallers; ++i) {
    const std::size_t size = 30000 + 17000 * static_cast<std::size_t>(i);
    const auto seed = static_cast<std::uint32_t>(60 + i);
    inputs.push_back(i % 3 == 0 ? textLike(size, seed) : i % 3 == 1 ? randomBytes(size, seed) : mixedInput(size));
  }
  return inputs;
}

// Buffer calls and calls through a spool in turn, on one context whose
// search runs on its helper thread, while the first run is held inside its
// progress callback.
TEST(Threads, CompressionContextInUseRefusesOtherCalls) {
  constexpr int kLevel = 4;
  const std::vector<Bytes> inputs = contendedInputs();
  std::vector<Bytes> expected;
  for (const Bytes& input : inputs) expected.push_back(compressOneThread(input, kLevel));
  const Cctx cctx = newCctx(kLevel, 2);
  Hold hold;
  vexm_cctx_set_progress(cctx.get(), Hold::onProgress, &hold);

  hammer(hold, kCallers, kRounds, [&](int caller, int round, vexm_status* status) {
    const std::size_t which = static_cast<std::size_t>(caller + round) % inputs.size();
    const Bytes& input = inputs[which];
    if (round % 2 == 0) {
      return bufferCallIsRight(vexm_compress_bound(input.size()), expected[which], status,
                               [&](void* dst, std::size_t capacity, std::size_t* size) {
                                 return vexm_compress(cctx.get(), dst, capacity, size, input.data(), input.size());
                               });
    }
    return streamCallIsRight(input, expected[which], status, [&](const vexm_source* source, const vexm_sink* sink) {
      return vexm_compress_stream(cctx.get(), source, sink);
    });
  });
}

// Both layouts, buffer calls and calls through a source without seek (a
// length-stated file goes through the spool) in turn, while the first run
// is held inside its header callback.
TEST(Threads, DecompressionContextInUseRefusesOtherCalls) {
  const std::vector<Bytes> inputs = contendedInputs();
  std::vector<Bytes> packed;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    Bytes input = inputs[i];
    // Bytes below 128 and one above at the end: the file must state its length.
    if (i % 2 == 1) {
      for (auto& b : input) b &= 0x7F;
      input.push_back(0xEE);
    }
    packed.push_back(compressOneThread(input, static_cast<int>(2 * i)));
    ASSERT_EQ(packed.back()[0] == 0, i % 2 == 1) << "input " << i << " no longer tests its layout";
  }
  std::vector<Bytes> restored;
  for (const Bytes& p : packed) restored.push_back(decompress(p));
  const Dctx dctx = newDctx();
  Hold hold;
  vexm_dctx_set_header_callback(dctx.get(), Hold::onHeader, &hold);

  hammer(hold, kCallers, kRounds, [&](int caller, int round, vexm_status* status) {
    const std::size_t which = static_cast<std::size_t>(caller + round) % packed.size();
    const Bytes& file = packed[which];
    if (round % 2 == 0) {
      return bufferCallIsRight(restored[which].size(), restored[which], status,
                               [&](void* dst, std::size_t capacity, std::size_t* size) {
                                 return vexm_decompress(dctx.get(), dst, capacity, size, file.data(), file.size());
                               });
    }
    return streamCallIsRight(file, restored[which], status, [&](const vexm_source* source, const vexm_sink* sink) {
      return vexm_decompress_stream(dctx.get(), source, sink);
    });
  });
}

int countHeader(void* user, int) {
  ++*static_cast<int*>(user);
  return 0;
}

// While a run is held, each call on the context, the setters and the resets
// too, is refused from another thread and changes nothing: the held run
// goes on reporting to its callback, finishes with the right bytes, and the
// next run still has the options set before.
TEST(Threads, EveryCallOnAContextInUseIsRefused) {
  const Bytes input = textLike(300000, 70);
  const Bytes packed = compressOneThread(input, 3);
  const char* const missingIn = "/vexm-no-such-directory/in";
  const char* const missingOut = "/vexm-no-such-directory/out";
  Bytes buffer(vexm_compress_bound(input.size()));
  std::size_t size = 0;

  Cctx cctx = newCctx(3, 1);
  Dctx dctx = newDctx();
  Hold compressing;
  Hold restoring;
  vexm_cctx_set_progress(cctx.get(), Hold::onProgress, &compressing);
  vexm_dctx_set_progress(dctx.get(), Hold::onProgress, &restoring);
  int headers = 0;
  vexm_dctx_set_header_callback(dctx.get(), countHeader, &headers);
  vexm_dctx_set_max_output(dctx.get(), input.size());

  struct NamedCall {
    const char* name;
    std::function<vexm_status()> call;
  };
  const NamedCall compressionCalls[] = {
      {"vexm_compress",
       [&] { return vexm_compress(cctx.get(), buffer.data(), buffer.size(), &size, input.data(), input.size()); }},
      {"vexm_compress_stream",
       [&] {
         Pipe pipe{&input};
         const vexm_source source = pipe.source();
         const vexm_sink sink = pipe.sink();
         return vexm_compress_stream(cctx.get(), &source, &sink);
       }},
      {"vexm_compress_file", [&] { return vexm_compress_file(cctx.get(), missingIn, missingOut, nullptr); }},
      {"vexm_compress_to_file",
       [&] {
         Pipe pipe{&input};
         const vexm_source source = pipe.source();
         return vexm_compress_to_file(cctx.get(), &source, missingOut, nullptr);
       }},
      {"vexm_cctx_set_threads", [&] { return vexm_cctx_set_threads(cctx.get(), 2); }},
      {"vexm_compress_begin",
       [&] {
         Pipe pipe{&input};
         const vexm_sink sink = pipe.sink();
         return vexm_compress_begin(cctx.get(), &sink);
       }},
      {"vexm_compress_write", [&] { return vexm_compress_write(cctx.get(), input.data(), 100); }},
      {"vexm_compress_end", [&] { return vexm_compress_end(cctx.get()); }},
      {"vexm_cctx_set_stream_layout", [&] { return vexm_cctx_set_stream_layout(cctx.get(), 1); }},
      {"vexm_cctx_set_progress", [&] { return vexm_cctx_set_progress(cctx.get(), nullptr, nullptr); }},
      {"vexm_cctx_reset", [&] { return vexm_cctx_reset(cctx.get()); }},
      {"vexm_compress_update",
       [&] {
         vexm_in_buffer in{input.data(), input.size(), 0};
         vexm_out_buffer out{buffer.data(), buffer.size(), 0};
         int finished = 0;
         return vexm_compress_update(cctx.get(), &out, &in, 1, &finished);
       }},
  };
  const NamedCall decompressionCalls[] = {
      {"vexm_decompress",
       [&] { return vexm_decompress(dctx.get(), buffer.data(), buffer.size(), &size, packed.data(), packed.size()); }},
      {"vexm_decompress_stream",
       [&] {
         Pipe pipe{&packed};
         const vexm_source source = pipe.source();
         const vexm_sink sink = pipe.sink();
         return vexm_decompress_stream(dctx.get(), &source, &sink);
       }},
      {"vexm_decompress_file", [&] { return vexm_decompress_file(dctx.get(), missingIn, missingOut, nullptr); }},
      {"vexm_decompress_to_file",
       [&] {
         Pipe pipe{&packed};
         const vexm_source source = pipe.source();
         return vexm_decompress_to_file(dctx.get(), &source, missingOut, nullptr);
       }},
      {"vexm_decompress_begin",
       [&] {
         Pipe pipe{&packed};
         const vexm_source source = pipe.source();
         return vexm_decompress_begin(dctx.get(), &source);
       }},
      {"vexm_decompress_read", [&] { return vexm_decompress_read(dctx.get(), buffer.data(), 100, &size); }},
      {"vexm_dctx_set_progress", [&] { return vexm_dctx_set_progress(dctx.get(), nullptr, nullptr); }},
      {"vexm_dctx_set_header_callback", [&] { return vexm_dctx_set_header_callback(dctx.get(), nullptr, nullptr); }},
      {"vexm_dctx_set_max_output", [&] { return vexm_dctx_set_max_output(dctx.get(), 0); }},
      {"vexm_dctx_reset", [&] { return vexm_dctx_reset(dctx.get()); }},
  };

  Bytes heldPacked(vexm_compress_bound(input.size()));
  Bytes heldRestored(input.size());
  std::size_t heldPackedSize = 0;
  std::size_t heldRestoredSize = 0;
  vexm_status heldCompression = VEXM_ERROR_ARGUMENT;
  vexm_status heldDecompression = VEXM_ERROR_ARGUMENT;
  std::thread compressor([&] {
    heldCompression = vexm_compress(cctx.get(), heldPacked.data(), heldPacked.size(), &heldPackedSize, input.data(),
                                    input.size());
  });
  std::thread decompressor([&] {
    heldDecompression = vexm_decompress(dctx.get(), heldRestored.data(), heldRestored.size(), &heldRestoredSize,
                                        packed.data(), packed.size());
  });
  compressing.waitUntilHeld();
  restoring.waitUntilHeld();
  for (const auto& c : compressionCalls) EXPECT_EQ(c.call(), VEXM_ERROR_BUSY) << c.name;
  for (const auto& c : decompressionCalls) EXPECT_EQ(c.call(), VEXM_ERROR_BUSY) << c.name;
  compressing.release();
  restoring.release();
  compressor.join();
  decompressor.join();

  ASSERT_EQ(heldCompression, VEXM_OK);
  ASSERT_EQ(heldDecompression, VEXM_OK);
  heldPacked.resize(heldPackedSize);
  heldRestored.resize(heldRestoredSize);
  EXPECT_EQ(heldPacked, packed);
  EXPECT_EQ(heldRestored, input);
  EXPECT_GT(compressing.reports(), 2) << "the held run lost its progress callback";
  EXPECT_GT(restoring.reports(), 2) << "the held run lost its progress callback";

  // The options set before the hold are still in force: the callbacks,
  // one thread, and a bound that the room of a larger buffer does not lift.
  const int compressionReports = compressing.reports();
  const int decompressionReports = restoring.reports();
  EXPECT_EQ(compressOn(cctx.get(), input), packed);
  EXPECT_GT(compressing.reports(), compressionReports);
  EXPECT_EQ(cctx->driver.threads(), 1);
  Bytes restoredAgain(input.size() + 1);
  EXPECT_EQ(vexm_decompress(dctx.get(), restoredAgain.data(), restoredAgain.size(), &size, packed.data(),
                            packed.size()),
            VEXM_OK);
  EXPECT_GT(restoring.reports(), decompressionReports);
  EXPECT_EQ(headers, 2);
  const Bytes larger = textLike(input.size() + 1, 71);
  const Bytes largerPacked = compressOneThread(larger, 3);
  EXPECT_EQ(vexm_decompress(dctx.get(), restoredAgain.data(), restoredAgain.size(), &size, largerPacked.data(),
                            largerPacked.size()),
            VEXM_ERROR_LIMIT);
}

}  // namespace
}  // namespace vexm::test
