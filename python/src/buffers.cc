// compress() and decompress(): whole buffers in one call.
//
// A context costs some hundreds of microseconds to set up, which is more
// than coding a small buffer takes; so each thread keeps the contexts of
// its small runs, one per level and one to restore, and a run starts from a
// kept one where it can. A context that a large buffer has used, or whose
// runs have reached more of its tables than small runs do, is freed
// instead, so that no thread keeps the memory a large buffer touched.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "module.h"

namespace vexm_python {
namespace {

// A context is kept for the thread's next call after a run of fewer bytes
// than this (the input, to compress; the output, to restore). From 256 KiB
// on a compression may start a second thread, which a process forked later
// would not have, though it inherited the context.
constexpr size_t kKeepSize = (size_t{256} << 10) - 1;
// And only while it holds no more memory than this: small runs take a few
// MiB for typical data, up to about 10 where every byte is new and the
// tables reach past their small-page start into a large page.
constexpr size_t kKeepMemory = size_t{16} << 20;

// The contexts that the whole-buffer calls of one thread keep. A call takes
// one out and gives it back when done, so a call made while another is
// under way on the same thread (from a signal handler) gets a new context.
class KeptContexts {
 public:
  KeptContexts() = default;
  KeptContexts(const KeptContexts&) = delete;
  KeptContexts& operator=(const KeptContexts&) = delete;
  ~KeptContexts() {
    for (vexm_cctx* cctx : compressors_) vexm_cctx_free(cctx);
    vexm_dctx_free(decompressor_);
  }

  vexm_status takeCompressor(int level, vexm_cctx** cctx) {
    *cctx = std::exchange(compressors_[level], nullptr);
    return *cctx != nullptr ? VEXM_OK : vexm_cctx_create(cctx, level);
  }
  void giveBack(vexm_cctx* cctx, int level, size_t input_size) {
    if (compressors_[level] == nullptr && input_size <= kKeepSize && vexm_cctx_memory_in_use(cctx) <= kKeepMemory &&
        vexm_cctx_set_progress(cctx, nullptr, nullptr) == VEXM_OK) {
      compressors_[level] = cctx;
    } else {
      vexm_cctx_free(cctx);
    }
  }

  vexm_status takeDecompressor(vexm_dctx** dctx) {
    *dctx = std::exchange(decompressor_, nullptr);
    return *dctx != nullptr ? VEXM_OK : vexm_dctx_create(dctx);
  }
  void giveBack(vexm_dctx* dctx, size_t output_size) {
    if (decompressor_ == nullptr && output_size <= kKeepSize && vexm_dctx_memory_in_use(dctx) <= kKeepMemory &&
        vexm_dctx_set_progress(dctx, nullptr, nullptr) == VEXM_OK) {
      decompressor_ = dctx;
    } else {
      vexm_dctx_free(dctx);
    }
  }

 private:
  vexm_cctx* compressors_[VEXM_MAX_LEVEL + 1] = {};
  vexm_dctx* decompressor_ = nullptr;
};

thread_local KeptContexts kept;

// A whole-buffer call on the main thread, which runs without the GIL, lets
// Python's signal handlers run about every tenth of a second through the
// library's progress callback: an exception of theirs (KeyboardInterrupt)
// stops the run and is raised once the call has returned. The clock, not a
// byte count, spaces the checks, so that a fast run does not wait for the
// GIL often. Other threads receive no signals and skip all this.
class SignalWatch {
 public:
  explicit SignalWatch(const ModuleState* state) : active_(PyThread_get_thread_ident() == state->main_thread) {}
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // A kept context has no callback: one is set only where it is used.
  vexm_status watch(vexm_cctx* cctx) {
    return active_ ? vexm_cctx_set_progress(cctx, &SignalWatch::progress, this) : VEXM_OK;
  }
  vexm_status watch(vexm_dctx* dctx) {
    return active_ ? vexm_dctx_set_progress(dctx, &SignalWatch::progress, this) : VEXM_OK;
  }
  void releaseGil() { thread_ = PyEval_SaveThread(); }
  void takeGil() {
    PyEval_RestoreThread(thread_);
    thread_ = nullptr;
  }
  PendingError& pending() { return pending_; }

 private:
  static constexpr std::chrono::milliseconds kInterval{100};

