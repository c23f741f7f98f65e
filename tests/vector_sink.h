// vector_sink.h - a growing vector as a byte sink, for the tests and the
// fuzz targets that collect a coder's whole output.
#ifndef VEXM_TESTS_VECTOR_SINK_H
#define VEXM_TESTS_VECTOR_SINK_H

#include <cstdint>
#include <vector>

#include "io/byte_stream.h"

namespace vexm::test {

// Appends every write; a rewrite changes a byte already written.
struct VectorSink {
  std::vector<std::uint8_t>* out;

  io::ByteSink sink() {
    return {this,
            [](void* context, const std::uint8_t* data, std::size_t size) {
              auto* out = static_cast<VectorSink*>(context)->out;
              out->insert(out->end(), data, data + size);
              return true;
            },
            [](void* context, std::uint64_t offset, std::uint8_t byte) {
              auto* out = static_cast<VectorSink*>(context)->out;
              if (offset >= out->size()) return false;
              (*out)[offset] = byte;
              return true;
            }};
  }
};

}  // namespace vexm::test

#endif  // VEXM_TESTS_VECTOR_SINK_H
