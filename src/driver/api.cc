// api.cc - the public functions: files and buffers around the two drivers.
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "driver/driver.h"
#include "io/file.h"
#include "vexm/vexm.h"

namespace vexm {

// Clamps the level before shifting, so the shift count stays between kMinLevel and kMaxLevel
// whatever the caller passes. Each level in that range doubles the slots until kMaxSlotCount cuts
// them off: where neither bound interferes, level 3 gives 1 << 3 = 8.
int slotCountForLevel(int level) noexcept {
  if (level < kMinLevel) level = kMinLevel;
  if (level > kMaxLevel) level = kMaxLevel;
  int slots = 1 << level;
  return slots > kMaxSlotCount ? kMaxSlotCount : slots;
}

// The strings are literals: they last for the whole program and the caller must not free them.
const char* statusMessage(Status status) noexcept {
  switch (status) {
    case Status::ok: return "success";
    case Status::cannotOpenInput: return "cannot open input";
    case Status::cannotOpenOutput: return "cannot create output";
    case Status::sameFile: return "input and output are the same file";
    case Status::readError: return "read error";
    case Status::writeError: return "write error";
    case Status::corruptInput: return "compressed data is damaged or not from vexm";
    case Status::outOfMemory: return "not enough memory";
    case Status::cancelled: return "stopped by the caller";
  }
  // Reached when the value matches no enumerator above, such as an integer cast to Status.
  return "unknown error";
}

namespace {

// The byte counts keep the defaults of Result. A systemError of 0 means that no system error code
// goes with the status.
Result failure(Status status, int systemError = 0) {
  Result r;
  r.status = status;
  r.systemError = systemError;
  return r;
}

// Runs `driver` from `source` into a new output file and commits it.
template <typename Run>
Result runIntoFile(io::InputFile& input, const char* outputPath, io::ByteSource source,
                   const Observer* observer, const FileOptions* options, Run&& run) {
  io::OutputOptions outputOptions;
  outputOptions.observer = observer;
  // A null `options` means no sync.
  outputOptions.sync = options != nullptr && options->sync;
  // The destructor removes the temporary file on every early return.
  io::OutputFile output;
  Status status = output.open(outputPath, input, outputOptions);
  if (status != Status::ok) return failure(status, output.error());
  // Both are declared after `output`, so they are destroyed before it; the writer's sink belongs
  // to `output` and must not outlive it.
  auto reader = std::make_unique<io::FileByteReader>(source);
  auto writer = std::make_unique<io::FileByteWriter>(output.sink());
  RunCounts counts;
  status = run(*reader, *writer, &counts);
  // A commit that fails takes the same error path as a failed run, so counts are returned only
  // once the output is in place.
  if (status == Status::ok) status = output.commit();
  if (status != Status::ok) {
    // The code comes from the side that failed: the input for a read error, the output for a write
    // error. Other statuses, such as corruptInput or cancelled, carry 0. It is fetched before
    // discard() acts on the output.
    int error = status == Status::readError ? input.error() : status == Status::writeError ? output.error() : 0;
    output.discard();
    return failure(status, error);
  }
  Result r;
  r.uncompressedBytes = counts.uncompressed;
  r.compressedBytes = counts.compressed;
  return r;
}

// Gathers what parseHeader needs from memory: the first two bytes and the last eight, with zeros
// where the data is too short. Size 1 gives {data[0], 0}. No byte is read at size 0, so `data` may
// then be null. The returned header has meaning only if `*valid` is true.
StreamHeader headerOf(const std::uint8_t* data, std::size_t size, bool* valid) {
  std::uint8_t head[2] = {size > 0 ? data[0] : std::uint8_t{0}, size > 1 ? data[1] : std::uint8_t{0}};
  std::uint8_t tail[8] = {};
  // Without this test, size - 8 would wrap around for shorter data. With size 10 the loop copies
  // data[2] to data[9].
  if (size >= 8) {
    for (int i = 0; i < 8; ++i) tail[i] = data[size - 8 + static_cast<std::size_t>(i)];
  }
  StreamHeader header;
  *valid = parseHeader(head, size, tail, &header);
  return header;
}

// Decodes a whole file image held in memory. A failed run may already have passed bytes to
// `writer`, so callers must drop that output: runIntoFile discards its file, decompressBuffer
// clears its vector.
Result decompressMemory(const std::uint8_t* data, std::size_t size, io::FileByteWriter& writer,
                        std::uint64_t maxOutput, const Observer* observer) {
  bool valid = false;
  StreamHeader header = headerOf(data, size, &valid);
  if (!valid) return failure(Status::corruptInput);
  // The observer learns the slot count, and may stop the run, before the decompressor for that
  // count is allocated.
  if (!reportHeader(observer, header.slotCount)) return failure(Status::cancelled);
  auto decompressor = std::make_unique<Decompressor>(header.slotCount);
  io::MemorySource memory{data + header.streamOffset, static_cast<std::size_t>(header.streamBytes)};
  auto reader = std::make_unique<io::FileByteReader>(memory.source());
  RunCounts counts;
  Status status = decompressor->run(*reader, writer, header, maxOutput, observer, &counts);
  if (status != Status::ok) return failure(status);
  Result r;
  r.uncompressedBytes = counts.uncompressed;
  r.compressedBytes = counts.compressed;
  return r;
}

}  // namespace

Result compressFile(const char* inputPath, const char* outputPath, int level, const Observer* observer,
                    const FileOptions* options) noexcept {
  try {
    const int slotCount = slotCountForLevel(level);
    // Built before any file is opened, so running out of memory here leaves the output path
    // untouched.
    auto compressor = std::make_unique<Compressor>(slotCount);
    io::InputFile input;
    if (!input.open(inputPath)) return failure(Status::cannotOpenInput, input.error());
    return runIntoFile(input, outputPath, input.source(), observer, options,
                       [&](io::FileByteReader& reader, io::FileByteWriter& writer, RunCounts* counts) {
                         return compressor->run(reader, writer, observer, counts);
                       });
  } catch (const std::bad_alloc&) {
    return failure(Status::outOfMemory, ENOMEM);
  }
}

Result decompressFile(const char* inputPath, const char* outputPath, const Observer* observer,
                      const FileOptions* options) noexcept {
  try {
    io::InputFile input;
    if (!input.open(inputPath)) return failure(Status::cannotOpenInput, input.error());

    if (!input.regular()) {
      // A pipe or device cannot be read twice: take it whole, then decode
      // from memory (the extended form keeps its length at the very end).
      // Large buffers stay off the stack, which may be small.
      std::vector<std::uint8_t> data;
      std::vector<std::uint8_t> chunk(io::kStreamBufferSize);
      auto reader = std::make_unique<io::FileByteReader>(input.source());
      // read() returning 0 ends the loop both at the end of the input and on an error; failed()
      // below tells the two apart.
      for (std::size_t n; (n = reader->read(chunk.data(), chunk.size())) > 0;) {
        data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      }
      if (reader->failed()) return failure(Status::readError, input.error());
      bool valid = false;
      // Checked here so that a bad header is refused before an output file is opened. The header
      // itself is dropped, since decompressMemory parses it again.
      headerOf(data.data(), data.size(), &valid);
      if (!valid) return failure(Status::corruptInput);
      // The source is empty because the lambda ignores its reader and decodes from `data`.
      return runIntoFile(input, outputPath, io::ByteSource{}, observer, options,
                         [&](io::FileByteReader&, io::FileByteWriter& writer, RunCounts* counts) {
                           Result r = decompressMemory(data.data(), data.size(), writer, UINT64_MAX, observer);
                           // runIntoFile builds its own Result, so the counts must be handed over
                           // through `counts`.
                           counts->uncompressed = r.uncompressedBytes;
                           counts->compressed = r.compressedBytes;
                           return r.status;
                         });
    }

    const std::uint64_t size = input.size();
    std::uint8_t head[2] = {};
    std::uint8_t tail[8] = {};
    // An empty file skips the read and a one-byte file reads one byte; the rest of `head` stays
    // zero, and parseHeader judges by `size`.
    if (size > 0 && !input.readAt(0, head, size >= 2 ? 2 : 1)) return failure(Status::readError, input.error());
    // The tail is fetched only for a file that is long enough and starts with a zero byte;
    // otherwise parseHeader gets zeros.
    if (size >= kExtendedMinimumSize && head[0] == 0 && !input.readAt(size - 8, tail, 8)) {
      return failure(Status::readError, input.error());
    }
    StreamHeader header;
    if (!parseHeader(head, size, tail, &header)) return failure(Status::corruptInput);
    // Cancelling at this point comes before the output is opened, so nothing has to be discarded.
    if (!reportHeader(observer, header.slotCount)) return failure(Status::cancelled);

    auto decompressor = std::make_unique<Decompressor>(header.slotCount);
    return runIntoFile(input, outputPath, input.source(header.streamOffset, header.streamBytes), observer, options,
                       [&](io::FileByteReader& reader, io::FileByteWriter& writer, RunCounts* counts) {
                         return decompressor->run(reader, writer, header, UINT64_MAX, observer, counts);
                       });
  } catch (const std::bad_alloc&) {
    return failure(Status::outOfMemory, ENOMEM);
  }
}

Result compressBuffer(const void* data, std::size_t size, std::vector<std::uint8_t>& out, int level) noexcept {
  try {
    // `data` must not point into `out`, whose contents are gone from here on.
    out.clear();
    auto compressor = std::make_unique<Compressor>(slotCountForLevel(level));
    io::MemorySource memory{static_cast<const std::uint8_t*>(data), size};
    io::VectorSink vector{&out};
    auto reader = std::make_unique<io::FileByteReader>(memory.source());
    auto writer = std::make_unique<io::FileByteWriter>(vector.sink());
    RunCounts counts;
    Status status = compressor->run(*reader, *writer, nullptr, &counts);
    if (status != Status::ok) {
      // The sink may have appended part of the stream before the run failed.
      out.clear();
      return failure(status);
    }
    Result r;
    r.uncompressedBytes = counts.uncompressed;
    r.compressedBytes = counts.compressed;
    return r;
  } catch (const std::bad_alloc&) {
    return failure(Status::outOfMemory, ENOMEM);
  }
}

// Replaces the contents of `out` with the restored bytes, passing `maxOutput` on as the bound on
// their number. As in compressBuffer, `data` must not point into `out`.
Result decompressBuffer(const void* data, std::size_t size, std::vector<std::uint8_t>& out,
                        std::uint64_t maxOutput) noexcept {
  try {
    out.clear();
    io::VectorSink vector{&out};
    auto writer = std::make_unique<io::FileByteWriter>(vector.sink());
    Result r = decompressMemory(static_cast<const std::uint8_t*>(data), size, *writer, maxOutput, nullptr);
    // Bytes restored before the failure are dropped, so a failed status never comes with partial
    // data.
    if (!r.ok()) out.clear();
    return r;
  } catch (const std::bad_alloc&) {
    return failure(Status::outOfMemory, ENOMEM);
  }
}

}  // namespace vexm
