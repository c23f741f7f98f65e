// stream_fuzz.cc - the stream calls with short reads, no seek and no rewrite.
//
// An input is a header of kHeaderBytes and the data:
//   byte 0      the level
//   bytes 1-4   read lengths: the sources' reads deliver 1 + these bytes in
//               turn (or less at the end), never as much as asked
//   byte 5      the damage: a cut, an appended byte or a flipped byte
//   byte 6      the appended byte, or the flip's mask
//   bytes 7-8   where the damage goes (little-endian, modulo the file size)
// The data is compressed from a source without seek into a sink without
// rewrite, so the output is held back; it must be the bytes the buffer call
// writes next on the same context, whose last run was then on this data, not
// on the previous input, and the bytes of a compression fed in writes of the
// chosen lengths, and of the buffer steps (vexm_compress_update) with input
// and room of the chosen lengths; with the stream layout set, the steps and
// the buffer call must agree too, on a file that restores. The file is then
// restored from a source without seek,
// which holds a length-stated file back, and must give the data again, also
// when read through the caller-read calls in reads of the chosen lengths.
// The damaged file must not crash the decoder, a cut or a longer file must
// be refused, and both ways of restoring must agree on it. Both files are
// also restored in buffer steps (vexm_decompress_update) whose input and
// output sizes come from the chosen lengths, which must agree with the
// buffer call on the same context: the same status and, where it succeeds,
// the same bytes; an ordinary file with bytes after it ends at its own end.
// The contexts serve every input: one compression context per level and one
// decompression context, so each run clears only what an earlier one used.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "vexm/vexm.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kHeaderBytes = 9;
constexpr int kReadLengths = 4;

// Delivers `size` bytes in reads of the chosen lengths; cannot seek.
struct ShortReads {
  const std::uint8_t* data;
  std::size_t size;
  const std::uint8_t* lengths;  // kReadLengths bytes
  std::size_t offset = 0;
  int reads = 0;

  vexm_source source() {
    vexm_source s{};
    s.user = this;
    s.read = [](void* user, void* buffer, std::size_t capacity) -> std::ptrdiff_t {
      auto* self = static_cast<ShortReads*>(user);
      std::size_t n = 1 + std::size_t{self->lengths[self->reads++ % kReadLengths]};
      n = std::min({n, capacity, self->size - self->offset});
      if (n > 0) std::memcpy(buffer, self->data + self->offset, n);
      self->offset += n;
      return static_cast<std::ptrdiff_t>(n);
    };
    return s;
  }
};

// Appends everything written; cannot rewrite.
struct Appender {
  Bytes bytes;

  vexm_sink sink() {
    vexm_sink s{};
    s.user = this;
    s.write = [](void* user, const void* data, std::size_t size) -> int {
      const auto* p = static_cast<const std::uint8_t*>(data);
      Bytes& bytes = static_cast<Appender*>(user)->bytes;
      try {
        bytes.insert(bytes.end(), p, p + size);
      } catch (const std::bad_alloc&) {
        return -1;
      }
      return 0;
    };
    return s;
  }
};

vexm_status restore(vexm_dctx* dctx, const Bytes& packed, const std::uint8_t* lengths, Bytes* out) {
  ShortReads reads{packed.data(), packed.size(), lengths};
  Appender appender;
  const vexm_source source = reads.source();
  const vexm_sink sink = appender.sink();
  const vexm_status status = vexm_decompress_stream(dctx, &source, &sink);
  *out = std::move(appender.bytes);
  return status;
}

// Restores through vexm_decompress_begin and _read, in reads of 1 + 4 times
// the chosen lengths.
vexm_status pull(vexm_dctx* dctx, const Bytes& packed, const std::uint8_t* lengths, Bytes* out) {
  ShortReads reads{packed.data(), packed.size(), lengths};
  const vexm_source source = reads.source();
  out->clear();
  vexm_status status = vexm_decompress_begin(dctx, &source);
  std::uint8_t buffer[1 + 4 * 255];
  for (int i = 0; status == VEXM_OK; ++i) {
    std::size_t n = 0;
    status = vexm_decompress_read(dctx, buffer, 1 + 4 * std::size_t{lengths[i % kReadLengths]}, &n);
    if (n == 0) break;
    out->insert(out->end(), buffer, buffer + n);
  }
  return status;
}

struct Stepped {
  vexm_status status = VEXM_OK;
  Bytes out;
  std::size_t used = 0;
  bool truncated = false;
};

