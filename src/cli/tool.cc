// tool.cc - the everyday interface as a run: its options, the checks of the
// run as a whole, and its files run inline or on workers.
//
// Every file is handled on its own: a failure is reported and the rest go
// on. Messages are built per file and printed whole, in argument order, by
// the main thread; only the progress line is written while a file runs,
// and only when one file runs at a time.
#include "cli/tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cli/benchmark.h"
#include "cli/file_job.h"
#include "cli/help.h"
#include "cli/interrupts.h"
#include "cli/list.h"
#include "cli/messages.h"
#include "cli/options.h"
#include "cli/walk.h"
#include "vexm/vexm.h"

namespace vexm::cli {

namespace {

int usageError(const std::string& reason) {
  std::fprintf(stderr, "vexm: %s\nTry 'vexm --help' for more information.\n", printableName(reason).c_str());
  return kExitError;
}

int fail(const std::string& file, const char* reason) {
  reportError(file, reason);
  return kExitError;
}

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

// Prints finished jobs' messages and keeps the worst exit code.
struct Printer {
  int exitCode = kExitOk;

  void print(const Report& report) {
    exitCode = worseExit(exitCode, report.exitCode);
    printReport(report);
  }
};

// One file after another on the main thread, which takes the signals.
int runInline(const Options& o, const std::vector<Job>& jobs, std::vector<Report>& reports, int perCompression) {
  handleTerminationSignals();
  const bool showProgress = o.verbosity != Options::quiet && ::isatty(STDERR_FILENO);
  Printer printer;
  Worker worker;
  worker.slot = tempSlot(0);
  worker.compressionThreads = perCompression;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!jobs[i].skip) reports[i] = runJob(o, jobs[i], worker, showProgress);
    printer.print(reports[i]);
  }
  return printer.exitCode;
}

// Workers take the next file as they finish one; the main thread prints
// each file's messages in argument order as soon as it and those before it
// are done. A watcher thread takes the signals.
int runWorkers(const Options& o, const std::vector<Job>& jobs, std::vector<Report>& reports, int workers,
               int perCompression) {
  handleTerminationSignals();  // for a signal still pending when the watch ends
  SignalWatch watch;
  if (!watch.start()) return runInline(o, jobs, reports, perCompression);

  std::vector<char> done(jobs.size(), 0);  // under the watch's lock
  int running = 0;                          // likewise
  std::atomic<std::size_t> next{0};
  auto work = [&](int w) {
    Worker worker;
    worker.slot = tempSlot(w);
    worker.compressionThreads = perCompression;
    worker.stop = &watch.stopping();
    for (std::size_t i; !watch.stopping().load() && (i = next.fetch_add(1)) < jobs.size();) {
      Report report = jobs[i].skip ? reports[i] : runJob(o, jobs[i], worker, false);
      watch.notify([&] {
        reports[i] = std::move(report);
        done[i] = 1;
      });
    }
    watch.notify([&] { --running; });
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    watch.notify([&] { ++running; });
    try {
      threads.emplace_back(work, w);
    } catch (const std::system_error& e) {
      watch.notify([&] { --running; });
      std::fprintf(stderr, "vexm: cannot start worker thread %d of %d (%s): going on with %d\n", w + 1, workers,
                   e.code().message().c_str(), std::max(w, 1));
      break;
    }
  }
  if (threads.empty()) {
    watch.notify([&] { ++running; });
    work(0);
  }

  Printer printer;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (const int sig = watch.waitFor([&] { return done[i] != 0; }); sig != 0) {
      watch.dieAfter(sig, [&] { return running == 0; });
    }
    printer.print(reports[i]);
  }
  for (std::thread& thread : threads) thread.join();
  watch.finish();
  return printer.exitCode;
}

}  // namespace

int runTool(int argc, char** argv, const ClosedAtStart& closed) {
  const ParsedCommandLine parsed = parseCommandLine(argc, argv);
  switch (parsed.action) {
    case ParsedCommandLine::usageError: return usageError(parsed.error);
    case ParsedCommandLine::help: std::fputs(kHelp, stdout); break;
    case ParsedCommandLine::version: std::printf("vexm %s\n", vexm_version_string()); break;
    case ParsedCommandLine::run: break;
  }
  if (parsed.action != ParsedCommandLine::run) {
    if (std::fflush(stdout) != 0) return fail(kStdoutName, std::strerror(errno));
    return kExitOk;
  }

  Options o = parsed.options;
  if (o.benchFirst != kNoBenchmark) return runBenchmark(o);
  if (o.files.empty()) o.files.emplace_back("-");
  Report walked;
  if (o.recursive) {
    o.files = expandFolders(o, o.files, &walked);
    printReport(walked);
  }
  if (o.mode == Mode::list) return worseExit(walked.exitCode, o.files.empty() ? kExitOk : runList(o));

  std::vector<Job> jobs(o.files.size());
  std::vector<Report> reports(o.files.size());
  bool readsStdin = false, writesStdout = false, readsStdinAsCompressed = false;
  for (std::size_t i = 0; i < o.files.size(); ++i) {
    planJob(o, o.files[i], &jobs[i], &reports[i]);
    readsStdin = readsStdin || jobs[i].inputStd;
    readsStdinAsCompressed = readsStdinAsCompressed || (jobs[i].inputStd && !passesPlainData(o, jobs[i]));
    writesStdout = writesStdout || jobs[i].outputStd;
  }
  // A standard descriptor that was closed at start now leads to /dev/null,
  // which would swallow the data or give none.
  if (writesStdout && closed.output) return fail("standard output", std::strerror(EBADF));
  if (readsStdin && closed.input) return fail("standard input", std::strerror(EBADF));
  // The terminal is for people: compressed data neither goes to it nor is
  // typed at it. What -dcf reads may be plain text, typed or not.
  if (o.mode == Mode::compress && writesStdout && ::isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "vexm: refusing to write compressed data to a terminal\n");
    return kExitError;
  }
  if (o.mode != Mode::compress && readsStdinAsCompressed && ::isatty(STDIN_FILENO)) {
    std::fprintf(stderr, "vexm: refusing to read compressed data from a terminal\n");
    return kExitError;
  }
  if (o.removeInputs && o.hasOutput) {
    struct stat st;
    if (::stat(o.output.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return usageError("option --rm has no use with -o " + o.output + ", which is not a regular file");
    }
  }
  if (const std::string crossed = crossedName(jobs); !crossed.empty()) {
    return fail(crossed, "is both an output and an input of this run, nothing done");
  }

  const int workers = workerCount(o, jobs);
  const int perCompression = compressionThreads(o, workers);
  const int exitCode = workers == 1 ? runInline(o, jobs, reports, perCompression)
                                    : runWorkers(o, jobs, reports, workers, perCompression);
  return worseExit(walked.exitCode, exitCode);
}

}  // namespace vexm::cli
