// vexm._vexm: the extension under the vexm package, a client of the public C
// interface only.
//
// compress() and decompress() work on whole buffers; _Decoder and _Encoder
// are the incremental streams over a Python file object, on which the
// package builds VexmFile. Every library call runs without the GIL, so that
// Python threads code at once; the callbacks that reach a Python file object
// take it back for as long as they call Python, and an exception raised
// there is kept and raised again once the library call has returned.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <fcntl.h>
#include <pythread.h>
#include <unistd.h>

#include <vexm/vexm.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

struct ModuleState {
  PyObject* error;  // VexmError
  PyObject* decoder_type;
  PyObject* encoder_type;
  unsigned long main_thread;  // the thread that Python's signal handlers run on
};

ModuleState* stateOf(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }
ModuleState* stateOfType(PyTypeObject* type) { return static_cast<ModuleState*>(PyType_GetModuleState(type)); }

// ---- Errors -----------------------------------------------------------------

// The exception of a failed run: MemoryError, EOFError for data that ends
// early, ValueError for a refused argument, else VexmError with the
// library's message (and the errno behind it, where there is one).
PyObject* raiseStatus(const ModuleState* state, vexm_status status, int system_error, bool truncated) {
  const char* message = vexm_status_message(status);
  switch (status) {
    case VEXM_ERROR_MEMORY:
      return PyErr_NoMemory();
    case VEXM_ERROR_ARGUMENT:
      PyErr_SetString(PyExc_ValueError, message);
      return nullptr;
    case VEXM_ERROR_CORRUPT:
      if (truncated) {
        PyErr_SetString(PyExc_EOFError, "compressed data ended before the end of the file");
        return nullptr;
      }
      break;
    default:
      break;
  }
  if (system_error == 0) {
    PyErr_SetString(state->error, message);
    return nullptr;
  }
  PyObject* arguments = Py_BuildValue("(is)", system_error, message);
  if (arguments == nullptr) return nullptr;
  PyErr_SetObject(state->error, arguments);
  Py_DECREF(arguments);
  return nullptr;
}

// A Python exception held while the library finishes its call.
class PendingError {
 public:
  PendingError() = default;
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;
  ~PendingError() { clear(); }

  // Takes the exception now set, unless one is held already.
  void take() {
    if (held()) {
      PyErr_Clear();
      return;
    }
#if PY_VERSION_HEX >= 0x030C0000
    value_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&type_, &value_, &traceback_);
#endif
  }
  bool held() const { return type_ != nullptr || value_ != nullptr; }
  // Sets the held exception as the current one; returns null for the caller.
  PyObject* raise() {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(value_);
#else
    PyErr_Restore(type_, value_, traceback_);
#endif
    type_ = value_ = traceback_ = nullptr;
    return nullptr;
  }
  void clear() {
    Py_CLEAR(type_);
    Py_CLEAR(value_);
    Py_CLEAR(traceback_);
  }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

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

// ---- Memory in and out ------------------------------------------------------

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
  static constexpr size_t kMinChunk = size_t{64} << 10;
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

// ---- Arguments --------------------------------------------------------------

bool checkLevel(int level) {
  if (level >= VEXM_MIN_LEVEL && level <= VEXM_MAX_LEVEL) return true;
  PyErr_Format(PyExc_ValueError, "level must be between %d and %d, not %d", VEXM_MIN_LEVEL, VEXM_MAX_LEVEL, level);
  return false;
}

bool checkThreads(int threads) {
  if (threads >= 0) return true;
  PyErr_Format(PyExc_ValueError, "threads must be 0 or more, not %d", threads);
  return false;
}

// max_length: None for no bound, else a count of bytes; one beyond any
// size that memory can hold is no bound either.
bool parseMaxLength(PyObject* object, uint64_t* max_length) {
  *max_length = UINT64_MAX;
  if (object == nullptr || object == Py_None) return true;
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (value == -1 && PyErr_Occurred()) return false;
  if (overflow > 0) return true;
  if (value < 0 || overflow < 0) {
    PyErr_SetString(PyExc_ValueError, "max_length must be None or 0 or more");
    return false;
  }
  *max_length = static_cast<uint64_t>(value);
  return true;
}

