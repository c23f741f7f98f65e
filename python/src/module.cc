// vexm._vexm: the extension under the vexm package, a client of the public C
// interface only. Its parts: whole buffers (buffers.cc), streams over Python
// file objects (file_streams.cc) and objects fed piece by piece (objects.cc).
#include "module.h"

namespace vexm_python {

// Sets the Python exception for a failed `status` and returns null on every path, so callers can
// return the result as their own. The GIL must be held. Memory, argument and truncation failures
// become built-in exceptions; the rest become `state->error`.
PyObject* raiseStatus(const ModuleState* state, vexm_status status, int system_error, bool truncated) {
  const char* message = vexm_status_message(status);
  switch (status) {
    case VEXM_ERROR_MEMORY:
      return PyErr_NoMemory();
    case VEXM_ERROR_ARGUMENT:
      PyErr_SetString(PyExc_ValueError, message);
      return nullptr;
    case VEXM_ERROR_CORRUPT:
      // EOFError is no subclass of `state->error`, so a handler for that type alone does not catch
      // data that merely stops early.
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
  // A tuple given to PyErr_SetObject becomes the constructor's arguments. As `state->error`
  // derives from OSError, (28, message) sets errno to 28 and strerror to the message; the
  // one-string form above leaves errno None.
  PyObject* arguments = Py_BuildValue("(is)", system_error, message);
  if (arguments == nullptr) return nullptr;
  PyErr_SetObject(state->error, arguments);
  Py_DECREF(arguments);
  return nullptr;
}

// Returns false with an exception set. raiseStatus() needs the GIL, so it runs only after the
// block that gives it up; its null result turns the comparison into false.
bool newContext(PyTypeObject* type, vexm_dctx** dctx) {
  vexm_status status;
  Py_BEGIN_ALLOW_THREADS
  status = vexm_dctx_create(dctx);
  Py_END_ALLOW_THREADS
  return status == VEXM_OK || raiseStatus(stateOfType(type), status, 0, false) != nullptr;
}

bool newContext(PyTypeObject* type, int level, int threads, vexm_cctx** cctx) {
  vexm_status status;
  Py_BEGIN_ALLOW_THREADS
  status = vexm_cctx_create(cctx, level);
  // If this fails, the context already stands in `*cctx`. Encoder_new drops its object then, and
  // Encoder_dealloc frees the context.
  if (status == VEXM_OK) status = vexm_cctx_set_threads(*cctx, threads);
  Py_END_ALLOW_THREADS
  return status == VEXM_OK || raiseStatus(stateOfType(type), status, 0, false) != nullptr;
}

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

// UINT64_MAX stands for no bound: it is the result for an omitted argument, None and integers
// above the range of long long.
bool parseMaxLength(PyObject* object, uint64_t* max_length) {
  *max_length = UINT64_MAX;
  if (object == nullptr || object == Py_None) return true;
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (value == -1 && PyErr_Occurred()) return false;
  // Must come before the sign test, because an overflow also gives the value -1. For 2**63,
  // `overflow` is 1 and the bound stays UINT64_MAX; for a plain -1 it is 0, no exception is set,
  // and the test below refuses it.
  if (overflow > 0) return true;
  if (value < 0 || overflow < 0) {
    PyErr_SetString(PyExc_ValueError, "max_length must be None or 0 or more");
    return false;
  }
  *max_length = static_cast<uint64_t>(value);
  return true;
}

}  // namespace vexm_python

namespace {

using namespace vexm_python;

// ---- The module -------------------------------------------------------------

// The ident of the main thread, where Python runs signal handlers.
bool mainThreadIdent(unsigned long* ident) {
  // Asks `threading` instead of taking the current thread, since the first import may happen on
  // another one.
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
  // The error value of PyLong_AsUnsignedLong is also a valid number, so only the exception state
  // tells failure. No exception may be pending on entry.
  return !PyErr_Occurred();
}

// Runs once for each module object, filling that module's own state. On failure it returns with
// whatever was created still in the state, for module_clear() to release.
int module_exec(PyObject* module) {
  ModuleState* state = stateOf(module);
  if (!mainThreadIdent(&state->main_thread)) return -1;
  state->error = PyErr_NewExceptionWithDoc("vexm.VexmError", "Compressed data that is damaged or not vexm's.",
                                           PyExc_OSError, nullptr);
  // Creating the type from the module ties the two together, so module state can be reached from
  // the type.
  state->decoder_type = PyType_FromModuleAndSpec(module, &decoder_spec, nullptr);
  state->encoder_type = PyType_FromModuleAndSpec(module, &encoder_spec, nullptr);
  state->compressor_type = PyType_FromModuleAndSpec(module, &compressor_spec, nullptr);
  state->decompressor_type = PyType_FromModuleAndSpec(module, &decompressor_spec, nullptr);
  if (state->error == nullptr || state->decoder_type == nullptr || state->encoder_type == nullptr ||
      state->compressor_type == nullptr || state->decompressor_type == nullptr)
    return -1;
  // PyModule_AddObjectRef takes a reference of its own, so the state keeps its objects even if
  // Python code deletes or rebinds these names.
  if (PyModule_AddObjectRef(module, "VexmError", state->error) != 0 ||
      PyModule_AddObjectRef(module, "_Decoder", state->decoder_type) != 0 ||
      PyModule_AddObjectRef(module, "_Encoder", state->encoder_type) != 0 ||
      PyModule_AddObjectRef(module, "VexmCompressor", state->compressor_type) != 0 ||
      PyModule_AddObjectRef(module, "VexmDecompressor", state->decompressor_type) != 0 ||
      PyModule_AddStringConstant(module, "__version__", vexm_version_string()) != 0 ||
      PyModule_AddIntConstant(module, "MIN_LEVEL", VEXM_MIN_LEVEL) != 0 ||
      PyModule_AddIntConstant(module, "MAX_LEVEL", VEXM_MAX_LEVEL) != 0 ||
      PyModule_AddIntConstant(module, "DEFAULT_LEVEL", VEXM_DEFAULT_LEVEL) != 0)
    return -1;
  return 0;
}

// The types refer to the module and its state refers to them; visiting them lets the collector
// find that cycle. A new object reference in the state belongs here and in module_clear().
int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* state = stateOf(module);
  Py_VISIT(state->error);
  Py_VISIT(state->decoder_type);
  Py_VISIT(state->encoder_type);
  Py_VISIT(state->compressor_type);
  Py_VISIT(state->decompressor_type);
  return 0;
}

// Py_CLEAR leaves null behind, so a second run, from module_free() after the collector's, does
// nothing.
int module_clear(PyObject* module) {
  ModuleState* state = stateOf(module);
  Py_CLEAR(state->error);
  Py_CLEAR(state->decoder_type);
  Py_CLEAR(state->encoder_type);
  Py_CLEAR(state->compressor_type);
  Py_CLEAR(state->decompressor_type);
  return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

// With these flags the interpreter passes three arguments: self, the tuple and the keyword dict.
// The casts hide the real signature from the compiler, so flags and functions must be kept in step
// by hand.
PyMethodDef module_methods[] = {
    {"compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compress)), METH_VARARGS | METH_KEYWORDS,
     compress_doc},
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decompress)),
     METH_VARARGS | METH_KEYWORDS, decompress_doc},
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

// Returns the definition, not a finished module: the interpreter creates the module from it and
// then runs module_exec() through the slot.
PyMODINIT_FUNC PyInit__vexm(void) { return PyModuleDef_Init(&module_def); }
