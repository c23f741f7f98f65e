// main.cc - the vexm command line: `vexm e in out [-N]`, `vexm d in out`.
//
// A thin client of the library. Screen output goes to standard output: the
// banner, the mode, a progress line rewritten in place, the elapsed time and
// "done". A failure adds one line `vexm: FILE: REASON` on standard error and
// exit code 2; usage messages exit with 1.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "vexm/vexm.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitFailure = 2;

// The temporary output of the run in progress, for the signal handler: a run
// interrupted by a signal must leave no partial file behind.
char gTempPath[4096];
volatile std::sig_atomic_t gHaveTemp = 0;

void onTempFile(void*, const char* path) {
  gHaveTemp = 0;
  if (path != nullptr && std::strlen(path) < sizeof gTempPath) {
    std::strcpy(gTempPath, path);
    gHaveTemp = 1;
  }
}

extern "C" void onSignal(int sig) {
  if (gHaveTemp) ::unlink(gTempPath);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void installSignalHandlers() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, onSignal);
}

void onHeader(void*, int slotCount) { std::printf("mode [%d]\n", slotCount); }

void onProgress(void* context, std::uint64_t uncompressed, std::uint64_t compressed) {
  const char* arrow = static_cast<const char*>(context);
  std::printf("%llu %s %llu\r", static_cast<unsigned long long>(uncompressed), arrow,
              static_cast<unsigned long long>(compressed));
  std::fflush(stdout);
}

int usage(bool firstForm) {
  std::puts(firstForm ? "Vexm {e|d} infile outfile" : "Vex {e|d} infile outfile -m");
  std::puts("m - comp mode [1..8] fast->max");
  return kExitUsage;
}

// The level from the character after '-': '0'..'8', lower codes (the end of
// the argument included) and bytes of 0x80 or more give 0, higher ones 8.
int levelFromArgument(const char* arg) {
  int m = static_cast<signed char>(arg[1]) - '0';
  if (m < vexm::kMinLevel) m = vexm::kMinLevel;
  if (m > vexm::kMaxLevel) m = vexm::kMaxLevel;
  return m;
}

void reportFailure(const vexm::Result& result, const char* input, const char* output) {
  if (result.status == vexm::Status::cannotOpenInput || result.status == vexm::Status::cannotOpenOutput) {
    std::puts("f err");
    std::puts("err");
  }
  const char* file = result.outputFault() || result.status == vexm::Status::sameFile ? output : input;
  const char* reason = result.systemError != 0 && result.status != vexm::Status::corruptInput
                           ? std::strerror(result.systemError)
                           : vexm::statusMessage(result.status);
  std::fflush(stdout);
  std::fprintf(stderr, "vexm: %s: %s\n", file, reason);
}

int run(bool compress, const char* input, const char* output, int level) {
  vexm::Observer observer;
  observer.context = const_cast<char*>(compress ? "->" : "<-");
  observer.onProgress = onProgress;
  observer.onTempFile = onTempFile;
  if (compress) {
    std::printf("mode [%d]\n", vexm::slotCountForLevel(level));
  } else {
    observer.onHeader = onHeader;
  }
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  vexm::Result result = compress ? vexm::compressFile(input, output, level, &observer)
                                 : vexm::decompressFile(input, output, &observer);
  if (!result.ok()) reportFailure(result, input, output);
  std::putchar('\n');
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("%s in: %lld ms\n", compress ? "encode" : "decode", static_cast<long long>(elapsed.count()));
  std::puts("done");
  return result.ok() ? kExitOk : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("vexm %s - reduced-offset LZ file compressor\n", vexm::kVersion);
  if (argc < 2) return usage(true);
  const char command = argv[1][0];
  if (command != 'e' && command != 'd') return usage(false);
  if (argc < 4) return usage(false);

  int level = vexm::kDefaultLevel;
  if (command == 'e' && argc == 5 && argv[4][0] == '-') level = levelFromArgument(argv[4]);

  installSignalHandlers();
  return run(command == 'e', argv[2], argv[3], level);
}