// ---- compress, decompress ---------------------------------------------------

PyObject* compress(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", "level", "threads", nullptr};
  Py_buffer data;
  int level = VEXM_DEFAULT_LEVEL;
  int threads = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|ii:compress", const_cast<char**>(keywords), &data, &level,
                                   &threads))
    return nullptr;
  struct Release {
    Py_buffer* view;
    ~Release() { PyBuffer_Release(view); }
  } release{&data};
  if (!checkLevel(level) || !checkThreads(threads)) return nullptr;

  size_t size = static_cast<size_t>(data.len);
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
  vexm_status status = vexm_cctx_create(&cctx, level);
  if (status == VEXM_OK) status = vexm_cctx_set_threads(cctx, threads);
  if (status == VEXM_OK) status = signals.watch(cctx);
  if (status == VEXM_OK) status = vexm_compress(cctx, out_bytes, bound, &packed, data.buf, size);
  if (status != VEXM_OK && cctx != nullptr) system_error = vexm_cctx_system_error(cctx);
  vexm_cctx_free(cctx);
  signals.takeGil();
  if (status != VEXM_OK) {
    Py_DECREF(out);
    if (signals.pending().held()) return signals.pending().raise();
    return raiseStatus(stateOf(module), status, system_error, false);
  }
  if (_PyBytes_Resize(&out, static_cast<Py_ssize_t>(packed)) != 0) return nullptr;
  return out;
}

PyObject* decompress(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", "max_length", nullptr};
  Py_buffer data;
  PyObject* max_length_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|O:decompress", const_cast<char**>(keywords), &data,
                                   &max_length_object))
    return nullptr;
  struct Release {
    Py_buffer* view;
    ~Release() { PyBuffer_Release(view); }
  } release{&data};
  uint64_t max_length;
  if (!parseMaxLength(max_length_object, &max_length)) return nullptr;

  // A file that states its length is restored straight into the result; the
  // stated length is checked by the decoder, so a false one fails the run.
  MemorySource input{static_cast<const unsigned char*>(data.buf), static_cast<size_t>(data.len)};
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
  vexm_status status = vexm_dctx_create(&dctx);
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
  vexm_dctx_free(dctx);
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

// ---- Python file objects under the library ----------------------------------

// A file object as the library's source or sink. The callbacks run on the
// thread of the library call, which gave up the GIL in `thread`.
class FileIo {
 public:
  FileIo() = default;
  FileIo(const FileIo&) = delete;
  FileIo& operator=(const FileIo&) = delete;
  ~FileIo() { clear(); }

