// tool.cc - the everyday interface: each FILE compressed to FILE.vx or
// restored from it, standard input and output for pipes, several files at
// once on several threads.
//
// Every file is handled on its own: a failure is reported and the rest go
// on. Messages are built per file and printed whole, in argument order, by
// the main thread; only the progress line is written while a file runs,
// and only when one file runs at a time.
#include "cli/tool.h"

#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/fd_stream.h"
#include "cli/messages.h"
#include "cli/options.h"
#include "cli/process.h"
#include "vexm/vexm.h"

namespace vexm::cli {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitFailure = 2;

constexpr const char* kStdinName = "(stdin)";
constexpr const char* kStdoutName = "(stdout)";

const char kHelp[] =
    "Usage: vexm [OPTION]... [FILE]...\n"
    "Compress each FILE to FILE.vx, or with -d restore FILE.vx to FILE.\n"
    "Input files are kept. With no FILE, or where FILE is -, read standard\n"
    "input and write standard output. The first argument must be an option\n"
    "(or --); 'vexm e' and 'vexm d' are the format's own commands, below.\n"
    "\n"
    "Operation:\n"
    "  -z, --compress       compress (the default)\n"
    "  -d, --decompress     decompress\n"
    "  -t, --test           decompress and check, writing nothing\n"
    "  -l, --list           show the level, sizes and layout of compressed files\n"
    "\n"
    "Output:\n"
    "  -c, --stdout         write to standard output (one file, if compressing)\n"
    "  -o, --output=FILE    write to FILE (one input only)\n"
    "  -S, --suffix=SUF     use the suffix SUF instead of .vx\n"
    "  -k, --keep           keep input files (the default)\n"
    "      --rm             remove each input file once its output is complete\n"
    "  -f, --force          replace existing outputs, compress files that have the\n"
    "                       suffix, read files that are not regular files\n"
    "\n"
    "Level:\n"
    "  -0 ... -8            0 fastest, 8 smallest (default 6)\n"
    "      --fast           the same as -0\n"
    "      --best           the same as -8\n"
    "\n"
    "Other:\n"
    "  -T, --threads=N      use up to N threads (0: one per core): up to N files\n"
    "                       at once, each compressed on two threads when N is\n"
    "                       at least twice the files at once; -T1 one thread\n"
    "                       (default: one file at a time, compressed on two\n"
    "                       threads when there are two or more cores)\n"
    "  -q, --quiet          no progress line\n"
    "  -v, --verbose        a summary line per file; with -l, decode for the size\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "Compressed data is never written to or read from a terminal. An output\n"
    "keeps its input's permission bits, owner (where permitted) and times.\n"
    "Writing compressed data to a pipe, and reading a compressed file from one\n"
    "whose length is stated at its end, holds that data back in an unnamed\n"
    "temporary file in $TMPDIR (else /tmp): allow disk space about the size of\n"
    "the compressed data.\n"
    "\n"
    "Exit status: 0 if all went well, 1 for a usage error, 2 if any file failed.\n"
    "\n"
    "The format's own commands (messages on standard output, as always):\n"
    "  vexm e INFILE OUTFILE [-N]   compress INFILE at level N (default 6)\n"
    "  vexm d INFILE OUTFILE        decompress INFILE\n";

// ---- Temporary outputs, for the signal handler ---------------------------

// One slot per worker. A slot holds two name buffers and publishes one at a
// time: a name is written into the buffer not published, then published,
// so the handler never reads a buffer that is being written. `published` is
// the buffer's number plus one, so that an unused slot is all zero bytes: the
// array then stays in untouched memory instead of being written at start-up,
// which cost a small run some 250 page faults.
struct TempSlot {
  char names[2][4096] = {};
  std::atomic<int> published{0};  // 0: none
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");

constinit TempSlot gTempSlots[kMaxThreads];

void onTempFile(void* user, const char* path) {
  auto* slot = static_cast<TempSlot*>(user);
  if (path == nullptr || std::strlen(path) >= sizeof slot->names[0]) {
    slot->published.store(0);
    return;
  }
  const int next = slot->published.load() == 1 ? 1 : 0;
  std::strcpy(slot->names[next], path);
  slot->published.store(next + 1);
}

// Removes every temporary output still in progress, then ends the process
// as the signal would have. Complete outputs stay: they are whole files.
extern "C" void onTerminationSignal(int sig) {
  for (TempSlot& slot : gTempSlots) {
    const int published = slot.published.load();
    if (published > 0) ::unlink(slot.names[published - 1]);
  }
  dieBySignal(sig);
}

// ---- Progress -------------------------------------------------------------

std::string humanSize(std::uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  }
  return text;
}

// What the progress callback sees of one file: the last counts, for the
// summary, and the line on standard error when it is shown.
struct Progress {
  bool shown = false;
  std::string name;
  bool compressing = true;
  std::uint64_t inputSize = 0;  // 0: unknown
  std::uint64_t uncompressed = 0;
  std::uint64_t compressed = 0;
  std::size_t width = 0;
  std::chrono::steady_clock::time_point lastShown{};

