// buffer_step_test.cc - vexm_decompress_update: every cut of the input and
// of the output gives the bytes and the status of the buffer call, an
// ordinary file's steps stop at its last byte, and a stream's end, failure
// or abandonment leaves the context as the other calls do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "format/stream_layout.h"
#include "test_support.h"
#include "vexm/vexm.hpp"

namespace vexm::test {
namespace {

constexpr std::uint64_t kBound = 1u << 20;

struct Outcome {
  vexm_status status = VEXM_OK;
  Bytes out;
  bool truncated = false;
  std::size_t used = 0;  // input bytes taken
  bool finished = false;
};

// The buffer call, with the bound the steps have.
Outcome viaBuffer(vexm_dctx* dctx, const Bytes& file) {
  vexm_dctx_set_max_output(dctx, kBound);
  Outcome r;
  r.out.resize(kBound + 1);  // more than the bound, so that the bound is what binds
  std::size_t size = 0;
  r.status = vexm_decompress(dctx, r.out.data(), r.out.size(), &size, file.data(), file.size());
  r.out.resize(size);
  r.truncated = vexm_dctx_truncated(dctx) != 0;
  r.used = file.size();
  r.finished = r.status == VEXM_OK;
  return r;
}

// How a caller cuts its input and its room for output: a fixed size, or 0
// for sizes drawn from 1 to 300.
struct Steps {
  const char* name;
  std::size_t in;
  std::size_t out;
};

const Steps kSteps[] = {
    {"one byte in, one out", 1, 1},
    {"random cuts", 0, 0},
    {"all in at once, one out", SIZE_MAX, 1},
    {"one byte in, room for all", 1, kBound + 1},
};

// A new stream on `dctx` fed `file` in steps: input a step leaves unused is
// offered again with what follows, and the last step says the input is
// complete. Once it has ended or failed, one more call must say the same
// and use nothing.
Outcome viaSteps(vexm_dctx* dctx, const Bytes& file, const Steps& steps, std::uint32_t seed) {
  vexm_dctx_reset(dctx);
  vexm_dctx_set_max_output(dctx, kBound);
  std::mt19937 random(seed);
  auto pick = [&](std::size_t fixed) { return fixed != 0 ? fixed : 1 + std::size_t{random() % 300}; };
  Outcome r;
  Bytes room;
  int finished = 0;
  // Steps that use nothing, with room and all the input offered: at most one.
  for (int idle = 0; idle < 2;) {
    const std::size_t n = std::min(pick(steps.in), file.size() - r.used);
    vexm_in_buffer in{file.data() + r.used, n, 0};
    room.resize(std::min<std::size_t>(pick(steps.out), kBound + 1));
    vexm_out_buffer out{room.data(), room.size(), 0};
    r.status = vexm_decompress_update(dctx, &out, &in, r.used + n == file.size(), &finished);
    r.used += in.pos;
    r.out.insert(r.out.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(out.pos));
    if (r.status != VEXM_OK || finished != 0) break;
    idle = in.pos == 0 && out.pos == 0 ? idle + 1 : 0;
  }
  r.finished = finished != 0;
  r.truncated = vexm_dctx_truncated(dctx) != 0;

  std::uint8_t byte = 0;
  vexm_in_buffer more{&byte, 1, 0};
  vexm_out_buffer out{room.data(), room.size(), 0};
  int again = 0;
  EXPECT_EQ(vexm_decompress_update(dctx, &out, &more, 1, &again), r.status) << "the outcome is kept";
  EXPECT_EQ(again, finished);
  EXPECT_EQ(more.pos + out.pos, 0u);
  return r;
}

// What the steps must give for `file`: the buffer call's bytes and status,
// except that an ordinary file followed by more bytes ends at its own end.
void expectAgreement(vexm_dctx* dctx, const Bytes& file, const Outcome& steps) {
  const Outcome whole = viaBuffer(dctx, file);
  if (steps.status == VEXM_OK && steps.used < file.size()) {
    EXPECT_FALSE(format::isLengthStated(file[0])) << "a length-stated file takes all of its input";
    EXPECT_EQ(whole.status, VEXM_ERROR_CORRUPT) << "the buffer call takes the rest as data after the end";
    const Bytes head(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(steps.used));
    const Outcome own = viaBuffer(dctx, head);
    EXPECT_EQ(own.status, VEXM_OK) << "the steps stopped elsewhere than at the file's end";
    EXPECT_TRUE(own.out == steps.out);
    EXPECT_TRUE(steps.finished);
    return;
  }
  EXPECT_EQ(steps.status, whole.status);
  EXPECT_EQ(steps.truncated, whole.truncated);
  EXPECT_EQ(steps.finished, whole.status == VEXM_OK);
  if (whole.status == VEXM_OK) {
    EXPECT_EQ(steps.used, file.size());
    EXPECT_TRUE(steps.out == whole.out) << steps.out.size() << " bytes, want " << whole.out.size();
  }
}

class BufferSteps : public ::testing::Test {
 protected:
  Decompressor decompressor_;
  vexm_dctx* dctx() { return decompressor_.get(); }
};

TEST_F(BufferSteps, EveryVectorInEveryCutGivesTheBufferCallsBytes) {
  for (const ReferenceVector& v : referenceVectors()) {
    const Bytes file = v.expected();
    for (const Steps& steps : kSteps) {
      SCOPED_TRACE(referenceVectorName(v) + ", " + steps.name);
      const Outcome r = viaSteps(dctx(), file, steps, static_cast<std::uint32_t>(file.size()));
      EXPECT_EQ(r.status, VEXM_OK);
      EXPECT_TRUE(r.finished);
      EXPECT_EQ(r.used, file.size());
      EXPECT_TRUE(r.out == v.input()) << r.out.size() << " bytes, want " << v.input().size();
    }
  }
}

// Damage anywhere, a cut anywhere and bytes after the end, in both layouts.
TEST_F(BufferSteps, DamagedCutAndLongerFilesAsTheBufferCall) {
  const struct {
    const char* name;
    int level;
  } samples[] = {{"records", 6}, {"word-salad", 6}, {"pangram-lines", 0}, {"random-4k", 8},
                 {"three-bytes", 6}, {"two-zeros", 6}, {"empty", 3}, {"runs-mixed", 8}};
  for (const auto& s : samples) {
    const ReferenceVector v{s.name, s.level};
    const Bytes file = v.expected();
    std::vector<std::pair<std::string, Bytes>> variants;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, file.size() / 3, file.size() - 9,
                             file.size() - 8, file.size() - 1}) {
      if (size < file.size()) {
        variants.emplace_back("cut to " + std::to_string(size),
                              Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size)));
      }
    }
    for (std::size_t i = 0; i < 8; ++i) {
      Bytes flipped = file;
      const std::size_t at = (i * file.size()) / 8 + (i % 2);
      flipped[std::min(at, file.size() - 1)] ^= static_cast<std::uint8_t>(0x81 >> i);
      variants.emplace_back("flip at " + std::to_string(at), flipped);
    }
    for (const Bytes& tail : {Bytes{0}, Bytes{0x5A, 0xA5, 0x00, 0xFF}, file}) {
      Bytes longer = file;
      longer.insert(longer.end(), tail.begin(), tail.end());
      variants.emplace_back(std::to_string(tail.size()) + " bytes after", longer);
    }
    for (const auto& [what, bytes] : variants) {
      for (const Steps& steps : kSteps) {
        SCOPED_TRACE(referenceVectorName(v) + ", " + what + ", " + steps.name);
        expectAgreement(dctx(), bytes, viaSteps(dctx(), bytes, steps, static_cast<std::uint32_t>(bytes.size())));
      }
    }
  }
}

