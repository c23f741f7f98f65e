// format_command.h - `vexm e in out [-N]` and `vexm d in out`.
#ifndef VEXM_CLI_FORMAT_COMMAND_H
#define VEXM_CLI_FORMAT_COMMAND_H

namespace vexm::cli {

// Runs the command of argv[1] (any word beginning with 'e' or 'd'), or
// prints a usage form; returns the exit code.
int runFormatCommand(int argc, char** argv);

}  // namespace vexm::cli

#endif  // VEXM_CLI_FORMAT_COMMAND_H