  void show() {
    std::string line = printableName(name) + ": ";
    const std::uint64_t done = compressing ? uncompressed : compressed;
    if (inputSize > 0) {
      char percent[8];
      std::snprintf(percent, sizeof percent, "%3u%% ",
                    static_cast<unsigned>(std::min<std::uint64_t>(100, done * 100 / inputSize)));
      line += percent;
    }
    line += compressing ? humanSize(uncompressed) + " -> " + humanSize(compressed)
                        : humanSize(compressed) + " -> " + humanSize(uncompressed);
    const std::size_t length = line.size();
    if (length < width) line.append(width - length, ' ');
    width = length;
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
  }

  void clear() {
    if (width == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(width), "");
    std::fflush(stderr);
    width = 0;
  }
};

int onProgress(void* user, std::uint64_t uncompressed, std::uint64_t compressed) {
  auto* progress = static_cast<Progress*>(user);
  progress->uncompressed = uncompressed;
  progress->compressed = compressed;
  if (progress->shown) {
    // About ten updates a second, the first after a tenth of a second, so a
    // small file shows none.
    const auto now = std::chrono::steady_clock::now();
    if (progress->lastShown == std::chrono::steady_clock::time_point{}) {
      progress->lastShown = now;
    } else if (now - progress->lastShown >= std::chrono::milliseconds(100)) {
      progress->lastShown = now;
      progress->show();
    }
  }
  return 0;
}

// ---- One file -------------------------------------------------------------

// What the arguments make of one FILE.
struct Job {
  std::string input;  // a path, unless inputStd
  bool inputStd = false;
  std::string output;  // a path, unless outputStd (or in test mode)
  bool outputStd = false;
};

// A job's messages, printed whole once it ends, and its exit code.
struct Report {
  std::string messages;
  int exitCode = kExitOk;

  void error(const std::string& file, const std::string& reason) {
    messages += "vexm: " + printableName(file) + ": " + reason + "\n";
    exitCode = kExitFailure;
  }
};

// The contexts of one worker, made when first needed and kept for every
// later file of that worker.
struct Worker {
  TempSlot* slot = nullptr;
  int compressionThreads = 0;  // for vexm_cctx_set_threads
  vexm_cctx* cctx = nullptr;
  vexm_dctx* dctx = nullptr;

  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    vexm_cctx_free(cctx);
    vexm_dctx_free(dctx);
  }
};

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Decides the input and output of `file`; false with the reason reported
// when the file is to be skipped.
bool planJob(const Options& o, const std::string& file, Job* job, Report* report) {
  job->inputStd = file == "-";
  job->input = file;
  if (o.mode == Mode::test) return true;
  if (o.toStdout || (o.hasOutput && o.output == "-") || (job->inputStd && !o.hasOutput)) {
    job->outputStd = true;
    return true;
  }
  if (o.hasOutput) {
    job->output = o.output;
    return true;
  }
  if (o.mode == Mode::compress) {
    if (endsWith(file, o.suffix) && !o.force) {
      report->error(file, "already has the " + o.suffix + " suffix, skipped (use -f to compress it)");
      return false;
    }
    job->output = file + o.suffix;
    return true;
  }
  // Decompression: the name less its suffix, which must leave a name.
  const std::size_t slash = file.find_last_of('/');
  const std::size_t baseLength = slash == std::string::npos ? file.size() : file.size() - slash - 1;
  if (!endsWith(file, o.suffix) || baseLength <= o.suffix.size()) {
    report->error(file, "name does not end in " + o.suffix + ", skipped (name the output with -o or -c)");
    return false;
  }
  job->output = file.substr(0, file.size() - o.suffix.size());
  return true;
}

