// zeroed_array.cc - pages from the system, and the large-page hint.
#include "common/zeroed_array.h"

#include <cstdlib>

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

void adviseLargePages(std::uintptr_t begin, std::uintptr_t end) {
#if defined(VEXM_HAVE_MMAP) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
  // Rounds inwards: 0x201000 to 0x7FF000 becomes 0x400000 to 0x600000, one whole page.
  const std::uintptr_t from = (begin + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t to = end & ~(kLargePage - 1);
  // Without a whole page inside, to - from could wrap around.
  if (from < to) static_cast<void>(::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE));
#else
  static_cast<void>(begin);
  static_cast<void>(end);
#endif
}

}  // namespace vexm
