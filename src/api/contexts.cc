// contexts.cc - the C interface: contexts, buffers and streams.
#include <cerrno>
#include <cstring>
#include <new>

#include "api/caller_stream.h"
#include "api/context.h"
#include "rolz/end_token.h"

// Implements the C interface over the compression and decompression drivers. Calls that work on a
// context check their arguments, take its in-use flag and run inside guarded, so that a failed
// allocation comes back as a status. One-shot calls wrap buffers or callbacks and go through
// compressRun or decompressRun; the begin, write, read and end calls use the parts of those runs
// and keep the adapter and the first failure in the context in between. A spool stands in where a
// sink cannot patch or a length-stated source cannot seek.
vexm_cctx::vexm_cctx(int level_) : level(level_), driver(vexm_slot_count_for_level(level_)) {}

vexm_dctx::vexm_dctx() = default;

namespace vexm::api {

namespace {

// The status of a failed spool, with its errno kept: memory that could not
// grow is a failed allocation like any other, the rest is the temporary
// file's.
vexm_status spoolFailure(const io::Spool& spool, int* systemError) {
  *systemError = spool.error();
  return spool.outOfMemory() ? VEXM_ERROR_MEMORY : VEXM_ERROR_TEMPORARY_FILE;
}

constexpr std::size_t kCopyChunk = 65536;

// Hands the spooled output to the caller's sink, a chunk at a time.
vexm_status drainSpool(io::Spool& spool, io::ByteSink output) {
  // This allocation can throw, so a drain relies on its caller running inside guarded.
  std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[kCopyChunk]);
  for (std::uint64_t offset = 0; offset < spool.size();) {
    // The minimum is taken in 64 bits before narrowing, so a large spool cannot wrap a 32-bit
    // size_t. A spool of 150000 bytes goes out as 65536, 65536 and 18928.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, spool.size() - offset));
    if (!spool.readAt(offset, chunk.get(), n)) return VEXM_ERROR_TEMPORARY_FILE;
    if (!output.write(output.context, chunk.get(), n)) return VEXM_ERROR_WRITE;
    offset += n;
  }
  return VEXM_OK;
}

}  // namespace

void startOutput(vexm_cctx& cctx, io::ByteSink output) {
  // A sink without patch cannot have bytes changed once they are sent, so the writer works on the
  // spool and the sink waits for finishOutput.
  cctx.outputSpooled = output.patch == nullptr;
  if (cctx.outputSpooled) cctx.spool.clear();
  cctx.writer.reset(cctx.outputSpooled ? cctx.spool.sink() : output);
}

vexm_status finishOutput(vexm_cctx& cctx, io::ByteSink output, vexm_status status) {
  if (cctx.outputSpooled) {
    // A spooled run that failed is not drained: the caller's sink then receives nothing at all.
    if (status == VEXM_OK) status = drainSpool(cctx.spool, output);
    // A write into the spool that failed is the spool's failure, not the sink's.
    if (cctx.spool.error() != 0) status = spoolFailure(cctx.spool, &cctx.systemError);
    cctx.spool.clear();
    cctx.outputSpooled = false;
  }
  return status;
}

namespace {

// The layout settled before a run: always the length-stated one with the
// context's stream layout; else, where the input can seek, the one its size
// and last block give, after which the input is back at its first byte.
vexm_status planLayout(const vexm_cctx& cctx, io::ByteSource input, EarlyLayout* layout) {
  *layout = {};
  if (cctx.streamLayout) {
    layout->known = layout->lengthStated = true;
    return VEXM_OK;
  }
  if (input.seek == nullptr) return VEXM_OK;
  const std::int64_t size = input.seek(input.context, 0, io::kSeekEnd);
  if (size < 0) return VEXM_ERROR_READ;
  const std::optional<bool> readable =
      endTokenReadable(static_cast<std::uint64_t>(size), [&](std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
        return io::readAt(input, static_cast<std::int64_t>(offset), dst, n) == static_cast<long>(n);
      });
  if (!readable || input.seek(input.context, 0, io::kSeekSet) != 0) return VEXM_ERROR_READ;
  *layout = {true, !*readable, true, static_cast<std::uint64_t>(size)};
  return VEXM_OK;
}

}  // namespace

