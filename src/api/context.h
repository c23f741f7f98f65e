// context.h - what a vexm_cctx and a vexm_dctx hold, and the runs that the
// buffer, stream and file functions share.
#ifndef VEXM_API_CONTEXT_H
#define VEXM_API_CONTEXT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "api/caller_stream.h"
#include "driver/driver.h"
#include "io/byte_stream.h"
#include "io/spool.h"
#include "vexm/vexm.h"

struct vexm_cctx {
  explicit vexm_cctx(int level);  // throws std::bad_alloc

  int level;
  vexm::CompressionDriver driver;
  vexm::io::FileByteReader reader;
  vexm::io::FileByteWriter writer;
  vexm::io::Spool spool;  // the output, for a sink that cannot rewrite
  vexm::RunHooks hooks;
  int systemError = 0;
  bool outputSpooled = false;  // the run's output goes to the spool
  bool streamLayout = false;  // every run writes the length-stated layout from its first byte
  // The stream begun by vexm_compress_begin, while it lasts: its sink and
  // its first failure.
  std::optional<vexm::api::CallerSink> streamSink;
  vexm_status streamStatus = VEXM_OK;
  // The stream of vexm_compress_update, while it lasts. Its output goes to
  // the spool, which each call empties into the caller's buffer as far as
  // the layout allows: after every step where the layout is known, else
  // once the whole file is made.
  struct UpdateStream {
    bool active = false;
    bool flows = false;  // the layout is known: the output goes on as it is made
    bool coded = false;  // the input is complete and the file made
    std::uint64_t delivered = 0;  // of the spool, to the caller
    vexm_status status = VEXM_OK;  // a failure, kept until the stream is abandoned
  } update;
  std::atomic_flag inUse;  // set while a call runs on the context
};

struct vexm_dctx {
  vexm_dctx();  // throws std::bad_alloc

  vexm::DecompressionDriver driver;
  vexm::io::FileByteReader reader;
  vexm::io::FileByteWriter writer;
  vexm::io::LimitedSource statedStream{};  // a length-stated input's coded stream
  vexm::RunHooks hooks;
  std::uint64_t maxOutput = UINT64_MAX;
  int systemError = 0;
  bool truncated = false;
  // The stream begun by vexm_decompress_begin, while it lasts: its source
  // and the status its reads return once it has ended or failed.
  std::optional<vexm::api::CallerSource> streamSource;
  std::optional<vexm_status> streamStatus;
  // The stream of vexm_decompress_update, while it lasts: the header bytes
  // read so far, whether the run has begun, and once the stream has ended
  // or failed, the status of every later call.
  bool updating = false;
  std::uint8_t updateHead[vexm::format::kHeadBytes] = {};
  std::size_t updateHeadBytes = 0;
  bool updateBegun = false;
  std::optional<vexm_status> updateStatus;
  std::atomic_flag inUse;  // set while a call runs on the context
};

namespace vexm::api {

// Holds a context's in-use flag for one call; held() is false when another
// call, on another thread or from a callback of this one, has it. Taking
// it with acquire and giving it back with release makes each call see all
// that the previous call on the context did, whichever thread made it.
class InUse {
 public:
  explicit InUse(std::atomic_flag& flag) noexcept
      : flag_(flag), held_(!flag.test_and_set(std::memory_order_acquire)) {}
  ~InUse() {
    if (held_) flag_.clear(std::memory_order_release);
  }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

  bool held() const { return held_; }

 private:
  std::atomic_flag& flag_;
  bool held_;
};

// Compresses everything `input` delivers into `output`, straight where the
// layout is settled before the run (the context's stream layout, or an
// input that can seek), else through the context's spool when `output`
// cannot patch. On a read or write failure
// the source or sink knows the reason; a spool failure sets
// cctx.systemError and gives VEXM_ERROR_TEMPORARY_FILE, or VEXM_ERROR_MEMORY
// when the spool's memory could not grow.
vexm_status compressRun(vexm_cctx& cctx, io::ByteSource input, io::ByteSink output);

// Ends the streams of vexm_compress_begin and vexm_compress_update, if any:
// a run, a begin or a reset abandons them.
void abandonStreams(vexm_cctx& cctx);

// Restores what `input` delivers into `output`; `maxOutput` bounds the
// restored size. A length-stated input is read from its end first where
// `input` can seek, else decoded as it arrives, its last eight bytes held
// back until the input ends. On a read or write failure the source or sink
// knows the reason.
vexm_status decompressRun(vexm_dctx& dctx, io::ByteSource input, io::ByteSink output, std::uint64_t maxOutput);

// The parts of compressRun, for a stream that the caller feeds: the writer
// set up on `output` (or the spool), and at the end the spooled output
// handed over; `status` is the run's.
void startOutput(vexm_cctx& cctx, io::ByteSink output);
vexm_status finishOutput(vexm_cctx& cctx, io::ByteSink output, vexm_status status);

// The first part of decompressRun: reads the layout of what `input`
// delivers, sets the context's reader on its coded stream and says how the
// stream arrives (with its trailer where a length-stated input cannot seek).
vexm_status openInput(vexm_dctx& dctx, io::ByteSource input, format::StreamLayout* layout, StreamArrival* arrival);

// The layout of the file behind `input`, which can seek: its size (from a
// seek to its end, in *size), its first two bytes and, where they begin the
// length-stated layout, its last eight. A failed read or seek gives
// VEXM_ERROR_READ; bytes cut short, or that cannot begin a file,
// VEXM_ERROR_CORRUPT. The input is left where the reads ended.
vexm_status readLayout(const io::ByteSource& input, format::StreamLayout* layout, std::uint64_t* size);

// One call of vexm_decompress_update on the context's stream, which has
// neither ended nor failed.
vexm_status updateStep(vexm_dctx& dctx, vexm_out_buffer& out, vexm_in_buffer& in, bool inputComplete,
                       int* finished);

// Runs `body`, turning a failed allocation into VEXM_ERROR_MEMORY.
template <typename Body>
vexm_status guarded(int* systemError, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    *systemError = ENOMEM;
    return VEXM_ERROR_MEMORY;
  }
}

// The edge of a call on a context: VEXM_ERROR_ARGUMENT for a null context
// or when the call's own `arguments` check fails, VEXM_ERROR_BUSY while
// another call runs on the context; else `body(context)` with the context
// held. A body that can allocate guards itself (or goes through run).
template <typename Context, typename Body>
vexm_status enter(Context* ctx, bool arguments, Body&& body) {
  if (ctx == nullptr || !arguments) return VEXM_ERROR_ARGUMENT;
  const InUse use(ctx->inUse);
  if (!use.held()) return VEXM_ERROR_BUSY;
  return body(*ctx);
}

// A run, as enter: the system error is cleared first, and `body` guarded.
template <typename Context, typename Body>
vexm_status run(Context* ctx, bool arguments, Body&& body) noexcept {
  return enter(ctx, arguments, [&](Context& c) {
    c.systemError = 0;
    return guarded(&c.systemError, [&] { return body(c); });
  });
}

}  // namespace vexm::api

#endif  // VEXM_API_CONTEXT_H