// Refuses what is not a regular file, unless forced; a directory always.
bool checkInput(const Options& o, const Job& job, Report* report) {
  if (job.inputStd) return true;
  struct stat st;
  if (::stat(job.input.c_str(), &st) != 0) {
    report->error(job.input, std::strerror(errno));
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    report->error(job.input, "is a directory, skipped");
    return false;
  }
  if (!S_ISREG(st.st_mode) && !o.force) {
    report->error(job.input, "is not a regular file, skipped (use -f to read it)");
    return false;
  }
  return true;
}

std::string failureReason(vexm_status status, int systemError) {
  if (status == VEXM_ERROR_TEMPORARY_FILE) {
    return std::string("cannot use a temporary file") + (systemError != 0 ? ": " : "") +
           (systemError != 0 ? std::strerror(systemError) : "");
  }
  if (systemError != 0 && status != VEXM_ERROR_CORRUPT && status != VEXM_ERROR_LIMIT) {
    return std::strerror(systemError);
  }
  return vexm_status_message(status);
}

void reportFailure(const Job& job, vexm_status status, int systemError, Report* report) {
  const std::string in = job.inputStd ? kStdinName : job.input;
  const std::string out = job.outputStd ? kStdoutName : job.output;
  switch (status) {
    case VEXM_ERROR_OUTPUT_OPEN:
      if (systemError == EEXIST) {
        report->error(out, "already exists, skipped (use -f to replace it)");
      } else {
        report->error(out, failureReason(status, systemError));
      }
      return;
    case VEXM_ERROR_WRITE:
      report->error(out, failureReason(status, systemError));
      return;
    case VEXM_ERROR_SAME_FILE:
      report->error(in, "is the output file too, skipped");
      return;
    default:
      report->error(in, failureReason(status, systemError));
  }
}

// Whether descriptor `fd` and the file `path` are one file.
bool sameFile(int fd, const std::string& path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && S_ISREG(a.st_mode) && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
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

// Runs one job through the worker's contexts.
Report runJob(const Options& o, const Job& job, Worker& worker, bool showProgress) {
  Report report;
  if (!checkInput(o, job, &report)) return report;
  const bool compressing = o.mode == Mode::compress;

  vexm_status status = VEXM_OK;
  if (compressing && worker.cctx == nullptr) {
    status = vexm_cctx_create(&worker.cctx, o.level);
    if (status == VEXM_OK) status = vexm_cctx_set_threads(worker.cctx, worker.compressionThreads);
  }
  if (!compressing && worker.dctx == nullptr) status = vexm_dctx_create(&worker.dctx);
  if (status != VEXM_OK) {
    report.error(job.inputStd ? kStdinName : job.input, vexm_status_message(status));
    return report;
  }

  Progress progress;
  progress.name = job.inputStd ? kStdinName : job.input;
  progress.compressing = compressing;
  progress.shown = showProgress;
  if (compressing) {
    vexm_cctx_set_progress(worker.cctx, onProgress, &progress);
  } else {
    vexm_dctx_set_progress(worker.dctx, onProgress, &progress);
  }

  vexm_file_options options;
  vexm_file_options_init(&options);
  options.user = worker.slot;
  options.on_temp_file = onTempFile;
  options.keep_attributes = 1;
  options.exclusive = o.force ? 0 : 1;
  // An input is removed only once its output is safely on the device.
  options.sync = o.removeInputs ? 1 : 0;

  const auto start = std::chrono::steady_clock::now();
  std::uint64_t compressedSize = 0;
  const bool toFile = o.mode != Mode::test && !job.outputStd;

  // The input as a descriptor, where the library does not open it by name.
  int inputFd = -1;
  if (job.inputStd) {
    inputFd = STDIN_FILENO;
  } else if (!toFile) {
    inputFd = ::open(job.input.c_str(), O_RDONLY | O_CLOEXEC);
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
    reportFailure(job, status, compressing ? vexm_cctx_system_error(worker.cctx) : vexm_dctx_system_error(worker.dctx),
                  &report);
    return report;
  }
  if (o.verbosity == Options::verbose) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    summarize(o, job, progress, compressedSize, seconds, &report);
  }
  if (o.removeInputs && toFile && !job.inputStd && ::unlink(job.input.c_str()) != 0) {
    report.error(job.input, std::string("cannot remove: ") + std::strerror(errno));
  }
  return report;
}

