// options.h - the command line of the everyday interface (`vexm -d FILE`),
// read into one plain record. Parsing does nothing but read: it opens no
// file and prints nothing, so every case can be checked from a table.
#ifndef VEXM_CLI_OPTIONS_H
#define VEXM_CLI_OPTIONS_H

#include <string>
#include <vector>

#include "vexm/vexm.h"

namespace vexm::cli {

enum class Mode { compress, decompress, test, list };

// Options::threads without -T.
inline constexpr int kThreadsNotGiven = -1;

// Options::benchFirst and benchLast without -b and -e.
inline constexpr int kNoBenchmark = -1;

// The least time of -b per direction and level without -i, and the most
// that -i takes.
inline constexpr int kDefaultBenchSeconds = 1;
inline constexpr int kMaxBenchSeconds = 60;

struct Options {
  Mode mode = Mode::compress;
  int level = VEXM_DEFAULT_LEVEL;
  bool toStdout = false;           // -c
  bool hasOutput = false;          // -o FILE
  std::string output;
  std::string suffix = ".vx";
  bool removeInputs = false;       // --rm
  bool force = false;              // -f
  bool recursive = false;          // -r
  bool streamLayout = false;       // --stream: the length-stated layout, whatever the input
  int threads = kThreadsNotGiven;  // -T; 0 is one per core
  enum Verbosity { quiet, normal, verbose } verbosity = normal;
  int benchFirst = kNoBenchmark;  // -b: time these levels in memory
  int benchLast = kNoBenchmark;   // -e; kNoBenchmark: benchFirst alone
  int benchSeconds = kDefaultBenchSeconds;  // -i
  std::vector<std::string> files;  // empty: standard input
};

struct ParsedCommandLine {
  enum Action { run, help, version, usageError } action = run;
  Options options;
  std::string error;  // one line, for usageError
};

// The largest -T, so that a typing slip cannot ask for thousands of
// contexts of 90 MiB each.
inline constexpr int kMaxThreads = 256;

// Reads argv[1..argc-1]. -h and -V end the reading where they stand, as
// does the first fault.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv);

}  // namespace vexm::cli

#endif  // VEXM_CLI_OPTIONS_H
