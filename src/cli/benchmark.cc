// benchmark.cc - the timing loop of `vexm -b`, on the library's buffer
// calls only.
//
// The files are read whole first; then each level gets one compression and
// one decompression context, used for every run on every file. A direction
// runs again and again, at least kBenchmarkMinRuns times and -i seconds in
// all, and the fastest run counts: the machine's noise only ever adds time.
// Every restored copy is compared with the input, outside the timed part.
#include "cli/benchmark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cli/file_job.h"
#include "cli/messages.h"
#include "cli/outcome.h"
#include "vexm/vexm.h"

namespace vexm::cli {

namespace {

using Clock = std::chrono::steady_clock;

struct Input {
  std::string name;
  std::vector<unsigned char> bytes;
};

// Reads `name` whole into `bytes`. A directory, or a FIFO or device without
// -f, is skipped as everywhere else.
bool readWhole(const Options& o, const std::string& name, std::vector<unsigned char>* bytes, Report* report) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) {
    report->error(name, std::strerror(errno));
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    report->warning(name, "is a directory, skipped");
    return false;
  }
  if (!S_ISREG(st.st_mode) && !o.force) {
    report->warning(name, "is not a regular file, skipped (use -f to read it)");
    return false;
  }
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    report->error(name, std::strerror(errno));
    return false;
  }
  bool ok = true;
  try {
    // The size stat gave, and room for one more byte to see the end; a file
    // that grows, or a pipe, gets more room as it comes.
    std::size_t filled = 0;
    bytes->resize(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 1 << 16);
    for (;;) {
      if (filled == bytes->size()) bytes->resize(bytes->size() * 2);
      const ssize_t n = ::read(fd, bytes->data() + filled, bytes->size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        report->error(name, std::strerror(errno));
        ok = false;
        break;
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    bytes->resize(filled);
    bytes->shrink_to_fit();
  } catch (const std::bad_alloc&) {
    report->error(name, "out of memory");
    ok = false;
  }
  ::close(fd);
  if (!ok) std::vector<unsigned char>().swap(*bytes);
  return ok;
}

// The line on standard error that says which run is under way, where
// standard error is a terminal; at most ten redraws a second.
class BenchProgress {
 public:
  explicit BenchProgress(bool shown) : shown_(shown) {}

  void show(int level, const std::string& name, const char* direction, int run) {
    if (!shown_) return;
    const Clock::time_point now = Clock::now();
    if (run > 1 && now - lastShown_ < std::chrono::milliseconds(100)) return;
    lastShown_ = now;
    char text[64];
    std::snprintf(text, sizeof text, ": level %d, %s, run %d", level, direction, run);
    std::string line = printableName(name) + text;
    const std::size_t length = line.size();
    if (length < width_) line.append(width_ - length, ' ');
    width_ = length;
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
  }

  void clear() {
    if (width_ == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
    std::fflush(stderr);
    width_ = 0;
  }

 private:
  bool shown_;
  std::size_t width_ = 0;
  Clock::time_point lastShown_{};
};

// Calls `run` (timed) and then `check` (not timed) until there have been
// kBenchmarkMinRuns runs and `seconds` of run time, or until either returns
// false. Returns the fastest run's seconds, or -1 after a false.
template <typename Run, typename Check, typename OnRun>
double fastestRun(int seconds, const Run& run, const Check& check, const OnRun& onRun) {
  double fastest = 0, total = 0;
  for (int runs = 0; runs < kBenchmarkMinRuns || total < seconds; ++runs) {
    onRun(runs + 1);
    const Clock::time_point start = Clock::now();
    const bool ran = run();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ran || !check()) return -1;
    fastest = runs == 0 || took < fastest ? took : fastest;
    total += took;
  }
  return fastest;
}

// One level's contexts, used for every file of that level.
struct LevelContexts {
  vexm_cctx* cctx = nullptr;
  vexm_dctx* dctx = nullptr;

  LevelContexts() = default;
  LevelContexts(const LevelContexts&) = delete;
  LevelContexts& operator=(const LevelContexts&) = delete;
  ~LevelContexts() {
    vexm_cctx_free(cctx);
    vexm_dctx_free(dctx);
  }

  // Makes whichever is missing, so that after a failure the level's next
  // file tries again.
  vexm_status make(int level, int threads) {
    vexm_status status = VEXM_OK;
    if (cctx == nullptr) {
      status = vexm_cctx_create(&cctx, level);
      if (status == VEXM_OK) status = vexm_cctx_set_threads(cctx, threads);
    }
    if (status == VEXM_OK && dctx == nullptr) status = vexm_dctx_create(&dctx);
    return status;
  }
};

// Prints one result; returns 0, or the errno of a failed write.
int printRow(int level, const std::string& name, std::size_t size, std::size_t packed, double compressSeconds,
              double decompressSeconds) {
  char ratio[16] = "-", compressSpeed[24] = "-", decompressSpeed[24] = "-";
  if (size > 0) {
    const auto bytes = static_cast<double>(size);
    std::snprintf(ratio, sizeof ratio, "%.2f%%", 100.0 * static_cast<double>(packed) / bytes);
    std::snprintf(compressSpeed, sizeof compressSpeed, "%.1f", bytes / 1e6 / compressSeconds);
    std::snprintf(decompressSpeed, sizeof decompressSpeed, "%.1f", bytes / 1e6 / decompressSeconds);
  }
  std::printf("%5d %11llu %11llu %7s %10s %10s  %s\n", level, static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(packed), ratio, compressSpeed, decompressSpeed,
              printableName(name).c_str());
  // A line at a time, for a reader of a long run.
  return std::fflush(stdout) == 0 ? 0 : errno;
}

// One level on one file: a report line for a fault, else the row. Returns
// 0, or the errno of a failed write of the row.
int benchmarkOne(const Options& o, int level, const Input& input, LevelContexts& contexts, BenchProgress& progress,
                 Report* report) {
  const std::string at = "level " + std::to_string(level) + ": ";
  if (const vexm_status status = contexts.make(level, o.threads == kThreadsNotGiven ? 0 : o.threads);
      status != VEXM_OK) {
    report->error(input.name, at + failureReason(status, 0));
    return 0;
  }
  const std::size_t size = input.bytes.size();
  const std::size_t bound = vexm_compress_bound(size);
  std::unique_ptr<unsigned char[]> packed(bound == SIZE_MAX ? nullptr : new (std::nothrow) unsigned char[bound]);
  std::unique_ptr<unsigned char[]> restored(new (std::nothrow) unsigned char[size]);
  if (packed == nullptr || restored == nullptr) {
    report->error(input.name, at + "out of memory");
    return 0;
  }

  vexm_status status = VEXM_OK;
  std::size_t packedSize = 0;
  const double compressSeconds = fastestRun(
      o.benchSeconds,
      [&] {
        status = vexm_compress(contexts.cctx, packed.get(), bound, &packedSize, input.bytes.data(), size);
        return status == VEXM_OK;
      },
      [] { return true; }, [&](int run) { progress.show(level, input.name, "compressing", run); });
  if (compressSeconds < 0) {
    progress.clear();
    report->error(input.name,
                  at + "compression failed: " + failureReason(status, vexm_cctx_system_error(contexts.cctx)));
    return 0;
  }

  std::size_t restoredSize = 0;
  bool differs = false;
  const double decompressSeconds = fastestRun(
      o.benchSeconds,
      [&] {
        status = vexm_decompress(contexts.dctx, restored.get(), size, &restoredSize, packed.get(), packedSize);
        // More bytes than the input has are a difference too.
        differs = status == VEXM_ERROR_OUTPUT_FULL;
        return status == VEXM_OK;
      },
      [&] {
        differs = restoredSize != size || (size > 0 && std::memcmp(restored.get(), input.bytes.data(), size) != 0);
        return !differs;
      },
      [&](int run) { progress.show(level, input.name, "decompressing", run); });
  progress.clear();
  if (differs) {
    report->error(input.name, at + "the restored bytes differ from the input");
    return 0;
  }
  if (decompressSeconds < 0) {
    report->error(input.name,
                  at + "decompression failed: " + failureReason(status, vexm_dctx_system_error(contexts.dctx)));
    return 0;
  }
  return printRow(level, input.name, size, packedSize, compressSeconds, decompressSeconds);
}

}  // namespace