void abandonStreams(vexm_cctx& cctx) {
  cctx.streamSink.reset();
  if (cctx.update.active) cctx.spool.clear();
  cctx.update = {};
}

vexm_status compressRun(vexm_cctx& cctx, io::ByteSource input, io::ByteSink output) {
  abandonStreams(cctx);
  EarlyLayout layout;
  if (const vexm_status status = planLayout(cctx, input, &layout); status != VEXM_OK) return status;
  if (layout.known) {
    cctx.outputSpooled = false;
    cctx.writer.reset(output);
  } else {
    startOutput(cctx, output);
  }
  cctx.reader.reset(input);
  return finishOutput(cctx, output, cctx.driver.run(cctx.reader, cctx.writer, cctx.hooks, layout));
}

vexm_status openInput(vexm_dctx& dctx, io::ByteSource input, format::StreamLayout* layout, StreamArrival* arrival) {
  dctx.truncated = false;
  *arrival = StreamArrival::kPulled;
  io::FileByteReader& reader = dctx.reader;
  reader.reset(input);
  auto ended = [&] {
    if (reader.failed()) return VEXM_ERROR_READ;
    dctx.truncated = true;
    return VEXM_ERROR_CORRUPT;
  };

  const std::uint8_t first = reader.get();
  if (reader.atEnd()) return ended();
  if (!format::isLengthStated(first)) {
    // The ordinary layout decodes as it streams in, from the byte after
    // the header on.
    *layout = {};
    layout->slotCount = first;
    return VEXM_OK;
  }
  // The length-stated layout: the length stands in the last eight bytes.
  // With seek they are read first. Without, the stream is decoded as it
  // arrives and the length learned at the end (DecompressionDriver::begin);
  // a head that already shows damage is refused before any of it is.
  if (input.seek == nullptr) {
    const std::uint8_t head[format::kHeadBytes] = {first, reader.get()};
    if (reader.atEnd()) return ended();
    if (!format::headCanBegin(head)) return VEXM_ERROR_CORRUPT;
    *layout = {};
    layout->slotCount = head[1];
    layout->lengthStated = true;
    layout->streamOffset = format::kHeadBytes;
    *arrival = StreamArrival::kPulledWithTrailer;
    return VEXM_OK;
  }
  std::uint64_t size;
  if (const vexm_status status = readLayout(input, layout, &size); status != VEXM_OK) return status;
  if (input.seek(input.context, static_cast<std::int64_t>(layout->streamOffset), io::kSeekSet) < 0) {
    return VEXM_ERROR_READ;
  }
  dctx.statedStream = {input, layout->streamBytes};
  reader.reset(dctx.statedStream.source());
  return VEXM_OK;
}

vexm_status decompressRun(vexm_dctx& dctx, io::ByteSource input, io::ByteSink output, std::uint64_t maxOutput) {
  // A run abandons a stream under way.
  dctx.streamSource.reset();
  dctx.streamStatus.reset();
  dctx.updating = false;
  format::StreamLayout layout;
  StreamArrival arrival;
  vexm_status status = openInput(dctx, input, &layout, &arrival);
  if (status == VEXM_OK && !dctx.hooks.reportHeader(layout.slotCount)) status = VEXM_ERROR_CANCELLED;
  if (status == VEXM_OK) {
    dctx.writer.reset(output);
    status = dctx.driver.run(dctx.reader, dctx.writer, layout, maxOutput, dctx.hooks, arrival);
    dctx.truncated = dctx.driver.truncated();
  }
  return status;
}

