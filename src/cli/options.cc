// options.cc - the everyday interface's option reader, written by hand from
// a table of short and long spellings.
//
// Short options group, with attached or separate values; long options are
// written in full (values as --name=VALUE or --name VALUE); '--' ends the
// options and '-' is standard input. Options and names may mix. Nothing is
// guessed: an unknown option, a missing value, an abbreviated long name or a
// level outside 0..8 is a fault with a one-line reason, and so is an option
// that has no use beside another (-d or -c with -b, -e without it).
#include "cli/options.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace vexm::cli {

namespace {

enum class Id { compress, decompress, test, list, toStdout, output, suffix, keep, rm, force,
                recursive, fast, best, stream, threads, quiet, verbose, help, version, benchFirst, benchLast,
                benchSeconds };

struct LongOption {
  std::string_view name;
  Id id;
  bool takesValue;
};

constexpr LongOption kLongOptions[] = {
    {"compress", Id::compress, false}, {"decompress", Id::decompress, false}, {"test", Id::test, false},
    {"list", Id::list, false},         {"stdout", Id::toStdout, false},       {"output", Id::output, true},
    {"suffix", Id::suffix, true},      {"keep", Id::keep, false},             {"rm", Id::rm, false},
    {"force", Id::force, false},       {"recursive", Id::recursive, false},   {"fast", Id::fast, false},
    {"best", Id::best, false},         {"stream", Id::stream, false},
    {"threads", Id::threads, true},    {"quiet", Id::quiet, false},           {"verbose", Id::verbose, false},
    {"help", Id::help, false},         {"version", Id::version, false},
};

struct ShortOption {
  char letter;
  Id id;
  bool takesValue;
};

constexpr ShortOption kShortOptions[] = {
    {'z', Id::compress, false}, {'d', Id::decompress, false}, {'t', Id::test, false},
    {'l', Id::list, false},     {'c', Id::toStdout, false},   {'o', Id::output, true},
    {'S', Id::suffix, true},    {'k', Id::keep, false},       {'f', Id::force, false},
    {'r', Id::recursive, false},
    {'T', Id::threads, true},   {'q', Id::quiet, false},      {'v', Id::verbose, false},
    {'h', Id::help, false},     {'V', Id::version, false},
    {'b', Id::benchFirst, true}, {'e', Id::benchLast, true},   {'i', Id::benchSeconds, true},
};

constexpr int kLevelNine = 9;

// The argument being read, and what the arguments read so far make of the
// command line.
class ArgumentCursor {
 public:
  ArgumentCursor(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}

  ParsedCommandLine result;
  // What Options cannot tell from its defaults, for the checks of the
  // whole line: the last level option as written ("-6", "--best"), and
  // whether -S and -i were given.
  std::string levelSpelling;
  bool suffixGiven = false;
  bool benchSecondsGiven = false;

  bool atEnd() const { return index_ >= argc_; }
  const char* current() const { return argv_[index_]; }
  void advance() { ++index_; }

  // Moves on to the next argument and takes it as the value of the option
  // written `spelling`; a fault where there is none.
  bool takeNextAsValue(std::string_view spelling, std::string* value) {
    if (index_ + 1 >= argc_) return fault("option " + std::string(spelling) + " needs a value");
    *value = argv_[++index_];
    return true;
  }

  // False once the reading is over: a fault, or -h or -V.
  bool apply(Id id, std::string_view spelling, const std::string& value) {
    Options& o = result.options;
    switch (id) {
      case Id::compress: o.mode = Mode::compress; break;
      case Id::decompress: o.mode = Mode::decompress; break;
      case Id::test: o.mode = Mode::test; break;
      case Id::list: o.mode = Mode::list; break;
      case Id::toStdout: o.toStdout = true; break;
      case Id::output:
        o.hasOutput = true;
        o.output = value;
        break;
      case Id::suffix:
        o.suffix = value;
        suffixGiven = true;
        break;
      case Id::keep: o.removeInputs = false; break;
      case Id::rm: o.removeInputs = true; break;
      case Id::force: o.force = true; break;
      case Id::recursive: o.recursive = true; break;
      case Id::fast:
        o.level = VEXM_MIN_LEVEL;
        levelSpelling = spelling;
        break;
      case Id::best:
        o.level = VEXM_MAX_LEVEL;
        levelSpelling = spelling;
        break;
      case Id::stream: o.streamLayout = true; break;
      case Id::threads: return setThreads(spelling, value);
      case Id::benchFirst: return setBenchLevel(spelling, value, &o.benchFirst);
      case Id::benchLast: return setBenchLevel(spelling, value, &o.benchLast);
      case Id::benchSeconds: return setBenchSeconds(spelling, value);
      case Id::quiet: o.verbosity = Options::quiet; break;
      case Id::verbose: o.verbosity = Options::verbose; break;
      case Id::help: result.action = ParsedCommandLine::help; return false;
      case Id::version: result.action = ParsedCommandLine::version; return false;
    }
    return true;
  }

