// zeroed_array.h - large tables taken zeroed from the system.
//
// Every large table of the codec keeps all-zero bytes as its initial state
// (a count c stored as c - 1, a position p as p + 1, and so on). Fresh pages
// from the system are zero without being touched, so a run faults in only
// the pages its input reaches, and a small file starts in a few
// milliseconds.
//
// The tables indexed by context (a record per order-2 context, a directory
// entry per key) are the exception: even a small input lands all over them,
// a page fault per page it lands on. A ZeroedArena keeps such tables of one
// driver together in a block that the system may back with one large page,
// whose single fault costs about as much as a few dozen small ones.
#ifndef VEXM_COMMON_ZEROED_ARRAY_H
#define VEXM_COMMON_ZEROED_ARRAY_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace vexm {

// Zeroed bytes straight from the system, given back when the owner goes.
// Not from malloc: a process that has freed a large block makes malloc
// serve the next ones from its heap, whose reused memory calloc must then
// clear, faulting in every page of a table that a small input would barely
// touch.
class SystemPages {
 public:
  SystemPages() = default;
  explicit SystemPages(std::size_t bytes);  // throws std::bad_alloc
  SystemPages(SystemPages&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  SystemPages& operator=(SystemPages&& other) noexcept {
    std::swap(base_, other.base_);
    std::swap(bytes_, other.bytes_);
    return *this;
  }
  ~SystemPages();

  std::uint8_t* get() const { return static_cast<std::uint8_t*>(base_); }

 private:
  void* base_ = nullptr;
  std::size_t bytes_ = 0;
};

// An array of zeroed elements, owning its pages unless an arena does; T
// must be a type whose all-zero bytes are a valid value.
template <typename T>
class ZeroedArray {
 public:
  ZeroedArray() = default;
  ZeroedArray(SystemPages owner, T* data) : owner_(std::move(owner)), data_(data) {}

  T* get() const { return data_; }
  T& operator[](std::size_t i) const { return data_[i]; }

 private:
  SystemPages owner_;
  T* data_ = nullptr;
};

// The unit of a large page where the system has them (on Linux,
// transparent huge pages in "madvise" mode), and the part at the start of a
// large array that stays on ordinary pages. A large page is faulted in, and
// cleared, whole, at the cost of about fifty small faults, so a small input,
// which uses only the start of each array, must not reach one; past that
// part (64 small pages) a large input saves most of its page walks: a
// dependent load across tables of tens of MiB costs about half as much on
// large pages.
inline constexpr std::size_t kLargePage = std::size_t{2} << 20;
inline constexpr std::size_t kSmallPagePart = std::size_t{256} << 10;

// The memory that the first `reached` bytes of an array with large pages
// from kSmallPagePart on may hold: past that part, whole large pages.
inline constexpr std::size_t pagesHeldFor(std::size_t reached) {
  if (reached <= kSmallPagePart) return reached;
  return kSmallPagePart + (reached - kSmallPagePart + kLargePage - 1) / kLargePage * kLargePage;
}

// Pages for an array of `bytes`, the first on an `alignment`-byte boundary
// (a power of two, at most kLargePage). With `largePagesFrom` inside the
// array (a multiple of the page size and of `alignment`), the array is
// placed so that the bytes from there on start on a large-page boundary,
// and the system is asked to back them with large pages (the last one
// where the array fills at least half of it). The advice is given before
// any byte is touched, which is when it takes. Sets *data to the array.
SystemPages placeZeroed(std::size_t bytes, std::size_t alignment, std::size_t largePagesFrom,
                        std::uint8_t** data);  // throws std::bad_alloc

// `count` zeroed elements, the first on an `alignment`-byte boundary (a
// power of two; a page boundary costs nothing extra). Bytes from
// `largePagesFrom` on may be backed by large pages: an array used from its
// start keeps the pages of a small run small, while a large run saves page
// walks past that offset.
//
// An array aligned to a cache line or less starts at one of the page's 64
// lines, chosen from where its pages lie: arrays that all began on a page
// boundary would keep their entries of equal index in the same cache sets,
// and a token that reads two of them at one index would have them evict
// each other.
template <typename T>
ZeroedArray<T> allocateZeroed(std::size_t count, std::size_t alignment = alignof(T),
                              std::size_t largePagesFrom = SIZE_MAX) {  // throws std::bad_alloc
  if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  std::uint8_t* data = nullptr;
  SystemPages owner = placeZeroed(count * sizeof(T), alignment, largePagesFrom, &data);
  return ZeroedArray<T>(std::move(owner), reinterpret_cast<T*>(data));
}

// Zeroed memory for several small tables, handed out in order from one
// block that starts on a large-page boundary and may be backed by a large
// page. An array taken from it is valid while the arena lives; the arena
// frees the block, not the arrays.
class ZeroedArena {
 public:
  explicit ZeroedArena(std::size_t capacity = kLargePage)  // throws std::bad_alloc
      : block_(allocateZeroed<std::uint8_t>(capacity, kLargePage, 0)), capacity_(capacity) {}

  // `count` zeroed elements, the first on an `alignment`-byte boundary (a
  // power of two); from the system, as allocateZeroed gives them, once the
  // arena has no room left.
  template <typename T>
  ZeroedArray<T> take(std::size_t count, std::size_t alignment = alignof(T)) {  // throws std::bad_alloc
    const std::size_t at = (used_ + alignment - 1) & ~(alignment - 1);
    if (at > capacity_ || count > (capacity_ - at) / sizeof(T)) return allocateZeroed<T>(count, alignment);
    used_ = at + count * sizeof(T);
    return ZeroedArray<T>(SystemPages(), reinterpret_cast<T*>(block_.get() + at));
  }

  // For tables that are built again: mark() before taking their arrays,
  // and once those arrays are gone, rewind(mark) zeroes what was taken
  // since and hands it out anew.
  std::size_t mark() const { return used_; }
  void rewind(std::size_t mark) {
    if (mark >= used_) return;
    std::memset(block_.get() + mark, 0, used_ - mark);
    used_ = mark;
  }

 private:
  ZeroedArray<std::uint8_t> block_;
  std::size_t capacity_;
  std::size_t used_ = 0;
};

// From `arena` where there is one, else from the system.
template <typename T>
ZeroedArray<T> takeZeroed(ZeroedArena* arena, std::size_t count, std::size_t alignment = alignof(T)) {
  return arena != nullptr ? arena->take<T>(count, alignment) : allocateZeroed<T>(count, alignment);
}

}  // namespace vexm

#endif  // VEXM_COMMON_ZEROED_ARRAY_H
