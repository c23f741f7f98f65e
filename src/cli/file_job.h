// file_job.h - one FILE of the everyday interface: its plan, the check of
// its input, its run through a worker's contexts, and its messages.
#ifndef VEXM_CLI_FILE_JOB_H
#define VEXM_CLI_FILE_JOB_H

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/outcome.h"
#include "vexm/vexm.h"

namespace vexm::cli {

inline constexpr const char* kStdinName = "(stdin)";
inline constexpr const char* kStdoutName = "(stdout)";

struct TempSlot;

inline bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// What the arguments make of one FILE.
struct Job {
  std::string input;  // a path, unless inputStd
  bool inputStd = false;
  std::string output;  // a path, unless outputStd (or in test mode)
  bool outputStd = false;
  bool namedByVexm = false;  // the output name comes from the input's
  bool skip = false;         // planning already reported why not
};

// A job's messages, printed whole once it ends, and its exit code.
struct Report {
  std::string messages;
  int exitCode = kExitOk;
  bool brokenPipe = false;  // standard output's reader went away: end quietly

  void error(const std::string& file, const std::string& reason) { add(kExitError, file, reason); }
  void warning(const std::string& file, const std::string& reason) { add(kExitWarning, file, reason); }

 private:
  void add(int severity, const std::string& file, const std::string& reason);
};

// Writes a finished job's messages on standard error, after what standard
// output holds. A reader of standard output that went away ends the process
// as that pipe's signal does, without a word.
void printReport(const Report& report);

// The contexts of one worker, made when first needed and kept for every
// later file of that worker.
struct Worker {
  TempSlot* slot = nullptr;
  int compressionThreads = 0;  // for vexm_cctx_set_threads
  const std::atomic<bool>* stop = nullptr;
  vexm_cctx* cctx = nullptr;
  vexm_dctx* dctx = nullptr;

  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();
};

// Decides the input and output of `file`; with the reason reported and
// job->skip set when the file is to be skipped.
void planJob(const Options& o, const std::string& file, Job* job, Report* report);

// The name of an output that another job of the run reads, or none. Such a
// run could restore, replace or remove a file while another job reads it.
std::string crossedName(const std::vector<Job>& jobs);

// Refuses what cannot be read as asked (a directory, a device unless named
// for it); `status` gets what stat says of a path.
bool checkInput(const Options& o, const std::string& input, struct stat* status, Report* report);

// Whether the job copies data that is not compressed as it is rather than
// refusing it: -dcf, decompressing to standard output with -f.
inline bool passesPlainData(const Options& o, const Job& job) {
  return o.mode == Mode::decompress && job.outputStd && o.force;
}

// Runs one job through the worker's contexts.
Report runJob(const Options& o, const Job& job, Worker& worker, bool showProgress);

}  // namespace vexm::cli

#endif  // VEXM_CLI_FILE_JOB_H
