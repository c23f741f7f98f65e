// driver.h - the compression and decompression loops over byte streams.
//
// Both drivers allocate all of their memory when they are built and nothing
// per block or token. They work on a FileByteReader and a FileByteWriter, so
// the same loops serve files and memory buffers.
#ifndef VEXM_DRIVER_DRIVER_H
#define VEXM_DRIVER_DRIVER_H

#include <cstdint>
#include <memory>

#include "io/byte_stream.h"
#include "io/zeroed_array.h"
#include "literal/literal_coder.h"
#include "rolz/candidate_table.h"
#include "tokens/token_models.h"
#include "vexm/vexm.h"

namespace vexm {

struct RunCounts {
  std::uint64_t uncompressed = 0;
  std::uint64_t compressed = 0;  // coded-stream bytes, header excluded
};

// What the first bytes (and, for the extended form, the last eight) of a
// compressed file say.
struct StreamHeader {
  int slotCount = 0;
  bool extended = false;        // ends with the restored length
  std::uint64_t length = 0;     // restored length, extended form only
  std::uint64_t streamOffset = 0;  // where the coded stream's bytes start
  std::uint64_t streamBytes = 0;   // how many there are (ordinary: to the end)
};

inline constexpr std::uint64_t kExtendedMinimumSize = 2 + 4 + 8;

// A progress report goes out after every this many uncompressed bytes.
inline constexpr std::uint64_t kProgressStep = 65535;

// False when the observer asks the run to stop.
inline bool reportProgress(const Observer* observer, std::uint64_t uncompressed, std::uint64_t compressed) {
  return observer == nullptr || observer->onProgress == nullptr ||
         observer->onProgress(observer->context, uncompressed, compressed);
}

inline bool reportHeader(const Observer* observer, int slotCount) {
  return observer == nullptr || observer->onHeader == nullptr || observer->onHeader(observer->context, slotCount);
}

// Reads the header from the first two bytes of a file of `fileSize` bytes
// and its last eight (`tail`, used only when byte 0 is 0). False when the
// bytes cannot begin a compressed file.
bool parseHeader(const std::uint8_t head[2], std::uint64_t fileSize, const std::uint8_t tail[8],
                 StreamHeader* header);

// The owned, zeroed window buffer shared by both drivers.
struct WindowStorage {
  WindowStorage();  // throws std::bad_alloc
  ZeroedArray<std::uint8_t> bytes;
};

class Compressor {
 public:
  explicit Compressor(int slotCount);  // throws std::bad_alloc
  Status run(io::FileByteReader& reader, io::FileByteWriter& writer, const Observer* observer,
             RunCounts* counts);

 private:
  WindowStorage storage_;
  BlockWindow window_;
  CandidateTable table_;
  TokenModels models_;
  int slotCount_;
};

class Decompressor {
 public:
  explicit Decompressor(int slotCount);  // throws std::bad_alloc
  // `reader` delivers the coded stream from its second byte on when the
  // header is extended, from its first byte otherwise.
  Status run(io::FileByteReader& reader, io::FileByteWriter& writer, const StreamHeader& header,
             std::uint64_t maxOutput, const Observer* observer, RunCounts* counts);

 private:
  WindowStorage storage_;
  BlockWindow window_;
  CandidateTable table_;
  TokenModels models_;
};

}  // namespace vexm

#endif  // VEXM_DRIVER_DRIVER_H
