// driver.h - the compression and decompression loops over byte streams.
//
// Both drivers allocate all of their memory when they are built and nothing
// per block or token. They read and write through a FileByteReader and a
// FileByteWriter, whose seams may be files, memory or callbacks.
//
// The two loops mirror each other token by token: the same calls to the
// candidate table and the models, in the same order, with coding on one side
// and decoding on the other (see compressor.cc for the order).
#ifndef VEXM_DRIVER_DRIVER_H
#define VEXM_DRIVER_DRIVER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/zeroed_array.h"
#include "driver/token_models.h"
#include "driver/token_pipeline.h"
#include "format/stream_layout.h"
#include "io/byte_stream.h"
#include "rolz/block_window.h"
#include "rolz/candidate_table.h"
#include "vexm/vexm.h"

namespace vexm {

// A progress report goes out after every this many uncompressed bytes.
inline constexpr std::uint64_t kProgressStep = 65535;

// The caller's callbacks for a run; any may be null.
struct RunHooks {
  vexm_progress_fn progress = nullptr;
  void* progressUser = nullptr;
  vexm_header_fn header = nullptr;
  void* headerUser = nullptr;

  // False when the caller asks the run to stop.
  bool reportProgress(std::uint64_t uncompressed, std::uint64_t compressed) const {
    return progress == nullptr || progress(progressUser, uncompressed, compressed) == 0;
  }
  bool reportHeader(int slotCount) const { return header == nullptr || header(headerUser, slotCount) == 0; }
};

// Counts the uncompressed bytes of a run; a report is due after every
// kProgressStep of them.
struct ProgressCount {
  std::uint64_t total = 0;
  std::uint64_t sinceReport = 0;

  bool add(std::uint32_t bytes) {
    total += bytes;
    sinceReport += bytes;
    return sinceReport >= kProgressStep;
  }
};

// The window and its owned, zeroed buffer, as both drivers hold them. A
// match reads its source anywhere in the block: past the start, which a
// small input fills, the buffer may be on large pages.
struct WindowStorage {
  WindowStorage()  // throws std::bad_alloc
      : bytes(allocateZeroed<std::uint8_t>(kWindowBytes + kWindowCopySlack, 1, kSmallPagePart)), window{bytes.get()} {}
  ZeroedArray<std::uint8_t> bytes;
  BlockWindow window;
};

// Room for the tables that both drivers index by context (the candidate
// table's records and list owners, the flag records, the literal coder's
// directories and keys), all in one large page.
inline constexpr std::size_t kContextTableBytes = kLargePage;

// A new block: the window is emptied, then the table.
inline void startBlock(BlockWindow& window, CandidateTable& table) {
  window.reset();
  table.resetForBlock();
}

class SearchThread;

// Blocks smaller than this are searched on the caller's thread even when two
// threads are allowed: starting the helper would cost more than it saves.
inline constexpr std::size_t kThreadedBlockMinimum = 256 * 1024;
// Nor is a span of fewer input bytes, of a block still filling, handed to it.
inline constexpr std::size_t kThreadedSpanMinimum = 16 * 1024;

// A token at position p reads the window up to p + 256: its search compares
// up to 255 bytes, and the table enters each byte it covers, up to p + 253,
// with the 4-byte tag that starts there. While a block is still filling, a
// token is coded once that many bytes from its start are in.
inline constexpr std::int32_t kTokenReach = format::kMaxCopyCount + 3;

// The layout of a run's file, where it is settled before the first byte
// (doc/format.md, 2.); otherwise the table decides it after the last token.
struct EarlyLayout {
  bool known = false;
  bool lengthStated = false;
  // Decided from the input as it stood before the run: the table's
  // decision and the input's size must agree with it at the end, else the
  // run fails with VEXM_ERROR_INPUT_CHANGED.
  bool fromInput = false;
  std::uint64_t inputSize = 0;
};

// Both drivers can run any number of times; each run starts from the state
// of a new driver, clearing only what the previous run touched.
class CompressionDriver {
 public:
  explicit CompressionDriver(int slotCount);  // throws std::bad_alloc
  ~CompressionDriver();
  // Compresses everything `reader` delivers: begin, the input as it comes,
  // finish. With the layout known, each read takes what the source has and
  // the output written so far goes to the sink after it; otherwise the
  // output is held to the end anyway, and each read fills a block.
  vexm_status run(io::FileByteReader& reader, io::FileByteWriter& writer, const RunHooks& hooks,
                  const EarlyLayout& layout = {});

  // A run fed by the caller: begin() writes the header; write() takes input
  // in pieces of any size and codes every token whose input is in (all of a
  // block once it is full), handing the output to the writer's sink where
  // the layout is known; finish() codes the rest and the end. The output is
  // the same bytes as run() writes for the same input. `writer` and `hooks`
  // must last until finish(); after a failure the run is over.
  void begin(io::FileByteWriter& writer, const RunHooks& hooks, const EarlyLayout& layout = {});
  vexm_status write(const std::uint8_t* data, std::size_t size);
  vexm_status finish();

