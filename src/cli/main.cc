// main.cc - the vexm program, and which of its two interfaces a command
// line is for.
//
// Argument 1 exactly "e" or "d" is one of the format's own commands
// (`vexm e in out [-N]`, `vexm d in out`), whose text stays exactly as
// scripts know it. An option, or the name of anything that exists, starts
// the everyday interface (`vexm -d FILE...`, `vexm *`), so no name can be
// taken for a command word. With no argument at all, data on standard input
// is compressed to standard output, as a filter such as tar expects. Any
// other first word keeps the format's reading: "encode" compresses, "x" is
// a usage error.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "cli/format_command.h"
#include "cli/process.h"
#include "cli/tool.h"

namespace {

bool isFilterInput(const vexm::cli::ClosedAtStart& closed) {
  struct stat st;
  if (closed.input || ::fstat(STDIN_FILENO, &st) != 0) return false;
  return (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode)) && ::isatty(STDOUT_FILENO) == 0;
}

bool exists(const char* name) {
  struct stat st;
  return *name != '\0' && ::lstat(name, &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  vexm::cli::ClosedAtStart closed;
  if (!vexm::cli::openStandardDescriptors(&closed)) return 2;
  if (argc < 2) {
    return isFilterInput(closed) ? vexm::cli::runTool(argc, argv, closed) : vexm::cli::runFormatCommand(argc, argv);
  }
  const char* first = argv[1];
  if (std::strcmp(first, "e") == 0 || std::strcmp(first, "d") == 0) return vexm::cli::runFormatCommand(argc, argv);
  if (first[0] == '-' || exists(first)) return vexm::cli::runTool(argc, argv, closed);
  return vexm::cli::runFormatCommand(argc, argv);
}