// ---- -l -------------------------------------------------------------------

void printListRow(const char* level, std::uint64_t compressed, bool restoredKnown, std::uint64_t restored,
                  const char* form, const std::string& name) {
  char restoredText[24] = "-";
  char ratioText[16] = "-";
  if (restoredKnown) {
    std::snprintf(restoredText, sizeof restoredText, "%llu", static_cast<unsigned long long>(restored));
    if (restored > 0) {
      std::snprintf(ratioText, sizeof ratioText, "%.2f%%",
                    100.0 * static_cast<double>(compressed) / static_cast<double>(restored));
    }
  }
  std::printf("%5s %11llu %11s %7s  %-13s  %s\n", level, static_cast<unsigned long long>(compressed), restoredText,
              ratioText, form, printableName(name).c_str());
}

int runList(const Options& o) {
  std::printf("level  compressed    restored   ratio  form           name\n");
  int exitCode = kExitOk;
  std::uint64_t totalCompressed = 0, totalRestored = 0;
  bool allRestoredKnown = true;
  int listed = 0;
  vexm_dctx* dctx = nullptr;
  for (const std::string& file : o.files) {
    Report report;
    Job job;
    job.input = file;
    if (!checkInput(o, job, &report)) {
      std::fflush(stdout);
      std::fputs(report.messages.c_str(), stderr);
      exitCode = kExitFailure;
      continue;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    vexm_info info;
    std::memset(&info, 0, sizeof info);
    info.struct_size = sizeof info;
    vexm_status status = VEXM_ERROR_INPUT_OPEN;
    int systemError = fd < 0 ? errno : 0;
    bool restoredKnown = false;
    if (fd >= 0) {
      FdInput input(fd);
      const vexm_source source = input.source();
      errno = 0;
      status = vexm_read_info(&source, &info);
      if (status == VEXM_ERROR_READ) systemError = errno;
      restoredKnown = status == VEXM_OK && info.length_stated;
      // -v decodes the file: that finds the size of an ordinary file and
      // proves either kind sound.
      if (status == VEXM_OK && o.verbosity == Options::verbose) {
        if (dctx == nullptr) status = vexm_dctx_create(&dctx);
        if (status == VEXM_OK && ::lseek(fd, 0, SEEK_SET) != 0) {
          status = VEXM_ERROR_READ;
          systemError = errno;
        }
        if (status == VEXM_OK) {
          FdInput again(fd);
          const vexm_source from = again.source();
          DiscardOutput discard;
          const vexm_sink sink = discard.sink();
          status = vexm_decompress_stream(dctx, &from, &sink);
          if (status != VEXM_OK) systemError = vexm_dctx_system_error(dctx);
          info.restored_size = discard.bytesWritten;
          restoredKnown = status == VEXM_OK;
        }
      }
      ::close(fd);
    }
    if (status != VEXM_OK) {
      std::fflush(stdout);
      std::fprintf(stderr, "vexm: %s: %s\n", printableName(file).c_str(), failureReason(status, systemError).c_str());
      exitCode = kExitFailure;
      continue;
    }
    char level[16] = "-";
    if (info.level >= 0) std::snprintf(level, sizeof level, "%d", info.level);
    printListRow(level, info.compressed_size, restoredKnown, info.restored_size,
                 info.length_stated ? "length-stated" : "ordinary", file);
    ++listed;
    totalCompressed += info.compressed_size;
    totalRestored += info.restored_size;
    allRestoredKnown = allRestoredKnown && restoredKnown;
  }
  if (listed > 1) {
    std::string name = "(";
    name += std::to_string(listed);
    name += " files)";
    printListRow("", totalCompressed, allRestoredKnown, totalRestored, "", name);
  }
  vexm_dctx_free(dctx);
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "vexm: %s: %s\n", kStdoutName, std::strerror(errno));
    return kExitFailure;
  }
  return exitCode;
}

// ---- Many files -----------------------------------------------------------

// The threads -T allows: 0 is one per core.
int threadBudget(const Options& o) {
  if (o.threads != 0) return o.threads;
  return static_cast<int>(std::min<unsigned>(std::max(1u, std::thread::hardware_concurrency()), kMaxThreads));
}

