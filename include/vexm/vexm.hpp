// vexm.hpp - a header-only C++ layer over the C interface of vexm.h: contexts
// that free themselves, typed status codes, and std::span / std::vector
// helpers. Everything here calls only the functions of vexm.h.
#ifndef VEXM_VEXM_HPP
#define VEXM_VEXM_HPP

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <stdexcept>
#include <vector>

#include "vexm/vexm.h"

namespace vexm {

inline constexpr int kMinLevel = VEXM_MIN_LEVEL;
inline constexpr int kMaxLevel = VEXM_MAX_LEVEL;
inline constexpr int kDefaultLevel = VEXM_DEFAULT_LEVEL;

// The codes of vexm_status, with the same values.
enum class Status : int {
  ok = VEXM_OK,
  cannotOpenInput = VEXM_ERROR_INPUT_OPEN,
  cannotOpenOutput = VEXM_ERROR_OUTPUT_OPEN,
  sameFile = VEXM_ERROR_SAME_FILE,
  readError = VEXM_ERROR_READ,
  writeError = VEXM_ERROR_WRITE,
  corruptInput = VEXM_ERROR_CORRUPT,
  outOfMemory = VEXM_ERROR_MEMORY,
  cancelled = VEXM_ERROR_CANCELLED,
  limitExceeded = VEXM_ERROR_LIMIT,
  outputFull = VEXM_ERROR_OUTPUT_FULL,
  invalidArgument = VEXM_ERROR_ARGUMENT,
  temporaryFile = VEXM_ERROR_TEMPORARY_FILE,
  busy = VEXM_ERROR_BUSY,
  inputChanged = VEXM_ERROR_INPUT_CHANGED,
};

inline const char* statusMessage(Status status) noexcept {
  return vexm_status_message(static_cast<vexm_status>(status));
}

inline int slotCountForLevel(int level) noexcept { return vexm_slot_count_for_level(level); }

struct Result {
  Status status = Status::ok;
  int systemError = 0;  // errno of the failing call, or 0

  bool ok() const noexcept { return status == Status::ok; }
  // True when the failure concerns the output side rather than the input.
  bool outputFault() const noexcept {
    return status == Status::cannotOpenOutput || status == Status::writeError || status == Status::outputFull;
  }
};

namespace detail {

// A source over memory that can seek, and a sink that appends to a vector
// and can rewrite what it holds.
struct MemoryReader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset = 0;

  vexm_source source() {
    vexm_source s{};
    s.user = this;
    s.read = [](void* user, void* buffer, std::size_t capacity) -> std::ptrdiff_t {
      auto* self = static_cast<MemoryReader*>(user);
      std::size_t n = self->size - self->offset < capacity ? self->size - self->offset : capacity;
      if (n > 0) std::memcpy(buffer, self->data + self->offset, n);
      self->offset += n;
      return static_cast<std::ptrdiff_t>(n);
    };
    s.seek = [](void* user, std::int64_t offset, int origin) -> std::int64_t {
      auto* self = static_cast<MemoryReader*>(user);
      std::int64_t base = origin == VEXM_SEEK_END ? static_cast<std::int64_t>(self->size) : 0;
      std::int64_t target = base + offset;
      if (target < 0 || target > static_cast<std::int64_t>(self->size)) return -1;
      self->offset = static_cast<std::size_t>(target);
      return target;
    };
    return s;
  }
};

struct VectorWriter {
  std::vector<std::uint8_t>* out;

  vexm_sink sink() {
    vexm_sink s{};
    s.user = this;
    s.write = [](void* user, const void* data, std::size_t size) -> int {
      auto* out = static_cast<VectorWriter*>(user)->out;
      try {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        out->insert(out->end(), bytes, bytes + size);
      } catch (const std::bad_alloc&) {
        return -1;
      }
      return 0;
    };
    s.rewrite = [](void* user, std::uint64_t offset, const void* data, std::size_t size) -> int {
      auto* out = static_cast<VectorWriter*>(user)->out;
      if (offset > out->size() || size > out->size() - offset) return -1;
      std::memcpy(out->data() + offset, data, size);
      return 0;
    };
    return s;
  }
};

// Owns a context and frees it with `Free`.
template <typename T, void (*Free)(T*)>
class Handle {
 public:
  explicit Handle(T* p = nullptr) noexcept : p_(p) {}
  ~Handle() { Free(p_); }
  Handle(Handle&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Free(p_);
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  T* get() const noexcept { return p_; }

 private:
  T* p_;
};

// Runs `run(source, sink)` from `input` into `out`, which is emptied first
// and again on failure.
template <typename Run>
vexm_status throughMemory(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out, Run&& run) {
  out.clear();
  MemoryReader reader{input.data(), input.size()};
  VectorWriter writer{&out};
  const vexm_source source = reader.source();
  const vexm_sink sink = writer.sink();
  vexm_status status = run(&source, &sink);
  if (status != VEXM_OK) out.clear();
  return status;
}

}  // namespace detail

// A compression context for one level, freed with the object.
class Compressor {
 public:
  // Throws std::invalid_argument for a level outside kMinLevel..kMaxLevel and
  // std::bad_alloc when the tables cannot be had.
  explicit Compressor(int level = kDefaultLevel) {
    vexm_cctx* ctx = nullptr;
    vexm_status status = vexm_cctx_create(&ctx, level);
    if (status == VEXM_ERROR_ARGUMENT) throw std::invalid_argument("vexm: level out of range");
    if (status != VEXM_OK) throw std::bad_alloc();
    ctx_ = Context(ctx);
  }

