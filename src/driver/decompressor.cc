// decompressor.cc - the decompression loop.
//
// It mirrors the compressor token by token and makes every model and table
// update at the same point; instead of searching, it rebuilds the list the
// compressor searched and copies from the decoded candidate. Every block is
// taken to be full, since the input length is not known (except in the
// length-stated layout, which is checked to its end token all the same).
//
// The data is never trusted: a value outside its table, a symbol no encoder
// writes, an empty candidate, a match past the block, a byte needed beyond
// the end of the data or data left after the end marker all stop the run as
// damaged. None of these can happen with a stream the compressor wrote.
//
// The format: doc/format.md, sections 4 and 12.
#include "driver/driver.h"

#include <algorithm>
#include <cstring>

#include "format/constants.h"
#include "rolz/index_coding.h"

namespace vexm {

namespace {

// Why the coded stream cannot go on: the input failed, or it is damaged.
vexm_status streamFault(const io::FileByteReader& reader) {
  return reader.failed() ? VEXM_ERROR_READ : VEXM_ERROR_CORRUPT;
}

// Copies a match's `count` bytes from `source` on to `position` on, forward.
// A source 16 or more bytes back is copied 16 bytes at a time, which may
// write up to 15 bytes past the match (the window's copy slack); a nearer
// one repeats itself byte by byte, as a run does.
VEXM_ALWAYS_INLINE inline void copyMatch(std::uint8_t* buffer, std::int32_t position, std::int32_t source, int count) {
  std::uint8_t* to = buffer + position;
  const std::uint8_t* from = buffer + source;
  if (position - source >= 16) {
    for (int i = 0; i < count; i += 16) std::memcpy(to + i, from + i, 16);
  } else {
    for (int i = 0; i < count; ++i) to[i] = from[i];
  }
}

}  // namespace

// Decoding stops this often at the latest to hand bytes to the writer, so
// that a failed write is noticed soon.
constexpr std::size_t kRunStep = 256 * 1024;

DecompressionDriver::DecompressionDriver() = default;

void DecompressionDriver::resetForRun() {
  if (table_) {
    models_.resetForRun(*table_, endContext_);
    table_->resetForRun();
  }
  window_.blockDone = true;
  endContext_ = kNoContext;
  used_ = false;
}

vexm_status DecompressionDriver::fail(vexm_status status) {
  status_ = status;
  truncated_ = status == VEXM_ERROR_CORRUPT && !stated_ && reader_->atEnd() && !reader_->failed();
  return status;
}

vexm_status DecompressionDriver::begin(io::FileByteReader& reader, const format::StreamLayout& layout,
                                       std::uint64_t maxOutput, const RunHooks& hooks) {
  if (used_) resetForRun();
  reader_ = &reader;
  decoder_.emplace(reader);
  hooks_ = hooks;
  progress_ = {};
  history_ = 0;
  stated_ = layout.lengthStated;
  outputLimit_ = stated_ ? layout.restoredLength : maxOutput;
  pastLimit_ = stated_ ? VEXM_ERROR_CORRUPT : VEXM_ERROR_LIMIT;
  served_ = window_.position;
  ended_ = stated_ && layout.restoredLength == 0;
  endChecked_ = false;
  status_ = VEXM_OK;
  if (!table_ || table_->slotCount() != layout.slotCount) {
    // The models were cleared with the old table; a failed allocation
    // leaves no table, and the next run builds one.
    table_.reset();
    contextTables_.rewind(tableMark_);
    status_ = VEXM_ERROR_MEMORY;  // kept should the allocation throw
    table_.emplace(window_, layout.slotCount, false, &contextTables_);
    status_ = VEXM_OK;
  }
  used_ = true;

  if (stated_ && layout.restoredLength > maxOutput) return fail(VEXM_ERROR_LIMIT);
  // The length-stated header holds the stream's first byte.
  if (decoder_->start(stated_) != 0) return fail(VEXM_ERROR_CORRUPT);
  return VEXM_OK;
}

vexm_status DecompressionDriver::decodeTokens(std::int32_t target) {
  CandidateTable& table = *table_;
  io::FileByteReader& reader = *reader_;
  // The coder's state and the counts live in locals while tokens are
  // decoded: the window's byte stores could alias the members.
  RangeDecoder decoder = *decoder_;
  std::uint8_t history = history_;
  ProgressCount progress = progress_;
  MatchFlagModel& flags = models_.flags;
  MatchLengthModel& lengths = models_.lengths;
  LiteralCoder& literals = models_.literals;
  std::uint8_t* const buffer = window_.buffer;
  const bool stated = stated_;
  const std::uint64_t outputLimit = outputLimit_;
  vexm_status status = VEXM_OK;
  // Decoding stops at the first token boundary at or past `stop`: the
  // target, the block's end (passing its last byte leaves the position one
  // past it) or, with the length stated, where that length is reached.
  std::int32_t stop = std::min(target, window_.limit + 1);
  if (stated) {
    const std::uint64_t left = outputLimit - progress.total;
    if (left < static_cast<std::uint64_t>(stop - window_.position)) {
      stop = window_.position + static_cast<std::int32_t>(left);
    }
  }

  for (;;) {
    if (decoder.damaged() || reader.atEnd()) {
      status = streamFault(reader);
      break;
    }

    const std::int32_t position = window_.position;
    // A hint that overlaps the flag's decoding; a literal reuses the groups.
    // A literal right after a match is not decoded: nothing to ask for.
    const bool afterMatch = table.lastWasMatch();
    const LiteralCoder::HighGroups literalGroups =
        afterMatch ? LiteralCoder::HighGroups{nullptr, nullptr} : literals.prefetchHigh(window_, position);
    const int context = contextAt(buffer, position);
    const std::int32_t candidates = table.insertionCount(context);
    const bool isMatch = candidates > 0 && flags.decodeFlag(decoder, context);
    std::uint32_t covers;
    if (isMatch) {
      const int copyCount = lengths.decodeCopyCount(decoder, history);
      if (copyCount == MatchLengthModel::kEndOfStream && !stated) {
        ended_ = true;
        break;
      }
      if (copyCount < format::kMinCopyCount) {
        status = VEXM_ERROR_CORRUPT;
        break;
      }
      covers = static_cast<std::uint32_t>(copyCount);
      // A match ends two bytes before the block's end at the latest.
      if (position + copyCount - 1 > kFullLimit - 2) {
        status = VEXM_ERROR_CORRUPT;
        break;
      }
      if (outputLimit - progress.total < covers) {
        status = pastLimit_;
        break;
      }

      table.selectList(context);
      history = pushMatch(history);
      Candidate chosen;
      if (!decodeIndex(decoder, table.currentList(), candidates, &chosen)) {
        status = VEXM_ERROR_CORRUPT;
        break;
      }
      table.takeMatch(context, chosen, copyCount, [&] { copyMatch(buffer, position, chosen.source, copyCount); });
    } else {
      if (outputLimit == progress.total) {
        status = pastLimit_;
        break;
      }
      if (afterMatch) {
        buffer[position] = table.impliedByte();
      } else {
        // The literal's position enters the list of this context once the
        // byte is known: its lines are asked for while it is decoded.
        table.prefetchInsertion(context);
        buffer[position] = literals.decodeLiteral(decoder, window_, position, literalGroups);
      }
      history = pushLiteral(history);
      table.takeLiteral();
      covers = 1;
    }

    if (progress.add(covers)) {
      if (!hooks_.reportProgress(progress.total, decoder.bytesIn())) {
        status = VEXM_ERROR_CANCELLED;
        break;
      }
      progress.sinceReport = 0;
    }
    if (position + static_cast<std::int32_t>(covers) >= stop) break;
  }
  if (stated && progress.total == outputLimit) ended_ = true;

  *decoder_ = decoder;
  history_ = history;
  progress_ = progress;
  return status;
}

vexm_status DecompressionDriver::checkEnd() {
  RangeDecoder& decoder = *decoder_;
  io::FileByteReader& reader = *reader_;
  if (stated_) {
    // The compressor codes the end token in both layouts. With the length
    // known it can be read whatever the end context's insertion count: a
    // match flag, then the end symbol. An empty input, and one of a whole
    // number of blocks, end at the first position of an emptied window,
    // whose context is 0.
    const int endContext = window_.blockDone ? 0 : contextAt(window_.buffer, window_.position);
    endContext_ = endContext;
    if (!models_.flags.decodeFlag(decoder, endContext)) return streamFault(reader);
    if (models_.lengths.decodeCopyCount(decoder, history_) != MatchLengthModel::kEndOfStream) {
      return streamFault(reader);
    }
  }
  if (decoder.damaged() || reader.atEnd()) return streamFault(reader);
  if (!decoder.flushMatches()) return VEXM_ERROR_CORRUPT;
  // The stream ends with the last byte of the data.
  reader.get();
  if (reader.failed()) return VEXM_ERROR_READ;
  if (!reader.atEnd()) return VEXM_ERROR_CORRUPT;
  if (!hooks_.reportProgress(progress_.total, decoder.bytesIn())) return VEXM_ERROR_CANCELLED;
  return VEXM_OK;
}

vexm_status DecompressionDriver::next(std::size_t want, const std::uint8_t** data, std::size_t* size) {
  *size = 0;
  if (status_ != VEXM_OK) return status_;
  while (served_ == window_.position) {
    if (ended_) {
      if (!endChecked_) {
        endChecked_ = true;
        if (const vexm_status status = checkEnd(); status != VEXM_OK) return fail(status);
      }
      return VEXM_OK;
    }
    if (window_.blockDone) {
      startBlock(window_, *table_);
      served_ = window_.position;
    }
    const std::size_t step = want < static_cast<std::size_t>(kWindowBytes) ? want : kWindowBytes;
    if (const vexm_status status = decodeTokens(window_.position + static_cast<std::int32_t>(step));
        status != VEXM_OK) {
      return fail(status);
    }
  }
  const auto pending = static_cast<std::size_t>(window_.position - served_);
  *size = pending < want ? pending : want;
  *data = window_.buffer + served_;
  served_ += static_cast<std::int32_t>(*size);
  return VEXM_OK;
}

vexm_status DecompressionDriver::read(std::uint8_t* dst, std::size_t capacity, std::size_t* size) {
  std::size_t done = 0;
  *size = 0;
  while (done < capacity) {
    const std::uint8_t* data;
    std::size_t n;
    if (const vexm_status status = next(capacity - done, &data, &n); status != VEXM_OK) return status;
    if (n == 0) break;
    std::memcpy(dst + done, data, n);
    done += n;
  }
  *size = done;
  return VEXM_OK;
}

vexm_status DecompressionDriver::run(io::FileByteReader& reader, io::FileByteWriter& writer,
                                     const format::StreamLayout& layout, std::uint64_t maxOutput,
                                     const RunHooks& hooks) {
  if (const vexm_status status = begin(reader, layout, maxOutput, hooks); status != VEXM_OK) return status;
  for (;;) {
    const std::uint8_t* data;
    std::size_t n;
    if (const vexm_status status = next(kRunStep, &data, &n); status != VEXM_OK) return status;
    if (n == 0) break;
    writer.write(data, n);
    if (writer.failed()) return VEXM_ERROR_WRITE;
  }
  if (!writer.finish()) return VEXM_ERROR_WRITE;
  return VEXM_OK;
}

}  // namespace vexm