// Restores through vexm_decompress_update in steps of 1 + the chosen
// lengths of input and 1 + 2 times them of output; input a step leaves is
// offered again with what follows.
Stepped step(vexm_dctx* dctx, const Bytes& packed, const std::uint8_t* lengths) {
  Stepped r;
  std::uint8_t room[1 + 2 * 255];
  int finished = 0;
  for (int i = 0, idle = 0; idle < 2; ++i) {
    const std::size_t n = std::min(1 + std::size_t{lengths[i % kReadLengths]}, packed.size() - r.used);
    vexm_in_buffer in{packed.data() + r.used, n, 0};
    vexm_out_buffer out{room, 1 + 2 * std::size_t{lengths[(i + 2) % kReadLengths]}, 0};
    r.status = vexm_decompress_update(dctx, &out, &in, r.used + n == packed.size(), &finished);
    r.used += in.pos;
    r.out.insert(r.out.end(), room, room + out.pos);
    if (r.status != VEXM_OK || finished != 0) break;
    idle = in.pos == 0 && out.pos == 0 ? idle + 1 : 0;
  }
  VEXM_FUZZ_CHECK(r.status != VEXM_OK || finished != 0);
  r.truncated = vexm_dctx_truncated(dctx) != 0;
  return r;
}

// The buffer call on `packed` and the steps on it agree, with the bound
// `bound` on both.
void expectStepsAgree(vexm_dctx* dctx, const Bytes& packed, const std::uint8_t* lengths, std::uint64_t bound) {
  VEXM_FUZZ_CHECK(vexm_dctx_reset(dctx) == VEXM_OK);
  VEXM_FUZZ_CHECK(vexm_dctx_set_max_output(dctx, bound) == VEXM_OK);
  const Stepped stepped = step(dctx, packed, lengths);
  auto whole = [&](std::size_t size, Bytes* out) {
    out->resize(bound + 1);  // past the bound, so that the bound is what binds
    std::size_t got = 0;
    const vexm_status status = vexm_decompress(dctx, out->data(), out->size(), &got, packed.data(), size);
    out->resize(got);
    return status;
  };
  Bytes restored;
  const vexm_status status = whole(packed.size(), &restored);
  if (stepped.status == VEXM_OK && stepped.used < packed.size()) {
    // An ordinary file and more: the steps stop at the file's end.
    VEXM_FUZZ_CHECK(packed[0] != 0);
    VEXM_FUZZ_CHECK(status == VEXM_ERROR_CORRUPT);
    VEXM_FUZZ_CHECK(whole(stepped.used, &restored) == VEXM_OK);
    VEXM_FUZZ_CHECK(restored == stepped.out);
    return;
  }
  VEXM_FUZZ_CHECK(stepped.status == status);
  VEXM_FUZZ_CHECK(stepped.truncated == (vexm_dctx_truncated(dctx) != 0));
  if (status == VEXM_OK) VEXM_FUZZ_CHECK(stepped.out == restored && stepped.used == packed.size());
}

// Compresses through vexm_compress_begin, _write and _end, in writes of
// 1 + 16 times the chosen lengths.
vexm_status push(vexm_cctx* cctx, const Bytes& input, const std::uint8_t* lengths, Bytes* out) {
  Appender appender;
  const vexm_sink sink = appender.sink();
  vexm_status status = vexm_compress_begin(cctx, &sink);
  for (std::size_t at = 0, i = 0; status == VEXM_OK && at < input.size(); ++i) {
    const std::size_t n = std::min(1 + 16 * std::size_t{lengths[(i + 1) % kReadLengths]}, input.size() - at);
    status = vexm_compress_write(cctx, input.data() + at, n);
    at += n;
  }
  const vexm_status ended = vexm_compress_end(cctx);
  *out = std::move(appender.bytes);
  return status != VEXM_OK ? status : ended;
}