  // Reads the capabilities once: readinto or only read, seekable and where
  // the data starts (the offsets of seek and rewrite count from there).
  bool attach(PyObject* file, bool for_writing) {
    Py_INCREF(file);
    file_ = file;
    has_readinto_ = !for_writing && PyObject_HasAttrString(file, "readinto");
    PyObject* result = PyObject_CallMethod(file, "seekable", nullptr);
    if (result == nullptr) {
      // A file object without seekable() is a stream.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      PyErr_Clear();
    } else {
      seekable_ = PyObject_IsTrue(result) == 1;
      Py_DECREF(result);
    }
    // A file in append mode writes at its end whatever its position, so
    // the first two bytes could not be rewritten in place: its output is
    // held back instead. The descriptor tells, however it was opened.
    if (seekable_ && for_writing) {
      PyObject* mode = PyObject_GetAttrString(file, "mode");
      if (mode == nullptr) {
        PyErr_Clear();
      } else {
        if (PyUnicode_Check(mode) && PyUnicode_FindChar(mode, 'a', 0, PY_SSIZE_T_MAX, 1) >= 0) seekable_ = false;
        Py_DECREF(mode);
      }
      int fd;
      if (!descriptor(&fd)) return false;
      if (fd >= 0) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags == -1 || (flags & O_APPEND) != 0 || ::lseek(fd, 0, SEEK_CUR) == -1) seekable_ = false;
      }
    }
    if (seekable_) {
      start_ = tell();
      if (start_ < 0) return false;
    }
    return true;
  }

  PyObject* file() const { return file_; }
  bool seekable() const { return seekable_; }
  long long start() const { return start_; }
  PendingError& pending() { return pending_; }

  vexm_source source() { return {this, &FileIo::read, seekable_ ? &FileIo::seek : nullptr}; }
  vexm_sink sink() { return {this, &FileIo::write, seekable_ ? &FileIo::rewrite : nullptr}; }

  // Runs `call` without the GIL; the callbacks take it back as they need it.
  template <class Call>
  vexm_status released(Call call) {
    thread_ = PyEval_SaveThread();
    vexm_status status = call();
    PyEval_RestoreThread(thread_);
    thread_ = nullptr;
    return status;
  }

  // Moves the file object back to where the data starts.
  bool rewind() {
    PyObject* result = PyObject_CallMethod(file_, "seek", "L", start_);
    Py_XDECREF(result);
    return result != nullptr;
  }

  int traverse(visitproc visit, void* arg) {
    Py_VISIT(file_);
    return 0;
  }
  void clear() { Py_CLEAR(file_); }

 private:
  // Holds the GIL for the life of a callback.
  class WithGil {
   public:
    explicit WithGil(FileIo& io) : io_(io) { PyEval_RestoreThread(io_.thread_); }
    ~WithGil() { io_.thread_ = PyEval_SaveThread(); }
    WithGil(const WithGil&) = delete;
    WithGil& operator=(const WithGil&) = delete;

   private:
    FileIo& io_;
  };

  // The result of a file method as a count, or -1 (with an exception set).
  static long long count(PyObject* result) {
    if (result == nullptr) return -1;
    long long n = PyLong_AsLongLong(result);
    Py_DECREF(result);
    return n == -1 && PyErr_Occurred() ? -1 : n;
  }

  // The position from tell(), or -1 with an exception set.
  long long tell() {
    long long position = count(PyObject_CallMethod(file_, "tell", nullptr));
    if (position < 0 && !PyErr_Occurred()) return badCount("tell");
    return position;
  }

  // The descriptor under the file object in *fd, or -1 where it has none
  // (no fileno(), or one that refuses); false for another exception.
  bool descriptor(int* fd) {
    *fd = -1;
    PyObject* result = PyObject_CallMethod(file_, "fileno", nullptr);
    if (result == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_OSError) &&
          !PyErr_ExceptionMatches(PyExc_ValueError))
        return false;
      PyErr_Clear();
      return true;
    }
    long value = PyLong_AsLong(result);
    Py_DECREF(result);
    if (value == -1 && PyErr_Occurred()) return false;
    if (value >= 0 && value <= INT_MAX) *fd = static_cast<int>(value);
    return true;
  }

  // A memory view of library memory, released after the call so that a file
  // object that keeps it can no longer reach that memory.
  static PyObject* callWithView(PyObject* file, const char* method, void* data, size_t size, int flags) {
    PyObject* view = PyMemoryView_FromMemory(static_cast<char*>(data), static_cast<Py_ssize_t>(size), flags);
    if (view == nullptr) return nullptr;
    PyObject* result = PyObject_CallMethod(file, method, "O", view);
    PendingError failure;
    if (result == nullptr) failure.take();
    PyObject* released = PyObject_CallMethod(view, "release", nullptr);
    if (released == nullptr) {
      Py_CLEAR(result);  // a view still exported elsewhere: the call must fail
    } else {
      Py_DECREF(released);
    }
    Py_DECREF(view);
    if (failure.held()) {
      PyErr_Clear();
      return failure.raise();
    }
    return result;
  }

  // Sets a ValueError for a file method that gave a count out of range.
  static long long badCount(const char* method) {
    PyErr_Format(PyExc_ValueError, "the file object's %s() returned a count out of range", method);
    return -1;
  }

  static ptrdiff_t read(void* user, void* buffer, size_t capacity) {
    auto& io = *static_cast<FileIo*>(user);
    WithGil gil(io);
    if (io.pending_.held()) return -1;
    capacity = std::min(capacity, static_cast<size_t>(PY_SSIZE_T_MAX));
    long long n;
    if (io.has_readinto_) {
      PyObject* result = callWithView(io.file_, "readinto", buffer, capacity, PyBUF_WRITE);
      if (result == Py_None) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_BlockingIOError, "the file object has no data now (non-blocking)");
        n = -1;
      } else {
        n = count(result);
        if (n > static_cast<long long>(capacity) || (n < 0 && !PyErr_Occurred())) n = badCount("readinto");
      }
    } else {
      n = -1;
      PyObject* result = PyObject_CallMethod(io.file_, "read", "n", static_cast<Py_ssize_t>(capacity));
      Py_buffer view;
      if (result != nullptr && PyObject_GetBuffer(result, &view, PyBUF_SIMPLE) == 0) {
        if (static_cast<size_t>(view.len) > capacity) {
          n = badCount("read");
        } else {
          std::memcpy(buffer, view.buf, static_cast<size_t>(view.len));
          n = view.len;
        }
        PyBuffer_Release(&view);
      }
      Py_XDECREF(result);
    }
    if (n < 0) {
      io.pending_.take();
      return -1;
    }
    return static_cast<ptrdiff_t>(n);
  }

  static int64_t seek(void* user, int64_t offset, int origin) {
    auto& io = *static_cast<FileIo*>(user);
    WithGil gil(io);
    if (io.pending_.held()) return -1;
    bool from_end = origin == VEXM_SEEK_END;
    // The position from tell(): seek() of some file objects returns None.
    PyObject* moved =
        PyObject_CallMethod(io.file_, "seek", "Li", from_end ? offset : io.start_ + offset, from_end ? 2 : 0);
    long long position = -1;
    if (moved != nullptr) {
      Py_DECREF(moved);
      position = io.tell();
    }
    if (position < 0) {
      io.pending_.take();
      return -1;
    }
    return position - io.start_;
  }

  // Writes all `size` bytes, however few each write() call takes; -1 with
  // an exception set when that fails.
  int writeAll(const void* data, size_t size) {
    auto* bytes = static_cast<char*>(const_cast<void*>(data));
    while (size != 0) {
      PyObject* result = callWithView(file_, "write", bytes, size, PyBUF_READ);
      if (result == nullptr) return -1;
      if (result == Py_None) {  // a file object that does not count: it took everything
        Py_DECREF(result);
        return 0;
      }
      long long n = count(result);
      if (n < 0 && PyErr_Occurred()) return -1;
      if (n <= 0 || n > static_cast<long long>(size)) return static_cast<int>(badCount("write"));
      bytes += n;
      size -= static_cast<size_t>(n);
    }
    return 0;
  }

  static int write(void* user, const void* data, size_t size) {
    auto& io = *static_cast<FileIo*>(user);
    WithGil gil(io);
    if (io.pending_.held()) return -1;
    if (io.writeAll(data, size) != 0) {
      io.pending_.take();
      return -1;
    }
    return 0;
  }

  static int rewrite(void* user, uint64_t offset, const void* data, size_t size) {
    auto& io = *static_cast<FileIo*>(user);
    WithGil gil(io);
    if (io.pending_.held()) return -1;
    long long end = io.tell();
    bool ok = end >= 0;
    if (ok) {
      PyObject* moved = PyObject_CallMethod(io.file_, "seek", "L", io.start_ + static_cast<long long>(offset));
      ok = moved != nullptr && io.writeAll(data, size) == 0;
      Py_XDECREF(moved);
    }
    if (ok) {
      PyObject* back = PyObject_CallMethod(io.file_, "seek", "L", end);
      ok = back != nullptr;
      Py_XDECREF(back);
    }
    if (!ok) {
      io.pending_.take();
      return -1;
    }
    return 0;
  }

  PyObject* file_ = nullptr;
  PyThreadState* thread_ = nullptr;
  PendingError pending_;
  long long start_ = 0;
  bool seekable_ = false;
  bool has_readinto_ = false;
};