  // Clears what the last run left; run() and begin() do this themselves.
  void resetForRun();
  // The memory of the tables that runs so far have reached, which the
  // system has given pages for: a small input reaches little of them.
  std::size_t reachedBytes() const;

  // 0: two threads where the machine has two or more cores; 1: one; 2 or
  // more: two. The output is the same bytes whatever the count.
  void setThreads(int threads) { threads_ = threads; }
  int threads() const { return threads_; }
  // The smallest block that the helper thread searches; for tests.
  void setThreadedBlockMinimum(std::size_t bytes) { threadedBlockMinimum_ = bytes; }

 private:
  // The token chunk of the one-thread mode: small enough to stay in the
  // first-level cache between searching and coding it.
  static constexpr int kInlineChunkTokens = 512;

  // The coding side of a run, with the progress count that its tokens drive.
  struct RunCoding {
    TokenCoding tokens;
    RangeEncoder& encoder;
    io::FileByteWriter& writer;
    RunHooks hooks;
    ProgressCount progress;

    // Codes `count` tokens, reporting progress after each token that
    // completes a step.
    vexm_status code(const SearchedToken* chunk, int count);
  };

  // Where the next input byte goes, opening a block if none is open, and
  // how many more the block takes.
  std::uint8_t* blockSpace(std::size_t* room);
  // `count` bytes were placed at blockSpace(): the tokens they complete are
  // coded, and all of a block that is full.
  vexm_status blockFilled(std::size_t count);
  // The block ends with the bytes it holds: its true limit is set and the
  // rest is coded.
  vexm_status codeBlock();
  // Codes the tokens that start at `stop` or before.
  vexm_status codeUpTo(std::int32_t stop);
  bool useHelperFor(std::size_t spanBytes);
  vexm_status codeInline(RunCoding& coding, std::int32_t stop);
  vexm_status codeThreaded(RunCoding& coding, std::int32_t stop);
  // Where the layout is known: the output so far goes to the sink.
  vexm_status handOver();

  ZeroedArena contextTables_{kContextTableBytes};
  WindowStorage storage_;
  BlockWindow& window_ = storage_.window;
  CandidateTable table_;
  // With two threads the search writes the window and the table while the
  // coding writes the models: each on cache lines of its own, or every
  // write of one would evict the other's data.
  alignas(kCacheLine) TokenModels models_{&contextTables_};
  alignas(kCacheLine) TokenSearch search_{window_, table_};
  int slotCount_;
  bool used_ = false;
  int endContext_ = kNoContext;
  int threads_ = 0;
  int machineThreads_ = 0;  // 0 until asked
  bool helperUnavailable_ = false;  // the thread could not be started
  std::size_t threadedBlockMinimum_ = kThreadedBlockMinimum;
  SearchedToken inlineChunk_[kInlineChunkTokens];
  // The run under way: its coder, and the block being filled.
  std::optional<RangeEncoder> encoder_;
  std::optional<RunCoding> coding_;
  std::size_t blockBytes_ = 0;
  bool blockOpen_ = false;
  EarlyLayout layout_;
  bool partialBlock_ = false;  // the last block coded holds 1 to format::kBlockSize - 1 bytes
  // Made at the first block that uses it; last, so that it stops before
  // the window and the table go.
  std::unique_ptr<SearchThread> helper_;
};

// How a decompression run's coded stream reaches its reader.
enum class StreamArrival {
  // Pulled from the reader's source, which ends where the stream does.
  kPulled,
  // Pulled from a source whose last eight bytes are a length-stated file's
  // trailer: the stream is decoded as it comes, and the length learned at
  // the end.
  kPulledWithTrailer,
  // Appended to the reader by the caller, who says when the input is
  // complete; in the length-stated layout its last eight bytes are the
  // trailer.
  kPushed,
};

// The most bytes one token reads from the coded stream. A token codes at
// most four symbols (a match: the flag, the short and the long length and
// the index), and a symbol's normalisation reads at most two bytes: every
// total is at most 65535 (the flags' weights at most 3 * 4095, a list's
// total at most 4095 + 254, a long length table's at most 65535) and range
// is at least 2^24 before a symbol, so range / total is at least 256, and
// with a frequency of at least 1 two shifts bring range back past 2^24.
// The end token codes two symbols, at most four bytes: fewer than this.
inline constexpr int kTokenReadBound = 8;

class DecompressionDriver {
 public:
  DecompressionDriver();  // throws std::bad_alloc
  // Restores the whole run into `writer`, a window's worth of bytes at a
  // time: begin, then next() until the end.
  vexm_status run(io::FileByteReader& reader, io::FileByteWriter& writer, const format::StreamLayout& layout,
                  std::uint64_t maxOutput, const RunHooks& hooks, StreamArrival arrival = StreamArrival::kPulled);