// Compresses through vexm_compress_update, handing over 1 + 64 times the
// chosen lengths of input and 1 + 4 times them of room in turn.
vexm_status step(vexm_cctx* cctx, const Bytes& input, const std::uint8_t* lengths, Bytes* out) {
  out->clear();
  std::uint8_t room[1 + 4 * 255];
  std::size_t at = 0;
  int finished = 0;
  for (std::size_t i = 0; !finished; ++i) {
    const std::size_t n = std::min(1 + 64 * std::size_t{lengths[i % kReadLengths]}, input.size() - at);
    vexm_in_buffer in{input.data() + at, n, 0};
    vexm_out_buffer o{room, 1 + 4 * std::size_t{lengths[(i + 2) % kReadLengths]}, 0};
    const vexm_status status = vexm_compress_update(cctx, &o, &in, at + n == input.size(), &finished);
    if (status != VEXM_OK) return status;
    out->insert(out->end(), room, room + o.pos);
    at += in.pos;
  }
  return VEXM_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::unique_ptr<vexm::Compressor> compressors[vexm::kMaxLevel + 1];
  static vexm::Decompressor decompressor;
  if (size < kHeaderBytes) return 0;
  const int level = data[0] % (vexm::kMaxLevel + 1);
  const std::uint8_t* lengths = data + 1;
  const int damage = data[5] % 3;
  const std::uint8_t damageByte = data[6];
  const std::size_t damageAt = data[7] | std::size_t{data[8]} << 8;
  const Bytes input(data + kHeaderBytes, data + size);
  if (!compressors[level]) compressors[level] = std::make_unique<vexm::Compressor>(level);
  vexm_cctx* cctx = compressors[level]->get();

  ShortReads reads{input.data(), input.size(), lengths};
  Appender packed;
  const vexm_source source = reads.source();
  const vexm_sink sink = packed.sink();
  VEXM_FUZZ_CHECK(vexm_compress_stream(cctx, &source, &sink) == VEXM_OK);
  VEXM_FUZZ_CHECK(reads.offset == input.size());

  Bytes buffer(vexm_compress_bound(input.size()));
  std::size_t bufferSize = 0;
  VEXM_FUZZ_CHECK(vexm_compress(cctx, buffer.data(), buffer.size(), &bufferSize, input.data(), input.size()) == VEXM_OK);
  buffer.resize(bufferSize);
  VEXM_FUZZ_CHECK(packed.bytes == buffer);
  Bytes pushed;
  VEXM_FUZZ_CHECK(push(cctx, input, lengths, &pushed) == VEXM_OK);
  VEXM_FUZZ_CHECK(pushed == buffer);
  Bytes stepped;
  VEXM_FUZZ_CHECK(step(cctx, input, lengths, &stepped) == VEXM_OK);
  VEXM_FUZZ_CHECK(stepped == buffer);

  // The stream layout: the same stream, length-stated from the first byte.
  VEXM_FUZZ_CHECK(vexm_cctx_set_stream_layout(cctx, 1) == VEXM_OK);
  Bytes stated(vexm_compress_bound(input.size()));
  std::size_t statedSize = 0;
  VEXM_FUZZ_CHECK(vexm_compress(cctx, stated.data(), stated.size(), &statedSize, input.data(), input.size()) == VEXM_OK);
  stated.resize(statedSize);
  VEXM_FUZZ_CHECK(step(cctx, input, lengths, &stepped) == VEXM_OK);
  VEXM_FUZZ_CHECK(vexm_cctx_set_stream_layout(cctx, 0) == VEXM_OK);
  VEXM_FUZZ_CHECK(stepped == stated);
  VEXM_FUZZ_CHECK(stated[0] == 0 && stated[1] == static_cast<std::uint8_t>(vexm_slot_count_for_level(level)));
  VEXM_FUZZ_CHECK(stated.size() == buffer.size() + (buffer[0] == 0 ? 0 : 8));

  // The exact size as the bound: restoring must not need a byte more.
  vexm_dctx* dctx = decompressor.get();
  VEXM_FUZZ_CHECK(vexm_dctx_set_max_output(dctx, input.size()) == VEXM_OK);
  Bytes restored;
  VEXM_FUZZ_CHECK(restore(dctx, packed.bytes, lengths, &restored) == VEXM_OK);
  VEXM_FUZZ_CHECK(restored == input);
  Bytes pulled;
  VEXM_FUZZ_CHECK(pull(dctx, packed.bytes, lengths, &pulled) == VEXM_OK);
  VEXM_FUZZ_CHECK(pulled == input);
  VEXM_FUZZ_CHECK(restore(dctx, stated, lengths, &restored) == VEXM_OK);
  VEXM_FUZZ_CHECK(restored == input);

  Bytes damaged = packed.bytes;
  const std::size_t at = damageAt % damaged.size();
  switch (damage) {
    case 0: damaged.resize(at); break;
    case 1: damaged.push_back(damageByte); break;
    default: damaged[at] ^= damageByte != 0 ? damageByte : 0x80; break;
  }
  const vexm_status status = restore(dctx, damaged, lengths, &restored);
  // Both ways hand out the same decoding, up to where each stopped.
  VEXM_FUZZ_CHECK(pull(dctx, damaged, lengths, &pulled) == status);
  const std::size_t common = std::min(pulled.size(), restored.size());
  VEXM_FUZZ_CHECK(std::equal(pulled.begin(), pulled.begin() + static_cast<std::ptrdiff_t>(common), restored.begin()));
  expectStepsAgree(dctx, packed.bytes, lengths, input.size());
  expectStepsAgree(dctx, damaged, lengths, input.size() + 1000);
  if (damage == 2) {
    // A flip can leave a file that decodes, such as a slot count changed in
    // a file without matches.
    VEXM_FUZZ_CHECK(status == VEXM_OK || status == VEXM_ERROR_CORRUPT || status == VEXM_ERROR_LIMIT);
  } else {
    VEXM_FUZZ_CHECK(status == VEXM_ERROR_CORRUPT || status == VEXM_ERROR_LIMIT);
  }
  return 0;
}
