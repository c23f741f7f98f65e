// list.cc - `vexm -l`: one row per compressed file from its first and
// last bytes (with -v from decoding it whole), and a total row.
#include "cli/list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/fd_stream.h"
#include "cli/file_job.h"
#include "cli/messages.h"

namespace vexm::cli {

namespace {

// Prints one row per readable file and, after two or more rows, a total. Each input is checked,
// opened and described by vexm_read_info; in verbose mode it is then decoded into a discarding
// sink, through one context shared by the whole loop. A file that fails gets a message instead of
// a row, stays out of the totals and worsens the exit code, and the loop goes on.
void printListRow(const char* level, std::uint64_t compressed, bool restoredKnown, std::uint64_t restored,
                  const char* form, const std::string& name) {
  char restoredText[24] = "-";
  char ratioText[16] = "-";
  if (restoredKnown) {
    std::snprintf(restoredText, sizeof restoredText, "%llu", static_cast<unsigned long long>(restored));
    // An empty original would divide by zero, so its ratio stays "-"; 250 bytes compressed from
    // 1000 print as 25.00%.
    if (restored > 0) {
      std::snprintf(ratioText, sizeof ratioText, "%.2f%%",
                    100.0 * static_cast<double>(compressed) / static_cast<double>(restored));
    }
  }
  std::printf("%5s %11llu %11s %7s  %-13s  %s\n", level, static_cast<unsigned long long>(compressed), restoredText,
              ratioText, form, printableName(name).c_str());
}

}  // namespace

int runList(const Options& o) {
  std::printf("level  compressed    restored   ratio  form           name\n");
  int exitCode = kExitOk;
  std::uint64_t totalCompressed = 0, totalRestored = 0;
  bool allRestoredKnown = true;
  int listed = 0;
  vexm_dctx* dctx = nullptr;
  for (const std::string& file : o.files) {
    Report report;
    struct stat inputStatus;
    if (!checkInput(o, file, &inputStatus, &report)) {
      printReport(report);
      exitCode = worseExit(exitCode, report.exitCode);
      continue;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    vexm_info info;
    std::memset(&info, 0, sizeof info);
    info.struct_size = sizeof info;
    // Preset so that a failed open skips the block below and still reaches the error report with
    // its errno.
    vexm_status status = VEXM_ERROR_INPUT_OPEN;
    int systemError = fd < 0 ? errno : 0;
    bool restoredKnown = false;
    if (fd >= 0) {
      FdInput input(fd);
      const vexm_source source = input.source();
      // Cleared so that a read failure cannot pick up a value left over from an earlier call.
      errno = 0;
      status = vexm_read_info(&source, &info);
      if (status == VEXM_ERROR_READ) systemError = errno;
      restoredKnown = status == VEXM_OK && info.length_stated;
      // -v decodes the file: that finds the size of an ordinary file and
      // proves either kind sound.
      if (status == VEXM_OK && o.verbosity == Options::verbose) {
        if (dctx == nullptr) status = vexm_dctx_create(&dctx);
        // The second pass reads the same descriptor, so its offset must return to 0 first; an
        // input that cannot seek is reported as a read error.
        if (status == VEXM_OK && ::lseek(fd, 0, SEEK_SET) != 0) {
          status = VEXM_ERROR_READ;
          systemError = errno;
        }
        if (status == VEXM_OK) {
          FdInput again(fd);
          const vexm_source from = again.source();
          DiscardOutput discard;
          const vexm_sink sink = discard.sink();
          status = vexm_decompress_stream(dctx, &from, &sink);
          if (status != VEXM_OK) systemError = vexm_dctx_system_error(dctx);
          // The counted bytes replace the header's figure. After a failed decode the count may be
          // partial, but the status check below drops the row.
          info.restored_size = discard.bytesWritten;
          restoredKnown = status == VEXM_OK;
        }
      }
      ::close(fd);
    }
    if (status != VEXM_OK) {
      reportError(file, failureReason(status, systemError).c_str());
      exitCode = kExitError;
      continue;
    }
    char level[16] = "-";
    if (info.level >= 0) std::snprintf(level, sizeof level, "%d", info.level);
    printListRow(level, info.compressed_size, restoredKnown, info.restored_size,
                 info.length_stated ? "length-stated" : "ordinary", file);
    ++listed;
    totalCompressed += info.compressed_size;
    totalRestored += info.restored_size;
    // One unknown size makes the total's restored size and ratio "-", since the sum would be too
    // low.
    allRestoredKnown = allRestoredKnown && restoredKnown;
  }
  // Counts printed rows, not arguments: two files of which one fails give no total.
  if (listed > 1) {
    std::string name = "(";
    name += std::to_string(listed);
    name += " files)";
    printListRow("", totalCompressed, allRestoredKnown, totalRestored, "", name);
  }
  vexm_dctx_free(dctx);
  // Rows may sit in the stdio buffer until here, so a full disk can first show now; that error
  // overrides the code gathered so far.
  if (std::fflush(stdout) != 0) {
    reportError(kStdoutName, std::strerror(errno));
    return kExitError;
  }
  return exitCode;
}

}  // namespace vexm::cli