int stopOnHeader(void* user, int slotCount) {
  *static_cast<int*>(user) = slotCount;
  return 1;
}

// The bound and the header callback, set on the context, apply to the
// steps as to the buffer call; the bound is checked at the stated length
// where there is one.
TEST_F(BufferSteps, BoundAndHeaderCallbackApply) {
  for (const char* name : {"records", "word-salad"}) {
    const ReferenceVector v{name, 6};
    const Bytes file = v.expected();
    const Bytes input = v.input();
    SCOPED_TRACE(name);
    Bytes room(input.size());
    int finished = 0;
    vexm_dctx_reset(dctx());
    vexm_dctx_set_max_output(dctx(), input.size() - 1);
    vexm_in_buffer in{file.data(), file.size(), 0};
    vexm_out_buffer out{room.data(), room.size(), 0};
    EXPECT_EQ(vexm_decompress_update(dctx(), &out, &in, 1, &finished), VEXM_ERROR_LIMIT);
    EXPECT_EQ(finished, 0);
    EXPECT_LT(out.pos, input.size());

    vexm_dctx_reset(dctx());
    int seen = 0;
    vexm_dctx_set_header_callback(dctx(), stopOnHeader, &seen);
    in.pos = out.pos = 0;
    EXPECT_EQ(vexm_decompress_update(dctx(), &out, &in, 1, &finished), VEXM_ERROR_CANCELLED);
    EXPECT_EQ(seen, 64);
    EXPECT_EQ(out.pos, 0u);
  }
}

