// The everyday command line's reader, by table: what each spelling means,
// and every fault with the reason it reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace vexm::cli {
namespace {

// The pointers in argv borrow from args, which is destroyed when this returns, so the result has
// to own its strings: the tests read output, suffix, files and error only afterwards.
ParsedCommandLine parse(std::vector<std::string> args) {
  // The program name takes slot 0, so the arguments start at index 1. No null pointer follows the
  // last one, so the count passed along is the only mark of the end.
  std::vector<const char*> argv{"vexm"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// Every field of a run, so that a row states all that an argument changed.
struct Expected {
  // These initial values state what a command line without options must give. Level 6 and the
  // suffix are spelled out, so a changed default in the reader fails here; the named constants
  // below follow the program instead.
  Mode mode = Mode::compress;
  int level = 6;
  bool toStdout = false;
  // Kept apart from toStdout: "--output -" must set this and store "-" as the output, while
  // toStdout stays false.
  bool hasOutput = false;
  std::string output;
  std::string suffix = ".vx";
  bool removeInputs = false;
  bool force = false;
  bool recursive = false;
  bool streamLayout = false;
  int threads = kThreadsNotGiven;
  Options::Verbosity verbosity = Options::normal;
  // A lone -b leaves benchLast unset: "-b 3" gives 3 and kNoBenchmark, not 3 and 3. Code that uses
  // the range has to handle a missing end itself.
  int benchFirst = kNoBenchmark;
  int benchLast = kNoBenchmark;
  int benchSeconds = kDefaultBenchSeconds;
  // Names stay in the order given, and "-" is kept as a plain entry rather than resolved to
  // standard input here.
  std::vector<std::string> files;
};

// An aggregate, so a row can be written as two braced lists; an empty second list means that the
// arguments must leave all defaults in place.
struct RunRow {
  std::vector<std::string> args;
  Expected want;
};

// Builds one expectation by letting the callable edit a fresh default. Whatever a row does not
// mention is therefore still checked, against its default. The auto parameter accepts the separate
// type that each lambda has.
Expected with(auto change) {
  Expected e;
  change(e);
  return e;
}

TEST(CliOptions, Spellings) {
  // Short options cluster, and one that takes a value swallows the rest of its argument or, if
  // nothing is left, the next argument: "-oout" and "-do", "out" both store "out". A long option
  // splits at its first equals sign, so "--output=x=y" stores "x=y". Later settings replace
  // earlier ones: "-6v3" sets level 6, then verbose, then level 3, and "--rm", "-k" ends at the
  // defaults.
  const RunRow rows[] = {
      {{"--"}, {}},
      {{"-z", "a"}, with([](Expected& e) { e.files = {"a"}; })},
      {{"-d", "a.vx", "b.vx"}, with([](Expected& e) { e.mode = Mode::decompress; e.files = {"a.vx", "b.vx"}; })},
      {{"--decompress", "--compress", "a"}, with([](Expected& e) { e.files = {"a"}; })},
      {{"-t", "a.vx"}, with([](Expected& e) { e.mode = Mode::test; e.files = {"a.vx"}; })},
      {{"--list", "a.vx"}, with([](Expected& e) { e.mode = Mode::list; e.files = {"a.vx"}; })},
      {{"-dc"}, with([](Expected& e) { e.mode = Mode::decompress; e.toStdout = true; })},
      {{"-dc", "-", "a"}, with([](Expected& e) { e.mode = Mode::decompress; e.toStdout = true; e.files = {"-", "a"}; })},
      {{"a", "-", "b"}, with([](Expected& e) { e.files = {"a", "-", "b"}; })},
      {{"-0"}, with([](Expected& e) { e.level = 0; })},
      {{"-8"}, with([](Expected& e) { e.level = 8; })},
      {{"-9"}, with([](Expected& e) { e.level = 8; })},
      {{"-d9"}, with([](Expected& e) { e.mode = Mode::decompress; e.level = 8; })},
      {{"-6v3"}, with([](Expected& e) { e.level = 3; e.verbosity = Options::verbose; })},
      {{"--best", "--fast"}, with([](Expected& e) { e.level = 0; })},
      {{"--fast", "-7"}, with([](Expected& e) { e.level = 7; })},
      {{"-o", "out", "a"}, with([](Expected& e) { e.hasOutput = true; e.output = "out"; e.files = {"a"}; })},
      {{"-oout"}, with([](Expected& e) { e.hasOutput = true; e.output = "out"; })},
      {{"-do", "out"}, with([](Expected& e) { e.mode = Mode::decompress; e.hasOutput = true; e.output = "out"; })},
      {{"--output=x=y"}, with([](Expected& e) { e.hasOutput = true; e.output = "x=y"; })},
      {{"--output", "-"}, with([](Expected& e) { e.hasOutput = true; e.output = "-"; })},
      {{"-S", ".z", "a"}, with([](Expected& e) { e.suffix = ".z"; e.files = {"a"}; })},
      {{"--suffix=.zz"}, with([](Expected& e) { e.suffix = ".zz"; })},
      {{"--rm"}, with([](Expected& e) { e.removeInputs = true; })},
      {{"--rm", "-k"}, {}},
      {{"-kf"}, with([](Expected& e) { e.force = true; })},
      {{"-r", "dir"}, with([](Expected& e) { e.recursive = true; e.files = {"dir"}; })},
      {{"--recursive", "-d"}, with([](Expected& e) { e.recursive = true; e.mode = Mode::decompress; })},
      {{"--stream", "-c", "a"}, with([](Expected& e) { e.streamLayout = true; e.toStdout = true; e.files = {"a"}; })},
      {{"--rm", "-o", "out", "a"},
       with([](Expected& e) { e.removeInputs = true; e.hasOutput = true; e.output = "out"; e.files = {"a"}; })},
      {{"-T0"}, with([](Expected& e) { e.threads = 0; })},
      {{"-T1"}, with([](Expected& e) { e.threads = 1; })},
      {{"-T", "4"}, with([](Expected& e) { e.threads = 4; })},
      {{"--threads=256"}, with([](Expected& e) { e.threads = 256; })},
      {{"-q"}, with([](Expected& e) { e.verbosity = Options::quiet; })},
      {{"-q", "--verbose"}, with([](Expected& e) { e.verbosity = Options::verbose; })},
      // Options after names still count; after "--" everything is a name.
      {{"-k", "a", "-d"}, with([](Expected& e) { e.mode = Mode::decompress; e.files = {"a"}; })},
      {{"--", "-d", "--", "-"}, with([](Expected& e) { e.files = {"-d", "--", "-"}; })},
      // -b takes its level as -T takes its count; 9 is 8; the last -b or -e counts.
      {{"-b0", "a"}, with([](Expected& e) { e.benchFirst = 0; e.files = {"a"}; })},
      {{"-b", "3", "a", "b"}, with([](Expected& e) { e.benchFirst = 3; e.files = {"a", "b"}; })},
      {{"-b9", "a"}, with([](Expected& e) { e.benchFirst = 8; e.files = {"a"}; })},
      {{"-b2", "-e5", "a"}, with([](Expected& e) { e.benchFirst = 2; e.benchLast = 5; e.files = {"a"}; })},
      {{"-e", "4", "-b4", "a"}, with([](Expected& e) { e.benchFirst = 4; e.benchLast = 4; e.files = {"a"}; })},
      {{"-b1", "-b0", "-e9", "a"}, with([](Expected& e) { e.benchFirst = 0; e.benchLast = 8; e.files = {"a"}; })},
      {{"-b6", "-i0", "a"}, with([](Expected& e) { e.benchFirst = 6; e.benchSeconds = 0; e.files = {"a"}; })},
      {{"-i", "60", "-b6", "a"}, with([](Expected& e) { e.benchFirst = 6; e.benchSeconds = 60; e.files = {"a"}; })},
      // What has a use beside -b: threads, quiet, force, keep, -z.
      {{"-qkfzT1", "-b7", "a"},
       with([](Expected& e) {
         // In "-qkfzT1" the T takes the remaining "1" as its count. The k and z leave no trace
         // here because they ask for what is already the default.
         e.verbosity = Options::quiet; e.force = true; e.threads = 1; e.benchFirst = 7; e.files = {"a"};
       })},
      {{"-d", "-z", "--rm", "-k", "-b1", "a"}, with([](Expected& e) { e.benchFirst = 1; e.files = {"a"}; })},
  };
  for (const RunRow& row : rows) {
    // All rows share the same check lines, so a failure's line number cannot tell which row broke;
    // the printed arguments do.
    const std::string label = ::testing::PrintToString(row.args);
    const ParsedCommandLine got = parse(row.args);
    // The fields mean nothing if the reading failed, so this stops the whole test at the first
    // refused row and prints the reason. Rows after it are not checked in that run.
    ASSERT_EQ(got.action, ParsedCommandLine::run) << label << ": " << got.error;
    const Options& o = got.options;
    const Expected& e = row.want;
    // Field checks continue after a mismatch, so one run shows all differences of a row. A new
    // field in Options needs a member in Expected and a line here, or its changes go unnoticed.
    EXPECT_EQ(o.mode, e.mode) << label;
    EXPECT_EQ(o.level, e.level) << label;
    EXPECT_EQ(o.toStdout, e.toStdout) << label;
    EXPECT_EQ(o.hasOutput, e.hasOutput) << label;
    EXPECT_EQ(o.output, e.output) << label;
    EXPECT_EQ(o.suffix, e.suffix) << label;
    EXPECT_EQ(o.removeInputs, e.removeInputs) << label;
    EXPECT_EQ(o.force, e.force) << label;
    EXPECT_EQ(o.recursive, e.recursive) << label;
    EXPECT_EQ(o.streamLayout, e.streamLayout) << label;
    EXPECT_EQ(o.threads, e.threads) << label;
    EXPECT_EQ(o.verbosity, e.verbosity) << label;
    EXPECT_EQ(o.benchFirst, e.benchFirst) << label;
    EXPECT_EQ(o.benchLast, e.benchLast) << label;
    EXPECT_EQ(o.benchSeconds, e.benchSeconds) << label;
    // Compares count and order as well as the names.
    EXPECT_EQ(o.files, e.files) << label;
  }
}

// Arguments are read from left to right and the first help, version or fault decides the action.
TEST(CliOptions, HelpAndVersionEndTheReading) {
  EXPECT_EQ(parse({"-h"}).action, ParsedCommandLine::help);
  // The unknown option after --help must not be reported, since reading has already ended.
  EXPECT_EQ(parse({"-d", "--help", "--bogus"}).action, ParsedCommandLine::help);
  EXPECT_EQ(parse({"-V"}).action, ParsedCommandLine::version);
  // The V is found inside a cluster, after k has been accepted.
  EXPECT_EQ(parse({"-kV", "-9"}).action, ParsedCommandLine::version);
  // A fault before them wins.
  EXPECT_EQ(parse({"-10", "--help"}).action, ParsedCommandLine::usageError);
}

// Conflicts are judged on the final state, not as options arrive: "-e", "4", "-b4" passes in the
// table above although -e comes first, while "-e3" alone is refused. That an option was given
// counts apart from its value: "-S", ".vx" beside -b is refused even though it repeats the default
// suffix.
TEST(CliOptions, FaultsAreNamed) {
  const struct {
    std::vector<std::string> args;
    // The whole message is compared, so any rewording must be made here too. Messages quote the
    // value as understood: "-b9", "-e7" is reported as -b8 because 9 becomes 8 before the range
    // check, and "-d08" names only '-08', the digits without the d. Adjacent digits are read as
    // one level, hence "-10" is a fault while "-6v3" is not. A control character is shown as an
    // escape.
    std::string error;
  } rows[] = {
      {{"-10"}, "invalid level '-10': levels are 0 to 8 (-9 means -8)"},
      {{"-12"}, "invalid level '-12': levels are 0 to 8 (-9 means -8)"},
      {{"-d08"}, "invalid level '-08': levels are 0 to 8 (-9 means -8)"},
      {{"-x"}, "unknown option '-x'"},
      {{"-d\x01"}, "unknown option '-\\x01'"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--decomp"}, "unknown option '--decomp'"},
      {{"--best=1"}, "option --best takes no value"},
      {{"-o"}, "option -o needs a value"},
      {{"a", "--suffix"}, "option --suffix needs a value"},
      {{"-T"}, "option -T needs a value"},
      {{"-T", "x"}, "invalid thread count 'x' for -T: use 0 to 256"},
      {{"--threads=257"}, "invalid thread count '257' for --threads: use 0 to 256"},
      {{"--threads="}, "invalid thread count '' for --threads: use 0 to 256"},
      {{"-S", ""}, "invalid suffix '': it must not be empty or hold '/'"},
      {{"-S", "a/b"}, "invalid suffix 'a/b': it must not be empty or hold '/'"},
      {{"-c", "-o", "x"}, "options -c and -o cannot be used together"},
      {{"-o", "x", "a", "b"}, "option -o takes one input file, not 2"},
      {{"-c", "a", "b"}, "cannot compress several files to standard output: the joined data could not be restored"},
      {{"-", "-"}, "cannot compress several files to standard output: the joined data could not be restored"},
      {{"-t", "-o", "x"}, "option -o has no use with -t or -l"},
      {{"-l", "--rm", "a"}, "option --rm has no use with -t or -l"},
      {{"-c", "--rm", "a"}, "option --rm has no use with -c"},
      {{"--rm", "-o", "-", "a"}, "option --rm has no use with -o -"},
      {{"-l"}, "option -l needs file names; it does not read standard input"},
      {{"-l", "a", "-"}, "option -l needs file names; it does not read standard input"},
      {{"-b"}, "option -b needs a value"},
      {{"-b", "x", "a"}, "invalid level 'x' for -b: levels are 0 to 8 (9 means 8)"},
      {{"-b10", "a"}, "invalid level '10' for -b: levels are 0 to 8 (9 means 8)"},
      {{"-b", "", "a"}, "invalid level '' for -b: levels are 0 to 8 (9 means 8)"},
      {{"-b1", "-e-1", "a"}, "invalid level '-1' for -e: levels are 0 to 8 (9 means 8)"},
      {{"-b0", "-i61", "a"}, "invalid time '61' for -i: use 0 to 60 seconds"},
      {{"-b0", "-i", "1s", "a"}, "invalid time '1s' for -i: use 0 to 60 seconds"},
      {{"-b0", "-i", "001", "a"}, "invalid time '001' for -i: use 0 to 60 seconds"},
      {{"-e3", "a"}, "option -e needs -b"},
      {{"-i1", "a"}, "option -i needs -b"},
      {{"-b5", "-e3", "a"}, "invalid level range -b5 -e3: -e must not be below -b"},
      {{"-b9", "-e7", "a"}, "invalid level range -b8 -e7: -e must not be below -b"},
      {{"-b0"}, "option -b needs file names; it does not read standard input"},
      {{"-b0", "a", "-"}, "option -b needs file names; it does not read standard input"},
      {{"-b0", "-d", "a"}, "option -d has no use with -b"},
      {{"-t", "-b0", "a"}, "option -t has no use with -b"},
      {{"-b0", "--list", "a"}, "option -l has no use with -b"},
      {{"-b0", "-c", "a"}, "option -c has no use with -b"},
      {{"-b0", "-o", "x", "a"}, "option -o has no use with -b"},
      {{"-b0", "--rm", "a"}, "option --rm has no use with -b"},
      {{"-b0", "-r", "a"}, "option -r has no use with -b"},
      {{"-b0", "-S", ".vx", "a"}, "option -S has no use with -b"},
      {{"-b0", "--stream", "a"}, "option --stream has no use with -b"},
      {{"-d", "--stream", "a.vx"}, "option --stream has no use with -d, -t or -l"},
      {{"--stream=1"}, "option --stream takes no value"},
      {{"-b0", "-6v", "a"}, "option -6 has no use with -b, which names the level"},
      {{"--best", "-b0", "a"}, "option --best has no use with -b, which names the level"},
  };
  // The row type has no name, so auto is the only way to refer to it here.
  for (const auto& row : rows) {
    const ParsedCommandLine got = parse(row.args);
    // Neither check stops the loop, so one run lists all rows that fail. An accepted command line
    // fails here first, then also on its text below.
    EXPECT_EQ(got.action, ParsedCommandLine::usageError) << ::testing::PrintToString(row.args);
    EXPECT_EQ(got.error, row.error) << ::testing::PrintToString(row.args);
  }
}

}  // namespace
}  // namespace vexm::cli