// Refuses a call on an object that a call of another thread is running on.
bool enter(bool& running) {
  if (running) {
    PyErr_SetString(PyExc_RuntimeError, "the vexm stream is in use by another thread");
    return false;
  }
  running = true;
  return true;
}

// ---- _Decoder: restores from a file object ----------------------------------

struct Decoder {
  PyObject_HEAD
  vexm_dctx* dctx;
  FileIo io;
  vexm_status begun;  // VEXM_OK once begun, the failure of a begin that failed
  bool needs_begin;
  bool running;
};

PyObject* Decoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"file", "max_length", nullptr};
  PyObject* file;
  PyObject* max_length_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:_Decoder", const_cast<char**>(keywords), &file,
                                   &max_length_object))
    return nullptr;
  uint64_t max_length;
  if (!parseMaxLength(max_length_object, &max_length)) return nullptr;
  auto* self = reinterpret_cast<Decoder*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  new (&self->io) FileIo();
  self->begun = VEXM_OK;
  self->needs_begin = true;
  if (!self->io.attach(file, false)) {
    Py_DECREF(self);
    return nullptr;
  }
  vexm_status status;
  Py_BEGIN_ALLOW_THREADS
  status = vexm_dctx_create(&self->dctx);
  Py_END_ALLOW_THREADS
  if (status != VEXM_OK) {
    Py_DECREF(self);
    return raiseStatus(stateOfType(type), status, 0, false);
  }
  // A new context, on which no other call runs: the bound is set.
  (void)vexm_dctx_set_max_output(self->dctx, max_length);
  return reinterpret_cast<PyObject*>(self);
}