// A stream left midway by a reset, a buffer call or a begin: the next
// update begins a new stream, which restores its file whole.
TEST_F(BufferSteps, AbandonedStreamLeavesTheContextWhole) {
  const Bytes first = ReferenceVector{"word-salad", 8}.expected();
  const ReferenceVector next{"records", 2};
  const Bytes small = ReferenceVector{"ab-run", 6}.expected();
  struct MemorySourceOf {
    const Bytes* data;
    std::size_t at = 0;
    static std::ptrdiff_t read(void* user, void* buffer, std::size_t capacity) {
      auto* self = static_cast<MemorySourceOf*>(user);
      const std::size_t n = std::min(capacity, self->data->size() - self->at);
      std::memcpy(buffer, self->data->data() + self->at, n);
      self->at += n;
      return static_cast<std::ptrdiff_t>(n);
    }
  };
  const struct {
    const char* name;
    std::function<void(vexm_dctx*)> abandon;
  } ways[] = {
      {"reset", [](vexm_dctx* d) { vexm_dctx_reset(d); }},
      {"buffer call",
       [&](vexm_dctx* d) {
         Bytes out(10000);
         std::size_t size = 0;
         EXPECT_EQ(vexm_decompress(d, out.data(), out.size(), &size, small.data(), small.size()), VEXM_OK);
       }},
      {"begin",
       [&](vexm_dctx* d) {
         MemorySourceOf memory{&small};
         const vexm_source source{&memory, MemorySourceOf::read, nullptr};
         EXPECT_EQ(vexm_decompress_begin(d, &source), VEXM_OK);
         std::uint8_t byte = 0;
         std::size_t got = 0;
         EXPECT_EQ(vexm_decompress_read(d, &byte, 1, &got), VEXM_OK);
         EXPECT_EQ(got, 1u);
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    vexm_dctx_reset(dctx());
    vexm_in_buffer in{first.data(), first.size() / 2, 0};
    Bytes room(5000);
    vexm_out_buffer out{room.data(), room.size(), 0};
    int finished = 0;
    ASSERT_EQ(vexm_decompress_update(dctx(), &out, &in, 0, &finished), VEXM_OK);
    ASSERT_GT(out.pos, 0u);
    way.abandon(dctx());
    const Bytes file = next.expected();
    vexm_in_buffer all{file.data(), file.size(), 0};
    // Room for one byte more: a step ends where its output is full, and the
    // end is then checked by the next.
    room.resize(next.input().size() + 1);
    out = {room.data(), room.size(), 0};
    EXPECT_EQ(vexm_decompress_update(dctx(), &out, &all, 1, &finished), VEXM_OK);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(all.pos, file.size());
    room.resize(out.pos);
    EXPECT_TRUE(room == next.input());
  }
  // A begun stream is abandoned by an update in turn: its reads are refused.
  MemorySourceOf memory{&small};
  const vexm_source source{&memory, MemorySourceOf::read, nullptr};
  ASSERT_EQ(vexm_decompress_begin(dctx(), &source), VEXM_OK);
  vexm_in_buffer in{first.data(), 10, 0};
  std::uint8_t byte = 0;
  vexm_out_buffer out{&byte, 1, 0};
  int finished = 0;
  EXPECT_EQ(vexm_decompress_update(dctx(), &out, &in, 0, &finished), VEXM_OK);
  std::size_t got = 0;
  EXPECT_EQ(vexm_decompress_read(dctx(), &byte, 1, &got), VEXM_ERROR_ARGUMENT);
}

TEST_F(BufferSteps, ArgumentsAreChecked) {
  std::uint8_t byte = 0;
  vexm_in_buffer in{&byte, 1, 0};
  vexm_out_buffer out{&byte, 1, 0};
  int finished = 7;
  EXPECT_EQ(vexm_decompress_update(nullptr, &out, &in, 0, &finished), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(vexm_decompress_update(dctx(), nullptr, &in, 0, &finished), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_decompress_update(dctx(), &out, nullptr, 0, &finished), VEXM_ERROR_ARGUMENT);
  EXPECT_EQ(vexm_decompress_update(dctx(), &out, &in, 0, nullptr), VEXM_ERROR_ARGUMENT);
  vexm_in_buffer past{&byte, 1, 2};
  EXPECT_EQ(vexm_decompress_update(dctx(), &out, &past, 0, &finished), VEXM_ERROR_ARGUMENT);
  vexm_out_buffer none{nullptr, 1, 0};
  EXPECT_EQ(vexm_decompress_update(dctx(), &none, &in, 0, &finished), VEXM_ERROR_ARGUMENT);
}

}  // namespace
}  // namespace vexm::test
