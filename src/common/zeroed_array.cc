// zeroed_array.cc - pages from the system, and the large-page hint.
#include "common/zeroed_array.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define VEXM_HAVE_MMAP 1
#endif

namespace vexm {

// Takes zeroed memory from mmap or, without it, calloc; the destructor uses the matching release,
// and adviseLargePages only hints at address ranges.
SystemPages::SystemPages(std::size_t bytes) {
  // mmap rejects a length of 0, which would turn an empty table into bad_alloc.
  if (bytes == 0) bytes = 1;
#if defined(VEXM_HAVE_MMAP)
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
#else
  void* p = std::calloc(bytes, 1);
  if (p == nullptr) throw std::bad_alloc();
#endif
  base_ = p;
  bytes_ = bytes;
}

SystemPages::~SystemPages() {
  // Default-constructed and moved-from objects own nothing.
  if (base_ == nullptr) return;
#if defined(VEXM_HAVE_MMAP)
  ::munmap(base_, bytes_);
#else
  std::free(base_);
#endif
}

namespace {

// Asks for large pages over [from, to), both on large-page boundaries. A
// hint: a refusal, or a system without them, leaves ordinary pages.
void adviseLargePages(std::uintptr_t from, std::uintptr_t to) {
#if defined(VEXM_HAVE_MMAP) && defined(MADV_HUGEPAGE)
  if (from < to) static_cast<void>(::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE));
#else
  static_cast<void>(from);
  static_cast<void>(to);
#endif
}

}  // namespace

SystemPages placeZeroed(std::size_t bytes, std::size_t alignment, std::size_t largePagesFrom, std::uint8_t** data) {
  constexpr std::uintptr_t kPage = 4096;
  constexpr std::uintptr_t kLarge = kLargePage;
  const bool large = largePagesFrom < bytes;
  const bool colored = alignment <= 64;
  // Room to move the array's start to where it must be: onto a large-page
  // boundary less `largePagesFrom`, or an alignment boundary; then onto
  // its line within the page; and past its end to the end of a large page.
  const std::size_t slack = large ? 2 * kLarge + kPage : alignment > kPage ? alignment : colored ? kPage : 0;
  if (bytes > SIZE_MAX - slack) throw std::bad_alloc();
  SystemPages owner(bytes + slack);
  const auto at = reinterpret_cast<std::uintptr_t>(owner.get());
  std::uintptr_t base = at;
  if (large) {
    base = ((at + largePagesFrom + kLarge - 1) & ~(kLarge - 1)) - largePagesFrom;
  } else if (alignment > kPage) {
    base = (at + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  }
  // The line, from the mapping's page number and its large-page number, so
  // that arrays placed at equal offsets from large pages still differ.
  const std::uintptr_t aligned = colored ? base + (((at >> 12) ^ (at >> 21)) & 63) * 64 : base;
  // The large page that holds the array's end is asked for where the
  // array fills at least half of it: a run that reaches it wastes at most
  // half a large page, and one that does not wastes nothing.
  if (large) adviseLargePages(base + largePagesFrom, (aligned + bytes + kLarge / 2) & ~(kLarge - 1));
  *data = reinterpret_cast<std::uint8_t*>(aligned);
  return owner;
}

}  // namespace vexm