int workerCount(const Options& o, const std::vector<Job>& jobs) {
  for (const Job& job : jobs) {
    // Standard output takes one file after another.
    if (job.outputStd) return 1;
  }
  if (o.threads == kThreadsNotGiven) return 1;
  return std::max(1, std::min<int>(threadBudget(o), static_cast<int>(jobs.size())));
}

// Threads per compression: the library's choice without -T, else two where
// the budget covers two for every file at once.
int compressionThreads(const Options& o, int workers) {
  if (o.threads == kThreadsNotGiven) return 0;
  return threadBudget(o) >= 2 * workers ? 2 : 1;
}

int runJobs(const Options& o, const std::vector<Job>& jobs, std::vector<Report>& reports) {
  const int workers = workerCount(o, jobs);
  const int perCompression = compressionThreads(o, workers);
  const bool showProgress = workers == 1 && o.verbosity != Options::quiet && ::isatty(STDERR_FILENO);
  int exitCode = kExitOk;
  auto print = [&](const Report& report) {
    std::fflush(stdout);
    std::fputs(report.messages.c_str(), stderr);
    exitCode = std::max(exitCode, report.exitCode);
  };

  if (workers == 1) {
    Worker worker;
    worker.slot = &gTempSlots[0];
    worker.compressionThreads = perCompression;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (reports[i].exitCode == kExitOk) reports[i] = runJob(o, jobs[i], worker, showProgress);
      print(reports[i]);
    }
    return exitCode;
  }

  // Workers take the next file as they finish one; the main thread prints
  // each file's messages in argument order as soon as it and those before
  // it are done, and takes the termination signals meanwhile.
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<bool> done(jobs.size(), false);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      blockTerminationSignals();
      Worker worker;
      worker.slot = &gTempSlots[w];
      worker.compressionThreads = perCompression;
      for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
        Report report = reports[i].exitCode == kExitOk ? runJob(o, jobs[i], worker, false) : reports[i];
        std::lock_guard<std::mutex> lock(mutex);
        reports[i] = std::move(report);
        done[i] = true;
        finished.notify_all();
      }
    });
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&] { return done[i]; });
    Report report = reports[i];
    lock.unlock();
    print(report);
  }
  for (std::thread& thread : threads) thread.join();
  return exitCode;
}

int usageError(const std::string& reason) {
  std::fprintf(stderr, "vexm: %s\nTry 'vexm --help' for more information.\n", printableName(reason).c_str());
  return kExitUsage;
}

}  // namespace

int runTool(int argc, char** argv) {
  const ParsedCommandLine parsed = parseCommandLine(argc, argv);
  switch (parsed.action) {
    case ParsedCommandLine::usageError: return usageError(parsed.error);
    case ParsedCommandLine::help: std::fputs(kHelp, stdout); break;
    case ParsedCommandLine::version: std::printf("vexm %s\n", vexm_version_string()); break;
    case ParsedCommandLine::run: break;
  }
  if (parsed.action != ParsedCommandLine::run) {
    if (std::fflush(stdout) != 0) {
      std::fprintf(stderr, "vexm: %s: %s\n", kStdoutName, std::strerror(errno));
      return kExitFailure;
    }
    return kExitOk;
  }

  Options o = parsed.options;
  if (o.files.empty()) o.files.emplace_back("-");
  if (o.mode == Mode::list) return runList(o);

  std::vector<Job> jobs(o.files.size());
  std::vector<Report> reports(o.files.size());
  bool readsStdin = false, writesStdout = false;
  for (std::size_t i = 0; i < o.files.size(); ++i) {
    planJob(o, o.files[i], &jobs[i], &reports[i]);
    readsStdin = readsStdin || jobs[i].inputStd;
    writesStdout = writesStdout || jobs[i].outputStd;
  }
  // The terminal is for people: compressed data neither goes to it nor is
  // typed at it.
  if (o.mode == Mode::compress && writesStdout && ::isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "vexm: refusing to write compressed data to a terminal\n");
    return kExitUsage;
  }
  if (o.mode != Mode::compress && readsStdin && ::isatty(STDIN_FILENO)) {
    std::fprintf(stderr, "vexm: refusing to read compressed data from a terminal\n");
    return kExitUsage;
  }

  installTerminationHandler(onTerminationSignal);
  return runJobs(o, jobs, reports);
}

}  // namespace vexm::cli
