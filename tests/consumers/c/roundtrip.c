/* A C99 program built against an installed vexm (see scripts/check_install.sh),
 * through pkg-config and through the CMake package of CMakeLists.txt here:
 * it compresses generated text with a context and with the stream functions,
 * restores each result the other way, and compares. Exits 0 only when every
 * step worked; prints the first one that did not. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vexm/vexm.h>

/* A source over a buffer, with seek. */
typedef struct {
  /* Borrowed; the reader never frees it. */
  const unsigned char* data;
  size_t size;
  /* Stays between 0 and size. Both callbacks keep it so, and reader_read's subtraction depends on
     it. */
  size_t offset;
} reader;

/* Hands out at most capacity bytes and returns how many. A count of 0 for a nonzero capacity means
   the end of the data; this source has no failure to report. */
static ptrdiff_t reader_read(void* user, void* buffer, size_t capacity) {
  reader* r = (reader*)user;
  size_t n = r->size - r->offset < capacity ? r->size - r->offset : capacity;
  if (n > 0) memcpy(buffer, r->data + r->offset, n);
  r->offset += n;
  return (ptrdiff_t)n;
}

/* Any origin other than VEXM_SEEK_END counts from the start. With a size of 100, offset -8 from
   the end gives 92. The end itself is a valid target, and a refused seek leaves the position
   alone. */
static int64_t reader_seek(void* user, int64_t offset, int origin) {
  reader* r = (reader*)user;
  int64_t target = (origin == VEXM_SEEK_END ? (int64_t)r->size : 0) + offset;
  if (target < 0 || target > (int64_t)r->size) return -1;
  r->offset = (size_t)target;
  return target;
}

/* A sink that appends to a growing buffer and can rewrite what it holds. */
typedef struct {
  /* Owned by the writer and NULL until the first write that needs room; main frees it. */
  unsigned char* data;
  size_t size;
  size_t capacity;
} writer;

static int writer_write(void* user, const void* data, size_t size) {
  writer* w = (writer*)user;
  /* Compares with the room left rather than adding sizes, so the test itself cannot overflow.
     Capacity starts at 4096 and doubles: a first write of 5000 bytes allocates 8192. */
  if (size > w->capacity - w->size) {
    size_t capacity = w->capacity ? w->capacity : 4096;
    unsigned char* grown;
    while (size > capacity - w->size) capacity *= 2;
    /* Kept in a separate pointer because a failed realloc leaves the old block allocated, and
       w->data must still point to it for main to free. */
    grown = (unsigned char*)realloc(w->data, capacity);
    if (!grown) return -1;
    w->data = grown;
    w->capacity = capacity;
  }
  if (size > 0) memcpy(w->data + w->size, data, size);
  w->size += size;
  return 0;
}

/* Replaces bytes already written and never extends the data. Testing offset first keeps the
   subtraction from wrapping: with 100 bytes held, 4 bytes at 96 fit and 4 at 97 are refused. */
static int writer_rewrite(void* user, uint64_t offset, const void* data, size_t size) {
  writer* w = (writer*)user;
  if (offset > w->size || size > w->size - offset) return -1;
  memcpy(w->data + offset, data, size);
  return 0;
}

/* Returns 1 for the exit that returns it directly. Jumps to done ignore it, since result is still
   1. */
static int failed(const char* step, vexm_status status) {
  fprintf(stderr, "roundtrip.c: %s: %s (status %d)\n", step, vexm_status_message(status), (int)status);
  return 1;
}

/* Words drawn by a fixed generator: text the model has something to find in. */
static void make_text(unsigned char* out, size_t size) {
  static const char* const words[] = {"the ", "stream ", "of ", "bytes ", "is ", "restored ", "exactly ",
                                      "and ", "checked ", "to ", "its ", "last ", "byte.\n", "compressed, "};
  /* A fixed seed makes the text the same on every run; the unsigned arithmetic below wraps by
     definition. */
  uint32_t state = 12345;
  size_t n = 0;
  while (n < size) {
    const char* word;
    size_t length;
    state = state * 1103515245u + 12345u;
    /* Takes the upper half of the state, because the low bits of such a generator repeat after
       short periods. */
    word = words[(state >> 16) % (sizeof words / sizeof words[0])];
    length = strlen(word);
    /* Cuts the last word so that exactly size bytes are filled. No NUL is added, so the result is
       not a C string. */
    if (length > size - n) length = size - n;
    memcpy(out + n, word, length);
    n += length;
  }
}

