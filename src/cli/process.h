// process.h - what both command-line interfaces set up in the process
// before any work: the standard descriptors and the signal handlers.
#ifndef VEXM_CLI_PROCESS_H
#define VEXM_CLI_PROCESS_H

#include <signal.h>

namespace vexm::cli {

// Which standard descriptors were closed when the process started.
struct ClosedAtStart {
  bool input = false;
  bool output = false;
};

// A closed standard descriptor would be given to the next file opened, and
// messages would go into the output; each is opened on /dev/null instead,
// and `closed` keeps which were, so that data meant for them is refused
// rather than lost. False when that fails.
bool openStandardDescriptors(ClosedAtStart* closed);

// Installs `handler` for the signals that stop a run from outside, except
// those ignored at start-up (nohup), and ignores SIGPIPE and SIGXFSZ: a
// failed write is reported as such.
void installTerminationHandler(void (*handler)(int));

// The signals installTerminationHandler handles: those held back by the
// library, less those ignored at start-up.
void terminationSignals(sigset_t* set);

// The handler's last step: the signal's default action, which ends the
// process with the status a caller expects of that signal. The signal is
// unblocked first, so this works from any thread.
[[noreturn]] void dieBySignal(int sig);

}  // namespace vexm::cli

#endif  // VEXM_CLI_PROCESS_H
