#include "literal/literal_coder.h"

#include <cstdint>
#include <new>

namespace vexm {

// Zeroed memory is fresh tables, and calloc maps it without touching it.
// The tables start on a cache line, so that the two tables of a 16-bit
// context always share one.
TableArray::TableArray(std::size_t count)
    : owner(std::calloc(count * sizeof(NibbleTable) + 64, 1)) {
  if (owner == nullptr) throw std::bad_alloc();
  std::uintptr_t aligned = (reinterpret_cast<std::uintptr_t>(owner.get()) + 63) & ~std::uintptr_t{63};
  tables = reinterpret_cast<NibbleTable*>(aligned);
}

}  // namespace vexm
