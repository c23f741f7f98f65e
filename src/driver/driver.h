// driver.h - the compression and decompression loops over byte streams.
//
// Both drivers allocate all of their memory when they are built and nothing
// per block or token. They read and write through a FileByteReader and a
// FileByteWriter, whose seams may be files, memory or callbacks.
//
// The two loops mirror each other token by token: the same calls to the
// candidate table and the models, in the same order, with coding on one side
// and decoding on the other (see compressor.cc for the order).
#ifndef VEXM_DRIVER_DRIVER_H
#define VEXM_DRIVER_DRIVER_H

#include <cstdint>
#include <optional>

#include "common/zeroed_array.h"
#include "driver/token_models.h"
#include "format/stream_layout.h"
#include "io/byte_stream.h"
#include "rolz/block_window.h"
#include "rolz/candidate_table.h"
#include "vexm/vexm.h"

namespace vexm {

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

// Counts the uncompressed bytes of a run; a report is due after every
// kProgressStep of them.
struct ProgressCount {
  std::uint64_t total = 0;
  std::uint64_t sinceReport = 0;

  bool add(std::uint32_t bytes) {
    total += bytes;
    sinceReport += bytes;
    return sinceReport >= kProgressStep;
  }
};

// The window and its owned, zeroed buffer, as both drivers hold them.
struct WindowStorage {
  WindowStorage() : bytes(allocateZeroed<std::uint8_t>(kWindowBytes)), window{bytes.get()} {}  // throws std::bad_alloc
  ZeroedArray<std::uint8_t> bytes;
  BlockWindow window;
};

// A new block: the window is emptied, then the table.
inline void startBlock(BlockWindow& window, CandidateTable& table) {
  window.reset();
  table.resetForBlock();
}

// Both drivers can run any number of times; each run starts from the state
// of a new driver, clearing only what the previous run touched.
class CompressionDriver {
 public:
  explicit CompressionDriver(int slotCount);  // throws std::bad_alloc
  vexm_status run(io::FileByteReader& reader, io::FileByteWriter& writer, const RunHooks& hooks);
  // Clears what the last run left; run() does this itself.
  void resetForRun();

 private:
  WindowStorage storage_;
  BlockWindow& window_ = storage_.window;
  CandidateTable table_;
  TokenModels models_;
  int slotCount_;
  bool used_ = false;
  int endContext_ = kNoContext;
};

class DecompressionDriver {
 public:
  DecompressionDriver();  // throws std::bad_alloc
  // `reader` delivers the coded stream from `layout.streamOffset` on. A
  // restored size past `maxOutput` stops the run with VEXM_ERROR_LIMIT.
  // Throws std::bad_alloc when a new slot count needs a table that cannot
  // be had.
  vexm_status run(io::FileByteReader& reader, io::FileByteWriter& writer, const format::StreamLayout& layout,
                  std::uint64_t maxOutput, const RunHooks& hooks);
  void resetForRun();

 private:
  WindowStorage storage_;
  BlockWindow& window_ = storage_.window;
  // Built for the slot count of the file at hand; kept while files of that
  // count follow.
  std::optional<CandidateTable> table_;
  TokenModels models_;
  bool used_ = false;
  int endContext_ = kNoContext;
};

}  // namespace vexm

#endif  // VEXM_DRIVER_DRIVER_H
