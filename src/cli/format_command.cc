// format_command.cc - the format's own commands, `vexm e in out [-N]` and
// `vexm d in out`, whose screen text scripts rely on.
//
// Screen output goes to standard output: the banner, the mode, a progress
// line rewritten in place, the elapsed time and "done". A failure adds one
// line `vexm: FILE: REASON` on standard error and exit code 2; usage
// messages exit with 1.
//
// Whatever ends the run, no partial output is left: a termination signal
// removes the temporary file, a failed write (a closed pipe, a file size
// limit) is reported instead of killing the process, and a screen that can
// no longer be written to stops the run.
#include "cli/format_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/interrupts.h"
#include "cli/messages.h"
#include "cli/outcome.h"
#include "vexm/vexm.h"
#include "vexm/vexm_cli.h"

namespace vexm::cli {

namespace {

// The level from the character after '-': '0'..'8', lower codes (the end of
// the argument included) and bytes of 0x80 or more give 0, higher ones 8.
int levelFromArgument(const char* arg) {
  int m = static_cast<signed char>(arg[1]) - '0';
  if (m < VEXM_MIN_LEVEL) m = VEXM_MIN_LEVEL;
  if (m > VEXM_MAX_LEVEL) m = VEXM_MAX_LEVEL;
  return m;
}

// Standard output, the screen. The first failed write is kept: it stops the
// run, since nobody can follow it any more.
struct Screen {
  const char* arrow;
  int error = 0;

  bool flush() {
    if (std::fflush(stdout) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    return error == 0;
  }
};

// The library's header and progress callbacks: each prints its line, and
// returns nonzero, which stops the run, once the screen has failed.
int onHeader(void* context, int slotCount) {
  std::printf("mode [%d]\n", slotCount);  // fixed text: scripts parse it
  return static_cast<Screen*>(context)->flush() ? 0 : 1;
}

int onProgress(void* context, std::uint64_t uncompressed, std::uint64_t compressed) {
  auto* screen = static_cast<Screen*>(context);
  // fixed text: scripts parse it
  std::printf("%llu %s %llu\r", static_cast<unsigned long long>(uncompressed), screen->arrow,
              static_cast<unsigned long long>(compressed));
  return screen->flush() ? 0 : 1;
}

int usage(bool firstForm) {
  // fixed text, "Vexm" and "Vex" as spelled: scripts parse it
  std::puts(firstForm ? "Vexm {e|d} infile outfile" : "Vex {e|d} infile outfile -m");
  std::puts("m - comp mode [1..8] fast->max");  // fixed text, [1..8] as it is: scripts parse it
  return kFormatExitUsage;
}

void reportFailure(vexm_status status, int systemError, const char* input, const char* output,
                   const Screen& screen) {
  if (status == VEXM_ERROR_CANCELLED && screen.error != 0) {
    reportError("standard output", std::strerror(screen.error));
    return;
  }
  if (status == VEXM_ERROR_INPUT_OPEN || status == VEXM_ERROR_OUTPUT_OPEN) {
    std::puts("f err");  // fixed text: scripts parse it
    std::puts("err");    // fixed text: scripts parse it
  }
  reportError(statusConcernsOutput(status) ? output : input, failureReason(status, systemError).c_str());
}

// Whether `path` is what standard output writes to: the same file, pipe or
// terminal, by device and inode. The null device is no conflict.
bool isStandardOutput(const char* path) {
  struct stat screen, target, null;
  if (::fstat(STDOUT_FILENO, &screen) != 0 || ::stat(path, &target) != 0) return false;
  if (screen.st_dev != target.st_dev || screen.st_ino != target.st_ino) return false;
  return !(::stat("/dev/null", &null) == 0 && null.st_dev == target.st_dev && null.st_ino == target.st_ino);
}

// One run through a context of the library; the status and the system
// error of a failure.
struct Outcome {
  vexm_status status;
  int systemError;
};

Outcome compressFile(const char* input, const char* output, int level, Screen* screen,
                     const vexm_file_options* options) {
  vexm_cctx* cctx = nullptr;
  vexm_status status = vexm_cctx_create(&cctx, level);
  if (status != VEXM_OK) return {status, 0};
  status = vexm_cctx_set_progress(cctx, onProgress, screen);
  if (status == VEXM_OK) status = vexm_compress_file(cctx, input, output, options);
  Outcome outcome{status, vexm_cctx_system_error(cctx)};
  vexm_cctx_free(cctx);
  return outcome;
}

Outcome decompressFile(const char* input, const char* output, Screen* screen, const vexm_file_options* options) {
  vexm_dctx* dctx = nullptr;
  vexm_status status = vexm_dctx_create(&dctx);
  if (status != VEXM_OK) return {status, 0};
  status = vexm_dctx_set_progress(dctx, onProgress, screen);
  if (status == VEXM_OK) status = vexm_dctx_set_header_callback(dctx, onHeader, screen);
  if (status == VEXM_OK) status = vexm_decompress_file(dctx, input, output, options);
  Outcome outcome{status, vexm_dctx_system_error(dctx)};
  vexm_dctx_free(dctx);
  return outcome;
}

int run(bool compress, const char* input, const char* output, int level) {
  Screen screen{compress ? "->" : "<-"};
  vexm_file_options options;
  vexm_file_options_init(&options);
  options.user = tempSlot(0);
  options.on_temp_file = onTempFile;
  options.on_commit = onCommit;
  // fixed text: scripts parse it
  if (compress) std::printf("mode [%d]\n", vexm_slot_count_for_level(level));

  const auto start = std::chrono::steady_clock::now();
  bool ok = false;
  if (!screen.flush()) {
    reportError("standard output", std::strerror(screen.error));
  } else if (isStandardOutput(output)) {
    reportError(output, "the output is standard output, which carries vexm's messages");
  } else {
    Outcome outcome = compress ? compressFile(input, output, level, &screen, &options)
                               : decompressFile(input, output, &screen, &options);
    if (outcome.status != VEXM_OK) reportFailure(outcome.status, outcome.systemError, input, output, screen);
    ok = outcome.status == VEXM_OK;
  }
  std::putchar('\n');
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // fixed text: scripts parse it
  std::printf("%s in: %lld ms\n", compress ? "encode" : "decode", static_cast<long long>(elapsed.count()));
  std::puts("done");  // fixed text: scripts parse it
  if (!screen.flush() && ok) {
    reportError("standard output", std::strerror(screen.error));
    ok = false;
  }
  return ok ? kFormatExitOk : kFormatExitFailure;
}

}  // namespace

int runFormatCommand(int argc, char** argv) {
  handleTerminationSignals();

  // fixed text: scripts parse it
  std::printf("vexm %s - reduced-offset LZ file compressor\n", vexm_version_string());
  if (argc < 2) return usage(true);
  const char command = argv[1][0];
  if (command != 'e' && command != 'd') return usage(false);
  if (argc < 4) return usage(false);

  int level = VEXM_DEFAULT_LEVEL;
  if (command == 'e' && argc == 5 && argv[4][0] == '-') level = levelFromArgument(argv[4]);

  return run(command == 'e', argv[2], argv[3], level);
}

}  // namespace vexm::cli