int Decoder_traverse(PyObject* object, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(object));
  return reinterpret_cast<Decoder*>(object)->io.traverse(visit, arg);
}

int Decoder_clear(PyObject* object) {
  reinterpret_cast<Decoder*>(object)->io.clear();
  return 0;
}

void Decoder_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<Decoder*>(object);
  PyTypeObject* type = Py_TYPE(object);
  PyObject_GC_UnTrack(object);
  vexm_dctx_free(self->dctx);
  self->io.~FileIo();
  type->tp_free(object);
  Py_DECREF(type);
}

PyObject* Decoder_fail(Decoder* self, vexm_status status) {
  if (self->io.pending().held()) return self->io.pending().raise();
  return raiseStatus(stateOfType(Py_TYPE(self)), status, vexm_dctx_system_error(self->dctx),
                     vexm_dctx_truncated(self->dctx) != 0);
}

// readinto(buffer): restores the next bytes into `buffer`, as many as it
// holds unless the data ends first; 0 at the end.
PyObject* Decoder_readinto(PyObject* object, PyObject* argument) {
  auto* self = reinterpret_cast<Decoder*>(object);
  Py_buffer view;
  if (PyObject_GetBuffer(argument, &view, PyBUF_WRITABLE) != 0) return nullptr;
  if (!enter(self->running)) {
    PyBuffer_Release(&view);
    return nullptr;
  }
  vexm_status status = self->begun;
  size_t restored = 0;
  if (status == VEXM_OK) {
    vexm_source source = self->io.source();
    bool begin = self->needs_begin;
    status = self->io.released([&] {
      vexm_status s = begin ? vexm_decompress_begin(self->dctx, &source) : VEXM_OK;
      if (s == VEXM_OK) s = vexm_decompress_read(self->dctx, view.buf, static_cast<size_t>(view.len), &restored);
      return s;
    });
    if (begin) {
      self->needs_begin = false;
      self->begun = status;  // a failed begin fails every later read the same way
    }
  }
  self->running = false;
  PyBuffer_Release(&view);
  if (status != VEXM_OK) return Decoder_fail(self, status);
  return PyLong_FromSize_t(restored);
}

// rewind(): back to the start of the data, for a decoding from the start.
PyObject* Decoder_rewind(PyObject* object, PyObject*) {
  auto* self = reinterpret_cast<Decoder*>(object);
  if (!self->io.seekable()) {
    PyErr_SetString(PyExc_OSError, "the file object cannot seek");
    return nullptr;
  }
  if (!enter(self->running)) return nullptr;
  bool ok = self->io.rewind();
  self->running = false;
  if (!ok) return nullptr;
  self->io.pending().clear();
  self->begun = VEXM_OK;
  self->needs_begin = true;
  Py_RETURN_NONE;
}

// seekable(): whether the file object seeks, so that rewind() works.
PyObject* Decoder_seekable(PyObject* object, PyObject*) {
  return PyBool_FromLong(reinterpret_cast<Decoder*>(object)->io.seekable());
}

