// files.cc - the C interface's file functions: a run between two named
// files, with the output given its name only once it is complete.
#include <cerrno>
#include <cstring>

#include "api/caller_stream.h"
#include "api/context.h"
#include "io/file.h"
#include "vexm/vexm_cli.h"

namespace vexm::api {

namespace {

// Runs a compression or decompression into a named output file, reading from a named input file or
// from a caller's callbacks. Each entry point checks its pointers, claims the context through its
// inUse mark, clears systemError and works inside guarded. The two file-to-file calls go through
// runBetweenFiles, which opens the input and passes it to runIntoFile; the two caller-source calls
// enter runIntoFile directly with a null input. The status is the return value, while the system's
// reason for a failure stays in the context's systemError.
io::OutputOptions outputOptions(const vexm_file_options* options) {
  io::OutputOptions out;
  if (options == nullptr) return out;
  // Fields past the caller's struct_size belong to a later version and
  // keep their defaults.
  vexm_file_options known;
  // Defaults go in first, so whatever the copy below does not reach stays zero.
  vexm_file_options_init(&known);
  // The smaller size bounds the copy both ways: a struct_size of 16 replaces only the first 16
  // bytes, and one larger than this build's struct cannot overrun `known`.
  std::memcpy(&known, options, std::min(options->struct_size, sizeof known));
  out.sync = known.sync != 0;
  out.user = known.user;
  out.onTempFile = known.on_temp_file;
  out.onCommit = known.on_commit;
  out.keepAttributes = known.keep_attributes != 0;
  out.exclusive = known.exclusive != 0;
  out.replaceReadOnly = known.replace_read_only != 0;
  out.replaceSpecial = known.replace_special != 0;
  return out;
}

// Prepares the output, runs `body` into it and commits it; on any failure
// the temporary output is removed and `*systemError` names the reason.
// `input` is the input file, or null for a caller's source.
template <typename Body>
vexm_status runIntoFile(const io::InputFile* input, const char* outputPath, const vexm_file_options* options,
                        int* systemError, Body&& body) {
  // The destructor removes the temporary file on every early return.
  io::OutputFile output;
  // A failed open returns before `body` runs, so no input is consumed for an output that cannot be
  // made.
  vexm_status status = output.open(outputPath, input, outputOptions(options));
  if (status != VEXM_OK) {
    *systemError = output.error();
    return status;
  }
  status = body(output);
  // Commit runs only after a successful body, and its own failure falls into the same clean-up
  // below.
  if (status == VEXM_OK) status = output.commit();
  if (status != VEXM_OK) {
    // The input's reason is used only if none is recorded yet. A caller's source has no InputFile
    // here, so its body must store the reason itself.
    if (status == VEXM_ERROR_READ && *systemError == 0 && input != nullptr) *systemError = input->error();
    // These two statuses come from the output side, so its reason replaces any earlier one; it is
    // read before the discard.
    if (status == VEXM_ERROR_WRITE || status == VEXM_ERROR_OUTPUT_OPEN) *systemError = output.error();
    output.discard();
  }
  return status;
}

// As runIntoFile, from the file `inputPath`.
template <typename Body>
vexm_status runBetweenFiles(const char* inputPath, const char* outputPath, const vexm_file_options* options,
                            int* systemError, Body&& body) {
  // Opened before the output is touched, and it outlives the whole of runIntoFile, which keeps
  // using the pointer after the body returns.
  io::InputFile input;
  if (!input.open(inputPath)) {
    *systemError = input.error();
    return VEXM_ERROR_INPUT_OPEN;
  }
  return runIntoFile(&input, outputPath, options, systemError,
                     [&](io::OutputFile& output) { return body(input, output); });
}

}  // namespace

}  // namespace vexm::api

