/* fault_shim.c - a preload library for the command-line tests: it makes
 * calls fail that a test cannot make fail otherwise.
 *
 *   VEXM_TEST_NO_TMPFILE=1  open() with O_TMPFILE fails with EOPNOTSUPP, as
 *                           on a file system that has no unnamed files
 *   VEXM_TEST_THREADS=N     pthread_create fails with EAGAIN once N threads
 *                           have been started
 *   VEXM_TEST_STOP_AT=PATH  the process stops itself (SIGSTOP) right after it
 *                           has opened PATH, so that a test can change the file
 *                           while it is being read
 *   VEXM_TEST_STOP_AT_REWIND=PATH
 *                           the process stops itself once, when it first seeks
 *                           PATH to its first byte after seeking to its end: a
 *                           compressor that has read the input's size and goes
 *                           back to read its bytes, so that a test can change
 *                           the file after that
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef int (*open_fn)(const char*, int, ...);
typedef off_t (*lseek_fn)(int, off_t, int);

/* The descriptor of VEXM_TEST_STOP_AT_REWIND's file, and whether it was
 * sought to its end. */
static int rewind_fd = -1;
static int rewind_end_seen;
typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static int refuses_tmpfile(int flags) {
  const char* setting = getenv("VEXM_TEST_NO_TMPFILE");
  return (flags & O_TMPFILE) == O_TMPFILE && setting != NULL && setting[0] == '1';
}

static int forward_open(const char* name, const char* path, int flags, mode_t mode) {
  open_fn real = (open_fn)dlsym(RTLD_NEXT, name);
  if (refuses_tmpfile(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const int fd = real(path, flags, mode);
  const char* stop_at = getenv("VEXM_TEST_STOP_AT");
  if (fd >= 0 && stop_at != NULL && strcmp(stop_at, path) == 0) kill(getpid(), SIGSTOP);
  const char* rewind_at = getenv("VEXM_TEST_STOP_AT_REWIND");
  if (fd >= 0 && rewind_at != NULL && strcmp(rewind_at, path) == 0 && rewind_fd < 0) rewind_fd = fd;
  return fd;
}

static off_t forward_lseek(const char* name, int fd, off_t offset, int whence) {
  lseek_fn real = (lseek_fn)dlsym(RTLD_NEXT, name);
  const off_t at = real(fd, offset, whence);
  if (fd == rewind_fd && whence == SEEK_END) rewind_end_seen = 1;
  if (fd == rewind_fd && rewind_end_seen && whence == SEEK_SET && offset == 0) {
    rewind_fd = -1;
    kill(getpid(), SIGSTOP);
  }
  return at;
}

off_t lseek(int fd, off_t offset, int whence) { return forward_lseek("lseek", fd, offset, whence); }
off_t lseek64(int fd, off_t offset, int whence) { return forward_lseek("lseek64", fd, offset, whence); }

/* open and open64, which take a mode only where they may create a file. */
#define FORWARD_OPEN(name)                                            \
  int name(const char* path, int flags, ...) {                        \
    mode_t mode = 0;                                                  \
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) { \
      va_list args;                                                   \
      va_start(args, flags);                                          \
      mode = (mode_t)va_arg(args, int);                               \
      va_end(args);                                                   \
    }                                                                 \
    return forward_open(#name, path, flags, mode);                    \
  }

FORWARD_OPEN(open)
FORWARD_OPEN(open64)

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static int started;
  create_fn real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
  const char* limit = getenv("VEXM_TEST_THREADS");
  if (limit != NULL && __atomic_fetch_add(&started, 1, __ATOMIC_SEQ_CST) >= atoi(limit)) return EAGAIN;
  return real(thread, attr, start, arg);
}
