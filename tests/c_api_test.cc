// c_api_test.cc - the C interface as a C program meets it: buffers and every
// form of stream give the same bytes, a context carries nothing from one run
// into the next, and each failure comes back as its own code with its errno.
//
// Only the functions of vexm.h are called here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vexm/vexm.h"

namespace vexm::test {
namespace {

// ---- Contexts ---------------------------------------------------------------

struct CctxFree {
  void operator()(vexm_cctx* c) const { vexm_cctx_free(c); }
};
struct DctxFree {
  void operator()(vexm_dctx* d) const { vexm_dctx_free(d); }
};
using Cctx = std::unique_ptr<vexm_cctx, CctxFree>;
using Dctx = std::unique_ptr<vexm_dctx, DctxFree>;

Cctx newCctx(int level) {
  vexm_cctx* c = nullptr;
  EXPECT_EQ(vexm_cctx_create(&c, level), VEXM_OK) << "level " << level;
  return Cctx(c);
}

Dctx newDctx() {
  vexm_dctx* d = nullptr;
  EXPECT_EQ(vexm_dctx_create(&d), VEXM_OK);
  return Dctx(d);
}

// ---- Sources and sinks over memory ------------------------------------------

struct Sink;

// Delivers `data`; optionally in short counts, without seek, failing with
// EIO once `failAt` bytes have gone, claiming more than it was asked for, or
// with a seek that fails (setting `seekErrno`).
struct Source {
  explicit Source(const Bytes* bytes, bool seek = true, std::size_t chunkBytes = 0)
      : data(bytes), seekable(seek), chunk(chunkBytes) {}

  const Bytes* data;
  bool seekable;
  std::size_t chunk;  // 0: as much as asked; else 1, 2, ..., chunk bytes in turn
  std::size_t failAt = SIZE_MAX;
  bool overclaim = false;
  bool seekFails = false;
  int seekErrno = 0;
  const Sink* watch = nullptr;  // records its size when the data runs out

  std::size_t offset = 0;
  std::size_t calls = 0;
  std::size_t sinkAtEnd = SIZE_MAX;
  bool badSeek = false;  // an origin or offset the interface does not allow

  vexm_source api() {
    vexm_source s{};
    s.user = this;
    s.read = read;
    s.seek = seekable ? seek : nullptr;
    return s;
  }

  static std::ptrdiff_t read(void* user, void* buffer, std::size_t capacity);
  static std::int64_t seek(void* user, std::int64_t offset, int origin) {
    auto* self = static_cast<Source*>(user);
    const auto size = static_cast<std::int64_t>(self->data->size());
    if ((origin != VEXM_SEEK_SET && origin != VEXM_SEEK_END) || (origin == VEXM_SEEK_END && offset > 0)) {
      self->badSeek = true;
      return -1;
    }
    if (self->seekFails) {
      errno = self->seekErrno;
      return -1;
    }
    const std::int64_t target = (origin == VEXM_SEEK_END ? size : 0) + offset;
    if (target < 0 || target > size) return -1;
    self->offset = static_cast<std::size_t>(target);
    return target;
  }
};

// Collects the output; optionally without rewrite, or failing with ENOSPC
// once the output would pass `failAt` bytes.
struct Sink {
  explicit Sink(bool rewrite = true) : rewritable(rewrite) {}

  bool rewritable;
  std::size_t failAt = SIZE_MAX;
  bool failRewrite = false;

  Bytes out;
  std::size_t rewrites = 0;
  bool badRewrite = false;  // outside what was written

  vexm_sink api() {
    vexm_sink s{};
    s.user = this;
    s.write = write;
    s.rewrite = rewritable ? rewrite : nullptr;
    return s;
  }

