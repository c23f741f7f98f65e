// file_job.cc - one FILE: its output named, its input checked, its run, its
// messages, and the input removed only once its data is safe elsewhere.
#include "cli/file_job.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "cli/fd_stream.h"
#include "cli/interrupts.h"
#include "cli/messages.h"
#include "cli/outcome.h"
#include "cli/process.h"
#include "cli/progress.h"
#include "vexm/vexm_cli.h"

namespace vexm::cli {

void Report::add(int severity, const std::string& file, const std::string& reason) {
  messages += "vexm: " + printableName(file) + ": " + reason + "\n";
  exitCode = worseExit(exitCode, severity);
}

void printReport(const Report& report) {
  std::fflush(stdout);
  std::fputs(report.messages.c_str(), stderr);
  if (report.brokenPipe) {
    removeTemporaryFiles();
    dieBySignal(SIGPIPE);
  }
}

Worker::~Worker() {
  vexm_cctx_free(cctx);
  vexm_dctx_free(dctx);
}

void planJob(const Options& o, const std::string& file, Job* job, Report* report) {
  job->inputStd = file == "-";
  job->input = file;
  if (o.mode == Mode::test) return;
  if (o.toStdout || (o.hasOutput && o.output == "-") || (job->inputStd && !o.hasOutput)) {
    job->outputStd = true;
    return;
  }
  if (o.hasOutput) {
    job->output = o.output;
    return;
  }
  job->namedByVexm = true;
  if (o.mode == Mode::compress) {
    if (endsWith(file, o.suffix) && !o.force) {
      report->warning(file, "already has the " + o.suffix + " suffix, skipped (use -f to compress it)");
      job->skip = true;
      return;
    }
    job->output = file + o.suffix;
    return;
  }
  // Decompression: the name less its suffix, which must leave a name.
  const std::size_t slash = file.find_last_of('/');
  const std::size_t baseLength = slash == std::string::npos ? file.size() : file.size() - slash - 1;
  if (!endsWith(file, o.suffix) || baseLength <= o.suffix.size()) {
    report->warning(file, "name does not end in " + o.suffix + ", skipped (name the output with -o or -c)");
    job->skip = true;
    return;
  }
  job->output = file.substr(0, file.size() - o.suffix.size());
}

namespace {

// A name's folder resolved and its last part as written: two names of one
// entry give one key whether or not the entry exists yet.
std::string entryKey(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char* resolved = ::realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string key = resolved;
  std::free(resolved);
  return key + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string crossedName(const std::vector<Job>& jobs) {
  if (jobs.size() < 2) return {};
  std::map<std::string, std::size_t> inputNames;
  std::map<std::pair<dev_t, ino_t>, std::size_t> inputFiles;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].skip || jobs[i].inputStd) continue;
    inputNames.emplace(entryKey(jobs[i].input), i);
    struct stat st;
    if (::stat(jobs[i].input.c_str(), &st) == 0) inputFiles.emplace(std::make_pair(st.st_dev, st.st_ino), i);
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].skip || jobs[i].outputStd || jobs[i].output.empty()) continue;
    const auto name = inputNames.find(entryKey(jobs[i].output));
    if (name != inputNames.end() && name->second != i) return jobs[i].output;
    struct stat st;
    if (::stat(jobs[i].output.c_str(), &st) != 0) continue;
    const auto file = inputFiles.find(std::make_pair(st.st_dev, st.st_ino));
    if (file != inputFiles.end() && file->second != i) return jobs[i].output;
  }
  return {};
}

bool checkInput(const Options& o, const std::string& input, struct stat* status, Report* report) {
  if (::stat(input.c_str(), status) != 0) {
    report->error(input, std::strerror(errno));
    return false;
  }
  if (S_ISDIR(status->st_mode)) {
    report->warning(input, "is a directory, skipped (use -r to walk it)");
    return false;
  }
  // A pipe or a device is read only where the command line asks for it:
  // a process substitution with -c, an output named with -o, or -f.
  const bool readsSpecial = o.force || o.toStdout || o.hasOutput || o.mode == Mode::test;
  if (!S_ISREG(status->st_mode) && !readsSpecial) {
    report->warning(input, "is not a regular file, skipped (use -c, -o or -f to read it)");
    return false;
  }
  return true;
}

