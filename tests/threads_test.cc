// threads_test.cc - compression with the search on a second thread: the
// same bytes as on one thread, callbacks on the caller's thread, and a run
// stopped by the caller or by a failed write leaves the context as good as
// new. The suites are named *Threads* so that the ThreadSanitizer build of
// CI runs them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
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

}  // namespace
}  // namespace vexm::test