  // Ends the reading with a usage error; always false.
  bool fault(std::string message) {
    result.action = ParsedCommandLine::usageError;
    result.error = std::move(message);
    return false;
  }

 private:
  // `value` as a decimal number of 1 to `maxDigits` digits, or -1.
  static int smallNumber(const std::string& value, std::size_t maxDigits) {
    if (value.empty() || value.size() > maxDigits) return -1;
    int n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  }

  bool setThreads(std::string_view spelling, const std::string& value) {
    const int n = smallNumber(value, 4);
    if (n < 0 || n > kMaxThreads) {
      return fault("invalid thread count '" + value + "' for " + std::string(spelling) + ": use 0 to " +
                   std::to_string(kMaxThreads));
    }
    result.options.threads = n;
    return true;
  }

  // One digit, 9 the same as 8 as everywhere.
  bool setBenchLevel(std::string_view spelling, const std::string& value, int* level) {
    if (value.size() != 1 || value[0] < '0' || value[0] > '9') {
      return fault("invalid level '" + value + "' for " + std::string(spelling) + ": levels are " +
                   std::to_string(VEXM_MIN_LEVEL) + " to " + std::to_string(VEXM_MAX_LEVEL) + " (9 means " +
                   std::to_string(VEXM_MAX_LEVEL) + ")");
    }
    *level = std::min(value[0] - '0', VEXM_MAX_LEVEL);
    return true;
  }

  bool setBenchSeconds(std::string_view spelling, const std::string& value) {
    const int n = smallNumber(value, 2);
    if (n < 0 || n > kMaxBenchSeconds) {
      return fault("invalid time '" + value + "' for " + std::string(spelling) + ": use 0 to " +
                   std::to_string(kMaxBenchSeconds) + " seconds");
    }
    result.options.benchSeconds = n;
    benchSecondsGiven = true;
    return true;
  }

  int argc_;
  const char* const* argv_;
  int index_ = 1;
};

bool readLong(ArgumentCursor& cursor) {
  const std::string_view arg = cursor.current();
  const std::size_t equals = arg.find('=');
  const std::string_view name = arg.substr(2, equals == std::string_view::npos ? std::string_view::npos : equals - 2);
  const std::string_view spelling = arg.substr(0, equals);
  for (const LongOption& option : kLongOptions) {
    if (option.name != name) continue;
    std::string value;
    if (equals != std::string_view::npos) {
      if (!option.takesValue) return cursor.fault("option " + std::string(spelling) + " takes no value");
      value = std::string(arg.substr(equals + 1));
    } else if (option.takesValue && !cursor.takeNextAsValue(spelling, &value)) {
      return false;
    }
    return cursor.apply(option.id, spelling, value);
  }
  return cursor.fault("unknown option '" + std::string(spelling) + "'");
}

// A group such as -dc6 or -oFILE: letters, runs of digits (one level) and at
// most one option with a value, which takes the rest of the group or else
// the next argument.
bool readShortGroup(ArgumentCursor& cursor) {
  const std::string_view arg = cursor.current();
  for (std::size_t j = 1; j < arg.size();) {
    const char c = arg[j];
    if (c >= '0' && c <= '9') {
      std::size_t end = j;
      while (end < arg.size() && arg[end] >= '0' && arg[end] <= '9') ++end;
      const std::string_view digits = arg.substr(j, end - j);
      // -9 is the strongest level, as scripts written for other tools ask.
      const int level = digits.size() == 1 ? digits[0] - '0' : kLevelNine + 1;
      if (level > kLevelNine) {
        return cursor.fault("invalid level '-" + std::string(digits) + "': levels are " +
                            std::to_string(VEXM_MIN_LEVEL) + " to " + std::to_string(VEXM_MAX_LEVEL) +
                            " (-9 means -" + std::to_string(VEXM_MAX_LEVEL) + ")");
      }
      cursor.result.options.level = std::min(level, VEXM_MAX_LEVEL);
      cursor.levelSpelling.assign(1, '-').append(digits);
      j = end;
      continue;
    }
    const ShortOption* found = nullptr;
    for (const ShortOption& option : kShortOptions) {
      if (option.letter == c) found = &option;
    }
    const std::string spelling = std::string("-") + c;
    if (found == nullptr) {
      // Bytes that cannot be shown as they are come out as a code.
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte >= 0x7F) {
        char code[8];
        std::snprintf(code, sizeof code, "\\x%02x", byte);
        return cursor.fault(std::string("unknown option '-") + code + "'");
      }
      return cursor.fault("unknown option '" + spelling + "'");
    }
    std::string value;
    if (found->takesValue) {
      if (j + 1 < arg.size()) {
        value = std::string(arg.substr(j + 1));
      } else if (!cursor.takeNextAsValue(spelling, &value)) {
        return false;
      }
      return cursor.apply(found->id, spelling, value);
    }
    if (!cursor.apply(found->id, spelling, value)) return false;
    ++j;
  }
  return true;
}