PyMethodDef decoder_methods[] = {
    {"readinto", Decoder_readinto, METH_O, "readinto(buffer) -> count restored, 0 at the end"},
    {"rewind", Decoder_rewind, METH_NOARGS, "rewind(): back to the start of the data"},
    {"seekable", Decoder_seekable, METH_NOARGS, "seekable() -> whether rewind() works"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot decoder_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Decoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Decoder_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Decoder_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Decoder_clear)},
    {Py_tp_methods, decoder_methods},
    {Py_tp_doc, const_cast<char*>("_Decoder(file, max_length=None): restores what a file object delivers")},
    {0, nullptr},
};

PyType_Spec decoder_spec = {"vexm._vexm._Decoder", sizeof(Decoder), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, decoder_slots};

// ---- _Encoder: compresses into a file object --------------------------------

struct Encoder {
  PyObject_HEAD
  vexm_cctx* cctx;
  FileIo io;
  bool running;
  bool failed;  // a write or the end failed once bytes had moved
};

PyObject* Encoder_fail(Encoder* self, vexm_status status) {
  self->failed = true;
  if (self->io.pending().held()) return self->io.pending().raise();
  return raiseStatus(stateOfType(Py_TYPE(self)), status, vexm_cctx_system_error(self->cctx), false);
}

PyObject* Encoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"file", "level", "threads", nullptr};
  PyObject* file;
  int level = VEXM_DEFAULT_LEVEL;
  int threads = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|ii:_Encoder", const_cast<char**>(keywords), &file, &level,
                                   &threads))
    return nullptr;
  if (!checkLevel(level) || !checkThreads(threads)) return nullptr;
  auto* self = reinterpret_cast<Encoder*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  new (&self->io) FileIo();
  if (!self->io.attach(file, true)) {
    Py_DECREF(self);
    return nullptr;
  }
  vexm_sink sink = self->io.sink();
  vexm_status status = self->io.released([&] {
    vexm_status s = vexm_cctx_create(&self->cctx, level);
    if (s == VEXM_OK) s = vexm_cctx_set_threads(self->cctx, threads);
    if (s == VEXM_OK) s = vexm_compress_begin(self->cctx, &sink);
    return s;
  });
  if (status != VEXM_OK) {
    if (self->cctx == nullptr) {
      Py_DECREF(self);
      return raiseStatus(stateOfType(type), status, 0, false);
    }
    Encoder_fail(self, status);
    Py_DECREF(self);
    return nullptr;
  }
  return reinterpret_cast<PyObject*>(self);
}

int Encoder_traverse(PyObject* object, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(object));
  return reinterpret_cast<Encoder*>(object)->io.traverse(visit, arg);
}

int Encoder_clear(PyObject* object) {
  reinterpret_cast<Encoder*>(object)->io.clear();
  return 0;
}

void Encoder_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<Encoder*>(object);
  PyTypeObject* type = Py_TYPE(object);
  PyObject_GC_UnTrack(object);
  vexm_cctx_free(self->cctx);
  self->io.~FileIo();
  type->tp_free(object);
  Py_DECREF(type);
}

// write(data): takes the next bytes of the input. Data refused before the
// library sees it (not a contiguous buffer) leaves the stream as it was.
PyObject* Encoder_write(PyObject* object, PyObject* argument) {
  auto* self = reinterpret_cast<Encoder*>(object);
  Py_buffer view;
  if (PyObject_GetBuffer(argument, &view, PyBUF_SIMPLE) != 0) return nullptr;
  if (!enter(self->running)) {
    PyBuffer_Release(&view);
    return nullptr;
  }
  vexm_status status =
      self->io.released([&] { return vexm_compress_write(self->cctx, view.buf, static_cast<size_t>(view.len)); });
  self->running = false;
  PyBuffer_Release(&view);
  if (status != VEXM_OK) return Encoder_fail(self, status);
  Py_RETURN_NONE;
}

// end(): codes the rest and finishes the file. After a failed write the
// file is incomplete, which end() says rather than finishing it quietly.
PyObject* Encoder_end(PyObject* object, PyObject*) {
  auto* self = reinterpret_cast<Encoder*>(object);
  if (self->failed) {
    PyErr_SetString(stateOfType(Py_TYPE(self))->error,
                    "the compressed file is incomplete: a write to it failed earlier");
    return nullptr;
  }
  if (!enter(self->running)) return nullptr;
  vexm_status status = self->io.released([&] { return vexm_compress_end(self->cctx); });
  self->running = false;
  if (status != VEXM_OK) return Encoder_fail(self, status);
  Py_RETURN_NONE;
}