namespace {

// The header of a pushed file, read from the context's reader as its bytes
// come: then the header callback and the run's begin. *begun stays false
// while more input is needed.
vexm_status beginPushed(vexm_dctx& dctx, bool* begun) {
  io::FileByteReader& reader = dctx.reader;
  std::uint8_t* head = dctx.updateHead;
  auto needed = [&] { return dctx.updateHeadBytes > 0 && format::isLengthStated(head[0]) ? 2u : 1u; };
  while (dctx.updateHeadBytes < needed()) {
    if (reader.unread() == 0) {
      if (!reader.inputEnded()) return VEXM_OK;
      // A length-stated file that is cut reads as damaged, as through a
      // source with seek.
      dctx.truncated = dctx.updateHeadBytes == 0;
      return VEXM_ERROR_CORRUPT;
    }
    head[dctx.updateHeadBytes++] = reader.get();
  }
  format::StreamLayout layout;
  layout.lengthStated = format::isLengthStated(head[0]);
  if (layout.lengthStated && !format::headCanBegin(head)) return VEXM_ERROR_CORRUPT;
  layout.slotCount = layout.lengthStated ? head[1] : head[0];
  layout.streamOffset = layout.lengthStated ? format::kHeadBytes : 1;
  if (!dctx.hooks.reportHeader(layout.slotCount)) return VEXM_ERROR_CANCELLED;
  const vexm_status status = dctx.driver.begin(reader, layout, dctx.maxOutput, dctx.hooks, StreamArrival::kPushed);
  *begun = status == VEXM_OK;
  return status;
}

}  // namespace

vexm_status updateStep(vexm_dctx& dctx, vexm_out_buffer& out, vexm_in_buffer& in, bool inputComplete,
                       int* finished) {
  io::FileByteReader& reader = dctx.reader;
  DecompressionDriver& driver = dctx.driver;
  const auto* src = static_cast<const std::uint8_t*>(in.src);
  auto* dst = static_cast<std::uint8_t*>(out.dst);
  std::size_t taken = 0;  // bytes of this call's input in the reader
  bool waiting = false;
  for (;;) {
    const std::size_t n = reader.append(src + in.pos, in.size - in.pos);
    in.pos += n;
    taken += n;
    if (inputComplete && in.pos == in.size) reader.endInput();
    if (!dctx.updateBegun) {
      if (const vexm_status status = beginPushed(dctx, &dctx.updateBegun); status != VEXM_OK) return status;
      if (!dctx.updateBegun) {
        waiting = true;
        break;
      }
    }
    // With no room left only the end's check can go on.
    if (out.pos == out.size && !driver.restoredAll()) break;
    const std::uint8_t* data;
    std::size_t got;
    if (const vexm_status status = driver.next(out.pos < out.size ? out.size - out.pos : 1, &data, &got);
        status != VEXM_OK) {
      dctx.truncated = driver.truncated();
      return status;
    }
    if (got > 0) {
      std::memcpy(dst + out.pos, data, got);
      out.pos += got;
      continue;
    }
    if (!driver.waiting()) {
      *finished = 1;
      break;
    }
    if (in.pos == in.size) {
      waiting = true;
      break;
    }
  }
  // Waiting, every unread byte is one the next token reads. Otherwise those
  // of this call that are unread go back: they may follow an ordinary
  // file's end, and belong to what comes after it. A length-stated file
  // takes all of the input.
  if (!waiting && !format::isLengthStated(dctx.updateHead[0])) {
    const auto back = static_cast<int>(std::min<std::size_t>(taken, static_cast<std::size_t>(reader.unread())));
    if (back > 0) {
      // Input given back is offered again: until then it has not ended.
      reader.giveBack(back);
      if (*finished == 0) driver.inputReopened();
    }
    in.pos -= static_cast<std::size_t>(back);
  }
  return VEXM_OK;
}

}  // namespace vexm::api

using vexm::api::enter;
using vexm::api::guarded;
using vexm::api::run;
using vexm::api::usable;

