// process.cc - the standard descriptors opened on /dev/null where closed,
// the termination handlers, and re-raising a signal with its default action.
#include "cli/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "vexm/vexm.h"

namespace vexm::cli {

bool openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) return false;
  }
  return true;
}

void installTerminationHandler(void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  std::size_t count = 0;
  const int* held = vexm_held_signals(&count);
  for (std::size_t i = 0; i < count; ++i) {
    struct sigaction old = {};
    if (::sigaction(held[i], nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(held[i], &action, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

void blockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  std::size_t count = 0;
  const int* held = vexm_held_signals(&count);
  for (std::size_t i = 0; i < count; ++i) sigaddset(&set, held[i]);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void dieBySignal(int sig) {
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace vexm::cli
