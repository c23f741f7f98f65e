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
#include <vector>

#include "cli/fd_stream.h"
#include "cli/interrupts.h"
#include "cli/messages.h"
#include "cli/outcome.h"
#include "cli/process.h"
#include "cli/progress.h"
#include "format/stream_layout.h"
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

// What the steps of one job share: the job as asked, the worker's contexts,
// what the job has found out so far, and its messages.
struct JobRun {
  const Options& o;
  const Job& job;
  Worker& worker;
  bool compressing;
  bool toFile;    // the output is a file, not standard output or nothing
  bool removing;  // --rm applies to this input
  struct stat inputStatus = {};
  Progress progress;
  std::uint64_t compressedSize = 0;  // of a complete run, for -v
  bool copied = false;               // not compressed data: copied as it is (-dcf)
  int copyError = 0;                 // errno of a failed copy
  Report report;

  JobRun(const Options& options, const Job& j, Worker& w)
      : o(options),
        job(j),
        worker(w),
        compressing(options.mode == Mode::compress),
        toFile(options.mode != Mode::test && !j.outputStd),
        removing(options.removeInputs && toFile && !j.inputStd) {}

  std::string inputName() const { return job.inputStd ? kStdinName : job.input; }
  int systemError() const {
    if (copied) return copyError;
    return compressing ? vexm_cctx_system_error(worker.cctx) : vexm_dctx_system_error(worker.dctx);
  }
};

// The input as it may be read, or false with the reason reported.
bool admitInput(JobRun& run) {
  if (run.job.inputStd) return true;
  if (!checkInput(run.o, run.job.input, &run.inputStatus, &run.report)) return false;
  // Removing one name of a file with several would not free its data, and
  // the other names may be someone's backup.
  const struct stat& st = run.inputStatus;
  if (run.removing && S_ISREG(st.st_mode) && st.st_nlink > 1 && !run.o.force) {
    run.report.warning(run.job.input, "has " + std::to_string(st.st_nlink - 1) +
                                          " other links, skipped (use -f to remove this name all the same)");
    return false;
  }
  return true;
}

// The worker's context for this direction, made on its first use; false
// with the reason reported.
bool makeContext(JobRun& run) {
  Worker& worker = run.worker;
  vexm_status status = VEXM_OK;
  if (run.compressing && worker.cctx == nullptr) {
    status = vexm_cctx_create(&worker.cctx, run.o.level);
    if (status == VEXM_OK) status = vexm_cctx_set_threads(worker.cctx, worker.compressionThreads);
    if (status == VEXM_OK) status = vexm_cctx_set_stream_layout(worker.cctx, run.o.streamLayout ? 1 : 0);
  }
  if (!run.compressing && worker.dctx == nullptr) status = vexm_dctx_create(&worker.dctx);
  if (status == VEXM_OK) return true;
  run.report.error(run.inputName(), failureReason(status, 0));
  return false;
}

void watchProgress(JobRun& run, bool showProgress) {
  run.progress.name = run.inputName();
  run.progress.compressing = run.compressing;
  run.progress.shown = showProgress;
  run.progress.stop = run.worker.stop;
  // The worker's own context, on which no other call runs: the setter cannot fail.
  if (run.compressing) {
    (void)vexm_cctx_set_progress(run.worker.cctx, &Progress::report, &run.progress);
  } else {
    (void)vexm_dctx_set_progress(run.worker.dctx, &Progress::report, &run.progress);
  }
}

vexm_file_options fileOptions(const JobRun& run) {
  vexm_file_options options;
  vexm_file_options_init(&options);
  options.user = run.worker.slot;
  options.on_temp_file = onTempFile;
  options.keep_attributes = 1;
  options.exclusive = run.o.force ? 0 : 1;
  options.replace_read_only = run.o.force ? 1 : 0;
  // A name that vexm made is never a way into a device or a pipe: whatever
  // stands there is replaced (with -f) or left alone.
  options.replace_special = run.job.namedByVexm ? 1 : 0;
  // An input is removed only once its output is safely on the device.
  options.sync = run.removing ? 1 : 0;
  return options;
}

// File to file, both by name: the library opens them.
vexm_status runByName(JobRun& run) {
  const vexm_file_options options = fileOptions(run);
  const char* in = run.job.input.c_str();
  const char* out = run.job.output.c_str();
  Worker& worker = run.worker;
  run.progress.inputSize = fileSize(run.job.input);
  const vexm_status status = run.compressing ? vexm_compress_file(worker.cctx, in, out, &options)
                                             : vexm_decompress_file(worker.dctx, in, out, &options);
  if (status == VEXM_OK) run.compressedSize = run.compressing ? fileSize(run.job.output) : run.progress.inputSize;
  return status;
}