extern "C" {

const char* vexm_version_string(void) { return VEXM_VERSION_STRING; }
unsigned vexm_version_number(void) { return VEXM_VERSION_NUMBER; }

const char* vexm_status_message(vexm_status status) {
  // A C caller can pass any int; read it as one.
  switch (static_cast<int>(status)) {
    case VEXM_OK: return "success";
    case VEXM_ERROR_INPUT_OPEN: return "cannot open input";
    case VEXM_ERROR_OUTPUT_OPEN: return "cannot create output";
    case VEXM_ERROR_SAME_FILE: return "input and output are the same file";
    case VEXM_ERROR_READ: return "read error";
    case VEXM_ERROR_WRITE: return "write error";
    case VEXM_ERROR_CORRUPT: return "compressed data is damaged or not from vexm";
    case VEXM_ERROR_MEMORY: return "not enough memory";
    case VEXM_ERROR_CANCELLED: return "stopped by the caller";
    case VEXM_ERROR_LIMIT: return "restored data larger than the limit set";
    case VEXM_ERROR_OUTPUT_FULL: return "output buffer too small";
    case VEXM_ERROR_ARGUMENT: return "invalid argument";
    case VEXM_ERROR_TEMPORARY_FILE: return "cannot use a temporary file";
    case VEXM_ERROR_BUSY: return "context in use by another thread or call";
    case VEXM_ERROR_INPUT_CHANGED: return "the input changed while it was compressed";
  }
  return "unknown error";
}

// Out-of-range levels are moved to the nearest limit here, while vexm_cctx_create refuses them.
int vexm_slot_count_for_level(int level) {
  if (level < VEXM_MIN_LEVEL) level = VEXM_MIN_LEVEL;
  if (level > VEXM_MAX_LEVEL) level = VEXM_MAX_LEVEL;
  return vexm::format::slotCountForLevel(level);
}

size_t vexm_compress_bound(size_t size) {
  // Per input byte at most: a literal flag against a match-heavy context
  // (under 14 bits) and two nibbles from a well-trained wrong model (under
  // 11.3 bits each), about 36.2 bits; a match codes three or more bytes for
  // less. The end token, the flush, the header and a stated length fit in 64.
  if (size > (SIZE_MAX - 64) / 5) return SIZE_MAX;
  // Five bytes are 40 bits, above the 36.2 worked out. An input of 1000 bytes gives 5064, an empty
  // one 64.
  return size * 5 + 64;
}

vexm_status vexm_cctx_create(vexm_cctx** cctx, int level) {
  if (cctx == nullptr) return VEXM_ERROR_ARGUMENT;
  *cctx = nullptr;
  if (level < VEXM_MIN_LEVEL || level > VEXM_MAX_LEVEL) return VEXM_ERROR_ARGUMENT;
  // There is no context to keep the system error in when its own allocation fails, so it is
  // dropped; the status still says VEXM_ERROR_MEMORY.
  int ignored = 0;
  return guarded(&ignored, [&] {
    *cctx = new vexm_cctx(level);
    return VEXM_OK;
  });
}

// Null is accepted, as delete ignores it. The in-use flag is not taken, so no call may still be
// running on the context.
void vexm_cctx_free(vexm_cctx* cctx) { delete cctx; }

vexm_status vexm_cctx_reset(vexm_cctx* cctx) {
  return enter(cctx, true, [](vexm_cctx& c) {
    c.hooks = {};
    c.systemError = 0;
    vexm::api::abandonStreams(c);
    c.streamLayout = false;
    c.driver.setThreads(0);
    c.driver.resetForRun();
    return VEXM_OK;
  });
}

int vexm_cctx_level(const vexm_cctx* cctx) { return cctx != nullptr ? cctx->level : -1; }

vexm_status vexm_cctx_set_progress(vexm_cctx* cctx, vexm_progress_fn fn, void* user) {
  return enter(cctx, true, [&](vexm_cctx& c) {
    c.hooks.progress = fn;
    c.hooks.progressUser = user;
    return VEXM_OK;
  });
}

vexm_status vexm_cctx_set_threads(vexm_cctx* cctx, int threads) {
  return enter(cctx, threads >= 0, [&](vexm_cctx& c) {
    c.driver.setThreads(threads);
    return VEXM_OK;
  });
}

vexm_status vexm_cctx_set_stream_layout(vexm_cctx* cctx, int on) {
  return enter(cctx, true, [&](vexm_cctx& c) {
    c.streamLayout = on != 0;
    return VEXM_OK;
  });
}

// Meant to be read after a call has returned, since it does not take the flag. It holds ENOMEM
// after a failed allocation.
int vexm_cctx_system_error(const vexm_cctx* cctx) { return cctx != nullptr ? cctx->systemError : 0; }

size_t vexm_cctx_memory_in_use(const vexm_cctx* cctx) {
  return cctx != nullptr ? sizeof *cctx + cctx->driver.reachedBytes() + cctx->spool.memoryBytes() : 0;
}

vexm_status vexm_dctx_create(vexm_dctx** dctx) {
  if (dctx == nullptr) return VEXM_ERROR_ARGUMENT;
  *dctx = nullptr;
  int ignored = 0;
  return guarded(&ignored, [&] {
    *dctx = new vexm_dctx();
    return VEXM_OK;
  });
}

void vexm_dctx_free(vexm_dctx* dctx) { delete dctx; }

vexm_status vexm_dctx_reset(vexm_dctx* dctx) {
  return enter(dctx, true, [](vexm_dctx& d) {
    d.hooks = {};
    d.maxOutput = UINT64_MAX;
    d.systemError = 0;
    d.truncated = false;
    d.streamSource.reset();
    d.streamStatus.reset();
    d.updating = false;
    d.driver.resetForRun();
    return VEXM_OK;
  });
}

vexm_status vexm_dctx_set_progress(vexm_dctx* dctx, vexm_progress_fn fn, void* user) {
  return enter(dctx, true, [&](vexm_dctx& d) {
    d.hooks.progress = fn;
    d.hooks.progressUser = user;
    return VEXM_OK;
  });
}

vexm_status vexm_dctx_set_header_callback(vexm_dctx* dctx, vexm_header_fn fn, void* user) {
  return enter(dctx, true, [&](vexm_dctx& d) {
    d.hooks.header = fn;
    d.hooks.headerUser = user;
    return VEXM_OK;
  });
}

vexm_status vexm_dctx_set_max_output(vexm_dctx* dctx, uint64_t max_bytes) {
  return enter(dctx, true, [&](vexm_dctx& d) {
    d.maxOutput = max_bytes;
    return VEXM_OK;
  });
}

int vexm_dctx_system_error(const vexm_dctx* dctx) { return dctx != nullptr ? dctx->systemError : 0; }

size_t vexm_dctx_memory_in_use(const vexm_dctx* dctx) {
  return dctx != nullptr ? sizeof *dctx + dctx->driver.reachedBytes() : 0;
}

// For a stream the driver's answer is stored once a read has met the end or a failure.
int vexm_dctx_truncated(const vexm_dctx* dctx) { return dctx != nullptr && dctx->truncated ? 1 : 0; }

vexm_status vexm_compress(vexm_cctx* cctx, void* dst, size_t dst_capacity, size_t* dst_size, const void* src,
                          size_t src_size) {
  if (cctx == nullptr || dst_size == nullptr || (dst == nullptr && dst_capacity > 0) ||
      (src == nullptr && src_size > 0)) {
    return VEXM_ERROR_ARGUMENT;
  }
  *dst_size = 0;  // a refused call too
  return run(cctx, true, [&](vexm_cctx& c) {
    vexm::io::MemorySource input{static_cast<const std::uint8_t*>(src), src_size};
    vexm::io::BufferSink output{static_cast<std::uint8_t*>(dst), dst_capacity};
    vexm_status status = vexm::api::compressRun(c, input.source(), output.sink());
    if (status == VEXM_ERROR_WRITE && output.full) status = VEXM_ERROR_OUTPUT_FULL;
    if (status == VEXM_OK) *dst_size = output.size;
    return status;
  });
}

vexm_status vexm_decompress(vexm_dctx* dctx, void* dst, size_t dst_capacity, size_t* dst_size, const void* src,
                            size_t src_size) {
  if (dctx == nullptr || dst_size == nullptr || (dst == nullptr && dst_capacity > 0) ||
      (src == nullptr && src_size > 0)) {
    return VEXM_ERROR_ARGUMENT;
  }
  *dst_size = 0;  // a refused call too
  return run(dctx, true, [&](vexm_dctx& d) {
    vexm::io::MemorySource input{static_cast<const std::uint8_t*>(src), src_size};
    vexm::io::BufferSink output{static_cast<std::uint8_t*>(dst), dst_capacity};
    const bool capacityBinds = dst_capacity <= d.maxOutput;
    vexm_status status =
        vexm::api::decompressRun(d, input.source(), output.sink(), capacityBinds ? dst_capacity : d.maxOutput);
    if (status == VEXM_ERROR_LIMIT && capacityBinds) status = VEXM_ERROR_OUTPUT_FULL;
    if (status == VEXM_OK) *dst_size = output.size;
    return status;
  });
}

vexm_status vexm_compress_stream(vexm_cctx* cctx, const vexm_source* source, const vexm_sink* sink) {
  return run(cctx, usable(source) && usable(sink), [&](vexm_cctx& c) {
    vexm::api::CallerSource input(*source);
    vexm::api::CallerSink output(*sink);
    const vexm_status status = vexm::api::compressRun(c, input.source(), output.sink());
    return output.record(input.record(status, &c.systemError), &c.systemError);
  });
}

vexm_status vexm_decompress_stream(vexm_dctx* dctx, const vexm_source* source, const vexm_sink* sink) {
  return run(dctx, usable(source) && usable(sink), [&](vexm_dctx& d) {
    vexm::api::CallerSource input(*source);
    vexm::api::CallerSink output(*sink);
    const vexm_status status = vexm::api::decompressRun(d, input.source(), output.sink(), d.maxOutput);
    return output.record(input.record(status, &d.systemError), &d.systemError);
  });
}

vexm_status vexm_decompress_begin(vexm_dctx* dctx, const vexm_source* source) {
  return enter(dctx, usable(source), [&](vexm_dctx& d) {
    d.systemError = 0;
    d.streamSource.reset();
    d.streamStatus.reset();
    d.updating = false;
    const vexm_status status = guarded(&d.systemError, [&] {
      vexm::api::CallerSource& input = d.streamSource.emplace(*source);
      vexm::format::StreamLayout layout;
      vexm::StreamArrival arrival;
      vexm_status opened = vexm::api::openInput(d, input.source(), &layout, &arrival);
      if (opened == VEXM_OK && !d.hooks.reportHeader(layout.slotCount)) opened = VEXM_ERROR_CANCELLED;
      if (opened == VEXM_OK) opened = d.driver.begin(d.reader, layout, d.maxOutput, d.hooks, arrival);
      return input.record(opened, &d.systemError);
    });
    if (status != VEXM_OK) {
      // The begin's failure is what every read of this stream returns.
      d.streamSource.reset();
      d.streamStatus = status;
    }
    return status;
  });
}

vexm_status vexm_decompress_read(vexm_dctx* dctx, void* dst, size_t capacity, size_t* size) {
  if (dctx == nullptr || size == nullptr || (dst == nullptr && capacity > 0)) return VEXM_ERROR_ARGUMENT;
  *size = 0;  // a refused call too
  return enter(dctx, true, [&](vexm_dctx& d) {
    if (d.streamStatus) return *d.streamStatus;
    if (!d.streamSource) return VEXM_ERROR_ARGUMENT;
    if (capacity == 0) return VEXM_OK;
    const vexm_status status = guarded(&d.systemError, [&] {
      return d.streamSource->record(d.driver.read(static_cast<std::uint8_t*>(dst), capacity, size), &d.systemError);
    });
    if (status != VEXM_OK || *size == 0) {
      // The end or a failure: what every later read returns.
      d.streamStatus = status;
      d.truncated = d.driver.truncated();
    }
    return status;
  });
}

vexm_status vexm_decompress_update(vexm_dctx* dctx, vexm_out_buffer* out, vexm_in_buffer* in, int input_complete,
                                   int* finished) {
  if (finished != nullptr) *finished = 0;
  const bool arguments = out != nullptr && in != nullptr && finished != nullptr && out->pos <= out->size &&
                         in->pos <= in->size && (out->dst != nullptr || out->size == 0) &&
                         (in->src != nullptr || in->size == 0);
  return enter(dctx, arguments, [&](vexm_dctx& d) {
    if (!d.updating) {
      // A new stream, which abandons one of vexm_decompress_begin.
      d.streamSource.reset();
      d.streamStatus.reset();
      d.updating = true;
      d.updateHeadBytes = 0;
      d.updateBegun = false;
      d.updateStatus.reset();
      d.systemError = 0;
      d.truncated = false;
      d.reader.reset({});
    }
    if (d.updateStatus) {
      *finished = *d.updateStatus == VEXM_OK ? 1 : 0;
      return *d.updateStatus;
    }
    const vexm_status status = guarded(&d.systemError, [&] {
      return vexm::api::updateStep(d, *out, *in, input_complete != 0, finished);
    });
    if (status != VEXM_OK || *finished != 0) d.updateStatus = status;
    return status;
  });
}

vexm_status vexm_compress_begin(vexm_cctx* cctx, const vexm_sink* sink) {
  return enter(cctx, usable(sink), [&](vexm_cctx& c) {
    c.systemError = 0;
    vexm::api::abandonStreams(c);
    c.streamStatus = VEXM_OK;
    const vexm_status status = guarded(&c.systemError, [&] {
      vexm::api::CallerSink& output = c.streamSink.emplace(*sink);
      // The input's end is not known ahead: only the stream layout is
      // settled before it.
      vexm::EarlyLayout layout;
      if (c.streamLayout) {
        layout.known = layout.lengthStated = true;
        c.outputSpooled = false;
        c.writer.reset(output.sink());
      } else {
        vexm::api::startOutput(c, output.sink());
      }
      c.driver.begin(c.writer, c.hooks, layout);
      return VEXM_OK;
    });
    if (status != VEXM_OK) c.streamSink.reset();
    return status;
  });
}

namespace {

// A failure of the stream's driver or output, with its system error, kept
// as the status of every later call.
vexm_status streamFailure(vexm_cctx& cctx, vexm_status status) {
  if (cctx.outputSpooled && cctx.spool.error() != 0) {
    status = vexm::api::finishOutput(cctx, cctx.streamSink->sink(), status);
  } else {
    cctx.streamSink->record(status, &cctx.systemError);
  }
  cctx.streamStatus = status;
  return status;
}

}  // namespace

vexm_status vexm_compress_write(vexm_cctx* cctx, const void* src, size_t size) {
  return enter(cctx, src != nullptr || size == 0, [&](vexm_cctx& c) {
    if (!c.streamSink) return VEXM_ERROR_ARGUMENT;
    if (c.streamStatus != VEXM_OK) return c.streamStatus;
    const vexm_status status =
        guarded(&c.systemError, [&] { return c.driver.write(static_cast<const std::uint8_t*>(src), size); });
    return status == VEXM_OK ? status : streamFailure(c, status);
  });
}

vexm_status vexm_compress_end(vexm_cctx* cctx) {
  return enter(cctx, true, [](vexm_cctx& c) {
    if (!c.streamSink) return VEXM_ERROR_ARGUMENT;
    vexm_status status = c.streamStatus;
    if (status == VEXM_OK) {
      status = guarded(&c.systemError, [&] {
        const vexm_status finished = c.driver.finish();
        const vexm_status handed = vexm::api::finishOutput(c, c.streamSink->sink(), finished);
        return c.streamSink->record(handed, &c.systemError);
      });
    }
    if (c.outputSpooled) c.spool.clear();
    c.outputSpooled = false;
    c.streamSink.reset();
    return status;
  });
}

}  // extern "C"

