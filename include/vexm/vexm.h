/* vexm.h - the public C interface of the vexm compressor (C99 and C++).
 *
 * vexm compresses one stream of bytes into one compressed file with
 * reduced-offset LZ and adaptive range coding. The compressed format is fixed
 * to the byte: two implementations given the same input and level write
 * identical files.
 *
 * The work is done by contexts. A compression context is made for one level,
 * a decompression context reads files of every level; both hold about 90 MiB
 * of tables at the default level (160 MiB at level 8), taken from the system
 * zeroed and touched only as far as the inputs reach. A context can be used
 * for any number of runs, one after another: each run starts from a fresh
 * state, but clears only the parts of the tables that the previous run used,
 * so many small inputs through one context cost far less than as many new
 * contexts. A context is used by one thread at a time; separate contexts run
 * in parallel. Nothing in the library is global.
 *
 * A call on a context that another call is still running on (from another
 * thread, or from one of that call's callbacks) is refused at once: the
 * buffer, stream and file calls, the setters and the resets return
 * VEXM_ERROR_BUSY without doing anything. Nothing waits. Freeing a
 * context while a call runs on it remains the caller's error, and so does
 * reading its system error then: that belongs to the running call.
 *
 * Every function that can fail returns a vexm_status. Only the vexm_*_file
 * and vexm_*_to_file functions touch the file system by name; the stream functions use an
 * unnamed temporary file where noted. Its folder is $TMPDIR when that is
 * set and not empty, else /tmp; when the file cannot be created there or
 * written, the run fails with VEXM_ERROR_TEMPORARY_FILE and the context's
 * system error is the errno of the call that failed (ENOENT, EACCES,
 * ENOSPC, ...). No function calls exit(), raises a signal or prints
 * anything.
 */
#ifndef VEXM_VEXM_H
#define VEXM_VEXM_H

#include <stddef.h>
#include <stdint.h>

#include "vexm/version.h"

#if defined(_WIN32) && defined(VEXM_SHARED_BUILD)
#define VEXM_API __declspec(dllexport)
#elif defined(__GNUC__) || defined(__clang__)
#define VEXM_API __attribute__((visibility("default")))
#else
#define VEXM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version ------------------------------------------------------------ */

/* The version of the library in use, as "MAJOR.MINOR.PATCH", and as the
 * number VEXM_VERSION_NUMBER would give for it. Compare with the macros of
 * vexm/version.h to find the library a program was built against. */
VEXM_API const char* vexm_version_string(void);
VEXM_API unsigned vexm_version_number(void);

/* ---- Status codes ------------------------------------------------------- */

/* The values are part of the interface: they are never renumbered, and new
 * codes only ever get new numbers. */
typedef enum vexm_status {
  VEXM_OK = 0,
  VEXM_ERROR_INPUT_OPEN = 1,      /* the input file cannot be opened, or is a directory */
  VEXM_ERROR_OUTPUT_OPEN = 2,     /* the output file (or its temporary file) cannot be created */
  VEXM_ERROR_SAME_FILE = 3,       /* input and output name the same file */
  VEXM_ERROR_READ = 4,            /* reading the input failed */
  VEXM_ERROR_WRITE = 5,           /* writing or committing the output failed */
  VEXM_ERROR_CORRUPT = 6,         /* the compressed data is damaged, truncated or not vexm's */
  VEXM_ERROR_MEMORY = 7,          /* not enough memory, for the tables or what a stream holds back */
  VEXM_ERROR_CANCELLED = 8,       /* a callback asked the run to stop */
  VEXM_ERROR_LIMIT = 9,           /* the restored data would pass the bound set on the context */
  VEXM_ERROR_OUTPUT_FULL = 10,    /* the output buffer is too small */
  VEXM_ERROR_ARGUMENT = 11,       /* a null pointer where one is needed, a level out of range, or no stream begun */
  VEXM_ERROR_TEMPORARY_FILE = 12, /* the temporary file for a stream cannot be created or written */
  VEXM_ERROR_BUSY = 13,           /* the context is in use by another call; nothing was done */
  VEXM_ERROR_INPUT_CHANGED = 14   /* the input's size or last bytes changed while it was compressed */
} vexm_status;

/* A short English description of `status`, such as "compressed data is
 * damaged or not from vexm". Never null; unknown codes give "unknown error". */
VEXM_API const char* vexm_status_message(vexm_status status);

/* ---- Levels ------------------------------------------------------------- */

