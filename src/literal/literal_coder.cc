#include "literal/literal_coder.h"

#include <cstdlib>
#include <new>

namespace vexm {

void FreeDeleter::operator()(void* p) const { std::free(p); }

namespace {

// Zeroed memory is a fresh table, and calloc maps it without touching it.
NibbleTable* allocateTables(std::size_t count) {
  void* p = std::calloc(count, sizeof(NibbleTable));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<NibbleTable*>(p);
}

}  // namespace

NibbleModelSet::NibbleModelSet()
    : ctx20Owner_(allocateTables(std::size_t{1} << 20)),
      ctx16Owner_(allocateTables(std::size_t{65536} * 3)),
      ctx20_(ctx20Owner_.get()),
      ctx16_(ctx16Owner_.get()) {}

}  // namespace vexm
