// driver.h - the compression and decompression loops over byte streams.
//
// Both drivers allocate all of their memory when they are built and nothing
// per block or token. They work on a FileByteReader and a FileByteWriter, so
// the same loops serve files and memory buffers.
#ifndef VEXM_DRIVER_DRIVER_H
#define VEXM_DRIVER_DRIVER_H

#include <cstdint>
#include <memory>
#include <optional>

#include "io/byte_stream.h"
#include "io/zeroed_array.h"
#include "literal/literal_coder.h"
#include "rolz/candidate_table.h"
#include "tokens/token_models.h"
#include "vexm/vexm.h"

namespace vexm {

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

// The caller's callbacks for a run; any may be null.
struct RunHooks {
  vexm_progress_fn progress = nullptr;
  void* progressUser = nullptr;
  vexm_header_fn header = nullptr;
  void* headerUser = nullptr;

  // False when the caller asks the run to stop.
  bool reportProgress(std::uint64_t uncompressed, std::uint64_t compressed) const {
    return progress == nullptr || progress(progressUser, uncompressed, compressed) == 0;
  }
  bool reportHeader(int slotCount) const { return header == nullptr || header(headerUser, slotCount) == 0; }
};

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

// Both drivers can run any number of times; each run starts from the state
// of a new driver, clearing only what the previous run touched.
class CompressionDriver {
 public:
  explicit CompressionDriver(int slotCount);  // throws std::bad_alloc
  vexm_status run(io::FileByteReader& reader, io::FileByteWriter& writer, const RunHooks& hooks);
  // Clears what the last run left; run() does this itself.
  void resetForRun();
  int slotCount() const { return slotCount_; }

 private:
  WindowStorage storage_;
  BlockWindow window_;
  CandidateTable table_;
  TokenModels models_;
  int slotCount_;
  bool used_ = false;
  int endContext_ = kNoContext;
};

class DecompressionDriver {
 public:
  DecompressionDriver();  // throws std::bad_alloc
  // `reader` delivers the coded stream from its second byte on when the
  // header is extended, from its first byte otherwise. A restored size past
  // `maxOutput` stops the run with VEXM_ERROR_LIMIT. Throws std::bad_alloc
  // when a new slot count needs a table that cannot be had.
  vexm_status run(io::FileByteReader& reader, io::FileByteWriter& writer, const StreamHeader& header,
                  std::uint64_t maxOutput, const RunHooks& hooks);
  void resetForRun();

 private:
  WindowStorage storage_;
  BlockWindow window_;
  // Built for the slot count of the file at hand; kept while files of that
  // count follow.
  std::optional<CandidateTable> table_;
  TokenModels models_;
  bool used_ = false;
  int endContext_ = kNoContext;
};

}  // namespace vexm

#endif  // VEXM_DRIVER_DRIVER_H