  static int write(void* user, const void* data, std::size_t size) {
    auto* self = static_cast<Sink*>(user);
    if (size > self->failAt || self->out.size() > self->failAt - size) {
      errno = ENOSPC;
      return -1;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    self->out.insert(self->out.end(), bytes, bytes + size);
    return 0;
  }
  static int rewrite(void* user, std::uint64_t offset, const void* data, std::size_t size) {
    auto* self = static_cast<Sink*>(user);
    ++self->rewrites;
    if (offset > self->out.size() || size > self->out.size() - offset) {
      self->badRewrite = true;
      return -1;
    }
    if (self->failRewrite) {
      errno = EIO;
      return -1;
    }
    std::memcpy(self->out.data() + offset, data, size);
    return 0;
  }
};

std::ptrdiff_t Source::read(void* user, void* buffer, std::size_t capacity) {
  auto* self = static_cast<Source*>(user);
  if (self->offset >= self->failAt) {
    errno = EIO;
    return -1;
  }
  if (self->overclaim) return static_cast<std::ptrdiff_t>(capacity + 1);
  std::size_t n = std::min(capacity, self->data->size() - std::min(self->offset, self->data->size()));
  if (self->chunk > 0) n = std::min(n, 1 + self->calls % self->chunk);
  n = std::min(n, self->failAt - self->offset);
  ++self->calls;
  if (n == 0) {
    if (self->watch != nullptr && self->sinkAtEnd == SIZE_MAX) self->sinkAtEnd = self->watch->out.size();
    return 0;
  }
  std::memcpy(buffer, self->data->data() + self->offset, n);
  self->offset += n;
  return static_cast<std::ptrdiff_t>(n);
}

vexm_status compressStream(vexm_cctx* c, Source& source, Sink& sink) {
  const vexm_source s = source.api();
  const vexm_sink k = sink.api();
  vexm_status status = vexm_compress_stream(c, &s, &k);
  EXPECT_FALSE(sink.badRewrite) << "rewrite outside the bytes written";
  return status;
}

vexm_status decompressStream(vexm_dctx* d, Source& source, Sink& sink) {
  const vexm_source s = source.api();
  const vexm_sink k = sink.api();
  vexm_status status = vexm_decompress_stream(d, &s, &k);
  EXPECT_FALSE(source.badSeek) << "seek with an origin or offset outside the interface";
  return status;
}

// The caller-fed compression, in writes of `piece` bytes. A failed write is
// returned again by the writes and the end after it.
vexm_status compressPieces(vexm_cctx* c, const Bytes& input, std::size_t piece, Sink& sink) {
  const vexm_sink k = sink.api();
  vexm_status status = vexm_compress_begin(c, &k);
  for (std::size_t at = 0; status == VEXM_OK && at < input.size(); at += piece) {
    status = vexm_compress_write(c, input.data() + at, std::min(piece, input.size() - at));
  }
  if (status != VEXM_OK) {
    EXPECT_EQ(vexm_compress_write(c, input.data(), 0), status);
    EXPECT_EQ(vexm_compress_end(c), status);
    return status;
  }
  EXPECT_FALSE(sink.badRewrite) << "rewrite outside the bytes written";
  return vexm_compress_end(c);
}

// A pointer that is never null, even for no bytes.
const std::uint8_t* pointerTo(const Bytes& b) {
  static const std::uint8_t none = 0;
  return b.empty() ? &none : b.data();
}

// The buffer steps, handing over `inStep(i)` bytes of input and `outStep(i)`
// bytes of room at step i, the input's end with the last of it. Appends the
// output to `out`.
vexm_status compressSteps(vexm_cctx* c, const Bytes& input, const std::function<std::size_t(std::size_t)>& inStep,
                          const std::function<std::size_t(std::size_t)>& outStep, Bytes& out) {
  static constexpr std::size_t kMaxRoom = 1 << 20;
  static std::uint8_t room[kMaxRoom];
  std::size_t given = 0;
  int finished = 0;
  for (std::size_t i = 0; !finished; ++i) {
    const std::size_t n = std::min(inStep(i), input.size() - given);
    vexm_in_buffer in{pointerTo(input) + given, n, 0};
    vexm_out_buffer o{room, std::min(outStep(i), kMaxRoom), 0};
    const vexm_status status = vexm_compress_update(c, &o, &in, given + n == input.size(), &finished);
    if (status != VEXM_OK) return status;
    EXPECT_LE(in.pos, n);
    EXPECT_LE(o.pos, o.size);
    out.insert(out.end(), room, room + o.pos);
    given += in.pos;
    if (i > 4 * (input.size() + out.size()) + 100) {
      ADD_FAILURE() << "the steps make no progress";
      return VEXM_ERROR_ARGUMENT;
    }
  }
  EXPECT_EQ(given, input.size());
  return VEXM_OK;
}

// Step sizes of 1 to `most` bytes, the same for the same seed.
std::function<std::size_t(std::size_t)> randomSteps(std::size_t most, std::uint32_t seed) {
  return [most, state = seed](std::size_t) mutable {
    state = state * 1664525u + 1013904223u;
    return 1 + (state >> 8) % most;
  };
}

std::size_t oneByte(std::size_t) { return 1; }

// The caller-read decompression, in reads of `piece` bytes appended to
// `out`. Each read fills its buffer unless the data ends; a failure or the
// end is returned again by the next read, and so is a failed begin.
vexm_status decompressPieces(vexm_dctx* d, Source& source, std::size_t piece, Bytes& out) {
  const vexm_source s = source.api();
  out.clear();
  vexm_status status = vexm_decompress_begin(d, &s);
  Bytes buffer(piece);
  if (status != VEXM_OK) {
    std::size_t none = SIZE_MAX;
    EXPECT_EQ(vexm_decompress_read(d, buffer.data(), piece, &none), status) << "a read after a failed begin";
    EXPECT_EQ(none, 0u);
    return status;
  }
  bool shortSeen = false;
  for (std::size_t n = piece; status == VEXM_OK && n > 0;) {
    status = vexm_decompress_read(d, buffer.data(), piece, &n);
    if (status != VEXM_OK) {
      EXPECT_EQ(n, 0u);
      break;
    }
    EXPECT_FALSE(shortSeen && n > 0) << "bytes after a short read";
    shortSeen = n < piece;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  std::size_t again = SIZE_MAX;
  EXPECT_EQ(vexm_decompress_read(d, buffer.data(), piece, &again), status);
  EXPECT_EQ(again, 0u);
  EXPECT_FALSE(source.badSeek) << "seek with an origin or offset outside the interface";
  return status;
}

// The buffer functions, into `capacity` bytes (by default the bound). The
// output is empty unless the run succeeds. Pointers are never null here,
// even for no bytes.
struct Outcome {
  vexm_status status;
  Bytes out;
};

// A buffer call into `capacity` bytes (one more allocated, which it must
// leave alone): its status, and on success the `size` bytes it reported.
template <typename Call>
Outcome intoBuffer(std::size_t capacity, Call&& call) {
  Bytes out(capacity + 1);
  std::size_t size = SIZE_MAX;
  const vexm_status status = call(out.data(), capacity, &size);
  if (status == VEXM_OK) {
    EXPECT_LE(size, capacity);
    out.resize(std::min(size, capacity));
  } else {
    out.clear();
  }
  return {status, out};
}

Outcome compressBuffer(vexm_cctx* c, const Bytes& input, std::size_t capacity = SIZE_MAX) {
  if (capacity == SIZE_MAX) capacity = vexm_compress_bound(input.size());
  return intoBuffer(capacity, [&](void* dst, std::size_t room, std::size_t* size) {
    return vexm_compress(c, dst, room, size, pointerTo(input), input.size());
  });
}

Outcome decompressBuffer(vexm_dctx* d, const Bytes& packed, std::size_t capacity) {
  return intoBuffer(capacity, [&](void* dst, std::size_t room, std::size_t* size) {
    return vexm_decompress(d, dst, room, size, pointerTo(packed), packed.size());
  });
}

// Equality without printing megabytes on a mismatch.
::testing::AssertionResult sameBytes(const Bytes& got, const Bytes& want) {
  if (got == want) return ::testing::AssertionSuccess();
  const std::size_t common = std::min(got.size(), want.size());
  std::size_t at = 0;
  while (at < common && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << got.size() << " bytes, want " << want.size() << "; first difference at "
                                       << at;
}

bool lengthStated(const Bytes& packed) { return !packed.empty() && packed[0] == 0; }

// ---- Inputs -----------------------------------------------------------------

// Bytes below 128 in random order: they hardly compress, and leave every
// context with a byte from 128 up unseen.
Bytes random7(std::size_t size, std::uint32_t seed) {
  Bytes b = randomBytes(size, seed);
  for (auto& x : b) x &= 0x7F;
  return b;
}

// The end position's context has never had an insertion, so the file must
// state its length.
Bytes withUnseenEnd(Bytes b) {
  b.push_back(0xEE);
  return b;
}

enum class Layout { either, ordinary, lengthStated };

struct Input {
  const char* name;
  Bytes (*make)();
  std::vector<int> levels;
  Layout layout;
};

void PrintTo(const Input& input, std::ostream* os) { *os << input.name; }

const Input kInputs[] = {
    {"empty", [] { return Bytes{}; }, {0, 3, 6, 8}, Layout::lengthStated},
    {"oneByte", [] { return Bytes{'v'}; }, {0, 3, 6, 8}, Layout::lengthStated},
    {"twoZeros", [] { return Bytes{0, 0}; }, {0, 3, 6, 8}, Layout::ordinary},
    {"threeBytes", [] { return Bytes{'a', 'b', 'c'}; }, {0, 6, 8}, Layout::lengthStated},
    // The end's context is entered only where the decoder enters the last byte.
    {"runAtTheEnd", [] { return Bytes{'q', 'z', 'z', 'z'}; }, {0, 6, 8}, Layout::ordinary},
    {"text", [] { return textLike(40000, 17); }, {0, 3, 6, 8}, Layout::ordinary},
    {"textUnseenEnd", [] { return withUnseenEnd(textLike(3000, 3)); }, {0, 3, 6, 8}, Layout::lengthStated},
    {"random", [] { return randomBytes(20000, 9); }, {0, 3, 6, 8}, Layout::either},
    // A compressed size above 1 MiB: what is held back goes to a temporary file.
    {"largeUnseenEnd", [] { return withUnseenEnd(random7(1300000, 4)); }, {0}, Layout::lengthStated},
    {"large", [] { return random7(1300000, 5); }, {0}, Layout::ordinary},
};

struct StreamForm {
  bool seek;
  bool rewrite;
  std::size_t chunk;
};

std::string formName(const StreamForm& f) {
  return std::string(f.seek ? "seek" : "no seek") + (f.rewrite ? ", rewrite" : ", no rewrite") +
         (f.chunk > 0 ? ", reads of 1 to " + std::to_string(f.chunk) + " bytes" : "");
}

const StreamForm kStreamForms[] = {
    {false, false, 0}, {false, true, 0}, {true, false, 0}, {true, true, 0},
    {false, false, 7}, {false, true, 7}, {true, false, 7}, {true, true, 7},
};

class Agreement : public ::testing::TestWithParam<std::tuple<Input, int>> {};

TEST_P(Agreement, BuffersAndEveryStreamFormGiveTheSameBytes) {
  const auto& [input, level] = GetParam();
  const Bytes data = input.make();
  Cctx cctx = newCctx(level);
  Dctx dctx = newDctx();
  ASSERT_TRUE(cctx && dctx);

  const Outcome packedRun = compressBuffer(cctx.get(), data);
  ASSERT_EQ(packedRun.status, VEXM_OK);
  const Bytes& packed = packedRun.out;
  if (input.layout != Layout::either) {
    ASSERT_EQ(lengthStated(packed), input.layout == Layout::lengthStated) << "the input no longer tests its layout";
  }
  if (data.size() > 1000000) {
    ASSERT_GT(packed.size(), std::size_t{1} << 20) << "too small to be held back in a temporary file";
  }
  const Outcome restored = decompressBuffer(dctx.get(), packed, data.size());
  ASSERT_EQ(restored.status, VEXM_OK);
  EXPECT_TRUE(sameBytes(restored.out, data));

  for (const StreamForm& form : kStreamForms) {
    SCOPED_TRACE(formName(form));
    Source source{&data, form.seek, form.chunk};
    Sink sink{form.rewrite};
    ASSERT_EQ(compressStream(cctx.get(), source, sink), VEXM_OK);
    EXPECT_TRUE(sameBytes(sink.out, packed)) << "compressed";

    Source packedSource{&packed, form.seek, form.chunk};
    Sink restoredSink{form.rewrite};
    ASSERT_EQ(decompressStream(dctx.get(), packedSource, restoredSink), VEXM_OK);
    EXPECT_TRUE(sameBytes(restoredSink.out, data)) << "restored";
  }

  // The incremental calls, in pieces of each size over each form.
  const std::size_t pieces[] = {1, 7, 65536, std::size_t{1} << 22};
  for (std::size_t i = 0; i < std::size(kStreamForms); ++i) {
    const StreamForm& form = kStreamForms[i];
    const std::size_t piece = data.size() > 100000 && i % 4 == 0 ? 4096 : pieces[i % 4];
    SCOPED_TRACE(formName(form) + ", pieces of " + std::to_string(piece));
    Sink sink{form.rewrite};
    ASSERT_EQ(compressPieces(cctx.get(), data, piece, sink), VEXM_OK);
    EXPECT_TRUE(sameBytes(sink.out, packed)) << "compressed in pieces";

    Source packedSource{&packed, form.seek, form.chunk};
    Bytes restoredPieces;
    ASSERT_EQ(decompressPieces(dctx.get(), packedSource, piece, restoredPieces), VEXM_OK);
    EXPECT_TRUE(sameBytes(restoredPieces, data)) << "restored in pieces";
  }
  // The buffer steps: a byte of input and of room at a time, and random
  // splits of both.
  if (data.size() <= 100000) {
    Bytes stepped;
    ASSERT_EQ(compressSteps(cctx.get(), data, oneByte, oneByte, stepped), VEXM_OK);
    EXPECT_TRUE(sameBytes(stepped, packed)) << "steps of one byte";
  }
  for (std::uint32_t seed : {1u, 2u}) {
    Bytes stepped;
    ASSERT_EQ(compressSteps(cctx.get(), data, randomSteps(9999, seed), randomSteps(99999, seed + 7), stepped),
              VEXM_OK);
    EXPECT_TRUE(sameBytes(stepped, packed)) << "random steps, seed " << seed;
  }

  // The stream layout: the same stream, framed as length-stated, through
  // every path; 8 bytes more where the file would have been ordinary.
  ASSERT_EQ(vexm_cctx_set_stream_layout(cctx.get(), 1), VEXM_OK);
  const Outcome statedRun = compressBuffer(cctx.get(), data);
  ASSERT_EQ(statedRun.status, VEXM_OK);
  const Bytes& stated = statedRun.out;
  if (lengthStated(packed)) {
    EXPECT_TRUE(sameBytes(stated, packed));
  } else {
    Bytes framed = {0, packed[0]};
    framed.insert(framed.end(), packed.begin() + 2, packed.end());
    for (std::size_t i = 0; i < 8; ++i) framed.push_back(static_cast<std::uint8_t>(data.size() >> (8 * i)));
    EXPECT_TRUE(sameBytes(stated, framed));
  }
  const Outcome statedRestored = decompressBuffer(dctx.get(), stated, data.size());
  ASSERT_EQ(statedRestored.status, VEXM_OK);
  EXPECT_TRUE(sameBytes(statedRestored.out, data));
  for (const StreamForm& form : kStreamForms) {
    SCOPED_TRACE(formName(form) + ", stream layout");
    Source source{&data, form.seek, form.chunk};
    Sink sink{form.rewrite};
    ASSERT_EQ(compressStream(cctx.get(), source, sink), VEXM_OK);
    EXPECT_TRUE(sameBytes(sink.out, stated));
  }
  {
    Sink sink{false};
    ASSERT_EQ(compressPieces(cctx.get(), data, 4096, sink), VEXM_OK);
    EXPECT_TRUE(sameBytes(sink.out, stated)) << "pieces, stream layout";
    Bytes stepped;
    ASSERT_EQ(compressSteps(cctx.get(), data, randomSteps(9999, 5), randomSteps(999, 6), stepped), VEXM_OK);
    EXPECT_TRUE(sameBytes(stepped, stated)) << "random steps, stream layout";
  }
  ASSERT_EQ(vexm_cctx_set_stream_layout(cctx.get(), 0), VEXM_OK);

  // Blocks large enough for the search thread: the same bytes with one
  // thread and with two, whole or in pieces, read ahead or not.
  if (data.size() >= 256 * 1024) {
    for (int threads : {1, 2}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      ASSERT_EQ(vexm_cctx_set_threads(cctx.get(), threads), VEXM_OK);
      Sink sink;
      ASSERT_EQ(compressPieces(cctx.get(), data, 100000, sink), VEXM_OK);
      EXPECT_TRUE(sameBytes(sink.out, packed));
      for (const StreamForm& form : {StreamForm{true, false, 0}, StreamForm{true, false, 7}}) {
        Source source{&data, form.seek, form.chunk};
        Sink streamed{form.rewrite};
        ASSERT_EQ(compressStream(cctx.get(), source, streamed), VEXM_OK);
        EXPECT_TRUE(sameBytes(streamed.out, packed)) << formName(form);
      }
      Bytes stepped;
      ASSERT_EQ(compressSteps(cctx.get(), data, randomSteps(99999, 3), randomSteps(99999, 4), stepped), VEXM_OK);
      EXPECT_TRUE(sameBytes(stepped, packed)) << "random steps";
      ASSERT_EQ(vexm_cctx_set_stream_layout(cctx.get(), 1), VEXM_OK);
      Sink flowing{false};
      ASSERT_EQ(compressPieces(cctx.get(), data, 65536, flowing), VEXM_OK);
      EXPECT_TRUE(sameBytes(flowing.out, stated)) << "pieces, stream layout";
      ASSERT_EQ(vexm_cctx_set_stream_layout(cctx.get(), 0), VEXM_OK);
    }
    ASSERT_EQ(vexm_cctx_set_threads(cctx.get(), 0), VEXM_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(CApi, Agreement, ::testing::ValuesIn(byLevel(kInputs)),
                         [](const auto& info) { return caseLevelName(info); });

// ---- Output that flows ----------------------------------------------------

// Whether output reaches the caller before the input's end: where the layout
// is settled ahead (an input that can seek, the stream layout) it leaves as
// it is made; otherwise, into a sink that cannot rewrite, it is held to the
// end.
TEST(CApiFlow, OutputLeavesBeforeTheInputEndsWhereTheLayoutAllows) {
  const Bytes data = textLike(300000, 21);
  enum class Path { stream, pieces, steps };
  const struct {
    const char* name;
    Path path;
    bool seek;
    bool rewrite;
    bool streamLayout;
    bool flows;
  } cases[] = {
      {"stream, seek", Path::stream, true, false, false, true},
      {"stream, no seek", Path::stream, false, false, false, false},
      {"stream, no seek, stream layout", Path::stream, false, false, true, true},
      {"pieces", Path::pieces, false, false, false, false},
      {"pieces, stream layout", Path::pieces, false, false, true, true},
      {"steps", Path::steps, false, false, false, false},
      {"steps, stream layout", Path::steps, false, false, true, true},
  };
  Cctx cctx = newCctx(6);
  ASSERT_TRUE(cctx);
  const Bytes packed = compressBuffer(cctx.get(), data).out;
  ASSERT_EQ(vexm_cctx_set_stream_layout(cctx.get(), 1), VEXM_OK);
  const Bytes stated = compressBuffer(cctx.get(), data).out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(vexm_cctx_set_stream_layout(cctx.get(), c.streamLayout ? 1 : 0), VEXM_OK);
    Bytes out;
    std::size_t beforeEnd = 0;
    if (c.path == Path::stream) {
      Sink sink{c.rewrite};
      Source source{&data, c.seek, 4096};
      source.watch = &sink;
      ASSERT_EQ(compressStream(cctx.get(), source, sink), VEXM_OK);
      beforeEnd = source.sinkAtEnd;
      out = sink.out;
    } else if (c.path == Path::pieces) {
      Sink sink{c.rewrite};
      const vexm_sink k = sink.api();
      ASSERT_EQ(vexm_compress_begin(cctx.get(), &k), VEXM_OK);
      for (std::size_t at = 0; at < data.size(); at += 4096) {
        ASSERT_EQ(vexm_compress_write(cctx.get(), data.data() + at, std::min<std::size_t>(4096, data.size() - at)),
                  VEXM_OK);
      }
      beforeEnd = sink.out.size();
      ASSERT_EQ(vexm_compress_end(cctx.get()), VEXM_OK);
      out = sink.out;
    } else {
      std::uint8_t room[4096];
      int finished = 0;
      bool ended = false;
      for (std::size_t at = 0; !finished;) {
        const bool complete = at == data.size();
        if (complete && !ended) beforeEnd = out.size();
        ended = complete;
        vexm_in_buffer in{data.data() + at, std::min<std::size_t>(4096, data.size() - at), 0};
        vexm_out_buffer o{room, sizeof room, 0};
        ASSERT_EQ(vexm_compress_update(cctx.get(), &o, &in, complete, &finished), VEXM_OK);
        out.insert(out.end(), room, room + o.pos);
        at += in.pos;
      }
    }
    EXPECT_TRUE(sameBytes(out, c.streamLayout ? stated : packed));
    if (c.flows) {
      EXPECT_GT(beforeEnd, out.size() / 2) << "little output before the input's end";
    } else {
      EXPECT_EQ(beforeEnd, 0u) << "output before the layout was known";
    }
  }
  // The setting holds for every later run until a reset.
  ASSERT_EQ(vexm_cctx_set_stream_layout(cctx.get(), 1), VEXM_OK);
  EXPECT_TRUE(sameBytes(compressBuffer(cctx.get(), data).out, stated));
  EXPECT_TRUE(sameBytes(compressBuffer(cctx.get(), data).out, stated));
  vexm_cctx_reset(cctx.get());
  EXPECT_TRUE(sameBytes(compressBuffer(cctx.get(), data).out, packed));
}

// A file that changes while it is compressed, after its size and last block
// were read ahead: one that grows, shrinks or takes another last byte fails
// with VEXM_ERROR_INPUT_CHANGED, leaving a sink without the file's end and
// no output file; a change elsewhere gives the file of what was read.
TEST(CApiFlow, InputThatChangesDuringTheRunFails) {
  const Bytes original = textLike(300000, 8);
  struct Change {
    const char* name;
    void (*apply)(Bytes&);
    bool fails;
  };
  const Change changes[] = {
      {"grows", [](Bytes& b) { b.insert(b.end(), 1000, 'x'); }, true},
      {"shrinks", [](Bytes& b) { b.resize(200000); }, true},
      {"another last byte", [](Bytes& b) { b.back() = 0xEE; }, true},
      {"another byte in the middle", [](Bytes& b) { b[250000] ^= 1; }, false},
  };
  Cctx cctx = newCctx(6);
  Dctx dctx = newDctx();
  ASSERT_TRUE(cctx && dctx);
  ASSERT_FALSE(lengthStated(compressBuffer(cctx.get(), original).out));
  const std::string output =
      (std::filesystem::temp_directory_path() / ("vexm-changed-" + std::to_string(::getpid()))).string();
  // The change comes with the first progress report, once the run is coding.
  struct Changing {
    Bytes* data;
    void (*apply)(Bytes&);
    bool done = false;
  };
  auto onProgress = [](void* user, std::uint64_t, std::uint64_t) {
    auto* self = static_cast<Changing*>(user);
    if (!self->done) self->apply(*self->data);
    self->done = true;
    return 0;
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    for (bool toFile : {false, true}) {
      SCOPED_TRACE(toFile ? "vexm_compress_to_file" : "vexm_compress_stream");
      Bytes data = original;
      Changing changing{&data, change.apply};
      vexm_cctx_set_progress(cctx.get(), onProgress, &changing);
      Source source{&data, true, 4096};
      Sink sink{false};
      vexm_status status;
      if (toFile) {
        const vexm_source s = source.api();
        status = vexm_compress_to_file(cctx.get(), &s, output.c_str(), nullptr);
      } else {
        status = compressStream(cctx.get(), source, sink);
      }
      vexm_cctx_set_progress(cctx.get(), nullptr, nullptr);
      ASSERT_TRUE(changing.done);
      EXPECT_EQ(status, change.fails ? VEXM_ERROR_INPUT_CHANGED : VEXM_OK);
      EXPECT_EQ(vexm_cctx_system_error(cctx.get()), 0);
      if (toFile) {
        EXPECT_EQ(std::filesystem::exists(output), !change.fails);
        if (!change.fails) sink.out = readFile(output);
        std::filesystem::remove(output);
      }
      if (change.fails) {
        EXPECT_NE(decompressBuffer(dctx.get(), sink.out, original.size() + 1000).status, VEXM_OK);
      } else {
        EXPECT_TRUE(sameBytes(sink.out, compressBuffer(cctx.get(), data).out));
      }
    }
  }
}

// ---- Failures -------------------------------------------------------------

bool mentions(const char* text, const char* word) {
  std::string lower(text);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower.find(word) != std::string::npos;
}

// An input of each layout, compressed, and the contexts that fail on them.
class CApiFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cctx && dctx);
    ordinaryPacked = compressBuffer(cctx.get(), ordinary);
    statedPacked = compressBuffer(cctx.get(), stated);
    ASSERT_FALSE(lengthStated(ordinaryPacked.out));
    ASSERT_TRUE(lengthStated(statedPacked.out));
  }

  const Bytes ordinary = textLike(300000, 8);
  const Bytes stated = withUnseenEnd(random7(200000, 8));
  Cctx cctx = newCctx(5);
  Dctx dctx = newDctx();
  Outcome ordinaryPacked;
  Outcome statedPacked;
};

TEST_F(CApiFailures, FailingReadsGiveReadErrorWithTheirErrno) {

  const struct {
    const char* name;
    bool compress;
    const Bytes* data;
    std::size_t failAt;
    bool seek;
  } cases[] = {
      {"compress, first read", true, &ordinary, 0, false},
      {"compress, after 1000 bytes", true, &ordinary, 1000, false},
      {"compress, after 200000 bytes", true, &ordinary, 200000, true},
      {"compress, length-stated, at its last byte", true, &stated, stated.size() - 1, false},
      {"decompress, first read", false, &ordinaryPacked.out, 0, false},
      {"decompress, halfway", false, &ordinaryPacked.out, ordinaryPacked.out.size() / 2, false},
      {"decompress length-stated, halfway, seek", false, &statedPacked.out, statedPacked.out.size() / 2, true},
      {"decompress length-stated, halfway, no seek", false, &statedPacked.out, statedPacked.out.size() / 2, false},
      {"decompress length-stated, in the trailer, no seek", false, &statedPacked.out, statedPacked.out.size() - 3,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool rewrite : {false, true}) {
      SCOPED_TRACE(rewrite ? "rewrite" : "no rewrite");
      Source source{c.data, c.seek};
      source.failAt = c.failAt;
      Sink sink{rewrite};
      if (c.compress) {
        EXPECT_EQ(compressStream(cctx.get(), source, sink), VEXM_ERROR_READ);
        EXPECT_EQ(vexm_cctx_system_error(cctx.get()), EIO);
      } else {
        EXPECT_EQ(decompressStream(dctx.get(), source, sink), VEXM_ERROR_READ);
        EXPECT_EQ(vexm_dctx_system_error(dctx.get()), EIO);
      }
    }
  }
  EXPECT_TRUE(mentions(vexm_status_message(VEXM_ERROR_READ), "read")) << vexm_status_message(VEXM_ERROR_READ);

  // A good run after a failure reports no system error.
  Sink sink;
  Source source{&ordinary};
  ASSERT_EQ(compressStream(cctx.get(), source, sink), VEXM_OK);
  EXPECT_EQ(vexm_cctx_system_error(cctx.get()), 0);
  EXPECT_TRUE(sameBytes(sink.out, ordinaryPacked.out));
}

TEST_F(CApiFailures, FailingWritesGiveWriteErrorWithTheirErrno) {

  const struct {
    const char* name;
    bool compress;
    const Bytes* data;
    std::size_t failAt;
  } cases[] = {
      {"compress, first write", true, &ordinary, 0},
      {"compress, after 20000 bytes", true, &ordinary, 20000},
      {"compress, at the last byte", true, &ordinary, ordinaryPacked.out.size() - 1},
      {"compress length-stated, at the last byte", true, &stated, statedPacked.out.size() - 1},
      {"decompress, first write", false, &ordinaryPacked.out, 0},
      {"decompress, after 100000 bytes", false, &ordinaryPacked.out, 100000},
      {"decompress length-stated, at the last byte", false, &statedPacked.out, stated.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool rewrite : {false, true}) {
      SCOPED_TRACE(rewrite ? "rewrite" : "no rewrite");
      Source source{c.data};
      Sink sink{rewrite};
      sink.failAt = c.failAt;
      if (c.compress) {
        EXPECT_EQ(compressStream(cctx.get(), source, sink), VEXM_ERROR_WRITE);
        EXPECT_EQ(vexm_cctx_system_error(cctx.get()), ENOSPC);
      } else {
        EXPECT_EQ(decompressStream(dctx.get(), source, sink), VEXM_ERROR_WRITE);
        EXPECT_EQ(vexm_dctx_system_error(dctx.get()), ENOSPC);
      }
    }
  }
}

// Every call that takes a source reports its failures alike: a read that
// fails or claims more than it was asked for, and a failed seek (a
// length-stated file is read from its end first, an input to compress its
// last block), give VEXM_ERROR_READ and the errno of the failure, EIO where
// the callback set none.
TEST_F(CApiFailures, EveryCallTakingASourceKeepsItsFailure) {
  const std::string output =
      (std::filesystem::temp_directory_path() / ("vexm-source-failure-" + std::to_string(::getpid()))).string();
  auto cctxError = [&] { return vexm_cctx_system_error(cctx.get()); };
  auto dctxError = [&] { return vexm_dctx_system_error(dctx.get()); };
  const struct {
    const char* name;
    bool decompress;
    std::function<vexm_status(const vexm_source*)> call;
    std::function<int()> systemError;  // none for vexm_read_info
  } calls[] = {
      {"vexm_compress_stream", false,
       [&](const vexm_source* source) {
         Sink sink;
         const vexm_sink k = sink.api();
         return vexm_compress_stream(cctx.get(), source, &k);
       },
       cctxError},
      {"vexm_compress_to_file", false,
       [&](const vexm_source* source) { return vexm_compress_to_file(cctx.get(), source, output.c_str(), nullptr); },
       cctxError},
      {"vexm_decompress_stream", true,
       [&](const vexm_source* source) {
         Sink sink;
         const vexm_sink k = sink.api();
         return vexm_decompress_stream(dctx.get(), source, &k);
       },
       dctxError},
      {"vexm_decompress_to_file", true,
       [&](const vexm_source* source) { return vexm_decompress_to_file(dctx.get(), source, output.c_str(), nullptr); },
       dctxError},
      {"vexm_read_info", true,
       [&](const vexm_source* source) {
         vexm_info info;
         info.struct_size = sizeof info;
         return vexm_read_info(source, &info);
       },
       nullptr},
  };
  const struct {
    const char* name;
    bool readFails;
    bool overclaim;
    bool seekFails;
    int seekErrno;
    int systemError;
  } failures[] = {
      {"read fails halfway", true, false, false, 0, EIO},
      {"read claims more than asked", false, true, false, 0, EIO},
      {"seek fails with ESPIPE", false, false, true, ESPIPE, ESPIPE},
      {"seek fails without errno", false, false, true, 0, EIO},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    for (const auto& f : failures) {
      SCOPED_TRACE(f.name);
      const Bytes& data = c.decompress ? statedPacked.out : stated;
      Source source{&data, true};
      if (f.readFails) source.failAt = data.size() / 2;
      source.overclaim = f.overclaim;
      source.seekFails = f.seekFails;
      source.seekErrno = f.seekErrno;
      const vexm_source api = source.api();
      EXPECT_EQ(c.call(&api), VEXM_ERROR_READ);
      if (c.systemError) {
        EXPECT_EQ(c.systemError(), f.systemError);
      }
      EXPECT_FALSE(std::filesystem::exists(output));
      std::filesystem::remove(output);
    }
  }
}

// The incremental calls report each failure in the call that meets it, with
// its errno, tell a file cut short from a damaged one, and give it again to
// every later call; the next stream on the context runs as on a new one.
TEST_F(CApiFailures, IncrementalCallsReportEachFailureWhereItIsMet) {
  const Bytes& packed = ordinaryPacked.out;
  auto cut = [](Bytes b, std::size_t size) {
    b.resize(size);
    return b;
  };
  Bytes added = packed;
  added.push_back(0);
  Bytes flipped = packed;
  flipped[flipped.size() / 2] ^= 0x10;
  const Bytes empty;
  const Bytes half = cut(packed, packed.size() / 2);
  const Bytes lastByteGone = cut(packed, packed.size() - 1);
  const Bytes statedHalf = cut(statedPacked.out, statedPacked.out.size() / 2);

  const struct {
    const char* name;
    const Bytes* data;
    bool seek;
    std::size_t failAt;
    vexm_status status;
    int systemError;
    int truncated;  // -1: either
  } cases[] = {
      {"read fails halfway", &packed, false, packed.size() / 2, VEXM_ERROR_READ, EIO, 0},
      {"length-stated, read fails halfway", &statedPacked.out, true, statedPacked.out.size() / 2, VEXM_ERROR_READ,
       EIO, 0},
      {"empty", &empty, false, SIZE_MAX, VEXM_ERROR_CORRUPT, 0, 1},
      {"cut in half", &half, false, SIZE_MAX, VEXM_ERROR_CORRUPT, 0, 1},
      {"last byte gone", &lastByteGone, true, SIZE_MAX, VEXM_ERROR_CORRUPT, 0, 1},
      {"a byte added", &added, false, SIZE_MAX, VEXM_ERROR_CORRUPT, 0, 0},
      {"a bit flipped", &flipped, false, SIZE_MAX, VEXM_ERROR_CORRUPT, 0, -1},
      {"length-stated, cut in half", &statedHalf, false, SIZE_MAX, VEXM_ERROR_CORRUPT, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {std::size_t{1000}, std::size_t{1} << 20}) {
      Source source{c.data, c.seek};
      source.failAt = c.failAt;
      Bytes out;
      EXPECT_EQ(decompressPieces(dctx.get(), source, piece, out), c.status);
      EXPECT_EQ(vexm_dctx_system_error(dctx.get()), c.systemError);
      if (c.truncated >= 0) {
        EXPECT_EQ(vexm_dctx_truncated(dctx.get()), c.truncated);
      }
      // What was handed out is the start of the input, where the data up to
      // the failure was sound (a flipped bit decodes to other bytes until
      // the damage shows).
      EXPECT_LE(out.size(), ordinary.size());
      if (c.data != &flipped && c.data != &statedHalf && c.data != &statedPacked.out) {
        EXPECT_TRUE(std::equal(out.begin(), out.end(), ordinary.begin()));
      }
    }
  }

  // A failing sink: the write that meets it, the writes and the end after.
  Sink failing;
  failing.failAt = 20000;
  EXPECT_EQ(compressPieces(cctx.get(), ordinary, 50000, failing), VEXM_ERROR_WRITE);
  EXPECT_EQ(vexm_cctx_system_error(cctx.get()), ENOSPC);

  // A stop asked by the progress callback.
  auto stopAtOnce = [](void*, std::uint64_t, std::uint64_t) { return 1; };
  vexm_dctx_set_progress(dctx.get(), stopAtOnce, nullptr);
  vexm_cctx_set_progress(cctx.get(), stopAtOnce, nullptr);
  Source source{&packed};
  Bytes out;
  EXPECT_EQ(decompressPieces(dctx.get(), source, 4096, out), VEXM_ERROR_CANCELLED);
  Sink sink;
  EXPECT_EQ(compressPieces(cctx.get(), ordinary, 4096, sink), VEXM_ERROR_CANCELLED);
  vexm_dctx_set_progress(dctx.get(), nullptr, nullptr);
  vexm_cctx_set_progress(cctx.get(), nullptr, nullptr);

  // A bound below the restored size.
  vexm_dctx_set_max_output(dctx.get(), ordinary.size() - 1);
  Source bounded{&packed};
  EXPECT_EQ(decompressPieces(dctx.get(), bounded, 65536, out), VEXM_ERROR_LIMIT);
  vexm_dctx_set_max_output(dctx.get(), UINT64_MAX);

  // After all of these, a stream on the same contexts is whole.
  Source again{&packed, false, 7};
  ASSERT_EQ(decompressPieces(dctx.get(), again, 3000, out), VEXM_OK);
  EXPECT_EQ(vexm_dctx_truncated(dctx.get()), 0);
  EXPECT_TRUE(sameBytes(out, ordinary));
  Sink whole{false};
  ASSERT_EQ(compressPieces(cctx.get(), ordinary, 3000, whole), VEXM_OK);
  EXPECT_TRUE(sameBytes(whole.out, packed));

  // The buffer steps keep their failure for every later step until another
  // run abandons the stream; the next step then begins a new one.
  vexm_cctx_set_progress(cctx.get(), stopAtOnce, nullptr);
  Bytes stepped;
  EXPECT_EQ(compressSteps(cctx.get(), ordinary, randomSteps(99999, 1), randomSteps(9999, 2), stepped),
            VEXM_ERROR_CANCELLED);
  vexm_cctx_set_progress(cctx.get(), nullptr, nullptr);
  EXPECT_EQ(compressSteps(cctx.get(), ordinary, oneByte, oneByte, stepped), VEXM_ERROR_CANCELLED);
  EXPECT_EQ(compressBuffer(cctx.get(), ordinary).status, VEXM_OK);
  stepped.clear();
  ASSERT_EQ(compressSteps(cctx.get(), ordinary, randomSteps(99999, 1), randomSteps(9999, 2), stepped), VEXM_OK);
  EXPECT_TRUE(sameBytes(stepped, packed));
}

// A stream lasts until its end or another run on its context; reads and
// writes outside one are refused, and a stream that another run abandoned
// is not taken up again.
TEST_F(CApiFailures, IncrementalCallsNeedAStreamOfTheirOwn) {
  std::uint8_t buffer[64];
  std::size_t n = 1;
  EXPECT_EQ(vexm_decompress_read(dctx.get(), buffer, sizeof buffer, &n), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(vexm_compress_write(cctx.get(), buffer, sizeof buffer), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_compress_end(cctx.get()), VEXM_ERROR_ARGUMENT);

  Source source{&ordinaryPacked.out};
  const vexm_source s = source.api();
  ASSERT_EQ(vexm_decompress_begin(dctx.get(), &s), VEXM_OK);
  ASSERT_EQ(vexm_decompress_read(dctx.get(), buffer, sizeof buffer, &n), VEXM_OK);
  EXPECT_TRUE(std::equal(buffer, buffer + n, ordinary.begin()));
  EXPECT_EQ(vexm_decompress_read(dctx.get(), buffer, 0, &n), VEXM_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(decompressBuffer(dctx.get(), statedPacked.out, stated.size()).status, VEXM_OK);
  EXPECT_EQ(vexm_decompress_read(dctx.get(), buffer, sizeof buffer, &n), VEXM_ERROR_ARGUMENT);

  Sink sink;
  const vexm_sink k = sink.api();
  ASSERT_EQ(vexm_compress_begin(cctx.get(), &k), VEXM_OK);
  ASSERT_EQ(vexm_compress_write(cctx.get(), ordinary.data(), 1000), VEXM_OK);
  vexm_cctx_reset(cctx.get());
  EXPECT_EQ(vexm_compress_write(cctx.get(), ordinary.data(), 1000), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_compress_end(cctx.get()), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(compressBuffer(cctx.get(), ordinary).out, ordinaryPacked.out);
}

// A length-stated output of more than 1 MiB, from a source that cannot
// seek, cannot wait in memory: with a rewrite function it leaves as it is
// made and its first two bytes are fixed at the end, and a failing rewrite
// fails the run.
TEST(CApiStreams, RewriteFixesTheFirstBytesOfAStreamedOutput) {
  const Bytes stated = withUnseenEnd(random7(1300000, 12));
  Cctx cctx = newCctx(0);
  ASSERT_TRUE(cctx);
  const Outcome packed = compressBuffer(cctx.get(), stated);
  ASSERT_TRUE(lengthStated(packed.out));
  ASSERT_GT(packed.out.size(), std::size_t{1} << 20);

  Sink sink{true};
  Source source{&stated, false};
  ASSERT_EQ(compressStream(cctx.get(), source, sink), VEXM_OK);
  EXPECT_TRUE(sameBytes(sink.out, packed.out));
  EXPECT_GT(sink.rewrites, 0u);

  Sink failing{true};
  failing.failRewrite = true;
  Source again{&stated, false};
  EXPECT_EQ(compressStream(cctx.get(), again, failing), VEXM_ERROR_WRITE);
  EXPECT_GT(failing.rewrites, 0u);
  EXPECT_EQ(vexm_cctx_system_error(cctx.get()), EIO);
}

// Zeros without end, a little at a time, counting what went out. After
// 4 MiB it gives up with EIO, so that a run that reads on fails the test
// rather than holding the input back for ever.
struct EndlessZeros {
  static constexpr std::size_t kPerRead = 4096;
  static constexpr std::size_t kGiveUp = std::size_t{4} << 20;
  std::size_t delivered = 0;

  vexm_source api() {
    vexm_source s{};
    s.user = this;
    s.read = [](void* user, void* buffer, std::size_t capacity) -> std::ptrdiff_t {
      auto* self = static_cast<EndlessZeros*>(user);
      if (self->delivered >= kGiveUp) {
        errno = EIO;
        return -1;
      }
      const std::size_t n = std::min(capacity, kPerRead);
      std::memset(buffer, 0, n);
      self->delivered += n;
      return static_cast<std::ptrdiff_t>(n);
    };
    return s;
  }
};

// Byte 0 = 0 marks the length-stated layout, whose length stands at the
// end, but its byte 1, the slot count, is never 0: an input of zeros from a
// source without seek is refused on its first bytes, not held back to its
// end, and gives what the same bytes give through a source with seek.
TEST(CApiStreams, DamagedHeadIsRefusedBeforeTheInputIsHeldBack) {
  Dctx dctx = newDctx();
  ASSERT_TRUE(dctx);
  const std::string output =
      (std::filesystem::temp_directory_path() / ("vexm-endless-" + std::to_string(::getpid()))).string();
  const struct {
    const char* name;
    std::function<vexm_status(const vexm_source*)> call;
  } calls[] = {
      {"vexm_decompress_stream",
       [&](const vexm_source* source) {
         Sink sink;
         const vexm_sink k = sink.api();
         const vexm_status status = vexm_decompress_stream(dctx.get(), source, &k);
         EXPECT_TRUE(sink.out.empty());
         return status;
       }},
      {"vexm_decompress_to_file",
       [&](const vexm_source* source) {
         const vexm_status status = vexm_decompress_to_file(dctx.get(), source, output.c_str(), nullptr);
         EXPECT_FALSE(std::filesystem::exists(output));
         return status;
       }},
      {"vexm_read_info",
       [&](const vexm_source* source) {
         vexm_info info;
         info.struct_size = sizeof info;
         return vexm_read_info(source, &info);
       }},
  };
  const Bytes zeros(200000, 0);
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    EndlessZeros endless;
    const vexm_source source = endless.api();
    EXPECT_EQ(c.call(&source), VEXM_ERROR_CORRUPT);
    EXPECT_LE(endless.delivered, EndlessZeros::kPerRead) << "read on past the first bytes";
    Source seekable{&zeros, true};
    const vexm_source api = seekable.api();
    EXPECT_EQ(c.call(&api), VEXM_ERROR_CORRUPT) << "with seek";
  }
}

// An ordinary file is restored as it streams in.
TEST(CApiStreams, OrdinaryFileIsRestoredAsItArrives) {
  const Bytes data = textLike(2000000, 6);
  Cctx cctx = newCctx(6);
  Dctx dctx = newDctx();
  ASSERT_TRUE(cctx && dctx);
  const Outcome packed = compressBuffer(cctx.get(), data);
  ASSERT_FALSE(lengthStated(packed.out));
  for (bool seek : {false, true}) {
    Sink sink;
    Source source{&packed.out, seek};
    source.watch = &sink;
    ASSERT_EQ(decompressStream(dctx.get(), source, sink), VEXM_OK);
    EXPECT_TRUE(sameBytes(sink.out, data));
    EXPECT_GT(source.sinkAtEnd, 0u) << "nothing restored before the input ended";
  }
}

TEST(CApiBuffers, TooSmallBuffersGiveOutputFull) {
  Cctx cctx = newCctx(6);
  Dctx dctx = newDctx();
  ASSERT_TRUE(cctx && dctx);
  for (const Bytes& data : {textLike(40000, 1), withUnseenEnd(textLike(3000, 3)), Bytes{'v'}, Bytes{}}) {
    SCOPED_TRACE("input of " + std::to_string(data.size()) + " bytes");
    const Outcome packed = compressBuffer(cctx.get(), data);
    ASSERT_EQ(packed.status, VEXM_OK);
    // Exactly the compressed size is enough, one byte less is not.
    const Outcome exact = compressBuffer(cctx.get(), data, packed.out.size());
    EXPECT_EQ(exact.status, VEXM_OK);
    EXPECT_TRUE(sameBytes(exact.out, packed.out));
    EXPECT_EQ(compressBuffer(cctx.get(), data, packed.out.size() - 1).status, VEXM_ERROR_OUTPUT_FULL);
    EXPECT_EQ(compressBuffer(cctx.get(), data, 0).status, VEXM_ERROR_OUTPUT_FULL);

    const Outcome restored = decompressBuffer(dctx.get(), packed.out, data.size());
    EXPECT_EQ(restored.status, VEXM_OK);
    EXPECT_TRUE(sameBytes(restored.out, data));
    if (!data.empty()) {
      EXPECT_EQ(decompressBuffer(dctx.get(), packed.out, data.size() - 1).status, VEXM_ERROR_OUTPUT_FULL);
      EXPECT_EQ(decompressBuffer(dctx.get(), packed.out, 0).status, VEXM_ERROR_OUTPUT_FULL);
    }
  }
}

// ---- The output bound ---------------------------------------------------------

TEST(CApiLimit, BoundBelowTheSizeIsRefusedAndTheSizeItselfAccepted) {
  Cctx cctx = newCctx(4);
  Dctx dctx = newDctx();
  ASSERT_TRUE(cctx && dctx);
  const struct {
    const char* name;
    Bytes data;
    bool stated;
  } inputs[] = {
      {"ordinary", textLike(150000, 4), false},
      {"ordinary, two bytes", {0, 0}, false},
      {"length-stated", withUnseenEnd(textLike(150000, 4)), true},
      {"length-stated, one byte", {'v'}, true},
  };
  enum Mode { buffer, streamSeek, streamNoSeek };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.name);
    const Outcome packed = compressBuffer(cctx.get(), input.data);
    ASSERT_EQ(lengthStated(packed.out), input.stated);
    const std::uint64_t size = input.data.size();
    for (Mode mode : {buffer, streamSeek, streamNoSeek}) {
      SCOPED_TRACE(mode == buffer ? "buffer" : mode == streamSeek ? "stream, seek" : "stream, no seek");
      for (std::uint64_t bound : {size - 1, std::uint64_t{0}, size}) {
        SCOPED_TRACE("bound " + std::to_string(bound));
        vexm_dctx_set_max_output(dctx.get(), bound);
        const vexm_status want = bound >= size ? VEXM_OK : VEXM_ERROR_LIMIT;
        if (mode == buffer) {
          // Room for all of it: the bound alone refuses.
          const Outcome r = decompressBuffer(dctx.get(), packed.out, input.data.size() + 100);
          EXPECT_EQ(r.status, want);
          if (want == VEXM_OK) {
            EXPECT_TRUE(sameBytes(r.out, input.data));
          }
        } else {
          Source source{&packed.out, mode == streamSeek};
          Sink sink;
          EXPECT_EQ(decompressStream(dctx.get(), source, sink), want);
          EXPECT_LE(sink.out.size(), bound) << "wrote past the bound";
          if (want == VEXM_OK) {
            EXPECT_TRUE(sameBytes(sink.out, input.data));
          }
        }
      }
    }
  }
  // The empty input restores under a bound of 0.
  const Outcome empty = compressBuffer(cctx.get(), {});
  vexm_dctx_set_max_output(dctx.get(), 0);
  EXPECT_EQ(decompressBuffer(dctx.get(), empty.out, 0).status, VEXM_OK);
  // A reset takes the bound away.
  const Bytes data = textLike(1000, 2);
  const Outcome packed = compressBuffer(cctx.get(), data);
  EXPECT_EQ(decompressBuffer(dctx.get(), packed.out, data.size()).status, VEXM_ERROR_LIMIT);
  vexm_dctx_reset(dctx.get());
  EXPECT_EQ(decompressBuffer(dctx.get(), packed.out, data.size()).status, VEXM_OK);
}

// ---- One context, many runs ---------------------------------------------------

struct Vector {
  std::string name;
  Bytes input;
};

std::vector<Vector> vectorInputs() {
  std::vector<Vector> out;
  for (const auto& entry : std::filesystem::directory_iterator(dataPath("vectors/input"))) {
    out.push_back({entry.path().filename().string(), readFile(entry.path().string())});
  }
  std::sort(out.begin(), out.end(), [](const Vector& a, const Vector& b) { return a.name < b.name; });
  return out;
}

Bytes expectedFile(const std::string& name, int level) {
  return readFile(dataPath("vectors/expected/" + name + "." + std::to_string(level) + ".vx"));
}

int stopAtOnce(void*, std::uint64_t, std::uint64_t) { return 1; }

// One compression context per level over every reference input, in name
// order and then back again, by buffer and by stream in turn; between them,
// runs that stop early: cancelled, a failing sink, a failing source.
TEST(CApiReuse, OneCompressionContextPerLevelWritesTheReferenceFiles) {
  const std::vector<Vector> inputs = vectorInputs();
  ASSERT_GE(inputs.size(), 10u);
  const Bytes large = textLike(400000, 30);
  for (int level = VEXM_MIN_LEVEL; level <= VEXM_MAX_LEVEL; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    Cctx cctx = newCctx(level);
    ASSERT_TRUE(cctx);
    EXPECT_EQ(vexm_cctx_level(cctx.get()), level);
    std::vector<std::size_t> order(inputs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<std::size_t> back(order.rbegin(), order.rend());
    order.insert(order.end(), back.begin(), back.end());

    for (std::size_t step = 0; step < order.size(); ++step) {
      const Vector& v = inputs[order[step]];
      SCOPED_TRACE(v.name + ", run " + std::to_string(step));
      const Bytes expected = expectedFile(v.name, level);
      Bytes got;
      if (step % 2 == 0) {
        const Outcome r = compressBuffer(cctx.get(), v.input);
        ASSERT_EQ(r.status, VEXM_OK);
        got = r.out;
      } else {
        Source source{&v.input, false, step % 4 == 1 ? std::size_t{5} : std::size_t{0}};
        Sink sink{step % 4 == 3};
        ASSERT_EQ(compressStream(cctx.get(), source, sink), VEXM_OK);
        got = sink.out;
      }
      EXPECT_TRUE(sameBytes(got, expected));

      switch (step % 4) {
        case 0: {  // cancelled by the progress callback, some way into a larger input
          vexm_cctx_set_progress(cctx.get(), stopAtOnce, nullptr);
          EXPECT_EQ(compressBuffer(cctx.get(), large).status, VEXM_ERROR_CANCELLED);
          vexm_cctx_set_progress(cctx.get(), nullptr, nullptr);
          break;
        }
        case 1: {  // the sink fails after its first bytes
          Source source{&large};
          Sink sink{true};
          sink.failAt = 1000;
          EXPECT_EQ(compressStream(cctx.get(), source, sink), VEXM_ERROR_WRITE);
          break;
        }
        case 2: {  // the source fails halfway
          Source source{&large};
          source.failAt = large.size() / 2;
          Sink sink;
          EXPECT_EQ(compressStream(cctx.get(), source, sink), VEXM_ERROR_READ);
          break;
        }
        default:
          if (step % 8 == 3) vexm_cctx_reset(cctx.get());
          break;
      }
    }
  }
}

// A copy of `good` damaged in one of several ways, each one rejected.
Bytes damaged(const Bytes& good, std::size_t kind) {
  Bytes b = good;
  switch (kind % 4) {
    case 0: b.resize(b.size() / 2); break;                      // cut in half
    case 1: b.pop_back(); break;                                // one byte short
    case 2: b[b.size() / 2 + 1] ^= 0x10; break;                 // a bit in the stream
    default: b.push_back(static_cast<std::uint8_t>(kind)); break;  // one byte too many
  }
  return b;
}

struct HeaderLog {
  std::vector<int> slotCounts;
  static int record(void* user, int slotCount) {
    static_cast<HeaderLog*>(user)->slotCounts.push_back(slotCount);
    return 0;
  }
};

// One decompression context over every reference file of every level, the
// levels mixed, a damaged file or an interrupted run between every two
// good ones.
TEST(CApiReuse, OneDecompressionContextRestoresEveryReferenceFile) {
  const std::vector<Vector> inputs = vectorInputs();
  struct File {
    const Vector* vector;
    int level;
    Bytes packed;
  };
  std::vector<File> files;
  for (const Vector& v : inputs) {
    for (int level = VEXM_MIN_LEVEL; level <= VEXM_MAX_LEVEL; ++level) files.push_back({&v, level, expectedFile(v.name, level)});
  }
  // Levels and sizes in a scrambled but fixed order.
  for (std::size_t i = 0; i < files.size(); ++i) std::swap(files[i], files[(i * 7919 + 13) % files.size()]);

  Dctx dctx = newDctx();
  ASSERT_TRUE(dctx);
  HeaderLog log;
  vexm_dctx_set_header_callback(dctx.get(), HeaderLog::record, &log);
  // An ordinary file of several progress steps, for the runs that stop
  // partway through decoding.
  const Bytes longInput = textLike(300000, 31);
  Bytes longFile;
  {
    Cctx cctx = newCctx(5);
    ASSERT_TRUE(cctx);
    longFile = compressBuffer(cctx.get(), longInput).out;
    ASSERT_FALSE(lengthStated(longFile));
  }

  std::size_t headers = 0;
  for (std::size_t step = 0; step < files.size(); ++step) {
    const File& f = files[step];
    SCOPED_TRACE(f.vector->name + "." + std::to_string(f.level) + ", run " + std::to_string(step));
    Bytes got;
    if (step % 3 == 0) {
      const Outcome r = decompressBuffer(dctx.get(), f.packed, f.vector->input.size());
      ASSERT_EQ(r.status, VEXM_OK);
      got = r.out;
    } else {
      Source source{&f.packed, step % 3 == 1, step % 6 == 2 ? std::size_t{3} : std::size_t{0}};
      Sink sink;
      ASSERT_EQ(decompressStream(dctx.get(), source, sink), VEXM_OK);
      got = sink.out;
    }
    EXPECT_TRUE(sameBytes(got, f.vector->input));
    ++headers;
    ASSERT_EQ(log.slotCounts.size(), headers);
    EXPECT_EQ(log.slotCounts.back(), vexm_slot_count_for_level(f.level));

    // Then a run that fails, on another file.
    const File& other = files[(step * 31 + 5) % files.size()];
    if (step % 5 == 4) {
      // Stopped by the progress callback, or by the bound, partway in.
      vexm_dctx_set_progress(dctx.get(), stopAtOnce, nullptr);
      EXPECT_EQ(decompressBuffer(dctx.get(), longFile, longInput.size()).status, VEXM_ERROR_CANCELLED);
      vexm_dctx_set_progress(dctx.get(), nullptr, nullptr);
      vexm_dctx_set_max_output(dctx.get(), longInput.size() / 2);
      Source source{&longFile, step % 2 == 0};
      Sink sink;
      EXPECT_EQ(decompressStream(dctx.get(), source, sink), VEXM_ERROR_LIMIT);
      vexm_dctx_set_max_output(dctx.get(), UINT64_MAX);
      headers += 2;
      ASSERT_EQ(log.slotCounts.size(), headers);
    } else {
      // Through a stream with no bound, so that damage is the only reason
      // to refuse (a damaged stated length could also pass a buffer's room).
      const Bytes bad = damaged(other.packed, step);
      SCOPED_TRACE("damaged " + other.vector->name + "." + std::to_string(other.level) + " (" +
                   std::to_string(step % 4) + ")");
      Source source{&bad, step % 2 == 0, step % 3 == 0 ? std::size_t{2} : std::size_t{0}};
      Sink sink;
      EXPECT_EQ(decompressStream(dctx.get(), source, sink), VEXM_ERROR_CORRUPT);
      // The damage may be seen before or after the header.
      EXPECT_LE(log.slotCounts.size(), headers + 1);
      headers = log.slotCounts.size();
    }
  }
}

// What a context holds follows what its runs reached: little for a small
// input, tens of MiB once an input with many byte pairs has filled lists,
// and that stays until the context is freed.
TEST(CApiReuse, MemoryInUseFollowsWhatRunsReached) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const Bytes small = textLike(1024, 41);
  const Bytes wide = randomBytes(64 * 1024, 42);
  Cctx cctx = newCctx(8);
  Dctx dctx = newDctx();
  ASSERT_TRUE(cctx && dctx);
  EXPECT_EQ(vexm_cctx_memory_in_use(nullptr), 0u);
  EXPECT_EQ(vexm_dctx_memory_in_use(nullptr), 0u);

  const Outcome packedSmall = compressBuffer(cctx.get(), small);
  ASSERT_EQ(decompressBuffer(dctx.get(), packedSmall.out, small.size()).status, VEXM_OK);
  const std::size_t cctxSmall = vexm_cctx_memory_in_use(cctx.get());
  const std::size_t dctxSmall = vexm_dctx_memory_in_use(dctx.get());
  EXPECT_LT(cctxSmall, 4 * kMiB);
  EXPECT_LT(dctxSmall, 4 * kMiB);

  const Outcome packedWide = compressBuffer(cctx.get(), wide);
  ASSERT_EQ(decompressBuffer(dctx.get(), packedWide.out, wide.size()).status, VEXM_OK);
  EXPECT_GT(vexm_cctx_memory_in_use(cctx.get()), 32 * kMiB);
  EXPECT_GT(vexm_dctx_memory_in_use(dctx.get()), 32 * kMiB);
  // A small run afterwards leaves the pages that the wide one took.
  const std::size_t cctxWide = vexm_cctx_memory_in_use(cctx.get());
  EXPECT_EQ(compressBuffer(cctx.get(), small).out, packedSmall.out);
  EXPECT_EQ(vexm_cctx_memory_in_use(cctx.get()), cctxWide);
}

// ---- Threads ------------------------------------------------------------------

TEST(CApiThreads, SeparateContextsRunTogether) {
  struct Job {
    Bytes input;
    int level;
    Bytes packed;  // single-threaded
    Bytes gotPacked;
    Bytes gotRestored;
  };
  Job jobs[] = {{textLike(120000, 40), 6, {}, {}, {}}, {withUnseenEnd(random7(60000, 41)), 2, {}, {}, {}}};
  for (Job& job : jobs) {
    Cctx cctx = newCctx(job.level);
    ASSERT_TRUE(cctx);
    job.packed = compressBuffer(cctx.get(), job.input).out;
  }
  std::vector<std::thread> threads;
  for (Job& job : jobs) {
    threads.emplace_back([&job] {
      vexm_cctx* cctx = nullptr;
      vexm_dctx* dctx = nullptr;
      if (vexm_cctx_create(&cctx, job.level) == VEXM_OK && vexm_dctx_create(&dctx) == VEXM_OK) {
        for (int round = 0; round < 3; ++round) {
          Bytes packed(vexm_compress_bound(job.input.size()));
          std::size_t size = 0;
          if (vexm_compress(cctx, packed.data(), packed.size(), &size, job.input.data(), job.input.size()) != VEXM_OK) break;
          packed.resize(size);
          Bytes restored(job.input.size());
          if (vexm_decompress(dctx, restored.data(), restored.size(), &size, packed.data(), packed.size()) != VEXM_OK) break;
          restored.resize(size);
          job.gotPacked = packed;
          job.gotRestored = restored;
        }
      }
      vexm_cctx_free(cctx);
      vexm_dctx_free(dctx);
    });
  }
  for (auto& t : threads) t.join();
  for (const Job& job : jobs) {
    EXPECT_TRUE(sameBytes(job.gotPacked, job.packed));
    EXPECT_TRUE(sameBytes(job.gotRestored, job.input));
  }
}

// ---- Callbacks ----------------------------------------------------------------

struct ProgressLog {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  std::size_t stopAt = SIZE_MAX;  // returns nonzero on this call (counted from 0)
  static int record(void* user, std::uint64_t uncompressed, std::uint64_t compressed) {
    auto* self = static_cast<ProgressLog*>(user);
    self->calls.emplace_back(uncompressed, compressed);
    return self->calls.size() - 1 == self->stopAt ? 1 : 0;
  }
};

::testing::AssertionResult progressEndsAt(const ProgressLog& log, std::uint64_t uncompressed, std::uint64_t packedSize) {
  if (log.calls.empty()) return ::testing::AssertionFailure() << "no progress report";
  for (std::size_t i = 1; i < log.calls.size(); ++i) {
    if (log.calls[i].first < log.calls[i - 1].first || log.calls[i].second < log.calls[i - 1].second) {
      return ::testing::AssertionFailure() << "counts go back at report " << i;
    }
  }
  const auto& last = log.calls.back();
  if (last.first != uncompressed) {
    return ::testing::AssertionFailure() << "last report " << last.first << " uncompressed bytes, want " << uncompressed;
  }
  // The coded stream, without the header byte and the stated length.
  if (last.second > packedSize || last.second + 9 < packedSize) {
    return ::testing::AssertionFailure() << "last report " << last.second << " coded bytes of a file of " << packedSize;
  }
  // Roughly one report per 64 KiB and one at the end.
  const std::uint64_t steps = uncompressed / 65536;
  if (log.calls.size() < steps || log.calls.size() > 2 * steps + 2) {
    return ::testing::AssertionFailure() << log.calls.size() << " reports for " << uncompressed << " bytes";
  }
  return ::testing::AssertionSuccess();
}

TEST(CApiCallbacks, ProgressEndsAtTheInputSize) {
  Cctx cctx = newCctx(6);
  Dctx dctx = newDctx();
  ASSERT_TRUE(cctx && dctx);
  for (const Bytes& data : {Bytes{}, textLike(1000, 1), textLike(400000, 2), withUnseenEnd(random7(300000, 3))}) {
    SCOPED_TRACE("input of " + std::to_string(data.size()) + " bytes");
    ProgressLog clog;
    vexm_cctx_set_progress(cctx.get(), ProgressLog::record, &clog);
    const Outcome packed = compressBuffer(cctx.get(), data);
    ASSERT_EQ(packed.status, VEXM_OK);
    EXPECT_TRUE(progressEndsAt(clog, data.size(), packed.out.size())) << "compression, buffer";
    ProgressLog streamLog;
    vexm_cctx_set_progress(cctx.get(), ProgressLog::record, &streamLog);
    Source source{&data, false, 0};
    Sink sink{false};
    ASSERT_EQ(compressStream(cctx.get(), source, sink), VEXM_OK);
    EXPECT_EQ(streamLog.calls, clog.calls) << "compression, stream";

    ProgressLog dlog;
    vexm_dctx_set_progress(dctx.get(), ProgressLog::record, &dlog);
    EXPECT_EQ(decompressBuffer(dctx.get(), packed.out, data.size()).status, VEXM_OK);
    EXPECT_TRUE(progressEndsAt(dlog, data.size(), packed.out.size())) << "decompression, buffer";
    for (bool seek : {false, true}) {
      ProgressLog slog;
      vexm_dctx_set_progress(dctx.get(), ProgressLog::record, &slog);
      Source packedSource{&packed.out, seek};
      Sink restored;
      EXPECT_EQ(decompressStream(dctx.get(), packedSource, restored), VEXM_OK);
      EXPECT_TRUE(progressEndsAt(slog, data.size(), packed.out.size())) << "decompression, stream";
    }

    // Stopping at the last report still cancels the run.
    ProgressLog stopping;
    stopping.stopAt = clog.calls.size() - 1;
    vexm_cctx_set_progress(cctx.get(), ProgressLog::record, &stopping);
    EXPECT_EQ(compressBuffer(cctx.get(), data).status, VEXM_ERROR_CANCELLED);
    EXPECT_EQ(stopping.calls.size(), clog.calls.size());
    stopping.calls.clear();
    stopping.stopAt = dlog.calls.size() - 1;
    vexm_dctx_set_progress(dctx.get(), ProgressLog::record, &stopping);
    EXPECT_EQ(decompressBuffer(dctx.get(), packed.out, data.size()).status, VEXM_ERROR_CANCELLED);
    EXPECT_EQ(stopping.calls.size(), dlog.calls.size());
  }

  // A reset takes the callback away.
  ProgressLog log;
  vexm_cctx_set_progress(cctx.get(), ProgressLog::record, &log);
  vexm_dctx_set_progress(dctx.get(), ProgressLog::record, &log);
  vexm_cctx_reset(cctx.get());
  vexm_dctx_reset(dctx.get());
  const Outcome packed = compressBuffer(cctx.get(), textLike(1000, 1));
  EXPECT_EQ(decompressBuffer(dctx.get(), packed.out, 1000).status, VEXM_OK);
  EXPECT_TRUE(log.calls.empty());
}

int refuseHeader(void* user, int slotCount) {
  static_cast<HeaderLog*>(user)->slotCounts.push_back(slotCount);
  return 1;
}

TEST(CApiCallbacks, HeaderCallbackGetsTheSlotCount) {
  Dctx dctx = newDctx();
  ASSERT_TRUE(dctx);
  for (int level = VEXM_MIN_LEVEL; level <= VEXM_MAX_LEVEL; ++level) {
    Cctx cctx = newCctx(level);
    ASSERT_TRUE(cctx);
    for (const Bytes& data : {textLike(5000, 5), withUnseenEnd(textLike(5000, 5))}) {
      SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(data.size()) + " bytes");
      const Outcome packed = compressBuffer(cctx.get(), data);
      ASSERT_EQ(packed.status, VEXM_OK);
      HeaderLog log;
      vexm_dctx_set_header_callback(dctx.get(), HeaderLog::record, &log);
      EXPECT_EQ(decompressBuffer(dctx.get(), packed.out, data.size()).status, VEXM_OK);
      EXPECT_EQ(log.slotCounts, std::vector<int>{vexm_slot_count_for_level(level)});

      // Refusing the header stops the run before any output.
      HeaderLog refused;
      vexm_dctx_set_header_callback(dctx.get(), refuseHeader, &refused);
      Source source{&packed.out, level % 2 == 0};
      Sink sink;
      EXPECT_EQ(decompressStream(dctx.get(), source, sink), VEXM_ERROR_CANCELLED);
      EXPECT_TRUE(sink.out.empty());
      EXPECT_EQ(refused.slotCounts, std::vector<int>{vexm_slot_count_for_level(level)});
    }
  }
}

// A progress callback that calls a setter or a reset on its own context,
// once, and counts its reports.
struct SetterInCallback {
  std::function<vexm_status()> setter;
  vexm_status status = VEXM_OK;  // the setter's
  int reports = 0;
  static int onProgress(void* user, std::uint64_t, std::uint64_t) {
    auto* self = static_cast<SetterInCallback*>(user);
    if (self->reports++ == 0) self->status = self->setter();
    return 0;
  }
};

// A setter or a reset called from a callback of a run on its own context is
// refused with VEXM_ERROR_BUSY and changes nothing, in that run or the next:
// the callbacks go on, the stream layout stays, the bound still binds.
TEST(CApiCallbacks, SetterFromACallbackIsRefusedAndChangesNothing) {
  const Bytes input = textLike(300000, 9);
  const Bytes larger = textLike(input.size() + 1, 10);
  Cctx reference = newCctx(3);
  ASSERT_EQ(vexm_cctx_set_stream_layout(reference.get(), 1), VEXM_OK);
  const Outcome packed = compressBuffer(reference.get(), input);
  const Outcome largerPacked = compressBuffer(reference.get(), larger);
  ASSERT_EQ(packed.status, VEXM_OK);
  ASSERT_EQ(largerPacked.status, VEXM_OK);
  ASSERT_TRUE(lengthStated(packed.out));

  const struct {
    const char* name;
    std::function<vexm_status(vexm_cctx*)> call;
  } compression[] = {
      {"vexm_cctx_set_progress", [](vexm_cctx* c) { return vexm_cctx_set_progress(c, nullptr, nullptr); }},
      {"vexm_cctx_set_threads", [](vexm_cctx* c) { return vexm_cctx_set_threads(c, 2); }},
      {"vexm_cctx_set_stream_layout", [](vexm_cctx* c) { return vexm_cctx_set_stream_layout(c, 0); }},
      {"vexm_cctx_reset", [](vexm_cctx* c) { return vexm_cctx_reset(c); }},
  };
  for (const auto& s : compression) {
    SCOPED_TRACE(s.name);
    Cctx cctx = newCctx(3);
    SetterInCallback probe;
    probe.setter = [&] { return s.call(cctx.get()); };
    ASSERT_EQ(vexm_cctx_set_stream_layout(cctx.get(), 1), VEXM_OK);
    ASSERT_EQ(vexm_cctx_set_progress(cctx.get(), SetterInCallback::onProgress, &probe), VEXM_OK);
    const Outcome first = compressBuffer(cctx.get(), input);
    EXPECT_EQ(probe.status, VEXM_ERROR_BUSY);
    ASSERT_EQ(first.status, VEXM_OK);
    EXPECT_TRUE(sameBytes(first.out, packed.out));
    EXPECT_GT(probe.reports, 1) << "the run lost its progress callback";
    const int reports = probe.reports;
    const Outcome next = compressBuffer(cctx.get(), input);
    EXPECT_TRUE(sameBytes(next.out, packed.out)) << "the next run lost the stream layout";
    EXPECT_GT(probe.reports, reports) << "the next run lost its progress callback";
  }

  const struct {
    const char* name;
    std::function<vexm_status(vexm_dctx*)> call;
  } decompression[] = {
      {"vexm_dctx_set_progress", [](vexm_dctx* d) { return vexm_dctx_set_progress(d, nullptr, nullptr); }},
      {"vexm_dctx_set_header_callback",
       [](vexm_dctx* d) { return vexm_dctx_set_header_callback(d, nullptr, nullptr); }},
      {"vexm_dctx_set_max_output", [](vexm_dctx* d) { return vexm_dctx_set_max_output(d, UINT64_MAX); }},
      {"vexm_dctx_reset", [](vexm_dctx* d) { return vexm_dctx_reset(d); }},
  };
  for (const auto& s : decompression) {
    SCOPED_TRACE(s.name);
    Dctx dctx = newDctx();
    SetterInCallback probe;
    probe.setter = [&] { return s.call(dctx.get()); };
    HeaderLog headers;
    ASSERT_EQ(vexm_dctx_set_progress(dctx.get(), SetterInCallback::onProgress, &probe), VEXM_OK);
    ASSERT_EQ(vexm_dctx_set_header_callback(dctx.get(), HeaderLog::record, &headers), VEXM_OK);
    ASSERT_EQ(vexm_dctx_set_max_output(dctx.get(), input.size()), VEXM_OK);
    // Room for more than the bound, so that the bound is what binds.
    const Outcome first = decompressBuffer(dctx.get(), packed.out, larger.size());
    EXPECT_EQ(probe.status, VEXM_ERROR_BUSY);
    ASSERT_EQ(first.status, VEXM_OK);
    EXPECT_TRUE(sameBytes(first.out, input));
    EXPECT_GT(probe.reports, 1) << "the run lost its progress callback";
    const int reports = probe.reports;
    EXPECT_EQ(decompressBuffer(dctx.get(), packed.out, larger.size()).status, VEXM_OK);
    EXPECT_GT(probe.reports, reports) << "the next run lost its progress callback";
    EXPECT_EQ(headers.slotCounts.size(), 2u) << "the next run lost its header callback";
    EXPECT_EQ(decompressBuffer(dctx.get(), largerPacked.out, larger.size()).status, VEXM_ERROR_LIMIT);
  }
}

// ---- Inspecting a file ------------------------------------------------------

// vexm_read_info states what the file's own bytes say, through a source
// with seek or without, and refuses what cannot begin a compressed file.
TEST(CApiInfo, ReadsLevelLayoutAndSizes) {
  Cctx c3 = newCctx(3), c8 = newCctx(8);
  const Bytes text = textLike(20000, 5);
  const Bytes unseen = withUnseenEnd(textLike(3000, 3));
  const struct {
    const char* name;
    Bytes packed;
    int level;
    bool lengthStated;
    std::uint64_t restored;
  } cases[] = {
      {"ordinary", compressBuffer(c3.get(), text).out, 3, false, 0},
      {"length-stated", compressBuffer(c8.get(), unseen).out, 8, true, unseen.size()},
      {"empty input", compressBuffer(c3.get(), {}).out, 3, true, 0},
      {"another encoder's slot count", Bytes{100, 0, 0, 0}, -1, false, 0},
  };
  for (const auto& c : cases) {
    for (bool seek : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (seek ? ", seek" : ", no seek"));
      Source source(&c.packed, seek, 3);
      const vexm_source api = source.api();
      vexm_info info;
      info.struct_size = sizeof info;
      ASSERT_EQ(vexm_read_info(&api, &info), VEXM_OK);
      EXPECT_EQ(info.level, c.level);
      EXPECT_EQ(info.slot_count, c.level >= 0 ? vexm_slot_count_for_level(c.level) : 100);
      EXPECT_EQ(info.length_stated != 0, c.lengthStated);
      EXPECT_EQ(info.compressed_size, c.packed.size());
      EXPECT_EQ(info.restored_size, c.restored);
      EXPECT_FALSE(source.badSeek);
    }
  }