extern "C" {

void vexm_file_options_init(vexm_file_options* options) {
  if (options == nullptr) return;
  // The size must be set after this, since the memset clears struct_size too.
  std::memset(options, 0, sizeof *options);
  options->struct_size = sizeof *options;
}

const int* vexm_held_signals(size_t* count) {
  // The count is optional; the array has static storage, so the caller does not free it.
  if (count != nullptr) *count = std::size(vexm::io::kTerminationSignals);
  return vexm::io::kTerminationSignals;
}

vexm_status vexm_compress_file(vexm_cctx* cctx, const char* input_path, const char* output_path,
                               const vexm_file_options* options) {
  if (cctx == nullptr || input_path == nullptr || output_path == nullptr) return VEXM_ERROR_ARGUMENT;
  // Lives until the function returns, so the claim spans the whole run, commit included.
  const vexm::api::InUse use(cctx->inUse);
  if (!use.held()) return VEXM_ERROR_BUSY;
  // Cleared only once the context is held: a call turned away as busy leaves the running call's
  // reason alone. The zero is also what runIntoFile tests before filling in a read error.
  cctx->systemError = 0;
  return vexm::api::guarded(&cctx->systemError, [&] {
    return vexm::api::runBetweenFiles(
        input_path, output_path, options, &cctx->systemError,
        [&](vexm::io::InputFile& input, vexm::io::OutputFile& output) {
          return vexm::api::compressRun(*cctx, input.source(), output.sink());
        });
  });
}

vexm_status vexm_decompress_file(vexm_dctx* dctx, const char* input_path, const char* output_path,
                                 const vexm_file_options* options) {
  if (dctx == nullptr || input_path == nullptr || output_path == nullptr) return VEXM_ERROR_ARGUMENT;
  const vexm::api::InUse use(dctx->inUse);
  if (!use.held()) return VEXM_ERROR_BUSY;
  dctx->systemError = 0;
  return vexm::api::guarded(&dctx->systemError, [&] {
    return vexm::api::runBetweenFiles(
        input_path, output_path, options, &dctx->systemError,
        [&](vexm::io::InputFile& input, vexm::io::OutputFile& output) {
          // Unlike compression, the run is also given the context's maxOutput.
          return vexm::api::decompressRun(*dctx, input.source(), output.sink(), dctx->maxOutput);
        });
  });
}

vexm_status vexm_compress_to_file(vexm_cctx* cctx, const vexm_source* source, const char* output_path,
                                  const vexm_file_options* options) {
  // Only `read` is required of the source; a null `seek` is not refused here.
  if (cctx == nullptr || source == nullptr || source->read == nullptr || output_path == nullptr) {
    return VEXM_ERROR_ARGUMENT;
  }
  const vexm::api::InUse use(cctx->inUse);
  if (!use.held()) return VEXM_ERROR_BUSY;
  cctx->systemError = 0;
  return vexm::api::guarded(&cctx->systemError, [&] {
    return vexm::api::runIntoFile(nullptr, output_path, options, &cctx->systemError,
                                  [&](vexm::io::OutputFile& output) {
                                    vexm::api::CallerSource input(*source);
                                    vexm_status status = vexm::api::compressRun(*cctx, input.source(), output.sink());
                                    // `input` is gone once this lambda returns, so its reason has
                                    // to be copied out now.
                                    if (status == VEXM_ERROR_READ) cctx->systemError = input.error();
                                    return status;
                                  });
  });
}

vexm_status vexm_decompress_to_file(vexm_dctx* dctx, const vexm_source* source, const char* output_path,
                                    const vexm_file_options* options) {
  if (dctx == nullptr || source == nullptr || source->read == nullptr || output_path == nullptr) {
    return VEXM_ERROR_ARGUMENT;
  }
  const vexm::api::InUse use(dctx->inUse);
  if (!use.held()) return VEXM_ERROR_BUSY;
  dctx->systemError = 0;
  return vexm::api::guarded(&dctx->systemError, [&] {
    return vexm::api::runIntoFile(nullptr, output_path, options, &dctx->systemError,
                                  [&](vexm::io::OutputFile& output) {
                                    vexm::api::CallerSource input(*source);
                                    vexm_status status =
                                        vexm::api::decompressRun(*dctx, input.source(), output.sink(), dctx->maxOutput);
                                    // As in compression, the reason must be saved before `input`
                                    // goes out of scope; runIntoFile has a null input and cannot
                                    // supply it.
                                    if (status == VEXM_ERROR_READ) dctx->systemError = input.error();
                                    return status;
                                  });
  });
}

}  // extern "C"