std::string failureReason(vexm_status status, int systemError) {
  if (status == VEXM_ERROR_TEMPORARY_FILE) {
    const char* dir = std::getenv("TMPDIR");
    std::string reason = "cannot use a temporary file in ";
    reason += printableName(dir != nullptr && *dir != '\0' ? dir : "/tmp");
    if (systemError != 0) reason += std::string(": ") + std::strerror(systemError);
    return reason;
  }
  if (status == VEXM_ERROR_MEMORY) return "out of memory";
  if (systemError != 0 && status != VEXM_ERROR_CORRUPT && status != VEXM_ERROR_LIMIT) {
    return std::strerror(systemError);
  }
  return vexm_status_message(status);
}

namespace {

void reportFailure(const Job& job, vexm_status status, int systemError, Report* report) {
  const std::string in = job.inputStd ? kStdinName : job.input;
  const std::string out = job.outputStd ? kStdoutName : job.output;
  if (status == VEXM_ERROR_OUTPUT_OPEN && systemError == EEXIST) {
    report->warning(out, "already exists, skipped (use -f to replace it)");
  } else if (status == VEXM_ERROR_SAME_FILE) {
    // Said of the input, which the output would overwrite.
    report->error(in, "is the output file too, skipped");
  } else {
    report->error(statusConcernsOutput(status) ? out : in, failureReason(status, systemError));
  }
}

// Whether descriptor `fd` and the file `path` are one file.
bool sameFile(int fd, const std::string& path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && S_ISREG(a.st_mode) && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// The same file with the same bytes, as far as the file system tells.
bool sameVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The summary line of -v.
void summarize(const Options& o, const Job& job, const Progress& progress, std::uint64_t compressedSize,
               double seconds, Report* report) {
  const std::string name = job.inputStd ? kStdinName : job.input;
  const std::uint64_t restored = progress.uncompressed;
  char line[256];
  const double ratio = restored > 0 ? 100.0 * static_cast<double>(compressedSize) / static_cast<double>(restored) : 0.0;
  const double speed = seconds > 0 ? static_cast<double>(restored) / seconds / 1e6 : 0.0;
  const auto in = static_cast<unsigned long long>(o.mode == Mode::compress ? restored : compressedSize);
  const auto out = static_cast<unsigned long long>(o.mode == Mode::compress ? compressedSize : restored);
  std::snprintf(line, sizeof line, "%s%llu -> %llu bytes (%.2f%%), %.1f MB/s\n", o.mode == Mode::test ? "OK, " : "",
                in, out, ratio, speed);
  report->messages += printableName(name) + ": " + line;
}

std::uint64_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// --rm, after a complete run: the input goes only if it is still the very
// file that was read, unchanged, and its data now stands in a regular file
// that this run wrote. Otherwise it is kept, with a warning.
void removeInput(const Job& job, const struct stat& read, Report* report) {
  struct stat now, output;
  if (!S_ISREG(read.st_mode)) {
    report->warning(job.input, "kept: it is not a regular file");
  } else if (::stat(job.input.c_str(), &now) != 0 || !sameVersion(read, now)) {
    report->warning(job.input, "kept: it was replaced or changed while it was read");
  } else if (::lstat(job.output.c_str(), &output) != 0 || !S_ISREG(output.st_mode)) {
    report->warning(job.input, "kept: its output " + printableName(job.output) + " is not a regular file");
  } else if (::unlink(job.input.c_str()) != 0) {
    report->error(job.input, std::string("cannot remove: ") + std::strerror(errno));
  }
}

}  // namespace

Report runJob(const Options& o, const Job& job, Worker& worker, bool showProgress) {
  Report report;
  struct stat inputStatus = {};
  if (!job.inputStd && !checkInput(o, job.input, &inputStatus, &report)) return report;
  const bool compressing = o.mode == Mode::compress;
  const bool toFile = o.mode != Mode::test && !job.outputStd;
  const bool removing = o.removeInputs && toFile && !job.inputStd;
  // Removing one name of a file with several would not free its data, and
  // the other names may be someone's backup.
  if (removing && S_ISREG(inputStatus.st_mode) && inputStatus.st_nlink > 1 && !o.force) {
    report.warning(job.input, "has " + std::to_string(inputStatus.st_nlink - 1) +
                                  " other links, skipped (use -f to remove this name all the same)");
    return report;
  }

  vexm_status status = VEXM_OK;
  if (compressing && worker.cctx == nullptr) {
    status = vexm_cctx_create(&worker.cctx, o.level);
    if (status == VEXM_OK) status = vexm_cctx_set_threads(worker.cctx, worker.compressionThreads);
    if (status == VEXM_OK) status = vexm_cctx_set_stream_layout(worker.cctx, o.streamLayout ? 1 : 0);
  }
  if (!compressing && worker.dctx == nullptr) status = vexm_dctx_create(&worker.dctx);
  if (status != VEXM_OK) {
    report.error(job.inputStd ? kStdinName : job.input, failureReason(status, 0));
    return report;
  }

  Progress progress;
  progress.name = job.inputStd ? kStdinName : job.input;
  progress.compressing = compressing;
  progress.shown = showProgress;
  progress.stop = worker.stop;
  // The worker's own context, on which no other call runs: the setter cannot fail.
  if (compressing) {
    (void)vexm_cctx_set_progress(worker.cctx, &Progress::report, &progress);
  } else {
    (void)vexm_dctx_set_progress(worker.dctx, &Progress::report, &progress);
  }

  vexm_file_options options;
  vexm_file_options_init(&options);
  options.user = worker.slot;
  options.on_temp_file = onTempFile;
  options.keep_attributes = 1;
  options.exclusive = o.force ? 0 : 1;
  options.replace_read_only = o.force ? 1 : 0;
  // A name that vexm made is never a way into a device or a pipe: whatever
  // stands there is replaced (with -f) or left alone.
  options.replace_special = job.namedByVexm ? 1 : 0;
  // An input is removed only once its output is safely on the device.
  options.sync = removing ? 1 : 0;

  const auto start = std::chrono::steady_clock::now();
  std::uint64_t compressedSize = 0;

  // The input as a descriptor, where the library does not open it by name.
  int inputFd = -1;
  if (job.inputStd) {
    inputFd = STDIN_FILENO;
  } else if (!toFile) {
    inputFd = ::open(job.input.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (inputFd < 0) {
      report.error(job.input, std::strerror(errno));
      return report;
    }
  }
  if (job.outputStd && inputFd >= 0 && !job.inputStd && sameFile(STDOUT_FILENO, job.input)) {
    report.error(job.input, "is standard output too, skipped");
    ::close(inputFd);
    return report;
  }

  if (toFile && !job.inputStd) {
    progress.inputSize = fileSize(job.input);
    status = compressing ? vexm_compress_file(worker.cctx, job.input.c_str(), job.output.c_str(), &options)
                         : vexm_decompress_file(worker.dctx, job.input.c_str(), job.output.c_str(), &options);
    if (status == VEXM_OK) compressedSize = compressing ? fileSize(job.output) : progress.inputSize;
  } else {
    FdInput input(inputFd);
    if (input.sizeKnown()) progress.inputSize = input.size();
    const vexm_source source = input.source();
    FdOutput standardOutput(STDOUT_FILENO);
    DiscardOutput discard;
    const vexm_sink sink = o.mode == Mode::test ? discard.sink() : standardOutput.sink();
    if (toFile) {
      status = compressing ? vexm_compress_to_file(worker.cctx, &source, job.output.c_str(), &options)
                           : vexm_decompress_to_file(worker.dctx, &source, job.output.c_str(), &options);
    } else {
      status = compressing ? vexm_compress_stream(worker.cctx, &source, &sink)
                           : vexm_decompress_stream(worker.dctx, &source, &sink);
    }
    if (status == VEXM_OK) {
      if (compressing) {
        compressedSize = toFile ? fileSize(job.output) : standardOutput.bytesWritten();
      } else {
        compressedSize = input.sizeKnown() ? input.size() : input.bytesRead();
      }
    }
    if (!job.inputStd) ::close(inputFd);
  }
  if (showProgress) progress.clear();

  if (status != VEXM_OK) {
    const int systemError =
        compressing ? vexm_cctx_system_error(worker.cctx) : vexm_dctx_system_error(worker.dctx);
    if (job.outputStd && status == VEXM_ERROR_WRITE && systemError == EPIPE) {
      report.brokenPipe = true;
    } else {
      reportFailure(job, status, systemError, &report);
    }
    return report;
  }
  if (o.verbosity == Options::verbose) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    summarize(o, job, progress, compressedSize, seconds, &report);
  }
  if (removing) removeInput(job, inputStatus, &report);
  return report;
}

}  // namespace vexm::cli