  const Bytes notVexm[] = {{}, {0}, {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {0, 6, 0}};
  for (const Bytes& bytes : notVexm) {
    Source source(&bytes);
    const vexm_source api = source.api();
    vexm_info info;
    info.struct_size = sizeof info;
    EXPECT_EQ(vexm_read_info(&api, &info), VEXM_ERROR_CORRUPT) << bytes.size() << " bytes";
  }

  // A caller's shorter struct is written only as far as it reaches.
  const Bytes packed = compressBuffer(c3.get(), text).out;
  Source source(&packed);
  const vexm_source api = source.api();
  vexm_info info;
  std::memset(&info, 0xAB, sizeof info);
  info.struct_size = offsetof(vexm_info, compressed_size);
  ASSERT_EQ(vexm_read_info(&api, &info), VEXM_OK);
  EXPECT_EQ(info.level, 3);
  EXPECT_EQ(info.compressed_size, 0xABABABABABABABABull);
}

// ---- The rest of the interface -------------------------------------------------

TEST(CApiBasics, VersionAndMessages) {
  EXPECT_STREQ(vexm_version_string(), VEXM_VERSION_STRING);
  EXPECT_EQ(vexm_version_number(), static_cast<unsigned>(VEXM_VERSION_NUMBER));
  EXPECT_EQ(VEXM_VERSION_NUMBER, VEXM_VERSION_MAJOR * 10000 + VEXM_VERSION_MINOR * 100 + VEXM_VERSION_PATCH);

  std::set<std::string> texts;
  for (int code = VEXM_OK; code <= VEXM_ERROR_INPUT_CHANGED; ++code) {
    const char* text = vexm_status_message(static_cast<vexm_status>(code));
    ASSERT_NE(text, nullptr) << code;
    EXPECT_STRNE(text, "") << code;
    EXPECT_STRNE(text, "unknown error") << code;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), 15u) << "two codes share a message";
  // Codes this library does not know (within the range the enumeration can
  // hold in C++).
  EXPECT_STREQ(vexm_status_message(static_cast<vexm_status>(15)), "unknown error");
}

TEST(CApiBasics, LevelsAndBounds) {
  const int slots[] = {1, 2, 4, 8, 16, 32, 64, 128, 255};
  for (int level = VEXM_MIN_LEVEL; level <= VEXM_MAX_LEVEL; ++level) {
    EXPECT_EQ(vexm_slot_count_for_level(level), slots[level]) << level;
  }
  EXPECT_EQ(vexm_slot_count_for_level(-3), 1);
  EXPECT_EQ(vexm_slot_count_for_level(40), 255);

  for (int level : {VEXM_MAX_LEVEL + 1, VEXM_MIN_LEVEL - 1, 1000}) {
    int dummy = 0;
    vexm_cctx* cctx = reinterpret_cast<vexm_cctx*>(&dummy);
    EXPECT_EQ(vexm_cctx_create(&cctx, level), VEXM_ERROR_ARGUMENT) << level;
    EXPECT_EQ(cctx, nullptr) << level;
  }

  EXPECT_EQ(vexm_compress_bound(0), 64u);
  EXPECT_EQ(vexm_compress_bound(1000), 5064u);
  EXPECT_EQ(vexm_compress_bound(SIZE_MAX / 5), SIZE_MAX);
  EXPECT_EQ(vexm_compress_bound(SIZE_MAX), SIZE_MAX);

  vexm_cctx_free(nullptr);
  vexm_dctx_free(nullptr);
}

TEST(CApiBasics, NullPointersAreRefused) {
  Cctx cctx = newCctx(1);
  Dctx dctx = newDctx();
  ASSERT_TRUE(cctx && dctx);
  const std::uint8_t in[4] = {1, 2, 3, 4};
  std::uint8_t out[128];
  std::size_t size = 0;
  EXPECT_EQ(vexm_cctx_create(nullptr, 6), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_dctx_create(nullptr), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_compress(nullptr, out, sizeof out, &size, in, sizeof in), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_compress(cctx.get(), nullptr, sizeof out, &size, in, sizeof in), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_compress(cctx.get(), out, sizeof out, nullptr, in, sizeof in), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_compress(cctx.get(), out, sizeof out, &size, nullptr, sizeof in), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_decompress(nullptr, out, sizeof out, &size, in, sizeof in), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_decompress(dctx.get(), out, sizeof out, &size, nullptr, sizeof in), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_decompress(dctx.get(), nullptr, sizeof out, &size, in, sizeof in), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_decompress(dctx.get(), out, sizeof out, nullptr, in, sizeof in), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_compress_file(nullptr, "in", "out", nullptr), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_compress_file(cctx.get(), nullptr, "out", nullptr), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_decompress_file(dctx.get(), "in", nullptr, nullptr), VEXM_ERROR_ARGUMENT);

  Bytes data = {1, 2, 3};
  Source source{&data};
  Sink sink;
  const vexm_source s = source.api();
  const vexm_sink k = sink.api();
  vexm_source noRead = s;
  noRead.read = nullptr;
  vexm_sink noWrite = k;
  noWrite.write = nullptr;
  EXPECT_EQ(vexm_compress_stream(nullptr, &s, &k), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_compress_stream(cctx.get(), nullptr, &k), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_compress_stream(cctx.get(), &s, nullptr), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_compress_stream(cctx.get(), &noRead, &k), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_compress_stream(cctx.get(), &s, &noWrite), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_decompress_stream(nullptr, &s, &k), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_decompress_stream(dctx.get(), nullptr, &k), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_decompress_stream(dctx.get(), &noRead, &k), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_decompress_stream(dctx.get(), &s, &noWrite), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_decompress_stream(dctx.get(), &s, nullptr), VEXM_ERROR_ARGUMENT);
  EXPECT_TRUE(sink.out.empty());
  EXPECT_EQ(vexm_cctx_set_stream_layout(nullptr, 1), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_cctx_set_progress(nullptr, nullptr, nullptr), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_cctx_reset(nullptr), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_dctx_set_progress(nullptr, nullptr, nullptr), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_dctx_set_header_callback(nullptr, nullptr, nullptr), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_dctx_set_max_output(nullptr, 0), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_dctx_reset(nullptr), VEXM_ERROR_ARGUMENT);

  // The buffer steps: every pointer, and each pos within its size.
  int finished = 7;
  vexm_in_buffer ib{in, sizeof in, 0};
  vexm_out_buffer ob{out, sizeof out, 0};
  const struct {
    const char* name;
    vexm_cctx* c;
    vexm_out_buffer o;
    vexm_in_buffer i;
    int* finished;
  } steps[] = {
      {"no context", nullptr, ob, ib, &finished},
      {"no finished", cctx.get(), ob, ib, nullptr},
      {"no room pointer", cctx.get(), {nullptr, 10, 0}, ib, &finished},
      {"no input pointer", cctx.get(), ob, {nullptr, 10, 0}, &finished},
      {"room pos past its size", cctx.get(), {out, 4, 5}, ib, &finished},
      {"input pos past its size", cctx.get(), ob, {in, 4, 5}, &finished},
  };
  for (const auto& step : steps) {
    vexm_out_buffer o = step.o;
    vexm_in_buffer i = step.i;
    EXPECT_EQ(vexm_compress_update(step.c, &o, &i, 1, step.finished), VEXM_ERROR_ARGUMENT) << step.name;
    EXPECT_EQ(o.pos, step.o.pos) << step.name;
    EXPECT_EQ(i.pos, step.i.pos) << step.name;
  }
  EXPECT_EQ(vexm_compress_update(cctx.get(), nullptr, &ib, 1, &finished), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_compress_update(cctx.get(), &ob, nullptr, 1, &finished), VEXM_ERROR_ARGUMENT);

  // No bytes need no pointer.
  ASSERT_EQ(vexm_compress(cctx.get(), out, sizeof out, &size, nullptr, 0), VEXM_OK);
  const Bytes packed(out, out + size);
  EXPECT_EQ(vexm_decompress(dctx.get(), nullptr, 0, &size, packed.data(), packed.size()), VEXM_OK);
  EXPECT_EQ(size, 0u);
}

// Sets TMPDIR for the life of the object ("" included), then puts back
// what was there.
class TemporaryFolderSetting {
 public:
  explicit TemporaryFolderSetting(const std::string& value) {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~TemporaryFolderSetting() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TemporaryFolderSetting(const TemporaryFolderSetting&) = delete;
  TemporaryFolderSetting& operator=(const TemporaryFolderSetting&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Without a rewrite function a compressed output of more than 1 MiB from a
// source that cannot seek waits in a temporary file; the folder is $TMPDIR
// when it is set and not empty, else /tmp. One that cannot be used fails the
// run with its own code and the errno of the call that failed. Smaller
// outputs wait in memory and need none, and with a rewrite function nothing
// is held back. A length-stated input of more than 1 MiB without seek needs
// none either.
TEST(CApiBasics, UnusableTemporaryDirectoryIsReported) {
  namespace fs = std::filesystem;
  const fs::path base = fs::temp_directory_path() / ("vexm-tmpdir-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "locked");
  writeFile((base / "file").string(), {'x'});
  fs::permissions(base / "locked", fs::perms::owner_read | fs::perms::owner_exec);

  Cctx cctx = newCctx(0);
  Dctx dctx = newDctx();
  ASSERT_TRUE(cctx && dctx);
  const Bytes small = random7(100000, 1);
  const Bytes large = random7(1300000, 5);
  const Bytes stated = withUnseenEnd(random7(1300000, 4));
  const Bytes largePacked = compressBuffer(cctx.get(), large).out;
  const Bytes statedPacked = compressBuffer(cctx.get(), stated).out;
  ASSERT_GT(largePacked.size(), std::size_t{1} << 20);
  ASSERT_TRUE(lengthStated(statedPacked));
  ASSERT_GT(statedPacked.size(), std::size_t{1} << 20);

  struct Case {
    const char* name;
    std::string folder;
    int error;  // 0: usable
  };
  std::vector<Case> cases = {
      {"missing folder", (base / "none").string(), ENOENT},
      {"a file, not a folder", (base / "file").string(), ENOTDIR},
      {"empty, so /tmp", "", 0},
  };
  // The superuser writes where the permission bits say no.
  if (::geteuid() != 0) cases.push_back({"folder not writable", (base / "locked").string(), EACCES});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryFolderSetting setting(c.folder);
    const vexm_status want = c.error == 0 ? VEXM_OK : VEXM_ERROR_TEMPORARY_FILE;

    Source largeSource{&large, false};
    Sink largeSink{false};
    EXPECT_EQ(compressStream(cctx.get(), largeSource, largeSink), want);
    EXPECT_EQ(vexm_cctx_system_error(cctx.get()), c.error);
    EXPECT_TRUE(c.error != 0 ? largeSink.out.empty() : sameBytes(largeSink.out, largePacked));

    Source statedSource{&statedPacked, false};
    Sink restored;
    EXPECT_EQ(decompressStream(dctx.get(), statedSource, restored), VEXM_OK);
    EXPECT_TRUE(sameBytes(restored.out, stated));

    Source smallSource{&small};
    Sink smallSink{false};
    EXPECT_EQ(compressStream(cctx.get(), smallSource, smallSink), VEXM_OK);
    Source again{&large};
    Sink streaming{true};
    EXPECT_EQ(compressStream(cctx.get(), again, streaming), VEXM_OK);
  }
  fs::permissions(base / "locked", fs::perms::owner_all);
  fs::remove_all(base);
}

}  // namespace
}  // namespace vexm::test
