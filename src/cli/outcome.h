// outcome.h - how both interfaces tell the end of a run: their exit codes,
// and which of a run's two files a failed status concerns.
#ifndef VEXM_CLI_OUTCOME_H
#define VEXM_CLI_OUTCOME_H

#include "vexm/vexm.h"

namespace vexm::cli {

// The everyday interface (`vexm [OPTION]... [FILE]...`).
inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;    // usage, a missing file, damage, a failed write
inline constexpr int kExitWarning = 2;  // only files skipped or kept

// The worse of two exit codes of the everyday interface: an error outweighs
// a warning.
inline int worseExit(int a, int b) { return a == kExitError || b == kExitError ? kExitError : (a > b ? a : b); }

// The format's own commands (`vexm e`, `vexm d`): the same numbers, other
// meanings, as the scripts that drive those commands read them.
inline constexpr int kFormatExitOk = 0;
inline constexpr int kFormatExitUsage = 1;
inline constexpr int kFormatExitFailure = 2;

// Whether a failed run's message names its output rather than its input:
// the output could not be opened or written, or it is the input itself.
inline bool statusConcernsOutput(vexm_status status) {
  return status == VEXM_ERROR_OUTPUT_OPEN || status == VEXM_ERROR_WRITE || status == VEXM_ERROR_SAME_FILE;
}

}  // namespace vexm::cli

#endif  // VEXM_CLI_OUTCOME_H
