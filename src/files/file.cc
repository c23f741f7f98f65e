// file.cc - opening inputs, writing outputs under a temporary or no name,
// and giving them their name (and the input's attributes) only at commit.
#include "files/file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

namespace vexm::files {

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool InputFile::open(const char* path) {
  fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = errno;
    return false;
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    error_ = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error_ = EISDIR;
    return false;
  }
  regular_ = S_ISREG(st.st_mode);
  status_ = st;
  return true;
}

io::ByteSource InputFile::source() {
  return {this, &InputFile::readChunk, regular_ ? &InputFile::seekTo : nullptr};
}

// Fills as much of `dst` as the file has: a short count means the end.
long InputFile::readChunk(void* context, std::uint8_t* dst, std::size_t capacity) {
  auto* self = static_cast<InputFile*>(context);
  std::size_t done = 0;
  while (done < capacity) {
    ssize_t n = ::read(self->fd_, dst + done, capacity - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      self->error_ = errno;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

std::int64_t InputFile::seekTo(void* context, std::int64_t offset, int origin) {
  auto* self = static_cast<InputFile*>(context);
  off_t at = ::lseek(self->fd_, static_cast<off_t>(offset), origin == io::kSeekEnd ? SEEK_END : SEEK_SET);
  if (at < 0) self->error_ = errno;
  return at;
}

OutputFile::~OutputFile() { discard(); }

namespace {

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Holds the asynchronous termination signals back in this thread while a
// temporary file's name and the caller's record of it change together, so
// that a signal handler never meets a file it does not know of, or a record
// of one that is gone.
class SignalHold {
 public:
  explicit SignalHold(bool active) : active_(active) {
    if (!active_) return;
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kTerminationSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalHold() {
    if (active_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  bool active_;
  sigset_t saved_;
};

// A fresh name beside the output, so that the final rename stays within one
// file system. It is short and independent of the output's own name, so any
// name the directory accepts can be written.
class TempNames {
 public:
  explicit TempNames(const std::string& path)
      : stem_(directoryOf(path) + "/.vexm-"),
        seed_(static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
              static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())) {}

  std::string next() {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
    std::string name = stem_;
    for (int i = 0; i < 8; ++i) name += kDigits[(seed_ >> (6 * i + 10)) % 36];
    return name;
  }

  // Offers fresh names to `create` until it takes one; returns that name,
  // or an empty one with errno telling why none could be taken.
  template <typename Create>
  std::string claim(Create&& create) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = next();
      if (create(name.c_str())) return name;
      if (errno != EEXIST) break;
    }
    return {};
  }

 private:
  std::string stem_;
  std::uint64_t seed_;
};

}  // namespace

bool OutputFile::holdsSignals() const {
  return options_.onTempFile != nullptr || options_.onCommit != nullptr;
}

void OutputFile::setTempPath(std::string path) {
  tempPath_ = std::move(path);
  if (options_.onTempFile != nullptr) options_.onTempFile(options_.user, tempPath_.empty() ? nullptr : tempPath_.c_str());
}

vexm_status OutputFile::open(const char* path, const InputFile* input, const OutputOptions& options) {
  options_ = options;
  options_.keepAttributes = options.keepAttributes && input != nullptr && input->regular_;
  if (options_.keepAttributes) inputStatus_ = input->status_;
  path_ = path;
  mode_t keepMode = 0;
  bool keepsMode = false;  // a replaced regular file keeps its own bits
  // The name itself, not what a link there points to: a link is replaced
  // like any other file, never written through, so that a link planted at
  // the output name cannot redirect the output into another file.
  struct stat st;
  if (::lstat(path, &st) == 0) {
    struct stat target = st;
    const bool link = S_ISLNK(st.st_mode);
    const bool resolves = !link || ::stat(path, &target) == 0;
    if (input != nullptr && resolves && target.st_dev == input->status_.st_dev &&
        target.st_ino == input->status_.st_ino) {
      return VEXM_ERROR_SAME_FILE;
    }
    if (S_ISDIR(st.st_mode)) {
      error_ = EISDIR;
      return VEXM_ERROR_OUTPUT_OPEN;
    }
    if (options_.exclusive) {
      // Only a device or a pipe is written to in place, and never when
      // special files are to be replaced; anything else would be replaced.
      const bool special = resolves && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode);
      if (!special || options_.replaceSpecial) {
        error_ = EEXIST;
        return VEXM_ERROR_OUTPUT_OPEN;
      }
    }
    if (resolves && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode) && !options_.replaceSpecial) {
      return openInPlace(path, target);
    }
    // An existing file is replaced only where it could have been rewritten,
    // unless read-only files are to be replaced too, and keeps its
    // permission bits. A link is replaced by a new file.
    if (!link && !options_.replaceReadOnly && ::access(path, W_OK) != 0) {
      error_ = errno;
      return VEXM_ERROR_OUTPUT_OPEN;
    }
    replacing_ = true;
    keepsMode = S_ISREG(st.st_mode);
    keepMode = st.st_mode & 0777;
  }

  // A new file gets 0664 less the creation mask; one that will take the
  // input's mode starts readable by its owner alone, so it is never open to
  // more people than the input was. Without a name it cannot be left behind
  // by any end of the process, even SIGKILL. It is named at the end through
  // its /proc/self/fd link, so that must exist too.
  const mode_t createMode = options_.keepAttributes ? 0600 : 0664;
#ifdef O_TMPFILE
  if (options_.unnamed && ::access("/proc/self/fd", X_OK) == 0) {
    fd_ = ::open(directoryOf(path_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, createMode);
    if (fd_ >= 0) unnamed_ = true;
  }
#endif
  if (!unnamed_) {
    vexm_status status = openNamed(path_, createMode);
    if (status != VEXM_OK) return status;
  }
  if (keepsMode && !options_.keepAttributes && ::fchmod(fd_, keepMode) != 0) {
    error_ = errno;
    discard();
    return VEXM_ERROR_OUTPUT_OPEN;
  }
  return VEXM_OK;
}

// A device or a pipe, directly or through a link that the caller named
// on purpose: written to, never replaced. The file opened must be the one
// looked at, so a name swapped meanwhile is refused.
vexm_status OutputFile::openInPlace(const char* path, const struct stat& expected) {
  fd_ = ::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  struct stat opened;
  if (fd_ >= 0 && (::fstat(fd_, &opened) != 0 || opened.st_dev != expected.st_dev ||
                   opened.st_ino != expected.st_ino)) {
    ::close(fd_);
    fd_ = -1;
    errno = EEXIST;
  }
  if (fd_ < 0) {
    error_ = errno;
    return VEXM_ERROR_OUTPUT_OPEN;
  }
  inPlace_ = true;
  // A pipe or a terminal cannot take back its first bytes.
  canPatch_ = ::lseek(fd_, 0, SEEK_CUR) >= 0;
  return VEXM_OK;
}

vexm_status OutputFile::openNamed(const std::string& path, mode_t mode) {
  SignalHold hold(holdsSignals());
  std::string name = TempNames(path).claim([&](const char* candidate) {
    fd_ = ::open(candidate, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    return fd_ >= 0;
  });
  if (name.empty()) {
    error_ = errno;
    return VEXM_ERROR_OUTPUT_OPEN;
  }
  setTempPath(std::move(name));
  return VEXM_OK;
}

io::ByteSink OutputFile::sink() {
  return {this, &OutputFile::writeAll, canPatch_ ? &OutputFile::patchByte : nullptr};
}

bool OutputFile::writeAll(void* context, const std::uint8_t* data, std::size_t size) {
  auto* self = static_cast<OutputFile*>(context);
  while (size > 0) {
    ssize_t n = ::write(self->fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      self->error_ = errno;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool OutputFile::patchByte(void* context, std::uint64_t offset, std::uint8_t byte) {
  auto* self = static_cast<OutputFile*>(context);
  for (;;) {
    ssize_t n = ::pwrite(self->fd_, &byte, 1, static_cast<off_t>(offset));
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    self->error_ = n < 0 ? errno : EIO;
    return false;
  }
}

// Gives the unnamed file a name: the output's own if it is new, else a
// temporary one that the rename then moves over the output.
bool OutputFile::linkUnnamed() {
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
  if (!replacing_) {
    if (::linkat(AT_FDCWD, self, AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      linkedDirect_ = true;
      return true;
    }
    // Another file took the name meanwhile: replace it, as a rename would,
    // unless existing files are to be kept.
    if (errno != EEXIST || options_.exclusive) {
      error_ = errno;
      return false;
    }
  }
  std::string name = TempNames(path_).claim([&](const char* candidate) {
    return ::linkat(AT_FDCWD, self, AT_FDCWD, candidate, AT_SYMLINK_FOLLOW) == 0;
  });
  if (name.empty()) {
    error_ = errno;
    return false;
  }
  setTempPath(std::move(name));
  return true;
}

// Moves the named temporary file over the output name; an exclusive output
// is linked instead, which fails rather than replace a file that appeared
// meanwhile.
bool OutputFile::moveIntoPlace() {
  if (options_.exclusive) {
    if (::link(tempPath_.c_str(), path_.c_str()) != 0) {
      error_ = errno;
      return false;
    }
    ::unlink(tempPath_.c_str());
  } else if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
    error_ = errno;
    return false;
  }
  setTempPath({});
  return true;
}

// The input's owner and group where the process may give them, then its
// permission bits and times. A file whose owner or group could not be kept
// loses its set-user and set-group bits: they would grant someone else's
// rights.
bool OutputFile::applyAttributes() {
  const struct stat& in = inputStatus_;
  mode_t mode = in.st_mode & 07777;
  if (::fchown(fd_, in.st_uid, in.st_gid) != 0) {
    mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    (void)::fchown(fd_, static_cast<uid_t>(-1), in.st_gid);
  }
  if (::fchmod(fd_, mode) != 0) {
    error_ = errno;
    return false;
  }
  const struct timespec times[2] = {in.st_atim, in.st_mtim};
  if (::futimens(fd_, times) != 0) {
    error_ = errno;
    return false;
  }
  return true;
}

bool OutputFile::syncDirectory() {
  int dir = ::open(directoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) {
    error_ = errno;
    if (dir >= 0) ::close(dir);
    return false;
  }
  ::close(dir);
  return true;
}

vexm_status OutputFile::commit() {
  if (options_.keepAttributes && !inPlace_ && !applyAttributes()) return VEXM_ERROR_WRITE;
  if (options_.sync && !inPlace_ && ::fsync(fd_) != 0) {
    error_ = errno;
    return VEXM_ERROR_WRITE;
  }
  // A name that appeared during the run is reported as at the start.
  const vexm_status nameFailure = options_.exclusive ? VEXM_ERROR_OUTPUT_OPEN : VEXM_ERROR_WRITE;
  {
    SignalHold hold(holdsSignals());
    if (unnamed_ && !linkUnnamed()) return error_ == EEXIST ? nameFailure : VEXM_ERROR_WRITE;
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
      error_ = errno;
      if (linkedDirect_) ::unlink(path_.c_str());
      return VEXM_ERROR_WRITE;
    }
    if (!tempPath_.empty() && !moveIntoPlace()) return error_ == EEXIST ? nameFailure : VEXM_ERROR_WRITE;
    if (options_.onCommit != nullptr) options_.onCommit(options_.user);
  }
  // The new name lives in the directory, which is flushed on its own.
  if (options_.sync && !inPlace_ && !syncDirectory()) return VEXM_ERROR_WRITE;
  return VEXM_OK;
}

void OutputFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!tempPath_.empty()) {
    SignalHold hold(holdsSignals());
    ::unlink(tempPath_.c_str());
    setTempPath({});
  }
}

}  // namespace vexm::files
