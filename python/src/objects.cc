// VexmCompressor and VexmDecompressor: coding driven by the caller, one
// piece of data at a time, as bz2's objects are. Each holds a context and
// steps it with the library's buffer-step calls, which run without the GIL;
// an object's lock takes calls from several threads one at a time.
#include "module.h"

#include <structmember.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace vexm_python {
namespace {

// The output of one call, grown as the library fills it. Grown without the
// GIL, so from the C heap; copied once into the bytes returned.
class Output {
 public:
  explicit Output(size_t limit) : limit_(limit) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { std::free(data_); }

  // The library appends at pos_ and may write up to size_, so a step after grow() continues behind
  // the bytes already made.
  vexm_out_buffer buffer() const { return {data_, size_, pos_}; }
  void took(const vexm_out_buffer& buffer) { pos_ = buffer.pos; }
  // True for a new Output as well, where both are 0. Decompressor_step relies on that to go from
  // its first, roomless step on to grow().
  bool full() const { return pos_ == size_; }
  // Room for more, up to the limit: false when there is none to be had.
  bool grow() {
    // With a limit of 0 this fails at once and data_ stays null.
    if (size_ >= limit_) return false;
    // Doubles from 16 KiB and is cut to the limit: for a limit of 20000 the sizes are 16384, then
    // 20000, then the check above refuses.
    const size_t wanted = std::min(limit_, std::max(kFirst, size_ * 2));
    // The result goes to a local first, because a failed realloc leaves the old block allocated
    // and the destructor must still free it.
    void* data = std::realloc(data_, wanted);
    if (data == nullptr) {
      // Tells this failure apart from reaching the limit, since grow() returns false for both.
      out_of_memory_ = true;
      return false;
    }
    data_ = static_cast<char*>(data);
    size_ = wanted;
    return true;
  }
  bool outOfMemory() const { return out_of_memory_; }
  // Needs the GIL. If nothing was ever allocated, data_ is null and pos_ is 0, which gives an
  // empty bytes object.
  PyObject* bytes() const { return PyBytes_FromStringAndSize(data_, static_cast<Py_ssize_t>(pos_)); }

 private:
  static constexpr size_t kFirst = size_t{16} << 10;
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  size_t limit_;
  bool out_of_memory_ = false;
};

size_t outputLimit(Py_ssize_t max_length) {
  // Any negative max_length means no bound, not just the default of -1.
  return max_length < 0 ? SIZE_MAX : static_cast<size_t>(max_length);
}

// ---- VexmCompressor ---------------------------------------------------------

struct Compressor {
  // Must stay the first member: the casts between PyObject* and Compressor* depend on it.
  PyObject_HEAD
  vexm_cctx* cctx;
  PyThread_type_lock lock;
  // Read and written only with the lock held; once true, both methods refuse further calls.
  bool flushed;
};

PyObject* Compressor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"level", "threads", nullptr};
  int level = VEXM_DEFAULT_LEVEL;
  int threads = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|ii:VexmCompressor", const_cast<char**>(keywords), &level,
                                   &threads))
    return nullptr;
  // The checks set the ValueError themselves, and run before anything is allocated.
  if (!checkLevel(level) || !checkThreads(threads)) return nullptr;
  // tp_alloc returns zeroed memory, so cctx and lock are null and flushed is false until set.
  // Compressor_dealloc may therefore run on an object that is only partly built.
  auto* self = reinterpret_cast<Compressor*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->lock = PyThread_allocate_lock();
  if (self->lock == nullptr) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  // newContext has already set the exception, so the half-built object is dropped and null passed
  // on.
  if (!newContext(type, level, threads, &self->cctx)) {
    Py_DECREF(self);
    return nullptr;
  }
  return reinterpret_cast<PyObject*>(self);
}

void Compressor_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<Compressor*>(object);
  // Read before tp_free, after which the object's memory may no longer be touched.
  PyTypeObject* type = Py_TYPE(object);
  vexm_cctx_free(self->cctx);
  if (self->lock != nullptr) PyThread_free_lock(self->lock);
  type->tp_free(object);
  // An instance of a heap type owns a reference to its type, taken by tp_alloc; without this
  // release each object would leak one.
  Py_DECREF(type);
}