  int level() const noexcept { return vexm_cctx_level(get()); }
  // As vexm_cctx_memory_in_use: the bytes the context holds in pages.
  std::size_t memoryInUse() const noexcept { return vexm_cctx_memory_in_use(get()); }
  // The setters and reset() return Status::busy, changing nothing, while a
  // call runs on the context (from one of its callbacks, say).
  Status setProgress(vexm_progress_fn fn, void* user) noexcept {
    return static_cast<Status>(vexm_cctx_set_progress(get(), fn, user));
  }
  // As vexm_cctx_set_threads: 0 automatic, 1 one thread, 2 or more two.
  Status setThreads(int threads) noexcept { return static_cast<Status>(vexm_cctx_set_threads(get(), threads)); }
  // As vexm_cctx_set_stream_layout: the length-stated layout from the first byte.
  Status setStreamLayout(bool on) noexcept {
    return static_cast<Status>(vexm_cctx_set_stream_layout(get(), on ? 1 : 0));
  }
  Status reset() noexcept { return static_cast<Status>(vexm_cctx_reset(get())); }

  // Replaces the contents of `out` with the compressed form of `input`.
  Result compress(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) noexcept {
    return result(detail::throughMemory(input, out, [this](const vexm_source* source, const vexm_sink* sink) {
      return vexm_compress_stream(get(), source, sink);
    }));
  }

  Result compressStream(const vexm_source& source, const vexm_sink& sink) noexcept {
    return result(vexm_compress_stream(get(), &source, &sink));
  }

  // A compression that the caller feeds (vexm_compress_begin, _write,
  // _end). `sink` is copied; what its `user` points to must last until end().
  Result begin(const vexm_sink& sink) noexcept { return result(vexm_compress_begin(get(), &sink)); }
  Result write(std::span<const std::uint8_t> data) noexcept {
    return result(vexm_compress_write(get(), data.data(), data.size()));
  }
  Result end() noexcept { return result(vexm_compress_end(get())); }

  // One step of a compression through the caller's buffers
  // (vexm_compress_update); `finished` is set once the whole file is in `out`.
  Result update(vexm_out_buffer& out, vexm_in_buffer& in, bool inputComplete, bool& finished) noexcept {
    int done = 0;
    const Result r = result(vexm_compress_update(get(), &out, &in, inputComplete ? 1 : 0, &done));
    finished = done != 0;
    return r;
  }

  Result compressFile(const char* inputPath, const char* outputPath,
                      const vexm_file_options* options = nullptr) noexcept {
    return result(vexm_compress_file(get(), inputPath, outputPath, options));
  }

  Result compressToFile(const vexm_source& source, const char* outputPath,
                        const vexm_file_options* options = nullptr) noexcept {
    return result(vexm_compress_to_file(get(), &source, outputPath, options));
  }

  vexm_cctx* get() const noexcept { return ctx_.get(); }

 private:
  using Context = detail::Handle<vexm_cctx, vexm_cctx_free>;

  // A refused call has no system error: the context's belongs to the call
  // still running on it.
  Result result(vexm_status status) const noexcept {
    const bool none = status == VEXM_OK || status == VEXM_ERROR_BUSY;
    return {static_cast<Status>(status), none ? 0 : vexm_cctx_system_error(get())};
  }

  Context ctx_;
};

// A decompression context, for files of every level, freed with the object.
class Decompressor {
 public:
  // Throws std::bad_alloc when the context cannot be had.
  Decompressor() {
    vexm_dctx* ctx = nullptr;
    if (vexm_dctx_create(&ctx) != VEXM_OK) throw std::bad_alloc();
    ctx_ = Context(ctx);
  }