  static int progress(void* user, uint64_t, uint64_t) {
    auto* self = static_cast<SignalWatch*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (now < self->next_) return 0;
    self->next_ = now + kInterval;
    self->takeGil();
    const bool raised = PyErr_CheckSignals() != 0;
    if (raised) self->pending_.take();
    self->releaseGil();
    return raised ? 1 : 0;
  }

  PyThreadState* thread_ = nullptr;
  PendingError pending_;
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now() + kInterval;
  bool active_;
};

struct MemorySource {
  const unsigned char* data;
  size_t size;
  size_t position = 0;

  static ptrdiff_t read(void* user, void* buffer, size_t capacity) {
    auto* self = static_cast<MemorySource*>(user);
    size_t n = std::min(capacity, self->size - self->position);
    if (n != 0) std::memcpy(buffer, self->data + self->position, n);
    self->position += n;
    return static_cast<ptrdiff_t>(n);
  }
  static int64_t seek(void* user, int64_t offset, int origin) {
    auto* self = static_cast<MemorySource*>(user);
    int64_t base = origin == VEXM_SEEK_END ? static_cast<int64_t>(self->size) : 0;
    int64_t target = base + offset;
    if (target < 0 || target > static_cast<int64_t>(self->size)) return -1;
    self->position = static_cast<size_t>(target);
    return target;
  }
  vexm_source source() { return {this, &MemorySource::read, &MemorySource::seek}; }
};

// Restored bytes of a size not known in advance, in chunks that grow, so that
// nothing is moved while it grows; copied once into the result.
class ChunkSink {
 public:
  explicit ChunkSink(size_t first_chunk) : next_capacity_(std::clamp(first_chunk, kMinChunk, kMaxChunk)) {}

  static int write(void* user, const void* data, size_t size) {
    auto* self = static_cast<ChunkSink*>(user);
    auto* bytes = static_cast<const unsigned char*>(data);
    while (size != 0) {
      if (self->chunks_.empty() || self->used_ == self->chunks_.back().size) {
        if (!self->grow()) {
          errno = ENOMEM;
          return -1;
        }
      }
      Chunk& last = self->chunks_.back();
      size_t n = std::min(size, last.size - self->used_);
      std::memcpy(last.bytes.get() + self->used_, bytes, n);
      self->used_ += n;
      self->total_ += n;
      bytes += n;
      size -= n;
    }
    return 0;
  }
  vexm_sink sink() { return {this, &ChunkSink::write, nullptr}; }
  size_t total() const { return total_; }
  bool outOfMemory() const { return out_of_memory_; }
  void copyTo(char* out) const {
    for (const Chunk& chunk : chunks_) {
      size_t n = &chunk == &chunks_.back() ? used_ : chunk.size;
      std::memcpy(out, chunk.bytes.get(), n);
      out += n;
    }
  }

 private:
  static constexpr size_t kMinChunk = size_t{16} << 10;
  static constexpr size_t kMaxChunk = size_t{64} << 20;
  struct Chunk {
    std::unique_ptr<unsigned char[]> bytes;
    size_t size;
  };

  bool grow() {
    try {
      chunks_.push_back({std::unique_ptr<unsigned char[]>(new unsigned char[next_capacity_]), next_capacity_});
    } catch (const std::bad_alloc&) {
      out_of_memory_ = true;
      return false;
    }
    used_ = 0;
    next_capacity_ = std::min(next_capacity_ * 2, kMaxChunk);
    return true;
  }

