/* c_header_check.c - vexm.h and vexm_cli.h as a C99 program uses them: the
 * headers compile as strict C without warnings, a small round trip works and
 * the held signals are there. Returns 0 on success. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vexm/vexm.h"
#include "vexm/vexm_cli.h"

/* The return value is 1 so that a caller can report a status and set main's result in one
   statement. Checks without a status print their own line and rely on result still being 1. */
static int fail(const char* what, vexm_status status) {
  fprintf(stderr, "c_header_check: %s: %s\n", what, vexm_status_message(status));
  return 1;
}

int main(void) {
  /* As an array, text has a sizeof that counts the terminating NUL, so that byte makes the round
     trip too and restored has exactly the room needed. */
  static const char text[] = "a small round trip through the C interface, a small round trip";
  const size_t size = sizeof text;
  const size_t capacity = vexm_compress_bound(size);
  unsigned char* packed = malloc(capacity);
  unsigned char restored[sizeof text];
  size_t packed_size = 0;
  size_t restored_size = 0;
  vexm_cctx* cctx = NULL;
  vexm_dctx* dctx = NULL;
  vexm_status status;
  size_t held_count = 0;
  int result = 1;

  /* Nothing else is held yet, so this is the one exit that skips done. */
  if (packed == NULL) return 1;
  if (strcmp(vexm_version_string(), VEXM_VERSION_STRING) != 0 || vexm_version_number() != VEXM_VERSION_NUMBER) {
    fprintf(stderr, "c_header_check: library %s, header %s\n", vexm_version_string(), VEXM_VERSION_STRING);
    goto done;
  }

  status = vexm_cctx_create(&cctx, VEXM_DEFAULT_LEVEL);
  if (status != VEXM_OK) {
    result = fail("create compression context", status);
    goto done;
  }
  status = vexm_cctx_set_threads(cctx, 2);
  if (status != VEXM_OK) {
    result = fail("set threads", status);
    goto done;
  }
  status = vexm_dctx_create(&dctx);
  if (status != VEXM_OK) {
    result = fail("create decompression context", status);
    goto done;
  }
  status = vexm_compress(cctx, packed, capacity, &packed_size, text, size);
  if (status != VEXM_OK) {
    result = fail("compress", status);
    goto done;
  }
  /* Two values pass here: the slot count the library gives for the level used, or 0. */
  if (packed[0] != (unsigned char)vexm_slot_count_for_level(VEXM_DEFAULT_LEVEL) && packed[0] != 0) {
    fprintf(stderr, "c_header_check: first byte %u\n", (unsigned)packed[0]);
    goto done;
  }
  status = vexm_decompress(dctx, restored, sizeof restored, &restored_size, packed, packed_size);
  if (status != VEXM_OK) {
    result = fail("decompress", status);
    goto done;
  }
  if (restored_size != size || memcmp(restored, text, size) != 0) {
    fprintf(stderr, "c_header_check: restored bytes differ\n");
    goto done;
  }
  if (vexm_held_signals(&held_count) == NULL || held_count == 0) {
    fprintf(stderr, "c_header_check: no held signals\n");
    goto done;
  }
  result = 0;

/* An early failure arrives here with one or both contexts still NULL, so the two free functions
   have to accept that. */
done:
  vexm_cctx_free(cctx);
  vexm_dctx_free(dctx);
  free(packed);
  return result;
}
