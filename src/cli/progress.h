// progress.h - the progress line of one file on standard error, and the
// counts that the -v summary reads.
#ifndef VEXM_CLI_PROGRESS_H
#define VEXM_CLI_PROGRESS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace vexm::cli {

struct Progress {
  bool shown = false;  // the line is drawn; otherwise only counted
  std::string name;
  bool compressing = true;
  std::uint64_t inputSize = 0;  // 0: unknown
  std::uint64_t uncompressed = 0;
  std::uint64_t compressed = 0;
  // Set from elsewhere to stop the run at its next report.
  const std::atomic<bool>* stop = nullptr;

  void clear();

  // The callback of vexm_*ctx_set_progress, with a Progress as `user`.
  static int report(void* user, std::uint64_t uncompressed, std::uint64_t compressed);

 private:
  void show(std::chrono::steady_clock::time_point now);

  std::size_t width_ = 0;
  std::chrono::steady_clock::time_point started_{};
  std::chrono::steady_clock::time_point lastShown_{};
};

// 1234 B, 12.1 KiB, 3.4 MiB...
std::string humanSize(std::uint64_t bytes);

}  // namespace vexm::cli

#endif  // VEXM_CLI_PROGRESS_H
