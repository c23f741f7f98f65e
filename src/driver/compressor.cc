// compressor.cc - the compression loop: as the input comes in, the search
// fills a chunk of tokens and the coding sends them (token_pipeline.h), on
// this thread in turn or, for a large span of a large block, with the search
// on a helper thread (search_thread.h). Input, output and the caller's
// callbacks stay on the caller's thread.
//
// While a block is still filling, its true limit is not known; the window
// keeps the full one, and only the tokens that start kTokenReach bytes or
// more before the last byte in are coded: their search sees 255 bytes ahead
// whatever the limit turns out to be, so they are the tokens a whole block
// would have. Once the block is full or the input ends, the limit is set and
// the rest is coded.
//
// Token order at window position p, context c with n insertions this block:
//   the search selects c's list (filtered after a match) and chooses;
//   flag (only if n > 0); for a match its copy count, the history bit, the
//   candidate index (only if n >= 2) and the update of the chosen slot; for
//   a literal its two nibbles, unless it directly follows a match (its byte
//   is then the one after the match's source and is not coded). Then the
//   table takes the token (CandidateTable::takeMatch, takeLiteral). The
//   decompressor makes the same calls in the same order.
// After the last byte: a match flag and the end-of-stream length symbol.
//
// The format: doc/format.md, section 4.
#include "driver/driver.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "driver/search_thread.h"

namespace vexm {

// Tokens ahead of the one being coded whose literal tables are asked for:
// far enough for the loads to land, near enough to stay in the cache.
constexpr int kPrefetchTokens = 4;

vexm_status CompressionDriver::RunCoding::code(const SearchedToken* chunk, int count) {
  int ahead = 0;
  std::int32_t aheadPosition = tokens.position();
  for (int i = 0; i < count; ++i) {
    for (; ahead < count && ahead <= i + kPrefetchTokens; ++ahead) {
      tokens.prefetch(chunk[ahead], aheadPosition);
      aheadPosition += static_cast<std::int32_t>(chunk[ahead].covers());
    }
    if (progress.add(tokens.code(chunk[i]))) {
      if (!hooks.reportProgress(progress.total, encoder.bytesOut())) return VEXM_ERROR_CANCELLED;
      progress.sinceReport = 0;
      if (writer.failed()) return VEXM_ERROR_WRITE;
    }
  }
  return VEXM_OK;
}

CompressionDriver::CompressionDriver(int slotCount)
    : table_(window_, slotCount, true, &contextTables_), slotCount_(slotCount) {}

CompressionDriver::~CompressionDriver() = default;

std::size_t CompressionDriver::reachedBytes() const {
  return kContextTableBytes + window_.reachedBytes() + table_.reachedBytes() + models_.literals.reachedBytes() +
         (helper_ != nullptr ? sizeof(SearchThread::Chunk) * SearchThread::kChunks : 0);
}

void CompressionDriver::resetForRun() {
  models_.resetForRun(table_, endContext_);
  table_.resetForRun();
  window_.blockDone = true;
  endContext_ = kNoContext;
  used_ = false;
}

bool CompressionDriver::useHelperFor(std::size_t spanBytes) {
  const std::size_t spanMinimum = std::min(kThreadedSpanMinimum, threadedBlockMinimum_);
  if (threads_ == 1 || blockBytes_ < threadedBlockMinimum_ || spanBytes < spanMinimum || helperUnavailable_) {
    return false;
  }
  if (threads_ == 0) {
    if (machineThreads_ == 0) machineThreads_ = std::thread::hardware_concurrency() >= 2 ? 2 : 1;
    if (machineThreads_ < 2) return false;
  }
  if (!helper_) {
    try {
      helper_ = std::make_unique<SearchThread>(search_);
    } catch (const std::bad_alloc&) {
      helperUnavailable_ = true;
    } catch (const std::system_error&) {
      helperUnavailable_ = true;
    }
  }
  return helper_ != nullptr;
}

// The same thread searches a chunk, then codes it.
vexm_status CompressionDriver::codeInline(RunCoding& coding, std::int32_t stop) {
  while (window_.position <= stop) {
    const int count = search_.fill(inlineChunk_, kInlineChunkTokens, stop);
    if (vexm_status status = coding.code(inlineChunk_, count); status != VEXM_OK) return status;
  }
  return VEXM_OK;
}

// The helper searches while this thread codes what it has handed over.
vexm_status CompressionDriver::codeThreaded(RunCoding& coding, std::int32_t stop) {
  helper_->start(stop);
  for (;;) {
    const SearchThread::Chunk& chunk = helper_->next();
    const bool endsSpan = chunk.endsSpan;
    const vexm_status status = coding.code(chunk.tokens, chunk.count);
    helper_->release();
    if (status != VEXM_OK) {
      helper_->stop();
      return status;
    }
    if (endsSpan) return VEXM_OK;
  }
}

void CompressionDriver::begin(io::FileByteWriter& writer, const RunHooks& hooks, const EarlyLayout& layout) {
  if (used_) resetForRun();
  used_ = true;
  layout_ = layout;
  const bool lengthStated = layout.known && layout.lengthStated;
  coding_.reset();
  encoder_.emplace(writer, format::firstStreamByte(slotCount_, lengthStated));
  coding_.emplace(RunCoding{TokenCoding(window_.buffer, models_, *encoder_), *encoder_, writer, hooks, {}});
  blockBytes_ = 0;
  blockOpen_ = false;
  partialBlock_ = false;
  format::writeHeader(writer, slotCount_, lengthStated);
}

std::uint8_t* CompressionDriver::blockSpace(std::size_t* room) {
  if (!blockOpen_) {
    // The window's limit stays the full one until the block ends: no
    // position coded meanwhile reaches it.
    startBlock(window_, table_);
    coding_->tokens.startBlock();
    blockBytes_ = 0;
    blockOpen_ = true;
  }
  *room = static_cast<std::size_t>(format::kBlockSize) - blockBytes_;
  return window_.buffer + kFirstPosition + blockBytes_;
}

vexm_status CompressionDriver::blockFilled(std::size_t count) {
  blockBytes_ += count;
  if (blockBytes_ == static_cast<std::size_t>(format::kBlockSize)) return codeBlock();
  // Every token that starts this far before the last byte in searches 255
  // bytes whatever the block's length turns out to be.
  return codeUpTo(kFirstPosition + static_cast<std::int32_t>(blockBytes_) - kTokenReach);
}

vexm_status CompressionDriver::codeBlock() {
  blockOpen_ = false;
  partialBlock_ = blockBytes_ < static_cast<std::size_t>(format::kBlockSize);
  window_.limit = static_cast<std::int32_t>(blockBytes_) + 1;
  return codeUpTo(window_.limit);
}

vexm_status CompressionDriver::codeUpTo(std::int32_t stop) {
  if (window_.position > stop) return VEXM_OK;
  const auto span = static_cast<std::size_t>(stop - window_.position) + 1;
  return useHelperFor(span) ? codeThreaded(*coding_, stop) : codeInline(*coding_, stop);
}

vexm_status CompressionDriver::handOver() {
  if (!layout_.known) return VEXM_OK;
  return coding_->writer.flush() ? VEXM_OK : VEXM_ERROR_WRITE;
}

vexm_status CompressionDriver::write(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    std::size_t room;
    std::uint8_t* space = blockSpace(&room);
    const std::size_t n = size < room ? size : room;
    std::memcpy(space, data, n);
    data += n;
    size -= n;
    if (const vexm_status status = blockFilled(n); status != VEXM_OK) return status;
  }
  return handOver();
}