/* A level sets how many earlier positions are kept per two-byte context:
 * 1, 2, 4, ..., 128 for levels 0 to 7, and 255 at level 8. The count is the
 * first byte of the compressed file, so decompression needs no level. */
#define VEXM_MIN_LEVEL 0
#define VEXM_MAX_LEVEL 8
#define VEXM_DEFAULT_LEVEL 6

/* The candidate count per context of `level` (clamped to the valid range). */
VEXM_API int vexm_slot_count_for_level(int level);

/* ---- Callbacks ---------------------------------------------------------- */

/* Called after roughly every 64 KiB of uncompressed data and once at the
 * end, with the uncompressed bytes and the coded-stream bytes so far.
 * Return 0 to go on; anything else stops the run with VEXM_ERROR_CANCELLED. */
typedef int (*vexm_progress_fn)(void* user, uint64_t uncompressed, uint64_t compressed);

/* Decompression: called once the header is read, with the file's candidate
 * count per context (its level). Return 0 to go on, else the run stops with
 * VEXM_ERROR_CANCELLED. */
typedef int (*vexm_header_fn)(void* user, int slot_count);

/* ---- Contexts ----------------------------------------------------------- */

typedef struct vexm_cctx vexm_cctx;
typedef struct vexm_dctx vexm_dctx;

/* Makes a compression context for `level` (VEXM_MIN_LEVEL..VEXM_MAX_LEVEL)
 * in *cctx. VEXM_ERROR_ARGUMENT for another level, VEXM_ERROR_MEMORY when
 * the tables cannot be had; *cctx is then null. */
VEXM_API vexm_status vexm_cctx_create(vexm_cctx** cctx, int level);
/* Releases the context and its memory; null is allowed. */
VEXM_API void vexm_cctx_free(vexm_cctx* cctx);
/* Sets the options back to those of a new context (no progress callback,
 * automatic threads, the ordinary layout) and clears the tables now rather
 * than at the start of the next run.
 *
 * This and every setter below return VEXM_OK, VEXM_ERROR_ARGUMENT for a
 * null context, or VEXM_ERROR_BUSY (changing nothing) while a call runs on
 * the context. */
VEXM_API vexm_status vexm_cctx_reset(vexm_cctx* cctx);
VEXM_API int vexm_cctx_level(const vexm_cctx* cctx);
/* Progress for every later run of the context; null `fn` turns it off. */
VEXM_API vexm_status vexm_cctx_set_progress(vexm_cctx* cctx, vexm_progress_fn fn, void* user);
/* Threads for every later run of the context: 0 (the default) uses two
 * where the machine has two or more cores, 1 uses only the calling thread,
 * 2 or more use two (a run never uses more). The second thread searches for
 * matches while the calling thread codes; the callbacks are always called
 * on the calling thread, and the output is the same bytes whatever the
 * count. Inputs under 256 KiB use one thread. The second thread is started
 * at the first run that needs it and kept until vexm_cctx_free.
 * VEXM_ERROR_ARGUMENT for a negative count too. */
VEXM_API vexm_status vexm_cctx_set_threads(vexm_cctx* cctx, int threads);
/* The layout of every later run's file: 0 (the default) writes the
 * ordinary layout wherever the decoder meets the end of the stream by
 * itself, as stored files and other tools expect; nonzero always writes the
 * length-stated layout (the stream, then its length in 8 bytes), which can
 * be written from the first byte whatever the input. Where the input cannot
 * be read ahead (a source without seek, vexm_compress_begin,
 * vexm_compress_update), only that makes the output flow into a sink
 * without rewrite as it is made. Kept across runs; vexm_cctx_reset sets 0. */
VEXM_API vexm_status vexm_cctx_set_stream_layout(vexm_cctx* cctx, int on);
/* The errno of the system call (or callback) that made the last run fail,
 * or 0 when there was none. A refused call (VEXM_ERROR_BUSY) leaves it. */
VEXM_API int vexm_cctx_system_error(const vexm_cctx* cctx);
/* The bytes of memory the context holds in pages: its tables as far as its
 * runs have reached them (the system gives a table's pages only as they are
 * first touched, and they stay with the context until vexm_cctx_free), its
 * buffers and the memory a stream holds back. A few MiB after small inputs
 * of typical data; a large input, or a small one with many different byte
 * pairs, takes it toward the whole tables. A caller that keeps contexts for
 * later runs can free those that hold more than it wants to keep. 0 for a
 * null context. */
