// main.cc - the vexm program. A first argument that begins with '-' selects
// the everyday interface (`vexm -d FILE...`); anything else is one of the
// format's own commands (`vexm e in out [-N]`, `vexm d in out`), whose text
// stays exactly as scripts know it.
#include "cli/format_command.h"
#include "cli/process.h"
#include "cli/tool.h"

int main(int argc, char** argv) {
  if (!vexm::cli::openStandardDescriptors()) return 2;
  if (argc >= 2 && argv[1][0] == '-') return vexm::cli::runTool(argc, argv);
  return vexm::cli::runFormatCommand(argc, argv);
}