  std::size_t memoryInUse() const noexcept { return vexm_dctx_memory_in_use(get()); }
  // As those of Compressor, the setters and reset() return Status::busy while
  // a call runs on the context.
  Status setProgress(vexm_progress_fn fn, void* user) noexcept {
    return static_cast<Status>(vexm_dctx_set_progress(get(), fn, user));
  }
  Status setHeaderCallback(vexm_header_fn fn, void* user) noexcept {
    return static_cast<Status>(vexm_dctx_set_header_callback(get(), fn, user));
  }
  Status setMaxOutput(std::uint64_t maxBytes) noexcept {
    return static_cast<Status>(vexm_dctx_set_max_output(get(), maxBytes));
  }
  Status reset() noexcept { return static_cast<Status>(vexm_dctx_reset(get())); }

  // Replaces the contents of `out` with the file restored from `compressed`.
  Result decompress(std::span<const std::uint8_t> compressed, std::vector<std::uint8_t>& out) noexcept {
    return result(detail::throughMemory(compressed, out, [this](const vexm_source* source, const vexm_sink* sink) {
      return vexm_decompress_stream(get(), source, sink);
    }));
  }

  Result decompressStream(const vexm_source& source, const vexm_sink& sink) noexcept {
    return result(vexm_decompress_stream(get(), &source, &sink));
  }

  // A decompression that the caller reads (vexm_decompress_begin, _read).
  // `source` is copied; what its `user` points to must last while the
  // stream does. read() fills `out` unless the data ends first and sets
  // `size`: 0 at the end, once the whole file has been checked.
  Result begin(const vexm_source& source) noexcept { return result(vexm_decompress_begin(get(), &source)); }
  Result read(std::span<std::uint8_t> out, std::size_t& size) noexcept {
    return result(vexm_decompress_read(get(), out.data(), out.size(), &size));
  }
  // One buffer step (vexm_decompress_update): takes what it can of `in` and
  // restores what it can into `out`, moving both positions; `finished` is
  // set once the file has ended and been checked to its last byte.
  Result update(vexm_out_buffer& out, vexm_in_buffer& in, bool inputComplete, bool& finished) noexcept {
    int done = 0;
    const vexm_status status = vexm_decompress_update(get(), &out, &in, inputComplete ? 1 : 0, &done);
    finished = done != 0;
    return result(status);
  }
  // The last failure was data that ended before the file did.
  bool truncated() const noexcept { return vexm_dctx_truncated(get()) != 0; }

  Result decompressFile(const char* inputPath, const char* outputPath,
                        const vexm_file_options* options = nullptr) noexcept {
    return result(vexm_decompress_file(get(), inputPath, outputPath, options));
  }

  Result decompressToFile(const vexm_source& source, const char* outputPath,
                          const vexm_file_options* options = nullptr) noexcept {
    return result(vexm_decompress_to_file(get(), &source, outputPath, options));
  }

  vexm_dctx* get() const noexcept { return ctx_.get(); }

 private:
  using Context = detail::Handle<vexm_dctx, vexm_dctx_free>;

  Result result(vexm_status status) const noexcept {
    const bool none = status == VEXM_OK || status == VEXM_ERROR_BUSY;
    return {static_cast<Status>(status), none ? 0 : vexm_dctx_system_error(get())};
  }

  Context ctx_;
};

// One-shot helpers, each with a context of its own.
inline Result compressBuffer(const void* data, std::size_t size, std::vector<std::uint8_t>& out,
                             int level = kDefaultLevel) noexcept {
  out.clear();
  try {
    return Compressor(level).compress({static_cast<const std::uint8_t*>(data), size}, out);
  } catch (const std::invalid_argument&) {
    return {Status::invalidArgument, 0};
  } catch (const std::bad_alloc&) {
    return {Status::outOfMemory, ENOMEM};
  }
}

inline Result decompressBuffer(const void* data, std::size_t size, std::vector<std::uint8_t>& out,
                               std::uint64_t maxOutput = UINT64_MAX) noexcept {
  out.clear();
  try {
    Decompressor decompressor;
    // A new context has no call running on it: the bound is set.
    (void)decompressor.setMaxOutput(maxOutput);
    return decompressor.decompress({static_cast<const std::uint8_t*>(data), size}, out);
  } catch (const std::bad_alloc&) {
    return {Status::outOfMemory, ENOMEM};
  }
}

}  // namespace vexm

#endif  // VEXM_VEXM_HPP