// Steps the compression over `in` (with `complete`, to the file's end) and
// returns the output made meanwhile.
PyObject* Compressor_step(Compressor* self, const unsigned char* data, size_t size, bool complete) {
  // Lives outside the loop, so that its pos carries over and each step resumes where the last one
  // stopped reading.
  vexm_in_buffer in{data, size, 0};
  // No bound here: grow() can then end the loop only by running out of memory, which is checked
  // after it.
  Output out(SIZE_MAX);
  vexm_status status = VEXM_OK;
  int finished = 0;
  // Nothing up to the matching END may touch a Python object. The caller holds the object's lock,
  // which keeps other threads off cctx, and its BufferView keeps the input in place.
  Py_BEGIN_ALLOW_THREADS
  while (out.grow()) {
    // Rebuilt for each step, since grow() may have moved the block. For 40 KiB of output the steps
    // see room for 16, 32 and 64 KiB in total; the third leaves room over and ends the loop.
    vexm_out_buffer buffer = out.buffer();
    status = vexm_compress_update(self->cctx, &buffer, &in, complete, &finished);
    out.took(buffer);
    // Room left over means that everything made so far was handed over.
    if (status != VEXM_OK || finished != 0 || (!out.full() && in.pos == in.size)) break;
  }
  Py_END_ALLOW_THREADS
  if (out.outOfMemory()) return PyErr_NoMemory();
  if (status != VEXM_OK) {
    return raiseStatus(stateOfType(Py_TYPE(self)), status, vexm_cctx_system_error(self->cctx), false);
  }
  return out.bytes();
}

PyObject* Compressor_compress(PyObject* object, PyObject* argument) {
  auto* self = reinterpret_cast<Compressor*>(object);
  // Declared before the lock, so destroyed after it: the view pins the input while this thread
  // waits without the GIL and through the whole step.
  BufferView data;
  if (PyObject_GetBuffer(argument, &data.view, PyBUF_SIMPLE) != 0) return nullptr;
  Locked locked(self->lock);
  // Checked under the lock, because another thread may have flushed while this one waited for it.
  if (self->flushed) {
    PyErr_SetString(PyExc_ValueError, "Compressor has been flushed");
    return nullptr;
  }
  return Compressor_step(self, data.data(), data.size(), false);
}

PyObject* Compressor_flush(PyObject* object, PyObject*) {
  auto* self = reinterpret_cast<Compressor*>(object);
  Locked locked(self->lock);
  if (self->flushed) {
    PyErr_SetString(PyExc_ValueError, "Repeated call to flush()");
    return nullptr;
  }
  // Set before the step, so the object also counts as flushed when the step fails, and a second
  // flush() raises ValueError.
  self->flushed = true;
  return Compressor_step(self, nullptr, 0, true);
}

// In each docstring the text before the "--" line is the signature that Python's inspect shows;
// the rest becomes __doc__. Changing that layout loses the signature.
PyMethodDef compressor_methods[] = {
    {"compress", Compressor_compress, METH_O,
     "compress($self, data, /)\n--\n\n"
     "Takes the next bytes of the input and returns the compressed data made so\n"
     "far, which is often none: keep it, and what flush() returns after it."},
    {"flush", Compressor_flush, METH_NOARGS,
     "flush($self, /)\n--\n\n"
     "Finishes the file and returns the rest of the compressed data. The object\n"
     "takes no input after it."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot compressor_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Compressor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Compressor_dealloc)},
    {Py_tp_methods, compressor_methods},
    {Py_tp_doc, const_cast<char*>(
                    "VexmCompressor(level=6, threads=0)\n--\n\n"
                    "Compresses data handed over in pieces, as bz2.BZ2Compressor does: pass\n"
                    "each piece to compress(), then call flush() once. The result, all that\n"
                    "they return joined, is the bytes of vexm.compress() on all the data,\n"
                    "however it was cut. A vexm file's first two bytes depend on the input's\n"
                    "last, so the compressed data is held back until flush(): in memory up\n"
                    "to 1 MiB, beyond that in an unnamed temporary file. `level` and\n"
                    "`threads` are those of vexm.compress(). The coding runs without the\n"
                    "GIL; calls from several threads are taken one at a time.")},
    {0, nullptr},
};

// ---- VexmDecompressor -------------------------------------------------------

struct Decompressor {
  PyObject_HEAD
  vexm_dctx* dctx;
  PyThread_type_lock lock;
  // Empty between calls unless a step stopped for lack of output room with input unread. A C++
  // object in memory from tp_alloc, so it is constructed and destroyed by hand.
  std::vector<unsigned char> held;  // input that a call with max_length left over
  // An owned reference, never null once the constructor has succeeded: empty bytes until the
  // file's end, then replaced once.
  PyObject* unused_data;
  // A char, like needs_input, because T_BOOL members are read as one char.
  char eof;
  char needs_input;
  bool flushed;  // the input is complete
};

PyObject* Decompressor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {nullptr};
  // The format has no argument codes, so any argument raises TypeError.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":VexmDecompressor", const_cast<char**>(keywords))) return nullptr;
  auto* self = reinterpret_cast<Decompressor*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  // Comes before every path that drops the object, since Decompressor_dealloc runs the vector's
  // destructor unconditionally.
  new (&self->held) std::vector<unsigned char>();
  self->needs_input = 1;
  self->unused_data = PyBytes_FromStringAndSize(nullptr, 0);
  self->lock = PyThread_allocate_lock();
  // One check serves both allocations; the dealloc copes with either being null.
  if (self->unused_data == nullptr || self->lock == nullptr) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  if (!newContext(type, &self->dctx)) {
    Py_DECREF(self);
    return nullptr;
  }
  return reinterpret_cast<PyObject*>(self);
}