vexm_status CompressionDriver::run(io::FileByteReader& reader, io::FileByteWriter& writer, const RunHooks& hooks,
                                   const EarlyLayout& layout) {
  begin(writer, hooks, layout);
  for (;;) {
    std::size_t room;
    std::uint8_t* space = blockSpace(&room);
    const std::size_t loaded = layout.known ? reader.readSome(space, room) : reader.read(space, room);
    if (reader.failed()) return VEXM_ERROR_READ;
    if (loaded == 0) break;
    if (const vexm_status status = blockFilled(loaded); status != VEXM_OK) return status;
    if (const vexm_status status = handOver(); status != VEXM_OK) return status;
  }
  return finish();
}

vexm_status CompressionDriver::finish() {
  RunCoding& coding = *coding_;
  RangeEncoder& encoder = *encoder_;
  std::uint8_t* const buffer = window_.buffer;
  if (blockOpen_ && blockBytes_ > 0) {
    if (const vexm_status status = codeBlock(); status != VEXM_OK) return status;
  } else {
    // The end token goes to position 2 of an empty window.
    if (!blockOpen_) startBlock(window_, table_);
    blockOpen_ = false;
    window_.limit = 1;  // a block of n bytes has limit n + 1
  }

  // The decoder reads the end token's flag only if the end position's context
  // has an insertion in its table. Its table also holds the last byte of a
  // partial block, which the decoder (taking every block as full) enters
  // unless that byte's context repeats the one examined just before.
  const int endContext = contextAt(buffer, window_.position);
  bool endReadable = table_.insertionCount(endContext) > 0;
  if (!endReadable && partialBlock_) {
    const int lastContext = contextAt(buffer, window_.limit);
    endReadable = lastContext == endContext && lastContext != table_.lastInsertContext();
  }
  // A layout decided from the input before the run holds only for the input
  // as it was then; otherwise the stream is left without its end.
  if (layout_.fromInput && (endReadable == layout_.lengthStated || coding.progress.total != layout_.inputSize)) {
    return VEXM_ERROR_INPUT_CHANGED;
  }

  endContext_ = endContext;
  models_.flags.encodeFlag(encoder, endContext, true);
  models_.lengths.encodeEndOfStream(encoder, coding.tokens.history());
  encoder.flush();
  if (layout_.known) {
    if (layout_.lengthStated) format::appendTrailer(coding.writer, coding.progress.total);
  } else if (!endReadable) {
    // Otherwise the decoder would never meet the end token: the file states
    // the restored length instead.
    format::stateLength(coding.writer, slotCount_, coding.progress.total);
  }

  if (!coding.hooks.reportProgress(coding.progress.total, encoder.bytesOut())) return VEXM_ERROR_CANCELLED;
  if (!coding.writer.finish()) return VEXM_ERROR_WRITE;
  return VEXM_OK;
}

}  // namespace vexm
