// process.cc - the standard descriptors opened on /dev/null where closed,
// the termination handlers, and re-raising a signal with its default action.
#include "cli/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "vexm/vexm_cli.h"

namespace vexm::cli {

bool openStandardDescriptors(ClosedAtStart* closed) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == 0) closed->input = true;
    if (fd == 1) closed->output = true;
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) return false;
  }
  return true;
}

void terminationSignals(sigset_t* set) {
  sigemptyset(set);
  std::size_t count = 0;
  const int* held = vexm_held_signals(&count);
  for (std::size_t i = 0; i < count; ++i) {
    // A signal ignored at start-up (nohup) stays ignored; one that is
    // blocked would be kept pending instead of dropped.
    struct sigaction old = {};
    if (::sigaction(held[i], nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(set, held[i]);
  }
}

void installTerminationHandler(void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigset_t set;
  terminationSignals(&set);
  std::size_t count = 0;
  const int* held = vexm_held_signals(&count);
  for (std::size_t i = 0; i < count; ++i) {
    if (sigismember(&set, held[i]) == 1) ::sigaction(held[i], &action, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

void dieBySignal(int sig) {
  std::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(sig);
  // A signal whose default is to be ignored, or one blocked in the other
  // threads too, does not end the process by itself.
  std::_Exit(128 + sig);
}

}  // namespace vexm::cli