namespace vexm::api {

namespace {

// Input taken per step of vexm_compress_update where the output flows: the
// output it makes (at most 5 bytes per byte, with what the last token
// before it left) stays well within the spool's memory.
constexpr std::size_t kUpdatePiece = 65536;

// One call of vexm_compress_update on a stream under way.
vexm_status updateStream(vexm_cctx& cctx, vexm_out_buffer& out, vexm_in_buffer& in, bool complete, int* finished) {
  vexm_cctx::UpdateStream& update = cctx.update;
  vexm::io::Spool& spool = cctx.spool;
  // A failed write is the spool's.
  auto failure = [&](vexm_status status) {
    return status == VEXM_ERROR_WRITE && spool.error() != 0 ? spoolFailure(spool, &cctx.systemError) : status;
  };
  for (;;) {
    if (update.flows || update.coded) {
      const std::size_t room = out.size - out.pos;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(room, spool.size() - update.delivered));
      if (n > 0 && !spool.readAt(update.delivered, static_cast<std::uint8_t*>(out.dst) + out.pos, n)) {
        return spoolFailure(spool, &cctx.systemError);
      }
      out.pos += n;
      update.delivered += n;
      if (update.delivered < spool.size()) return VEXM_OK;  // no room left
      if (update.coded) {
        *finished = 1;
        abandonStreams(cctx);
        return VEXM_OK;
      }
      // All handed on: the staging starts over.
      spool.clear();
      update.delivered = 0;
    }
    if (in.pos < in.size) {
      const std::size_t n = update.flows ? std::min(in.size - in.pos, kUpdatePiece) : in.size - in.pos;
      const vexm_status status = cctx.driver.write(static_cast<const std::uint8_t*>(in.src) + in.pos, n);
      in.pos += n;
      if (status != VEXM_OK) return failure(status);
    } else if (complete) {
      if (const vexm_status status = cctx.driver.finish(); status != VEXM_OK) return failure(status);
      update.coded = true;
    } else {
      return VEXM_OK;
    }
  }
}

}  // namespace

}  // namespace vexm::api