  std::vector<Chunk> chunks_;
  size_t next_capacity_;
  size_t used_ = 0;
  size_t total_ = 0;
  bool out_of_memory_ = false;
};

}  // namespace

const char compress_doc[] =
    "compress($module, /, data, level=6, threads=0)\n--\n\n"
    "Compresses the bytes-like `data` at `level` (0 fastest to 8 strongest) into a\n"
    "vexm file. `threads`: 0 uses two where the machine has two cores, 1 the\n"
    "calling thread only; the output is the same bytes either way.";

PyObject* compress(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", "level", "threads", nullptr};
  BufferView data;
  int level = VEXM_DEFAULT_LEVEL;
  int threads = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|ii:compress", const_cast<char**>(keywords), &data.view, &level,
                                   &threads))
    return nullptr;
  if (!checkLevel(level) || !checkThreads(threads)) return nullptr;

  size_t size = data.size();
  size_t bound = vexm_compress_bound(size);
  if (bound > static_cast<size_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bound));
  if (out == nullptr) return nullptr;
  char* out_bytes = PyBytes_AS_STRING(out);

  size_t packed = 0;
  int system_error = 0;
  SignalWatch signals(stateOf(module));
  signals.releaseGil();
  vexm_cctx* cctx = nullptr;
  vexm_status status = kept.takeCompressor(level, &cctx);
  if (status == VEXM_OK) status = vexm_cctx_set_threads(cctx, threads);
  if (status == VEXM_OK) status = signals.watch(cctx);
  if (status == VEXM_OK) status = vexm_compress(cctx, out_bytes, bound, &packed, data.data(), size);
  if (status != VEXM_OK && cctx != nullptr) system_error = vexm_cctx_system_error(cctx);
  if (cctx != nullptr) kept.giveBack(cctx, level, size);
  signals.takeGil();
  if (status != VEXM_OK) {
    Py_DECREF(out);
    if (signals.pending().held()) return signals.pending().raise();
    return raiseStatus(stateOf(module), status, system_error, false);
  }
  if (_PyBytes_Resize(&out, static_cast<Py_ssize_t>(packed)) != 0) return nullptr;
  return out;
}

const char decompress_doc[] =
    "decompress($module, /, data, max_length=None)\n--\n\n"
    "Restores the vexm file in the bytes-like `data`. `max_length` bounds the\n"
    "restored size: data that would restore more raises VexmError, so untrusted\n"
    "input cannot take more memory than that. Damaged data raises VexmError, data\n"
    "that ends early EOFError.";

PyObject* decompress(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", "max_length", nullptr};
  BufferView data;
  PyObject* max_length_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|O:decompress", const_cast<char**>(keywords), &data.view,
                                   &max_length_object))
    return nullptr;
  uint64_t max_length;
  if (!parseMaxLength(max_length_object, &max_length)) return nullptr;

  // A file that states its length is restored straight into the result; the
  // stated length is checked by the decoder, so a false one fails the run.
  MemorySource input{data.data(), data.size()};
  vexm_source source = input.source();
  vexm_info info{};
  info.struct_size = sizeof info;
  PyObject* exact = nullptr;
  if (vexm_read_info(&source, &info) == VEXM_OK && info.length_stated && info.restored_size <= max_length &&
      info.restored_size <= static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
    exact = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(info.restored_size));
    if (exact == nullptr) PyErr_Clear();  // a stated length too large to hold: decoding below tells
  }
  input.position = 0;

  ChunkSink chunks(2 * input.size);
  vexm_sink sink = chunks.sink();
  size_t restored = 0;
  int system_error = 0;
  bool truncated = false;
  char* exact_bytes = exact != nullptr ? PyBytes_AS_STRING(exact) : nullptr;
  SignalWatch signals(stateOf(module));
  signals.releaseGil();
  vexm_dctx* dctx = nullptr;
  vexm_status status = kept.takeDecompressor(&dctx);
  if (status == VEXM_OK) status = signals.watch(dctx);
  if (status == VEXM_OK) status = vexm_dctx_set_max_output(dctx, max_length);
  if (status == VEXM_OK) {
    if (exact_bytes != nullptr)
      status = vexm_decompress(dctx, exact_bytes, info.restored_size, &restored, input.data, input.size);
    else
      status = vexm_decompress_stream(dctx, &source, &sink);
    if (status == VEXM_ERROR_OUTPUT_FULL) status = VEXM_ERROR_CORRUPT;  // more than the stated length
    if (status != VEXM_OK) {
      system_error = vexm_dctx_system_error(dctx);
      truncated = vexm_dctx_truncated(dctx) != 0;
    }
  }
  // A failed run may have restored more than it delivered: a stated
  // length bounds what it reached.
  if (dctx != nullptr) kept.giveBack(dctx, exact_bytes != nullptr ? info.restored_size : chunks.total());
  signals.takeGil();
  if (status == VEXM_ERROR_WRITE && chunks.outOfMemory()) status = VEXM_ERROR_MEMORY;
  if (status != VEXM_OK) {
    Py_XDECREF(exact);
    if (signals.pending().held()) return signals.pending().raise();
    return raiseStatus(stateOf(module), status, system_error, truncated);
  }
  if (exact != nullptr) return exact;
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(chunks.total()));
  if (out != nullptr) chunks.copyTo(PyBytes_AS_STRING(out));
  return out;
}

}  // namespace vexm_python
