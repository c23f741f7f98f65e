// file.h - files as byte sources and sinks, and safe replacement of outputs.
//
// Reads and writes retry short counts and interrupted calls, so a short read
// means the end of the file and a write error is never lost. A new output is
// written to a temporary file in the output's directory and renamed over the
// output name only once the run is complete; an output that exists and is
// not a regular file (a device, a pipe) is written in place. A link at the
// output name is replaced, never followed.
#ifndef VEXM_FILES_FILE_H
#define VEXM_FILES_FILE_H

#include <sys/stat.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

#include "io/byte_stream.h"
#include "vexm/vexm.h"

namespace vexm::files {

class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Opens `path` for reading; false with errno kept in error().
  bool open(const char* path);

  int error() const { return error_; }

  // The file from its start, sequentially; a regular file can also seek.
  io::ByteSource source();

 private:
  static long readChunk(void* context, std::uint8_t* dst, std::size_t capacity);
  static std::int64_t seekTo(void* context, std::int64_t offset, int origin);

  int fd_ = -1;
  bool regular_ = false;
  int error_ = 0;
  struct stat status_ = {};

  friend class OutputFile;
};

// The signals whose default ends the process and that come from outside the
// run: they are held back while the output's name changes.
inline constexpr int kTerminationSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGUSR1,
                                              SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF};

struct OutputOptions {
  // Told of the temporary file and of the commit; see vexm_cli.h.
  void* user = nullptr;
  void (*onTempFile)(void* user, const char* path) = nullptr;
  void (*onCommit)(void* user) = nullptr;
  bool sync = false;            // flush the file and its directory to the device
  bool unnamed = true;          // create the file without a name where possible
  bool keepAttributes = false;  // give the output the input's mode, owner and times
  bool exclusive = false;       // never replace an existing file of the output name
  bool replaceReadOnly = false; // replace an existing file that is not writable
  bool replaceSpecial = false;  // replace a device or pipe instead of writing to it
};

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // discards an uncommitted temporary file

  // Prepares `path` for writing. Refuses a path that is `input` itself;
  // `input` is null when the data comes from elsewhere.
  vexm_status open(const char* path, const InputFile* input, const OutputOptions& options);

  // Patches where the file can seek; a pipe's sink has no patch.
  io::ByteSink sink();

  // Closes the file and, for a new file, gives it its name.
  vexm_status commit();
  // Removes the temporary file, if any; the output name is left untouched.
  void discard();

  int error() const { return error_; }

 private:
  static bool writeAll(void* context, const std::uint8_t* data, std::size_t size);
  static bool patchByte(void* context, std::uint64_t offset, std::uint8_t byte);

  vexm_status openInPlace(const char* path, const struct stat& expected);
  vexm_status openNamed(const std::string& path, mode_t mode);
  bool linkUnnamed();
  bool moveIntoPlace();
  bool applyAttributes();
  bool syncDirectory();
  void setTempPath(std::string path);
  bool holdsSignals() const;

  int fd_ = -1;
  bool inPlace_ = false;
  bool canPatch_ = true;
  bool unnamed_ = false;       // no name yet: O_TMPFILE
  bool replacing_ = false;     // the output name exists and will be replaced
  bool linkedDirect_ = false;  // the unnamed file was linked under the output name
  OutputOptions options_;
  struct stat inputStatus_ = {};  // valid with options_.keepAttributes
  std::string path_;
  std::string tempPath_;
  int error_ = 0;
};

}  // namespace vexm::files

#endif  // VEXM_FILES_FILE_H
