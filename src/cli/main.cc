// main.cc - the vexm program, and which of its two interfaces a command
// line is for.
//
// Argument 1 exactly "e" or "d" is one of the format's own commands
// (`vexm e in out [-N]`, `vexm d in out`), whose text stays exactly as
// scripts know it. An option, or the name of anything that exists, starts
// the everyday interface (`vexm -d FILE...`, `vexm *`). Where "e" or "d" is
// both, as in `vexm *` in a folder holding a file named e, the command runs
// only if its output does not exist yet, so that the word can never make a
// glob replace a file; otherwise nothing runs and the message says how to
// mean each. With no argument at all, data on standard input is compressed
// to standard output, as a filter such as tar expects. Any other first word
// keeps the format's reading: "encode" compresses, "x" is a usage error.
//
// Run by the name vexmcat the program is `vexm -dc`, and by the name unvexm
// `vexm -d`, with the arguments after that option: always the everyday
// interface, so that `vexmcat e` reads the file e.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/format_command.h"
#include "cli/messages.h"
#include "cli/outcome.h"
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

// The refusal of a command word that is also a file here, where running
// the command could replace a file: `vexm *` over e, f1 and f2 would write
// f1's data over f2.
int refuseAmbiguousCommand(int argc, char** argv) {
  const std::string word = argv[1];
  std::string reason = "is both a command and a file here, and ";
  reason += argc < 4 ? std::string("the command names no output")
                      : "the command's output " + vexm::cli::printableName(argv[3]) + " exists";
  reason += ", so nothing was written: write ./" + word + " for the file, or name a new output for the command";
  vexm::cli::reportError(word, reason.c_str());
  return vexm::cli::kFormatExitUsage;
}

// The option that the name the program was run by stands for, or null.
const char* optionOfName(const char* argv0) {
  const char* slash = std::strrchr(argv0, '/');
  const char* name = slash != nullptr ? slash + 1 : argv0;
  if (std::strcmp(name, "vexmcat") == 0) return "-dc";
  if (std::strcmp(name, "unvexm") == 0) return "-d";
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  vexm::cli::ClosedAtStart closed;
  if (!vexm::cli::openStandardDescriptors(&closed)) return 2;
  if (const char* option = argc > 0 ? optionOfName(argv[0]) : nullptr; option != nullptr) {
    std::string spelled = option;
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + 1, spelled.data());
    args.push_back(nullptr);
    return vexm::cli::runTool(argc + 1, args.data(), closed);
  }
  if (argc < 2) {
    return isFilterInput(closed) ? vexm::cli::runTool(argc, argv, closed) : vexm::cli::runFormatCommand(argc, argv);
  }
  const char* first = argv[1];
  if (std::strcmp(first, "e") == 0 || std::strcmp(first, "d") == 0) {
    if (exists(first) && (argc < 4 || exists(argv[3]))) return refuseAmbiguousCommand(argc, argv);
    return vexm::cli::runFormatCommand(argc, argv);
  }
  if (first[0] == '-' || exists(first)) return vexm::cli::runTool(argc, argv, closed);
  return vexm::cli::runFormatCommand(argc, argv);
}