VEXM_API size_t vexm_cctx_memory_in_use(const vexm_cctx* cctx);

/* Makes a decompression context in *dctx; VEXM_ERROR_MEMORY when it cannot
 * be had. It takes the table size of each file's level as it comes. */
VEXM_API vexm_status vexm_dctx_create(vexm_dctx** dctx);
VEXM_API void vexm_dctx_free(vexm_dctx* dctx);
/* Options back to those of a new context; the tables are cleared now. This
 * and the setters below return as those of vexm_cctx do. */
VEXM_API vexm_status vexm_dctx_reset(vexm_dctx* dctx);
VEXM_API vexm_status vexm_dctx_set_progress(vexm_dctx* dctx, vexm_progress_fn fn, void* user);
VEXM_API vexm_status vexm_dctx_set_header_callback(vexm_dctx* dctx, vexm_header_fn fn, void* user);
/* Bounds the restored size of every later run (default: none). Damaged or
 * hostile data can describe outputs of any size; a run that would restore
 * more than `max_bytes` stops with VEXM_ERROR_LIMIT before writing them. */
VEXM_API vexm_status vexm_dctx_set_max_output(vexm_dctx* dctx, uint64_t max_bytes);
VEXM_API int vexm_dctx_system_error(const vexm_dctx* dctx);
/* As vexm_cctx_memory_in_use, for a decompression context. */
VEXM_API size_t vexm_dctx_memory_in_use(const vexm_dctx* dctx);
/* Nonzero when the last run or stream read failed with VEXM_ERROR_CORRUPT
 * because the data ended before the file did (a file cut short, or an
 * empty one) rather than because it is damaged. A length-stated file that
 * is cut reads as damaged: its stated length is then wrong. */
VEXM_API int vexm_dctx_truncated(const vexm_dctx* dctx);

/* ---- Buffers ------------------------------------------------------------ */

/* A capacity that always holds the compressed form of `size` bytes:
 * 5 * size + 64. No input, however adverse, codes to 4.6 bytes per byte;
 * typical data takes far less. SIZE_MAX when the bound does not fit. */
VEXM_API size_t vexm_compress_bound(size_t size);

/* Compresses `src_size` bytes at `src` into `dst`, which holds
 * `dst_capacity` bytes, and sets *dst_size to the compressed size.
 * VEXM_ERROR_OUTPUT_FULL when the capacity is too small (the contents of
 * `dst` are then undefined). */
VEXM_API vexm_status vexm_compress(vexm_cctx* cctx, void* dst, size_t dst_capacity, size_t* dst_size,
                                   const void* src, size_t src_size);

/* Restores the compressed file at `src` into `dst` and sets *dst_size to
 * the restored size. VEXM_ERROR_OUTPUT_FULL when it does not fit in
 * `dst_capacity` bytes, VEXM_ERROR_LIMIT when it passes the context's bound.
 * The data is checked to its last byte: anything damaged, truncated or
 * followed by more bytes gives VEXM_ERROR_CORRUPT. */
VEXM_API vexm_status vexm_decompress(vexm_dctx* dctx, void* dst, size_t dst_capacity, size_t* dst_size,
                                     const void* src, size_t src_size);

/* ---- Streams ------------------------------------------------------------ */

/* The origins of vexm_source.seek. */
#define VEXM_SEEK_SET 0
#define VEXM_SEEK_END 2

/* Where a run reads from. */
typedef struct vexm_source {
  void* user;
  /* Reads up to `capacity` bytes into `buffer` and returns how many it
   * read: fewer than asked is fine, 0 means the end of the data, -1 a
   * failure (errno, if set, is kept as the context's system error). */
  ptrdiff_t (*read)(void* user, void* buffer, size_t capacity);
  /* Optional (may be null): moves to `offset` bytes from the first byte
   * the source delivered (VEXM_SEEK_SET) or from its end (VEXM_SEEK_END,
   * offset <= 0), and returns the new position from the first byte, or -1.
   * Compression uses it before the run to read the input's size and last
   * block, and then returns to the first byte; decompression, to read a
   * length-stated file's end first. */
  int64_t (*seek)(void* user, int64_t offset, int origin);
} vexm_source;

/* Where a run writes to. */
typedef struct vexm_sink {
  void* user;
  /* Takes all `size` bytes; returns 0 on success, anything else for a
   * failure (errno, if set, is kept). */
  int (*write)(void* user, const void* data, size_t size);
  /* Optional (may be null): overwrites `size` bytes written earlier at
   * `offset` from the first byte of this output; 0 on success. Only
   * compression uses it, to fix the first two bytes at the end where the
   * input could not be read ahead. */
  int (*rewrite)(void* user, uint64_t offset, const void* data, size_t size);
} vexm_sink;

