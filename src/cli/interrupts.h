// interrupts.h - a termination signal during a run of either interface: no
// temporary output may stay behind, whichever thread is writing one.
//
// Each worker has a slot in which the library's on_temp_file callback keeps
// the name of its temporary output, for the few moments that it has one
// (where the file system makes unnamed files, only around the final
// rename). A run on the main thread alone takes the signal in a handler,
// which removes the named files and ends the process; the library holds the
// signals back in that thread while a name and its slot change together.
//
// A run on several workers cannot rely on that: the handler would run on
// one thread while another creates a name. There every thread blocks the
// signals and a watcher thread takes them: the first asks every run to
// stop, so that the library removes its own temporary files, and the
// process then dies by the signal; a second signal, or a run that does not
// stop in time, removes the named files at once and ends the process.
#ifndef VEXM_CLI_INTERRUPTS_H
#define VEXM_CLI_INTERRUPTS_H

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cli/process.h"

namespace vexm::cli {

struct TempSlot;

// Worker `index`'s slot, 0 <= index < kMaxThreads.
TempSlot* tempSlot(int index);

// vexm_file_options.on_temp_file, with a TempSlot as `user`.
void onTempFile(void* user, const char* path);

// vexm_file_options.on_commit, for a process that writes a single output:
// once that output stands complete, nothing is left to undo, so the handler
// of handleTerminationSignals() lets the run go on to report, and its exit
// code says what became of the files.
void onCommit(void* user);

// Removes the file named in every slot. Safe in a signal handler.
void removeTemporaryFiles();

// Installs the handler for a run on the main thread: it removes the named
// files and ends the process as the signal would have (after onCommit, it
// does nothing).
void handleTerminationSignals();

// The watcher of a run on several workers.
class SignalWatch {
 public:
  SignalWatch() = default;
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch();  // finish()

  // Blocks the termination signals in the calling thread, and so in every
  // thread that it starts later, and starts the watcher. False, with the
  // signals as they were, where no thread can be started.
  bool start();

  // Set by the first signal: every run stops at its next progress report.
  const std::atomic<bool>& stopping() const { return stopping_; }

  // Waits until `done()` (checked under the watch's lock, after every
  // notify()) or a signal. Returns the signal's number, or 0.
  template <typename Done>
  int waitFor(Done&& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return signal_ != 0 || done(); });
    return signal_;
  }

  // Tells waitFor that the state that `done` reads has changed; `change`
  // runs under the lock.
  template <typename Change>
  void notify(Change&& change) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change();
    }
    changed_.notify_all();
  }

  // After a signal: gives the runs up to a few seconds to stop (`done`,
  // as for waitFor), removes what is left and ends the process.
  template <typename Done>
  [[noreturn]] void dieAfter(int sig, Done&& done) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(3), done);
    }
    removeTemporaryFiles();
    dieBySignal(sig);
  }

  // Stops the watcher and gives the signals back. A signal that the
  // watcher took meanwhile ends the process here; one still pending is
  // taken by the handler of handleTerminationSignals().
  void finish();

 private:
  void watch();
  void closeDescriptors();

  sigset_t signals_{};
  sigset_t saved_{};
  int signalFd_ = -1;
  int quitPipe_[2] = {-1, -1};
  bool started_ = false;
  int signal_ = 0;  // under mutex_
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread watcher_;
};

}  // namespace vexm::cli

#endif  // VEXM_CLI_INTERRUPTS_H
