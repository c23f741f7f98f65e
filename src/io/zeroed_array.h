// zeroed_array.h - large tables taken zeroed from the system.
//
// Every large table of the codec keeps all-zero bytes as its initial state
// (a count c stored as c - 1, a position p as p + 1, and so on). calloc hands
// such memory over without touching it, so a run faults in only the pages
// its input reaches, and a small file starts in a few milliseconds.
#ifndef VEXM_IO_ZEROED_ARRAY_H
#define VEXM_IO_ZEROED_ARRAY_H

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace vexm {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

template <typename T>
using ZeroedArray = std::unique_ptr<T[], FreeDeleter>;

// `count` zeroed elements; T must be a type whose all-zero bytes are valid.
template <typename T>
ZeroedArray<T> allocateZeroed(std::size_t count) {  // throws std::bad_alloc
  void* p = std::calloc(count, sizeof(T));
  if (p == nullptr) throw std::bad_alloc();
  return ZeroedArray<T>(static_cast<T*>(p));
}

}  // namespace vexm

#endif  // VEXM_IO_ZEROED_ARRAY_H