/* Compresses everything `source` delivers into `sink`.
 *
 * A compressed file's first two bytes depend on its input's last block.
 * Where `source` has `seek`, that block is read first, and the output goes
 * to the sink as it is made, after each read of the input; if the input
 * then delivers another size or other last bytes than it had, the run fails
 * with VEXM_ERROR_INPUT_CHANGED and the sink is left without the file's end.
 * Without `seek` those two bytes are settled only at the end of the input
 * (unless the context writes the stream layout, vexm_cctx_set_stream_layout).
 * With a `rewrite` function the output then streams out as it is made and
 * those two bytes are rewritten at the end. Without one, the output is held
 * back, in memory up to 1 MiB and beyond that in an unnamed file in the
 * temporary folder (see the top of this file) that takes the whole
 * compressed size, and written to the sink at the end. Either way memory
 * use stays bounded. */
VEXM_API vexm_status vexm_compress_stream(vexm_cctx* cctx, const vexm_source* source, const vexm_sink* sink);

/* Restores the compressed file that `source` delivers into `sink`, which
 * receives the bytes as they are restored.
 *
 * Every file is decoded as it streams in. A file in the layout that states
 * its length at its end (its first byte is 0) has that length read from the
 * end first where there is a `seek` function; without one, only its last
 * 8 bytes (the length) and a few bytes of look-ahead are held back, in the
 * context's memory, and the length is checked once the input ends. First
 * bytes that cannot begin such a file (its second byte, the slot count, is
 * never 0) give VEXM_ERROR_CORRUPT at once. No temporary file is used.
 * On failure the sink may have received part of the output; it is the
 * caller's to discard. */
VEXM_API vexm_status vexm_decompress_stream(vexm_dctx* dctx, const vexm_source* source, const vexm_sink* sink);

/* ---- Incremental streams ------------------------------------------------ */

/* With these the caller owns the loop: it asks for restored bytes as it
 * needs them, or hands over input as it has it. A stream is begun on a
 * context and lasts until its end, its first failure, or any other run,
 * begin or reset on the context, which abandons it. Between the calls the
 * context is idle, so the setters may be called; a call made while another
 * runs on the context is refused with VEXM_ERROR_BUSY as everywhere. The
 * source or sink struct is copied at begin; what its `user` points to must
 * stay valid while the stream lasts. The progress, header and bound
 * settings in force at begin apply to the whole stream.
 *
 *   vexm_decompress_begin(dctx, &source);
 *   while ((status = vexm_decompress_read(dctx, buf, sizeof buf, &n)) == VEXM_OK && n > 0)
 *     use(buf, n);
 *
 *   vexm_compress_begin(cctx, &sink);
 *   while (have(&data, &size)) vexm_compress_write(cctx, data, size);
 *   vexm_compress_end(cctx);
 */

/* Begins restoring the compressed file that `source` delivers. The header
 * is read here; a length-stated file's end is read with `seek`, or without
 * one the file is decoded as it arrives, as by vexm_decompress_stream (its
 * damage, stated length and bound are then reported by the read that meets
 * them). Memory stays that of the context: the bytes are restored into its
 * window and served from there. */
VEXM_API vexm_status vexm_decompress_begin(vexm_dctx* dctx, const vexm_source* source);

/* Restores the next bytes into `dst` and sets *size to their count, which is
 * `capacity` unless the data ends first. VEXM_OK with *size 0 means the end:
 * the file has then been checked to its last byte. A damaged, truncated or
 * overlong file, a failed read or a callback's stop is reported by the call
 * that meets it, with *size 0; the bytes of the calls before were restored
 * from the data as it stands. Every call after a failure or the end returns
 * the same status again, and so does every call after a failed begin.
 * VEXM_ERROR_ARGUMENT when no stream was begun (or one was abandoned). */
VEXM_API vexm_status vexm_decompress_read(vexm_dctx* dctx, void* dst, size_t capacity, size_t* size);

/* Begins a compression into `sink`. The input's end is not known ahead, so
 * the first two bytes are settled at the end: without a `rewrite` function
 * the output is held back as by vexm_compress_stream and reaches the sink
 * at the end, unless the context writes the stream layout
 * (vexm_cctx_set_stream_layout), whose output flows at once. */
