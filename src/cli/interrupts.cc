// interrupts.cc - the temporary-name slots, the handler of a run on one
// thread and the watcher of a run on several.
#include "cli/interrupts.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "cli/options.h"
#include "cli/process.h"

namespace vexm::cli {

// A slot holds two name buffers and publishes one at a time: a name is
// written into the buffer not published, then published, so a handler never
// reads a buffer that is being written. `published` is the buffer's number
// plus one, so that an unused slot is all zero bytes: the array then stays in
// untouched memory instead of being written at start-up.
struct TempSlot {
  char names[2][4096] = {};
  std::atomic<int> published{0};  // 0: none
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");

namespace {

constinit TempSlot gTempSlots[kMaxThreads];
constinit std::atomic<bool> gCommitted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads the commit flag");

extern "C" void onTerminationSignal(int sig) {
  if (gCommitted.load()) return;
  removeTemporaryFiles();
  dieBySignal(sig);
}

}  // namespace

TempSlot* tempSlot(int index) { return &gTempSlots[index]; }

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

void onCommit(void*) { gCommitted.store(true); }

void removeTemporaryFiles() {
  for (TempSlot& slot : gTempSlots) {
    const int published = slot.published.load();
    if (published > 0) ::unlink(slot.names[published - 1]);
  }
}

void handleTerminationSignals() { installTerminationHandler(onTerminationSignal); }

SignalWatch::~SignalWatch() { finish(); }

bool SignalWatch::start() {
  terminationSignals(&signals_);
  if (sigisemptyset(&signals_)) return false;
  pthread_sigmask(SIG_BLOCK, &signals_, &saved_);
  signalFd_ = ::signalfd(-1, &signals_, SFD_CLOEXEC);
  if (signalFd_ >= 0 && ::pipe2(quitPipe_, O_CLOEXEC) == 0) {
    try {
      watcher_ = std::thread([this] { watch(); });
      started_ = true;
      return true;
    } catch (const std::system_error&) {
    }
  }
  closeDescriptors();
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  return false;
}

void SignalWatch::watch() {
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {quitPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Signals that are still pending at the end are left to the handler.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int sig = static_cast<int>(info.ssi_signo);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (signal_ == 0) {
        signal_ = sig;
        stopping_.store(true);
        changed_.notify_all();
        continue;
      }
    }
    // A second signal: the user will not wait.
    removeTemporaryFiles();
    dieBySignal(sig);
  }
}

void SignalWatch::finish() {
  if (!started_) return;
  started_ = false;
  const char quit = 0;
  while (::write(quitPipe_[1], &quit, 1) < 0 && errno == EINTR) {
  }
  watcher_.join();
  closeDescriptors();
  int sig;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sig = signal_;
  }
  // A signal that came as the last run ended still ends the process.
  if (sig != 0) {
    removeTemporaryFiles();
    dieBySignal(sig);
  }
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void SignalWatch::closeDescriptors() {
  for (int* fd : {&signalFd_, &quitPipe_[0], &quitPipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace vexm::cli