extern "C" {

vexm_status vexm_compress_update(vexm_cctx* cctx, vexm_out_buffer* out, vexm_in_buffer* in, int input_complete,
                                 int* finished) {
  if (cctx == nullptr || out == nullptr || in == nullptr || finished == nullptr ||
      (out->dst == nullptr && out->size > 0) || (in->src == nullptr && in->size > 0) || out->pos > out->size ||
      in->pos > in->size) {
    return VEXM_ERROR_ARGUMENT;
  }
  *finished = 0;  // a refused call too
  return enter(cctx, true, [&](vexm_cctx& c) {
    vexm_cctx::UpdateStream& update = c.update;
    if (update.status != VEXM_OK) return update.status;
    const vexm_status status = guarded(&c.systemError, [&] {
      if (!update.active) {
        // The first step begins the stream, abandoning any other.
        c.systemError = 0;
        vexm::api::abandonStreams(c);
        c.spool.clear();
        c.writer.reset(c.spool.sink());
        vexm::EarlyLayout layout;
        layout.known = layout.lengthStated = c.streamLayout;
        update.active = true;
        update.flows = layout.known;
        c.driver.begin(c.writer, c.hooks, layout);
      }
      return vexm::api::updateStream(c, *out, *in, input_complete != 0, finished);
    });
    if (status != VEXM_OK) {
      c.spool.clear();
      update = {};
      update.status = status;
    }
    return status;
  });
}

}  // extern "C"
