// walk.h - `-r`: folders on the command line replaced by the files in them.
#ifndef VEXM_CLI_WALK_H
#define VEXM_CLI_WALK_H

#include <string>
#include <vector>

#include "cli/file_job.h"
#include "cli/options.h"

namespace vexm::cli {

// Each name in `names` that is a folder becomes the regular files beneath
// it that the mode takes (compression: those without the suffix; the
// others: those with it), in name order. Links within a folder are not
// followed. A folder that cannot be read is reported and the rest go on.
std::vector<std::string> expandFolders(const Options& o, const std::vector<std::string>& names, Report* report);

}  // namespace vexm::cli

#endif  // VEXM_CLI_WALK_H
