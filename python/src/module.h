// What the parts of the extension vexm._vexm share: the module's state, the
// mapping of the library's failures to Python exceptions, argument checks
// and the lock of an object that several threads may call.
#ifndef VEXM_PYTHON_MODULE_H
#define VEXM_PYTHON_MODULE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <vexm/vexm.h>

#include <cstdint>

namespace vexm_python {

struct ModuleState {
  PyObject* error;  // VexmError
  PyObject* decoder_type;
  PyObject* encoder_type;
  PyObject* compressor_type;
  PyObject* decompressor_type;
  unsigned long main_thread;  // the thread that Python's signal handlers run on
};

inline ModuleState* stateOf(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }
inline ModuleState* stateOfType(PyTypeObject* type) { return static_cast<ModuleState*>(PyType_GetModuleState(type)); }

// Sets the exception of a failed run and returns null: MemoryError,
// EOFError for data that ends early, ValueError for a refused argument,
// else VexmError with the library's message (and the errno behind it).
PyObject* raiseStatus(const ModuleState* state, vexm_status status, int system_error, bool truncated);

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

// Holds an object's lock for one call: calls from several threads are taken
// one at a time, and one that has to wait does so without the GIL.
class Locked {
 public:
  explicit Locked(PyThread_type_lock lock) : lock_(lock) {
    if (PyThread_acquire_lock(lock_, NOWAIT_LOCK) == 0) {
      Py_BEGIN_ALLOW_THREADS
      PyThread_acquire_lock(lock_, WAIT_LOCK);
      Py_END_ALLOW_THREADS
    }
  }
  ~Locked() { PyThread_release_lock(lock_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  PyThread_type_lock lock_;
};

// A view of a bytes-like argument, released at the end of the scope.
struct BufferView {
  Py_buffer view{};
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (view.obj != nullptr) PyBuffer_Release(&view);
  }
  const unsigned char* data() const { return static_cast<const unsigned char*>(view.buf); }
  size_t size() const { return static_cast<size_t>(view.len); }
};

// Makes a context without the GIL, since taking its tables from the system
// takes a while; false with the exception set.
bool newContext(PyTypeObject* type, vexm_dctx** dctx);
bool newContext(PyTypeObject* type, int level, int threads, vexm_cctx** cctx);

bool checkLevel(int level);
bool checkThreads(int threads);
// max_length of the whole-buffer call: None for no bound, else a count of
// bytes; one beyond any size that memory can hold is no bound either.
bool parseMaxLength(PyObject* object, uint64_t* max_length);

// The parts of the module.
PyObject* compress(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* decompress(PyObject* module, PyObject* args, PyObject* kwargs);
extern const char compress_doc[];
extern const char decompress_doc[];
extern PyType_Spec decoder_spec;
extern PyType_Spec encoder_spec;
extern PyType_Spec compressor_spec;
extern PyType_Spec decompressor_spec;

}  // namespace vexm_python

#endif  // VEXM_PYTHON_MODULE_H
