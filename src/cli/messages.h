// messages.h - how the command line names files and says why a run failed.
#ifndef VEXM_CLI_MESSAGES_H
#define VEXM_CLI_MESSAGES_H

#include <string>

#include "vexm/vexm.h"

namespace vexm::cli {

// A name as it can stand in a one-line message: one with control
// characters is quoted, with C escapes.
std::string printableName(const std::string& name);

// Writes `vexm: FILE: REASON` on standard error, after what standard
// output holds.
void reportError(const std::string& file, const char* reason);

// The reason of a failed run, as both interfaces say it: the system's word
// for a system error, the library's for damaged data or a passed bound
// (whatever errno a read left behind), the system's word for a shortage of
// memory whether or not the library kept an errno, and the folder for a
// temporary file. What differs between the interfaces is not the reason but
// the message around it: which file it names, and the everyday interface's
// warning for an output that exists, which the format's commands replace.
std::string failureReason(vexm_status status, int systemError);

}  // namespace vexm::cli

#endif  // VEXM_CLI_MESSAGES_H