void Decompressor_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<Decompressor*>(object);
  PyTypeObject* type = Py_TYPE(object);
  vexm_dctx_free(self->dctx);
  if (self->lock != nullptr) PyThread_free_lock(self->lock);
  Py_XDECREF(self->unused_data);
  self->held.~vector();
  type->tp_free(object);
  Py_DECREF(type);
}

// Steps the decoding over the held input and then `data`, and returns at
// most `max_length` restored bytes (all there are for -1). What is left of
// the input is held for the next call, or after the file's end becomes
// unused_data.
PyObject* Decompressor_step(Decompressor* self, const unsigned char* data, size_t size, Py_ssize_t max_length) {
  // Held bytes come earlier in the file, so new ones are appended to give the library one
  // contiguous input. With nothing held, the caller's buffer is read directly and not copied.
  if (!self->held.empty() && size != 0) {
    self->held.insert(self->held.end(), data, data + size);
  }
  // Taken after the insert, which may move the vector's storage. From here on `in` can point into
  // held, so held must not change until the rest of the input has been dealt with.
  vexm_in_buffer in = self->held.empty() ? vexm_in_buffer{data, size, 0}
                                         : vexm_in_buffer{self->held.data(), self->held.size(), 0};
  // Stays true for every call after flush(), including decompress(b"") calls that collect the
  // remaining output.
  const bool complete = self->flushed;
  Output out(outputLimit(max_length));
  vexm_status status = VEXM_OK;
  int finished = 0;
  Py_BEGIN_ALLOW_THREADS
  // The first step may have no room at all (max_length 0): the input is
  // still taken as far as it goes.
  do {
    // The room in total is 0 on the first step, then 16 KiB and doubling. With max_length 20000
    // the steps see 0, 16384 and 20000 bytes, each only if the one before was filled.
    vexm_out_buffer buffer = out.buffer();
    status = vexm_decompress_update(self->dctx, &buffer, &in, complete, &finished);
    out.took(buffer);
    // Room left over means that the input is used up for now.
    if (status != VEXM_OK || finished != 0 || !out.full()) break;
  } while (out.grow());
  Py_END_ALLOW_THREADS
  if (out.outOfMemory()) return PyErr_NoMemory();
  if (status != VEXM_OK) {
    // What this call had restored is dropped along with `out`, and no input is kept for a later
    // call.
    self->held.clear();
    self->needs_input = 0;
    return raiseStatus(stateOfType(Py_TYPE(self)), status, vexm_dctx_system_error(self->dctx),
                       vexm_dctx_truncated(self->dctx) != 0);
  }
  PyObject* result = out.bytes();
  if (result == nullptr) return nullptr;

  // Points into held or into the caller's data, whichever was read, so it is valid only until held
  // changes or the call returns.
  const auto* rest = static_cast<const unsigned char*>(in.src) + in.pos;
  const size_t left = in.size - in.pos;
  if (finished != 0) {
    // Copied before held is cleared below, as the bytes may lie there. If 100 bytes were given and
    // the file ended after 90, unused_data gets the last 10.
    PyObject* unused = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(rest), static_cast<Py_ssize_t>(left));
    if (unused == nullptr) {
      Py_DECREF(result);
      return nullptr;
    }
    // Stores the new object before releasing the old one, so the field never holds a dead pointer.
    Py_SETREF(self->unused_data, unused);
    self->held.clear();
    self->eof = 1;
    self->needs_input = 0;
  } else if (left == 0) {
    self->held.clear();
    // Output that stopped at max_length (the only way it stays full) may
    // have more behind it.
    self->needs_input = out.full() ? 0 : 1;
  } else {
    // Nothing held means that the rest lies in the caller's buffer, which is released after the
    // call, so it must be copied.
    if (self->held.empty()) {
      self->held.assign(rest, rest + left);
    } else {
      // The rest already lies in held, so only the bytes read are cut from its front: 10 held plus
      // 6 new with 12 read leaves 4.
      self->held.erase(self->held.begin(), self->held.begin() + static_cast<ptrdiff_t>(in.pos));
    }
    // The held bytes can be decoded without new input, so the caller should call again with empty
    // data.
    self->needs_input = 0;
  }
  return result;
}

