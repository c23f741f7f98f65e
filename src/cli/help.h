// help.h - the text of `vexm --help`: every option of the everyday
// interface, and the format's own commands.
#ifndef VEXM_CLI_HELP_H
#define VEXM_CLI_HELP_H

namespace vexm::cli {

extern const char kHelp[];

}  // namespace vexm::cli

#endif  // VEXM_CLI_HELP_H