VEXM_API vexm_status vexm_compress_begin(vexm_cctx* cctx, const vexm_sink* sink);

/* Takes the next `size` bytes of the input (any count, 0 too). Every token
 * whose choice the input so far settles is coded (all but the last 256
 * bytes or so of a block still filling), and the output made is handed to
 * the sink before the call returns, where it is not held back. The output
 * of a whole stream is byte for byte that of vexm_compress on the
 * concatenated input, however the input was cut, with one thread or two. */
VEXM_API vexm_status vexm_compress_write(vexm_cctx* cctx, const void* src, size_t size);

/* Codes what is left, finishes the file and ends the stream. After a
 * failure, write and end return the failure again; VEXM_ERROR_ARGUMENT when
 * no stream was begun (or one was abandoned). */
VEXM_API vexm_status vexm_compress_end(vexm_cctx* cctx);

/* ---- Buffer steps ------------------------------------------------------- */

/* The caller's input and output for one step: a step reads from src + pos
 * and writes to dst + pos, and moves pos past what it used. */
typedef struct vexm_in_buffer {
  const void* src;
  size_t size;
  size_t pos;
} vexm_in_buffer;

typedef struct vexm_out_buffer {
  void* dst;
  size_t size;
  size_t pos;
} vexm_out_buffer;

/* One step of a compression that the caller drives with its own buffers,
 * with no callback and no thread asked of it. The first call on a context
 * with no stream under way begins one; each call takes what input it can
 * from `in` and writes what output it has to `out`. A nonzero
 * `input_complete` says that `in` holds the last of the input. *finished
 * is set to 1 once the whole file has been written to `out`, which ends the
 * stream, else to 0: call again with more input, more room, or both.
 *
 *   while (!finished) {
 *     (refill `in` where it is used up, set `complete` at the input's end)
 *     vexm_compress_update(cctx, &out, &in, complete, &finished);
 *     (take out.pos bytes of output, set out.pos to 0)
 *   }
 *
 * However the input is cut and whatever room `out` has (one byte will do),
 * the output is byte for byte that of vexm_compress on the whole input.
 * The layout is settled only once the input is complete, so the output is
 * held back until then, as by vexm_compress_begin without `rewrite`, unless
 * the context writes the stream layout (vexm_cctx_set_stream_layout): the
 * output then flows at once. Memory is the context's own and a bounded
 * staging buffer made once. A failure ends the stream's work and is
 * returned by every later call; vexm_cctx_reset or any other run or begin
 * on the context abandons the stream. VEXM_ERROR_ARGUMENT for a null
 * pointer or a pos past its size. */
VEXM_API vexm_status vexm_compress_update(vexm_cctx* cctx, vexm_out_buffer* out, vexm_in_buffer* in,
                                          int input_complete, int* finished);

/* One step of a decompression fed by the caller, with no callback and no
 * thread: for an event loop, or an object that takes input as it comes.
 * The first call on a context with no such stream begins one (abandoning a
 * stream of vexm_decompress_begin). Each call takes what it can of the
 * input at in->src + in->pos into the context's own buffer and restores
 * what it can into out->dst + out->pos, and moves both positions; nonzero
 * `input_complete` says that `in` holds the last of the input. It returns
 * once the output is full, the input is used up, or the file has ended;
 * then *finished is 1: the file has been checked to its last byte.
 *
 * A file in the ordinary layout ends at its end token: in->pos stops at
 * the file's last byte, and the bytes after it stay in `in` for the caller
 * (one step never takes a byte past the end, however the input is cut).
 * A file that states its length at its end (its first byte is 0) ends only
 * where the input does: its length is its last 8 bytes, so it can finish
 * only on a call with `input_complete`, and everything before that is the
 * file (bytes after it make it damaged). Until then it is restored as it
 * arrives, all but those 8 bytes and a few of look-ahead.
 *
 * The output of any split of the input and any sizes of output steps is
 * the output of vexm_decompress. Damage, a cut file (input_complete before
 * the end: VEXM_ERROR_CORRUPT, vexm_dctx_truncated set as elsewhere), the
 * header callback and the bound of vexm_dctx_set_max_output behave as in
 * the other calls; a length-stated file's bound and stated length are
 * checked once its input is complete. Memory stays that of the context.
 * The end and a failure are kept: every later call returns the same
 * status (and *finished 1 after the end) and uses nothing, until
 * vexm_dctx_reset or any other run on the context abandons the stream;
 * the next call then begins a new one. */
