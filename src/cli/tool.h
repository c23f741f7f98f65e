// tool.h - the everyday interface: `vexm [OPTION]... [FILE]...`.
#ifndef VEXM_CLI_TOOL_H
#define VEXM_CLI_TOOL_H

#include "cli/process.h"

namespace vexm::cli {

// Reads the options, handles every FILE and returns the exit code: 0 all
// went well, 1 an error, 2 warnings only (files skipped or kept).
// `closed` says which standard descriptors were closed at start.
int runTool(int argc, char** argv, const ClosedAtStart& closed);

}  // namespace vexm::cli

#endif  // VEXM_CLI_TOOL_H
