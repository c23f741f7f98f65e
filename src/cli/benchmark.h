// benchmark.h - `vexm -b# [-e#] [-i#] FILE...`: each file compressed and
// restored in memory at each level, timed, checked and reported as a line.
#ifndef VEXM_CLI_BENCHMARK_H
#define VEXM_CLI_BENCHMARK_H

#include "cli/options.h"

namespace vexm::cli {

// The header line of the results on standard output, and the least runs
// of each direction.
inline constexpr const char* kBenchmarkHeader =
    "level       input  compressed   ratio  comp MB/s   dec MB/s  name\n";
inline constexpr int kBenchmarkMinRuns = 3;

// Times levels o.benchFirst to o.benchLast on o.files and returns the exit
// code: 1 when a file could not be read or did not restore to its bytes at
// some level, 2 when files were only skipped.
int runBenchmark(const Options& o);

}  // namespace vexm::cli

#endif  // VEXM_CLI_BENCHMARK_H