VEXM_API vexm_status vexm_decompress_update(vexm_dctx* dctx, vexm_out_buffer* out, vexm_in_buffer* in,
                                            int input_complete, int* finished);

/* ---- Inspecting a compressed file --------------------------------------- */

typedef struct vexm_info {
  /* Set by the caller to sizeof(vexm_info): fields past it are not written,
   * so the struct can grow. */
  size_t struct_size;
  int slot_count;            /* candidates per context, 1 to 255 */
  int level;                 /* the level that makes slot_count, or -1 */
  int length_stated;         /* nonzero: the file states its restored size */
  uint64_t compressed_size;  /* of the whole file */
  uint64_t restored_size;    /* where length_stated; else 0 */
} vexm_info;

/* Reads what a compressed file's first two bytes and, in the length-stated
 * layout, its last eight say, without decoding it. With `seek` only those
 * bytes are read; without, the source is read to its end. VEXM_ERROR_CORRUPT
 * when the bytes cannot begin a compressed file. A sound result does not
 * prove the rest sound: decoding into a sink that discards does. */
VEXM_API vexm_status vexm_read_info(const vexm_source* source, vexm_info* info);

/* ---- Files -------------------------------------------------------------- */

typedef struct vexm_file_options {
  /* sizeof(vexm_file_options), set by vexm_file_options_init: fields added
   * later are read only when the caller's struct is large enough. */
  size_t struct_size;
  /* Nonzero: flushes the output's data to the device before it takes its
   * name, and the directory after, so that once the call returns a power
   * loss can take neither. Do this before removing the input. */
  int sync;
  /* The next three are for command-line tools: see vexm_cli.h. */
  void* user;
  void (*on_temp_file)(void* user, const char* path);
  void (*on_commit)(void* user);
  /* Nonzero: a regular input file's permission bits, owner and group (where
   * the process may set them; the set-user and set-group bits only with
   * both) and access and modification times are given to the output before
   * it takes its name. Otherwise a new output gets 0664 less the creation
   * mask and a replaced one keeps its own bits. */
  int keep_attributes;
  /* Nonzero: an existing file at output_path is never replaced. The call
   * fails with VEXM_ERROR_OUTPUT_OPEN and the system error EEXIST, also when
   * the name appears while the run is under way. A device or a pipe there
   * is written to as always (unless replace_special is set). */
  int exclusive;
  /* Nonzero: an existing regular file that the process may not write to is
   * replaced all the same (the directory's permissions decide, as for a new
   * file). Otherwise the call fails with the system error EACCES. */
  int replace_read_only;
  /* Nonzero: a device, a pipe or a socket at output_path (or a link to one)
   * is replaced by the new file like any other file, or with `exclusive`
   * refused. Otherwise it is written to in place. */
  int replace_special;
} vexm_file_options;

VEXM_API void vexm_file_options_init(vexm_file_options* options);

/* Compresses the file `input_path` into `output_path`; `options` may be
 * null. The output is written to a temporary file beside it (one without a
 * name where the file system allows) and given its name only after a
 * complete run: on failure no output file is left behind (where the file
 * system can create unnamed files, not even by a killed process) and an
 * existing file of that name is untouched. A symbolic link at output_path
 * is replaced itself, never written through. An output that exists and is
 * not a regular file (a device, a pipe, or a link to one) is written in
 * place unless replace_special is set. */
VEXM_API vexm_status vexm_compress_file(vexm_cctx* cctx, const char* input_path, const char* output_path,
                                        const vexm_file_options* options);

/* Restores the file `input_path` into `output_path`, with the same output
 * guarantees. An input that is not a regular file (a pipe) is read as a
 * stream without seek (see vexm_decompress_stream). */
VEXM_API vexm_status vexm_decompress_file(vexm_dctx* dctx, const char* input_path, const char* output_path,
                                          const vexm_file_options* options);

/* As vexm_compress_file and vexm_decompress_file, with the input read from
 * `source` (a pipe, standard input); keep_attributes has no effect. */
VEXM_API vexm_status vexm_compress_to_file(vexm_cctx* cctx, const vexm_source* source, const char* output_path,
                                           const vexm_file_options* options);
VEXM_API vexm_status vexm_decompress_to_file(vexm_dctx* dctx, const vexm_source* source, const char* output_path,
                                             const vexm_file_options* options);

#ifdef __cplusplus
}
#endif

#endif /* VEXM_VEXM_H */