// -b times levels in memory: it writes no file, so the options that name or
// remove one, or choose another mode, have no use beside it.
bool checkBenchmark(ArgumentCursor& cursor) {
  const Options& o = cursor.result.options;
  if (o.benchFirst == kNoBenchmark) {
    if (o.benchLast != kNoBenchmark) return cursor.fault("option -e needs -b");
    if (cursor.benchSecondsGiven) return cursor.fault("option -i needs -b");
    return true;
  }
  const char* other = o.mode == Mode::decompress ? "-d"
                      : o.mode == Mode::test     ? "-t"
                      : o.mode == Mode::list     ? "-l"
                      : o.toStdout               ? "-c"
                      : o.hasOutput              ? "-o"
                      : o.removeInputs           ? "--rm"
                      : o.recursive              ? "-r"
                      : cursor.suffixGiven       ? "-S"
                      : o.streamLayout           ? "--stream"
                                                 : nullptr;
  if (other != nullptr) return cursor.fault("option " + std::string(other) + " has no use with -b");
  if (!cursor.levelSpelling.empty()) {
    return cursor.fault("option " + cursor.levelSpelling + " has no use with -b, which names the level");
  }
  if (o.benchLast != kNoBenchmark && o.benchLast < o.benchFirst) {
    return cursor.fault("invalid level range -b" + std::to_string(o.benchFirst) + " -e" + std::to_string(o.benchLast) +
                        ": -e must not be below -b");
  }
  const bool readsStdin = o.files.empty() || std::find(o.files.begin(), o.files.end(), "-") != o.files.end();
  if (readsStdin) return cursor.fault("option -b needs file names; it does not read standard input");
  return true;
}

// Combinations that cannot mean anything.
bool checkCombination(ArgumentCursor& cursor) {
  if (!checkBenchmark(cursor)) return false;
  const Options& o = cursor.result.options;
  if (o.suffix.empty() || o.suffix.find('/') != std::string::npos) {
    return cursor.fault("invalid suffix '" + o.suffix + "': it must not be empty or hold '/'");
  }
  if (o.hasOutput && o.toStdout) return cursor.fault("options -c and -o cannot be used together");
  // An input is removed only once a file of vexm's own holds its data.
  if (o.removeInputs && o.toStdout) return cursor.fault("option --rm has no use with -c");
  if (o.removeInputs && o.hasOutput && o.output == "-") return cursor.fault("option --rm has no use with -o -");
  if (o.hasOutput && o.files.size() > 1) {
    return cursor.fault("option -o takes one input file, not " + std::to_string(o.files.size()));
  }
  // The format has no way to mark where one compressed file ends inside
  // another, so joined outputs could not be restored.
  if (o.mode == Mode::compress && !o.hasOutput) {
    const std::size_t toStdout =
        o.toStdout ? o.files.size() : static_cast<std::size_t>(std::count(o.files.begin(), o.files.end(), "-"));
    if (toStdout > 1) {
      return cursor.fault("cannot compress several files to standard output: the joined data could not be restored");
    }
  }
  // The layout is the compressor's to choose; a decoder reads either.
  if (o.streamLayout && o.mode != Mode::compress) return cursor.fault("option --stream has no use with -d, -t or -l");
  const bool writesNothing = o.mode == Mode::test || o.mode == Mode::list;
  if (writesNothing && o.hasOutput) return cursor.fault("option -o has no use with -t or -l");
  if (writesNothing && o.removeInputs) return cursor.fault("option --rm has no use with -t or -l");
  if (o.mode == Mode::list) {
    if (o.files.empty()) return cursor.fault("option -l needs file names; it does not read standard input");
    for (const std::string& file : o.files) {
      if (file == "-") return cursor.fault("option -l needs file names; it does not read standard input");
    }
  }
  return true;
}

}  // namespace

ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
  ArgumentCursor cursor(argc, argv);
  bool optionsEnded = false;
  for (; !cursor.atEnd(); cursor.advance()) {
    const char* arg = cursor.current();
    bool goOn = true;
    if (optionsEnded || arg[0] != '-' || std::strcmp(arg, "-") == 0) {
      cursor.result.options.files.emplace_back(arg);
    } else if (std::strcmp(arg, "--") == 0) {
      optionsEnded = true;
    } else if (arg[1] == '-') {
      goOn = readLong(cursor);
    } else {
      goOn = readShortGroup(cursor);
    }
    if (!goOn) return cursor.result;
  }
  checkCombination(cursor);
  return cursor.result;
}

}  // namespace vexm::cli