PyObject* Decompressor_decompress(PyObject* object, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", "max_length", nullptr};
  auto* self = reinterpret_cast<Decompressor*>(object);
  BufferView data;
  Py_ssize_t max_length = -1;
  // If a later argument is refused, the parser releases the view it filled and clears its obj, so
  // BufferView does not release it again.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|n:decompress", const_cast<char**>(keywords), &data.view,
                                   &max_length))
    return nullptr;
  Locked locked(self->lock);
  if (self->eof) {
    PyErr_SetString(PyExc_EOFError, "End of stream already reached");
    return nullptr;
  }
  // Empty data is still let through, since that is how a caller with max_length fetches the rest
  // after flush().
  if (self->flushed && data.size() != 0) {
    PyErr_SetString(PyExc_ValueError, "flush() said that the input was complete: no more can follow");
    return nullptr;
  }
  return Decompressor_step(self, data.data(), data.size(), max_length);
}

PyObject* Decompressor_flush(PyObject* object, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"max_length", nullptr};
  auto* self = reinterpret_cast<Decompressor*>(object);
  Py_ssize_t max_length = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|n:flush", const_cast<char**>(keywords), &max_length))
    return nullptr;
  Locked locked(self->lock);
  // Not an EOFError as in decompress(): a file with an end mark may have ended by itself, and a
  // closing flush() must still work.
  if (self->eof) return PyBytes_FromStringAndSize(nullptr, 0);
  // May be set repeatedly: with max_length, each further flush() goes on from the held input and
  // the context's state.
  self->flushed = true;
  return Decompressor_step(self, nullptr, 0, max_length);
}

// These functions take three arguments, unlike PyCFunction, hence the casts; METH_KEYWORDS makes
// Python call them with all three and must stay in step with their signatures.
PyMethodDef decompressor_methods[] = {
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Decompressor_decompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress($self, /, data, max_length=-1)\n--\n\n"
     "Takes the next bytes of compressed data and returns the bytes restored\n"
     "so far. With `max_length` 0 or more it returns at most that many and\n"
     "keeps the rest of the output and the input for the next call (then\n"
     "needs_input is False: call again with b\"\" for them). EOFError once the\n"
     "file has ended."},
    {"flush", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Decompressor_flush)),
     METH_VARARGS | METH_KEYWORDS,
     "flush($self, /, max_length=-1)\n--\n\n"
     "Says that the input is complete and returns the restored bytes still to\n"
     "come (at most `max_length`; call again for the rest). A file that states\n"
     "its length ends only here; one that has not ended by then is cut short\n"
     "and raises EOFError. After the end it returns b\"\"."},
    {nullptr, nullptr, 0, nullptr},
};

// Read without the object's lock. That works because the step writes these fields only after it
// has the GIL back, so a reader during a running step sees the values from before it.
PyMemberDef decompressor_members[] = {
    {"eof", T_BOOL, offsetof(Decompressor, eof), READONLY, "True once the whole file has been restored and checked."},
    {"unused_data", T_OBJECT_EX, offsetof(Decompressor, unused_data), READONLY,
     "The bytes after the end of the file (set once eof is True)."},
    {"needs_input", T_BOOL, offsetof(Decompressor, needs_input), READONLY,
     "False where decompress() can give more restored bytes without more input."},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot decompressor_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Decompressor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Decompressor_dealloc)},
    {Py_tp_methods, decompressor_methods},
    {Py_tp_members, decompressor_members},
    {Py_tp_doc, const_cast<char*>(
                    "VexmDecompressor()\n--\n\n"
                    "Restores a vexm file handed over in pieces, as bz2.BZ2Decompressor\n"
                    "does: decompress() takes each piece and returns what it restores; eof,\n"
                    "unused_data and needs_input are as bz2's. The file is restored as it\n"
                    "arrives and checked to its last byte.\n\n"
                    "How the end is learnt depends on the file's layout, which its first byte\n"
                    "tells. Most files end with an end mark: eof turns True by itself, and\n"
                    "the bytes after the file go to unused_data. A file whose first byte is 0\n"
                    "states its length in its last 8 bytes instead, so nothing in the data\n"
                    "shows where it ends: its last few restored bytes and eof come from\n"
                    "flush(), which says that the input is complete. Calling flush() after\n"
                    "the last piece suits every file. The coding runs without the GIL; calls\n"
                    "from several threads are taken one at a time.")},
    {0, nullptr},
};

}  // namespace

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed. stateOfType depends on that, as
// PyType_GetModuleState looks at the given type alone and not at its bases.
PyType_Spec compressor_spec = {"vexm.VexmCompressor", sizeof(Compressor), 0, Py_TPFLAGS_DEFAULT, compressor_slots};
// No Py_TPFLAGS_HAVE_GC: apart from its type, an object refers only to a bytes object, which
// cannot lead back to it. A field for arbitrary Python objects would need the flag with traverse
// and clear slots.
PyType_Spec decompressor_spec = {"vexm.VexmDecompressor", sizeof(Decompressor), 0, Py_TPFLAGS_DEFAULT,
                                 decompressor_slots};

}  // namespace vexm_python