  // A run read by the caller. `reader` delivers the coded stream from
  // `layout.streamOffset` on and must last until the run ends; a restored
  // size past `maxOutput` stops it with VEXM_ERROR_LIMIT. Throws
  // std::bad_alloc when a new slot count needs a table that cannot be had.
  //
  // Where `arrival` says that the stream comes with its trailer (pulled or
  // pushed), a length-stated file's `layout.restoredLength` is not yet
  // known: the reader holds back its last eight bytes, and tokens are
  // decoded only while at least kTokenReadBound bytes before those remain
  // unread. Such a token is not the end token, which is followed by no
  // byte, and it has every byte it reads. Once the input has ended the
  // trailer gives the length, and the rest is decoded and checked as in the
  // other layouts. A pushed ordinary file is decoded in the same way, with
  // the tokens near the end of the input in hand tried first (tokenFits()),
  // so that no byte after the file's end is taken. Pulled, the decoder
  // starts here; pushed, once its first bytes are in.
  vexm_status begin(io::FileByteReader& reader, const format::StreamLayout& layout, std::uint64_t maxOutput,
                    const RunHooks& hooks, StreamArrival arrival = StreamArrival::kPulled);
  // The next restored bytes, at most `want` (at least 1) of them, in the
  // window: valid until the next call. *size 0 means the end, reached once
  // the whole stream has been checked, or, where waiting() holds, that a
  // pushed run needs more input. The first failure ends the run and is
  // returned by every later call.
  vexm_status next(std::size_t want, const std::uint8_t** data, std::size_t* size);
  // As next(), copied into `dst` until `capacity` bytes or the end.
  vexm_status read(std::uint8_t* dst, std::size_t capacity, std::size_t* size);

  // The last next() stopped for more input.
  bool waiting() const { return waiting_; }
  // A pushed run's reader gave input back after it had ended: the gate
  // holds again until the rest is in.
  void inputReopened() { gate_ = kTokenReadBound; }
  // Every byte is restored and handed out: the next next() checks the end.
  bool restoredAll() const { return ended_ && served_ == window_.position; }

  // The run failed as damaged because the data ended early (in the ordinary
  // layout, whose end only the end token marks).
  bool truncated() const { return truncated_; }
  void resetForRun();
  // As for the compression driver.
  std::size_t reachedBytes() const;

 private:
  // What may follow where tokens stopped at the gate.
  enum class Admission { kGo, kOneToken, kWait, kFail };

  // Decodes tokens until the window holds restored bytes up to `target`,
  // the block is done, the data has ended or, with `gate` above 1, fewer
  // than `gate` bytes are unread at a token's start (gateClosed_ is then set).
  vexm_status decodeTokens(std::int32_t target, int gate);
  // One token of each kind, its flag decoded, for decodeTokens: false where
  // decoding stops (at the end marker, or with *status set).
  struct TokenState;
  bool decodeMatch(TokenState& state, std::int32_t position, int context, std::int32_t candidates,
                   std::uint32_t* covers, vexm_status* status);
  bool decodeLiteral(TokenState& state, std::int32_t position, const LiteralCoder::HighContexts& at,
                     vexm_status* status);
  // Where the gate closed, or before the first token: starts the decoder,
  // takes more input, learns the stated length once the input has ended.
  Admission admit(vexm_status* status);
  // Whether the token at the position reads no byte past those in hand:
  // it is decoded on a copy of the coder, and no model learns.
  bool tokenFits();
  // The stated length, from the trailer once the input has ended, and the
  // checks that it makes possible.
  vexm_status learnLength();
  // Once the last byte is restored: the end token where the length is
  // stated, and the end of the data.
  vexm_status checkEnd();
  vexm_status fail(vexm_status status);

  ZeroedArena contextTables_{kContextTableBytes};
  WindowStorage storage_;
  BlockWindow& window_ = storage_.window;
  // Built for the slot count of the file at hand; kept while files of that
  // count follow. Its part of the arena starts at tableMark_, past the
  // models' part.
  std::optional<CandidateTable> table_;
  TokenModels models_{&contextTables_};
  std::size_t tableMark_ = contextTables_.mark();
  bool used_ = false;
  int endContext_ = kNoContext;

  // The run under way.
  io::FileByteReader* reader_ = nullptr;
  std::optional<RangeDecoder> decoder_;
  RunHooks hooks_;
  ProgressCount progress_;
  // Past the stated length the data is damaged; past the caller's bound it
  // is too large.
  std::uint64_t outputLimit_ = 0;
  std::uint64_t maxOutput_ = 0;
  vexm_status pastLimit_ = VEXM_ERROR_LIMIT;
  std::int32_t served_ = kFirstPosition;  // the first window byte not yet handed out
  std::uint8_t history_ = 0;
  StreamArrival arrival_ = StreamArrival::kPulled;
  int slotCount_ = 0;
  int gate_ = 1;  // the unread bytes a token needs to start: kTokenReadBound until every byte is in
  bool stated_ = false;
  bool lengthKnown_ = false;
  bool started_ = false;       // the decoder has read the stream's first bytes
  bool gateClosed_ = false;
  // Damage met while the stated length was unknown: the status comes from
  // the length once the input has ended, as where it is known at the start.
  bool deferred_ = false;
  bool waiting_ = false;
  bool ended_ = false;         // the last byte is restored
  bool endChecked_ = false;
  bool truncated_ = false;
  vexm_status status_ = VEXM_OK;
};

}  // namespace vexm

#endif  // VEXM_DRIVER_DRIVER_H