// The input as a descriptor, where the library does not open it by name:
// -1 with the reason reported.
int openInput(JobRun& run) {
  if (run.job.inputStd) return STDIN_FILENO;
  const int fd = ::open(run.job.input.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    run.report.error(run.job.input, std::strerror(errno));
    return -1;
  }
  if (run.job.outputStd && sameFile(STDOUT_FILENO, run.job.input)) {
    run.report.error(run.job.input, "is standard output too, skipped");
    ::close(fd);
    return -1;
  }
  return fd;
}

// -dcf: data whose first two bytes cannot begin a compressed file goes to
// standard output as it is, so that one command reads plain and compressed
// files alike. Data that may be compressed is decoded, and its damage is
// an error as without -f. Fewer than two bytes are no compressed file.
bool passesThrough(const JobRun& run, FdInput& input) {
  if (!passesPlainData(run.o, run.job)) return false;
  std::uint8_t head[FdInput::kPeekBytes];
  const std::ptrdiff_t got = input.peek(head, sizeof head);
  // A failed read is the decoder's to report, as without -f.
  return got >= 0 && (got < static_cast<std::ptrdiff_t>(sizeof head) || !format::headOfEitherLayout(head));
}

// The copy of passesThrough: the status of the read or write that failed,
// its errno kept in the run.
vexm_status copyAsItIs(JobRun& run, FdInput& input, FdOutput& output) {
  run.copied = true;
  const vexm_source source = input.source();
  const vexm_sink sink = output.sink();
  std::vector<char> buffer(std::size_t{1} << 16);
  for (;;) {
    const std::ptrdiff_t n = source.read(source.user, buffer.data(), buffer.size());
    if (n == 0) return VEXM_OK;
    if (n < 0) {
      run.copyError = errno;
      return VEXM_ERROR_READ;
    }
    if (sink.write(sink.user, buffer.data(), static_cast<std::size_t>(n)) != 0) {
      run.copyError = errno;
      return VEXM_ERROR_WRITE;
    }
    run.compressedSize += static_cast<std::uint64_t>(n);
  }
}

// From an open descriptor into a named file, standard output or nothing.
vexm_status runOnDescriptor(JobRun& run, int inputFd) {
  Worker& worker = run.worker;
  FdInput input(inputFd);
  if (input.sizeKnown()) run.progress.inputSize = input.size();
  const vexm_source source = input.source();
  FdOutput standardOutput(STDOUT_FILENO);
  if (passesThrough(run, input)) return copyAsItIs(run, input, standardOutput);
  DiscardOutput discard;
  const vexm_sink sink = run.o.mode == Mode::test ? discard.sink() : standardOutput.sink();
  vexm_status status;
  if (run.toFile) {
    const vexm_file_options options = fileOptions(run);
    const char* out = run.job.output.c_str();
    status = run.compressing ? vexm_compress_to_file(worker.cctx, &source, out, &options)
                             : vexm_decompress_to_file(worker.dctx, &source, out, &options);
  } else {
    status = run.compressing ? vexm_compress_stream(worker.cctx, &source, &sink)
                             : vexm_decompress_stream(worker.dctx, &source, &sink);
  }
  if (status != VEXM_OK) return status;
  if (run.compressing) {
    run.compressedSize = run.toFile ? fileSize(run.job.output) : standardOutput.bytesWritten();
  } else {
    run.compressedSize = input.sizeKnown() ? input.size() : input.bytesRead();
  }
  return status;
}

// The messages of a run that ended with `status`, and --rm after one that
// is complete.
void finish(JobRun& run, vexm_status status, std::chrono::steady_clock::time_point start) {
  if (status != VEXM_OK) {
    const int systemError = run.systemError();
    if (run.job.outputStd && status == VEXM_ERROR_WRITE && systemError == EPIPE) {
      run.report.brokenPipe = true;
    } else {
      reportFailure(run.job, status, systemError, &run.report);
    }
    return;
  }
  if (run.copied) {
    if (run.o.verbosity == Options::verbose) {
      run.report.messages += printableName(run.inputName()) + ": not compressed, " +
                             std::to_string(run.compressedSize) + " bytes copied as they are\n";
    }
    return;
  }
  if (run.o.verbosity == Options::verbose) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    summarize(run.o, run.job, run.progress, run.compressedSize, seconds, &run.report);
  }
  if (run.removing) removeInput(run.job, run.inputStatus, &run.report);
}

}  // namespace

Report runJob(const Options& o, const Job& job, Worker& worker, bool showProgress) {
  JobRun run(o, job, worker);
  if (!admitInput(run) || !makeContext(run)) return run.report;
  watchProgress(run, showProgress);
  const auto start = std::chrono::steady_clock::now();
  vexm_status status;
  if (run.toFile && !job.inputStd) {
    status = runByName(run);
  } else {
    const int inputFd = openInput(run);
    if (inputFd < 0) return run.report;
    status = runOnDescriptor(run, inputFd);
    if (!job.inputStd) ::close(inputFd);
  }
  if (showProgress) run.progress.clear();
  finish(run, status, start);
  return run.report;
}

}  // namespace vexm::cli
