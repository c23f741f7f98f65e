// _Decoder and _Encoder: the incremental streams over a Python file object,
// on which the package builds VexmFile. The library calls run without the
// GIL; the callbacks that reach the file object take it back for as long as
// they call Python, and an exception raised there is kept and raised again
// once the library call has returned.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "module.h"

namespace vexm_python {
namespace {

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
  if (!newContext(type, &self->dctx)) {
    Py_DECREF(self);
    return nullptr;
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
    {"readinto", Decoder_readinto, METH_O, "readinto($self, buffer, /)\n--\n\nRestores bytes into `buffer`; returns their count, 0 at the end."},
    {"rewind", Decoder_rewind, METH_NOARGS, "rewind($self, /)\n--\n\nBack to the start of the data, to decode it again."},
    {"seekable", Decoder_seekable, METH_NOARGS, "seekable($self, /)\n--\n\nWhether rewind() works."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot decoder_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Decoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Decoder_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Decoder_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Decoder_clear)},
    {Py_tp_methods, decoder_methods},
    {Py_tp_doc, const_cast<char*>("_Decoder(file, max_length=None)\n--\n\nRestores what a file object delivers.")},
    {0, nullptr},
};

}  // namespace

PyType_Spec decoder_spec = {"vexm._vexm._Decoder", sizeof(Decoder), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, decoder_slots};

namespace {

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
  if (!newContext(type, level, threads, &self->cctx)) {
    Py_DECREF(self);
    return nullptr;
  }
  vexm_sink sink = self->io.sink();
  vexm_status status = self->io.released([&] { return vexm_compress_begin(self->cctx, &sink); });
  if (status != VEXM_OK) {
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
    {"write", Encoder_write, METH_O, "write($self, data, /)\n--\n\nTakes the next bytes of the input."},
    {"end", Encoder_end, METH_NOARGS, "end($self, /)\n--\n\nCodes the rest and finishes the file."},
    {"failed", Encoder_failed, METH_NOARGS, "failed($self, /)\n--\n\nWhether the file is incomplete after a failure."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot encoder_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Encoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Encoder_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Encoder_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Encoder_clear)},
    {Py_tp_methods, encoder_methods},
    {Py_tp_doc, const_cast<char*>("_Encoder(file, level=6, threads=0)\n--\n\nCompresses into a file object.")},
    {0, nullptr},
};

}  // namespace

PyType_Spec encoder_spec = {"vexm._vexm._Encoder", sizeof(Encoder), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, encoder_slots};

}  // namespace vexm_python