// failed(): whether a write or the end failed, leaving the file incomplete.
PyObject* Encoder_failed(PyObject* object, PyObject*) {
  return PyBool_FromLong(reinterpret_cast<Encoder*>(object)->failed);
}

PyMethodDef encoder_methods[] = {
    {"write", Encoder_write, METH_O, "write(data): the next bytes of the input"},
    {"end", Encoder_end, METH_NOARGS, "end(): codes the rest and finishes the file"},
    {"failed", Encoder_failed, METH_NOARGS, "failed() -> whether the file is incomplete after a failure"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot encoder_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Encoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Encoder_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Encoder_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Encoder_clear)},
    {Py_tp_methods, encoder_methods},
    {Py_tp_doc, const_cast<char*>("_Encoder(file, level=6, threads=0): compresses into a file object")},
    {0, nullptr},
};

PyType_Spec encoder_spec = {"vexm._vexm._Encoder", sizeof(Encoder), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, encoder_slots};

// ---- The module -------------------------------------------------------------

// The ident of the main thread, where Python runs signal handlers.
bool mainThreadIdent(unsigned long* ident) {
  PyObject* threading = PyImport_ImportModule("threading");
  if (threading == nullptr) return false;
  PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
  Py_DECREF(threading);
  if (main == nullptr) return false;
  PyObject* value = PyObject_GetAttrString(main, "ident");
  Py_DECREF(main);
  if (value == nullptr) return false;
  *ident = PyLong_AsUnsignedLong(value);
  Py_DECREF(value);
  return !PyErr_Occurred();
}

int module_exec(PyObject* module) {
  ModuleState* state = stateOf(module);
  if (!mainThreadIdent(&state->main_thread)) return -1;
  state->error = PyErr_NewExceptionWithDoc("vexm.VexmError", "Compressed data that is damaged or not vexm's.",
                                           PyExc_OSError, nullptr);
  state->decoder_type = PyType_FromModuleAndSpec(module, &decoder_spec, nullptr);
  state->encoder_type = PyType_FromModuleAndSpec(module, &encoder_spec, nullptr);
  if (state->error == nullptr || state->decoder_type == nullptr || state->encoder_type == nullptr) return -1;
  if (PyModule_AddObjectRef(module, "VexmError", state->error) != 0 ||
      PyModule_AddObjectRef(module, "_Decoder", state->decoder_type) != 0 ||
      PyModule_AddObjectRef(module, "_Encoder", state->encoder_type) != 0 ||
      PyModule_AddStringConstant(module, "__version__", vexm_version_string()) != 0 ||
      PyModule_AddIntConstant(module, "MIN_LEVEL", VEXM_MIN_LEVEL) != 0 ||
      PyModule_AddIntConstant(module, "MAX_LEVEL", VEXM_MAX_LEVEL) != 0 ||
      PyModule_AddIntConstant(module, "DEFAULT_LEVEL", VEXM_DEFAULT_LEVEL) != 0)
    return -1;
  return 0;
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* state = stateOf(module);
  Py_VISIT(state->error);
  Py_VISIT(state->decoder_type);
  Py_VISIT(state->encoder_type);
  return 0;
}

int module_clear(PyObject* module) {
  ModuleState* state = stateOf(module);
  Py_CLEAR(state->error);
  Py_CLEAR(state->decoder_type);
  Py_CLEAR(state->encoder_type);
  return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyMethodDef module_methods[] = {
    {"compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compress)), METH_VARARGS | METH_KEYWORDS,
     "compress(data, level=6, threads=0) -> bytes"},
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decompress)),
     METH_VARARGS | METH_KEYWORDS, "decompress(data, max_length=None) -> bytes"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vexm._vexm",
    "The vexm compressor's C interface, under the vexm package.",
    sizeof(ModuleState),
    module_methods,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace

PyMODINIT_FUNC PyInit__vexm(void) { return PyModuleDef_Init(&module_def); }