int main(void) {
  enum { kSize = 24 * 1024 };
  static unsigned char text[kSize];
  static unsigned char restored[kSize];
  vexm_cctx* cctx = NULL;
  vexm_dctx* dctx = NULL;
  unsigned char* packed = NULL;
  size_t packed_size = 0;
  size_t restored_size = 0;
  size_t bound = vexm_compress_bound(kSize);
  writer streamed = {NULL, 0, 0};
  writer unpacked = {NULL, 0, 0};
  vexm_status status;
  int result = 1;

  if (strcmp(vexm_version_string(), VEXM_VERSION_STRING) != 0) {
    fprintf(stderr, "roundtrip.c: library version %s, header version %s\n", vexm_version_string(),
            VEXM_VERSION_STRING);
    return 1;
  }
  if (vexm_version_number() != VEXM_VERSION_NUMBER) {
    fprintf(stderr, "roundtrip.c: library version number %u, header %d\n", vexm_version_number(),
            VEXM_VERSION_NUMBER);
    return 1;
  }
  make_text(text, kSize);

  if ((status = vexm_cctx_create(&cctx, VEXM_DEFAULT_LEVEL)) != VEXM_OK) return failed("vexm_cctx_create", status);
  if ((status = vexm_dctx_create(&dctx)) != VEXM_OK) {
    vexm_cctx_free(cctx);
    return failed("vexm_dctx_create", status);
  }
  packed = (unsigned char*)malloc(bound);
  if (!packed) {
    fprintf(stderr, "roundtrip.c: no memory for %zu bytes\n", bound);
    goto done;
  }

  /* Buffer in, stream out. */
  if ((status = vexm_compress(cctx, packed, bound, &packed_size, text, kSize)) != VEXM_OK) {
    failed("vexm_compress", status);
    goto done;
  }
  /* Demands real shrinking, so a result merely stored at full size fails too. */
  if (packed_size == 0 || packed_size >= kSize) {
    fprintf(stderr, "roundtrip.c: %d bytes of text compressed to %zu\n", kSize, packed_size);
    goto done;
  }
  {
    /* This source can seek but the sink cannot rewrite. The compressing half below reverses that,
       so both optional callbacks are tried as present and as NULL. */
    reader input = {packed, packed_size, 0};
    vexm_source source = {&input, reader_read, reader_seek};
    vexm_sink sink = {&unpacked, writer_write, NULL};
    if ((status = vexm_decompress_stream(dctx, &source, &sink)) != VEXM_OK) {
      failed("vexm_decompress_stream", status);
      goto done;
    }
  }
  /* The size is tested first, so memcmp never reads beyond what the sink received. */
  if (unpacked.size != kSize || memcmp(unpacked.data, text, kSize) != 0) {
    fprintf(stderr, "roundtrip.c: vexm_decompress_stream restored %zu bytes that differ from the input\n",
            unpacked.size);
    goto done;
  }

  /* Stream in, buffer out, through the same two contexts. */
  {
    reader input = {text, kSize, 0};
    vexm_source source = {&input, reader_read, NULL};
    vexm_sink sink = {&streamed, writer_write, writer_rewrite};
    if ((status = vexm_compress_stream(cctx, &source, &sink)) != VEXM_OK) {
      failed("vexm_compress_stream", status);
      goto done;
    }
  }
  /* This stream was made without a seekable source, and the buffer function must still restore it. */
  if ((status = vexm_decompress(dctx, restored, sizeof restored, &restored_size, streamed.data, streamed.size)) !=
      VEXM_OK) {
    failed("vexm_decompress", status);
    goto done;
  }
  if (restored_size != kSize || memcmp(restored, text, kSize) != 0) {
    fprintf(stderr, "roundtrip.c: vexm_decompress restored %zu bytes that differ from the input\n",
            restored_size);
    goto done;
  }
  result = 0;

/* Buffers never reached are still NULL, which free ignores. */
done:
  free(packed);
  free(streamed.data);
  free(unpacked.data);
  vexm_cctx_free(cctx);
  vexm_dctx_free(dctx);
  return result;
}
