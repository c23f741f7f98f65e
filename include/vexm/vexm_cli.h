/* vexm_cli.h - for command-line tools: held signals and temporary names.
 *
 * A tool that removes its half-written output when a signal ends it must
 * know the output's temporary name at every moment. The file functions of
 * vexm.h report it through three fields of vexm_file_options, which are
 * described here; a library caller that handles no signals leaves them
 * null, as vexm_file_options_init sets them.
 *
 *   void* user;
 *     Passed to the two callbacks below.
 *
 *   void (*on_temp_file)(void* user, const char* path);
 *     Called with the name of a temporary output file once it exists, and
 *     with null once it has been renamed into place or removed: a signal
 *     handler that removes the named file leaves nothing behind. Where the
 *     file system can create a file without a name, the output has none
 *     until it is complete, and this is called only around the final
 *     rename.
 *
 *   void (*on_commit)(void* user);
 *     Called once the complete output stands under its name: from here on,
 *     nothing of the run can be undone.
 *
 * While on_temp_file or on_commit is set, the signals of vexm_held_signals()
 * are blocked in the calling thread around each step that creates, names,
 * renames or removes the output together with the callback that reports it,
 * so that a signal handler always finds the files as the callbacks describe
 * them.
 */
#ifndef VEXM_VEXM_CLI_H
#define VEXM_VEXM_CLI_H

#include <stddef.h>

#include "vexm/vexm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The signals the file functions hold back as described above: those whose
 * default ends the process and that come from outside the run. Sets *count
 * and returns the list. */
VEXM_API const int* vexm_held_signals(size_t* count);

#ifdef __cplusplus
}
#endif

#endif /* VEXM_VEXM_CLI_H */
