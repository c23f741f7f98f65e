// vexm.h - the public interface of the vexm compressor.
//
// vexm compresses one file (or one memory buffer) into one compressed file
// with reduced-offset LZ and adaptive range coding. The compressed format is
// fixed to the byte: two implementations given the same input and level write
// identical files.
//
// Every function here is reentrant: all state lives in the call, so several
// compressions may run at once on different threads. Nothing throws; every
// failure comes back in the Result.
#ifndef VEXM_VEXM_H
#define VEXM_VEXM_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexm {

inline constexpr const char* kVersion = "0.1.0";

// Levels 0 (fastest) to 8 (strongest). A level sets how many earlier positions
// are kept per two-byte context: 1, 2, 4, ..., 128, and 255 at level 8.
inline constexpr int kMinLevel = 0;
inline constexpr int kMaxLevel = 8;
inline constexpr int kDefaultLevel = 6;

// The candidate count per context that `level` selects (level clamped to
// [kMinLevel, kMaxLevel]). It is stored in the compressed file's header.
int slotCountForLevel(int level) noexcept;

enum class Status : std::uint8_t {
  ok = 0,
  cannotOpenInput,    // the input could not be opened or is a directory
  cannotOpenOutput,   // the output (or its temporary file) could not be created
  sameFile,           // input and output name the same file
  readError,          // reading the input failed after it was opened
  writeError,         // writing or committing the output failed
  corruptInput,       // the compressed data is damaged, truncated or foreign
  outOfMemory,        // the working memory could not be allocated
  cancelled,          // an Observer hook asked the run to stop
};

// A short English description of `status`, such as "compressed data is damaged".
const char* statusMessage(Status status) noexcept;

struct Result {
  Status status = Status::ok;
  int systemError = 0;  // errno of the failing system call, or 0
  std::uint64_t uncompressedBytes = 0;  // bytes read (e) or restored (d)
  std::uint64_t compressedBytes = 0;    // coded-stream bytes written (e) or read (d)

  bool ok() const noexcept { return status == Status::ok; }
  // True when the failure concerns the output side rather than the input.
  bool outputFault() const noexcept {
    return status == Status::cannotOpenOutput || status == Status::writeError;
  }
};

// Optional hooks for the file functions. All members may be left null.
struct Observer {
  void* context = nullptr;
  // Decompression: called once the header is read, with the file's slot
  // count. Returning false stops the run with Status::cancelled.
  bool (*onHeader)(void* context, int slotCount) = nullptr;
  // Called after roughly every 64 KiB of uncompressed data and once at the
  // end, with the uncompressed and coded-stream byte counts so far.
  // Returning false stops the run with Status::cancelled.
  bool (*onProgress)(void* context, std::uint64_t uncompressed,
                     std::uint64_t compressed) = nullptr;
  // Called with the name of a temporary output file once it exists, and with
  // nullptr once it has been renamed into place or removed. A signal handler
  // that removes the named file leaves nothing behind. Where the file system
  // can create a file without a name, the output has none until it is
  // complete, and this is called only for the moment of the final rename.
  void (*onTempFile)(void* context, const char* path) = nullptr;
  // Called once the complete output stands under its name: from here on,
  // nothing of the run can be undone.
  void (*onCommit)(void* context) = nullptr;
  // While onTempFile or onCommit is set, kTerminationSignals are blocked in
  // the calling thread around each step that creates, names, renames or
  // removes the output together with the hook call that reports it, so that
  // a signal handler always finds the files as the hooks describe them.
};

// The signals whose default ends the process and that come from outside the
// run; the file functions hold them back as described above.
inline constexpr int kTerminationSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGUSR1,
                                              SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF};

struct FileOptions {
  // Flushes the output's data to the device before it takes its name, and
  // the directory after, so that once the call returns a power loss can take
  // neither. Required before the input is removed after a run.
  bool sync = false;
};

// Compresses the file `inputPath` into `outputPath` at `level`.
// The output is written to a temporary file beside it (one without a name
// where the file system allows) and given its name only after a complete
// run; on failure no output file is left behind (where the file system can
// create unnamed files, not even by a killed process) and an existing file
// of that name is untouched. An output that exists and is not a
// regular file (a device, a pipe) is written in place.
Result compressFile(const char* inputPath, const char* outputPath, int level,
                    const Observer* observer = nullptr,
                    const FileOptions* options = nullptr) noexcept;

// Restores the file `inputPath`, written by compressFile, into `outputPath`,
// with the same output guarantees.
Result decompressFile(const char* inputPath, const char* outputPath,
                      const Observer* observer = nullptr,
                      const FileOptions* options = nullptr) noexcept;

// Compresses `size` bytes at `data` and replaces the contents of `out` with
// the compressed file.
Result compressBuffer(const void* data, std::size_t size,
                      std::vector<std::uint8_t>& out, int level) noexcept;

// Restores a compressed file held in memory and replaces the contents of
// `out` with it. `maxOutput` bounds the restored size (damaged data can
// describe very large outputs); exceeding it gives Status::corruptInput.
Result decompressBuffer(const void* data, std::size_t size,
                        std::vector<std::uint8_t>& out,
                        std::uint64_t maxOutput = UINT64_MAX) noexcept;

}  // namespace vexm

#endif  // VEXM_VEXM_H
