// files.cc - the C interface's file functions: a run between two named
// files, with the output given its name only once it is complete.
#include <cerrno>
#include <cstring>

#include "api/caller_stream.h"
#include "api/context.h"
#include "files/file.h"
#include "vexm/vexm_cli.h"

namespace vexm::api {

namespace {

files::OutputOptions outputOptions(const vexm_file_options* options) {
  files::OutputOptions out;
  if (options == nullptr) return out;
  // Fields past the caller's struct_size belong to a later version and
  // keep their defaults.
  vexm_file_options known;
  vexm_file_options_init(&known);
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
vexm_status runIntoFile(const files::InputFile* input, const char* outputPath, const vexm_file_options* options,
                        int* systemError, Body&& body) {
  // The destructor removes the temporary file on every early return.
  files::OutputFile output;
  vexm_status status = output.open(outputPath, input, outputOptions(options));
  if (status != VEXM_OK) {
    *systemError = output.error();
    return status;
  }
  status = body(output);
  if (status == VEXM_OK) status = output.commit();
  if (status != VEXM_OK) {
    if (status == VEXM_ERROR_READ && *systemError == 0 && input != nullptr) *systemError = input->error();
    if (status == VEXM_ERROR_WRITE || status == VEXM_ERROR_OUTPUT_OPEN) *systemError = output.error();
    output.discard();
  }
  return status;
}

// As runIntoFile, from the file `inputPath`.
template <typename Body>
vexm_status runBetweenFiles(const char* inputPath, const char* outputPath, const vexm_file_options* options,
                            int* systemError, Body&& body) {
  files::InputFile input;
  if (!input.open(inputPath)) {
    *systemError = input.error();
    return VEXM_ERROR_INPUT_OPEN;
  }
  return runIntoFile(&input, outputPath, options, systemError,
                     [&](files::OutputFile& output) { return body(input, output); });
}

}  // namespace

}  // namespace vexm::api

using vexm::api::CallerSource;
using vexm::api::run;
using vexm::api::runBetweenFiles;
using vexm::api::runIntoFile;
using vexm::api::usable;
using vexm::files::InputFile;
using vexm::files::OutputFile;

extern "C" {

void vexm_file_options_init(vexm_file_options* options) {
  if (options == nullptr) return;
  // The size must be set after this, since the memset clears struct_size too.
  std::memset(options, 0, sizeof *options);
  options->struct_size = sizeof *options;
}

const int* vexm_held_signals(size_t* count) {
  if (count != nullptr) *count = std::size(vexm::files::kTerminationSignals);
  return vexm::files::kTerminationSignals;
}

vexm_status vexm_compress_file(vexm_cctx* cctx, const char* input_path, const char* output_path,
                               const vexm_file_options* options) {
  return run(cctx, input_path != nullptr && output_path != nullptr, [&](vexm_cctx& c) {
    return runBetweenFiles(input_path, output_path, options, &c.systemError, [&](InputFile& input, OutputFile& output) {
      return vexm::api::compressRun(c, input.source(), output.sink());
    });
  });
}

vexm_status vexm_decompress_file(vexm_dctx* dctx, const char* input_path, const char* output_path,
                                 const vexm_file_options* options) {
  return run(dctx, input_path != nullptr && output_path != nullptr, [&](vexm_dctx& d) {
    return runBetweenFiles(input_path, output_path, options, &d.systemError, [&](InputFile& input, OutputFile& output) {
      return vexm::api::decompressRun(d, input.source(), output.sink(), d.maxOutput);
    });
  });
}

vexm_status vexm_compress_to_file(vexm_cctx* cctx, const vexm_source* source, const char* output_path,
                                  const vexm_file_options* options) {
  return run(cctx, usable(source) && output_path != nullptr, [&](vexm_cctx& c) {
    return runIntoFile(nullptr, output_path, options, &c.systemError, [&](OutputFile& output) {
      CallerSource input(*source);
      return input.record(vexm::api::compressRun(c, input.source(), output.sink()), &c.systemError);
    });
  });
}

vexm_status vexm_decompress_to_file(vexm_dctx* dctx, const vexm_source* source, const char* output_path,
                                    const vexm_file_options* options) {
  return run(dctx, usable(source) && output_path != nullptr, [&](vexm_dctx& d) {
    return runIntoFile(nullptr, output_path, options, &d.systemError, [&](OutputFile& output) {
      CallerSource input(*source);
      return input.record(vexm::api::decompressRun(d, input.source(), output.sink(), d.maxOutput), &d.systemError);
    });
  });
}

}  // extern "C"
