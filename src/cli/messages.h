// messages.h - how the command line names files in its messages.
#ifndef VEXM_CLI_MESSAGES_H
#define VEXM_CLI_MESSAGES_H

#include <string>

namespace vexm::cli {

// A name as it can stand in a one-line message: one with control
// characters is quoted, with C escapes.
std::string printableName(const std::string& name);

// Writes `vexm: FILE: REASON` on standard error, after what standard
// output holds.
void reportError(const std::string& file, const char* reason);

}  // namespace vexm::cli

#endif  // VEXM_CLI_MESSAGES_H