int runBenchmark(const Options& o) {
  int exitCode = kExitOk;
  std::vector<Input> inputs;
  for (const std::string& name : o.files) {
    Report report;
    Input input{name, {}};
    if (readWhole(o, name, &input.bytes, &report)) inputs.push_back(std::move(input));
    printReport(report);
    exitCode = worseExit(exitCode, report.exitCode);
  }
  if (inputs.empty()) return exitCode;

  std::fputs(kBenchmarkHeader, stdout);
  BenchProgress progress(o.verbosity != Options::quiet && ::isatty(STDERR_FILENO));
  int writeError = std::fflush(stdout) == 0 ? 0 : errno;
  const int last = o.benchLast == kNoBenchmark ? o.benchFirst : o.benchLast;
  for (int level = o.benchFirst; level <= last && writeError == 0; ++level) {
    LevelContexts contexts;
    for (std::size_t i = 0; i < inputs.size() && writeError == 0; ++i) {
      Report report;
      writeError = benchmarkOne(o, level, inputs[i], contexts, progress, &report);
      printReport(report);
      exitCode = worseExit(exitCode, report.exitCode);
    }
  }
  if (writeError != 0) {
    reportError(kStdoutName, std::strerror(writeError));
    return kExitError;
  }
  return exitCode;
}

}  // namespace vexm::cli
