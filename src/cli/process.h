// process.h - what both command-line interfaces set up in the process
// before any work: the standard descriptors and the signal handlers.
#ifndef VEXM_CLI_PROCESS_H
#define VEXM_CLI_PROCESS_H

namespace vexm::cli {

// A closed standard descriptor would be given to the next file opened, and
// messages would go into the output; each is opened on /dev/null instead.
// False when that fails.
bool openStandardDescriptors();

// Installs `handler` for the signals that stop a run from outside, except
// those ignored at start-up (nohup), and ignores SIGPIPE and SIGXFSZ: a
// failed write is reported as such.
void installTerminationHandler(void (*handler)(int));

// Blocks those signals in the calling thread, so that the process takes
// them in the thread that owns the handler's records.
void blockTerminationSignals();

// The handler's last step: the signal's default action, which ends the
// process with the status a caller expects of that signal.
void dieBySignal(int sig);

}  // namespace vexm::cli

#endif  // VEXM_CLI_PROCESS_H
