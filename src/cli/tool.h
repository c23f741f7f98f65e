// tool.h - the everyday interface: `vexm [OPTION]... [FILE]...`.
#ifndef VEXM_CLI_TOOL_H
#define VEXM_CLI_TOOL_H

namespace vexm::cli {

// Reads the options (argv[1] begins with '-'), handles every FILE and
// returns the exit code: 0 all went well, 1 a usage error, 2 a file failed.
int runTool(int argc, char** argv);

}  // namespace vexm::cli

#endif  // VEXM_CLI_TOOL_H
