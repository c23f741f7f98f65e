// list.h - `vexm -l FILE...`.
#ifndef VEXM_CLI_LIST_H
#define VEXM_CLI_LIST_H

#include "cli/options.h"

namespace vexm::cli {

// Prints the level, sizes and layout of each file; returns the exit code.
int runList(const Options& o);

}  // namespace vexm::cli

#endif  // VEXM_CLI_LIST_H
