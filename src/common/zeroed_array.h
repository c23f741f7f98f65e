// zeroed_array.h - large tables taken zeroed from the system.
//
// Every large table of the codec keeps all-zero bytes as its initial state
// (a count c stored as c - 1, a position p as p + 1, and so on). calloc hands
// such memory over without touching it, so a run faults in only the pages
// its input reaches, and a small file starts in a few milliseconds.
#ifndef VEXM_COMMON_ZEROED_ARRAY_H
#define VEXM_COMMON_ZEROED_ARRAY_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace vexm {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// An owned array of zeroed elements; T must be a type whose all-zero bytes
// are a valid value.
template <typename T>
class ZeroedArray {
 public:
  ZeroedArray() = default;
  ZeroedArray(std::unique_ptr<void, FreeDeleter> owner, T* data) : owner_(std::move(owner)), data_(data) {}

  T* get() const { return data_; }
  T& operator[](std::size_t i) const { return data_[i]; }

 private:
  std::unique_ptr<void, FreeDeleter> owner_;
  T* data_ = nullptr;
};

// `count` zeroed elements, the first on an `alignment`-byte boundary (a
// power of two; calloc's own alignment costs nothing extra).
template <typename T>
ZeroedArray<T> allocateZeroed(std::size_t count, std::size_t alignment = alignof(T)) {  // throws std::bad_alloc
  const std::size_t slack = alignment > alignof(std::max_align_t) ? alignment : 0;
  if (count > (SIZE_MAX - slack) / sizeof(T)) throw std::bad_alloc();
  std::unique_ptr<void, FreeDeleter> owner(std::calloc(count * sizeof(T) + slack, 1));
  if (owner == nullptr) throw std::bad_alloc();
  const auto at = reinterpret_cast<std::uintptr_t>(owner.get());
  const std::uintptr_t aligned = slack == 0 ? at : (at + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  return ZeroedArray<T>(std::move(owner), reinterpret_cast<T*>(aligned));
}

}  // namespace vexm

#endif  // VEXM_COMMON_ZEROED_ARRAY_H
