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
#include "format/constants.h"
#include "rolz/index_coding.h"

namespace vexm {

namespace {

// Why the coded stream cannot go on: the input failed, or it is damaged.
vexm_status streamFault(const io::FileByteReader& reader) {
  return reader.failed() ? VEXM_ERROR_READ : VEXM_ERROR_CORRUPT;
}

}  // namespace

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

vexm_status DecompressionDriver::run(io::FileByteReader& reader, io::FileByteWriter& writer,
                                     const format::StreamLayout& layout, std::uint64_t maxOutput,
                                     const RunHooks& hooks) {
  if (used_) resetForRun();
  if (!table_ || table_->slotCount() != layout.slotCount) {
    // The models were cleared with the old table; a failed allocation
    // leaves no table, and the next run builds one.
    table_.reset();
    table_.emplace(window_, layout.slotCount);
  }
  used_ = true;
  CandidateTable& table = *table_;
  RangeDecoder decoder(reader);
  MatchFlagModel& flags = models_.flags;
  MatchLengthModel& lengths = models_.lengths;
  LiteralCoder& literals = models_.literals;
  std::uint8_t* const buffer = window_.buffer;

  const bool stated = layout.lengthStated;
  if (stated && layout.restoredLength > maxOutput) return VEXM_ERROR_LIMIT;
  // Past the stated length the data is damaged; past the caller's bound it
  // is too large.
  const std::uint64_t outputLimit = stated ? layout.restoredLength : maxOutput;
  const vexm_status pastLimit = stated ? VEXM_ERROR_CORRUPT : VEXM_ERROR_LIMIT;
  // The length-stated header holds the stream's first byte.
  if (decoder.start(stated) != 0) return VEXM_ERROR_CORRUPT;

  std::uint8_t history = 0;
  ProgressCount progress;
  bool ended = stated && layout.restoredLength == 0;

  while (!ended) {
    if (window_.blockDone) startBlock(window_, table);
    if (decoder.damaged() || reader.atEnd()) return streamFault(reader);

    const std::int32_t position = window_.position;
    literals.prefetch(window_, position);  // a hint only; it overlaps the flag's decoding
    const int context = contextAt(buffer, position);
    const std::int32_t candidates = table.insertionCount(context);
    const bool isMatch = candidates > 0 && flags.decodeFlag(decoder, context);
    std::uint32_t covers;
    if (isMatch) {
      const int copyCount = lengths.decodeCopyCount(decoder, history);
      if (copyCount == MatchLengthModel::kEndOfStream && !stated) break;
      if (copyCount < format::kMinCopyCount) return VEXM_ERROR_CORRUPT;
      covers = static_cast<std::uint32_t>(copyCount);
      // A match ends two bytes before the block's end at the latest.
      if (position + copyCount - 1 > kFullLimit - 2) return VEXM_ERROR_CORRUPT;
      if (outputLimit - progress.total < covers) return pastLimit;

      table.selectList(context);
      history = pushMatch(history);
      Candidate chosen;
      if (!decodeIndex(decoder, table.currentList(), candidates, &chosen)) return VEXM_ERROR_CORRUPT;
      // Forward, one byte at a time: an overlapping source repeats itself.
      table.takeMatch(context, chosen, copyCount, [&](int i) {
        const std::uint8_t b = buffer[chosen.source + i];
        buffer[window_.position] = b;
        writer.put(b);
      });
    } else {
      if (outputLimit == progress.total) return pastLimit;
      const std::uint8_t b =
          table.lastWasMatch() ? table.impliedByte() : literals.decodeLiteral(decoder, window_, position);
      history = pushLiteral(history);
      buffer[position] = b;
      writer.put(b);
      table.takeLiteral();
      covers = 1;
    }

    const bool reportDue = progress.add(covers);
    if (stated && progress.total == layout.restoredLength) ended = true;
    if (reportDue) {
      if (!hooks.reportProgress(progress.total, decoder.bytesIn())) return VEXM_ERROR_CANCELLED;
      progress.sinceReport = 0;
      if (writer.failed()) return VEXM_ERROR_WRITE;
    }
  }

  if (stated) {
    // The compressor codes the end token in both layouts. With the length
    // known it can be read whatever the end context's insertion count: a
    // match flag, then the end symbol. An empty input, and one of a whole
    // number of blocks, end at the first position of an emptied window,
    // whose context is 0.
    const int endContext = window_.blockDone ? 0 : contextAt(buffer, window_.position);
    endContext_ = endContext;
    if (!flags.decodeFlag(decoder, endContext)) return streamFault(reader);
    if (lengths.decodeCopyCount(decoder, history) != MatchLengthModel::kEndOfStream) return streamFault(reader);
  }
  if (decoder.damaged() || reader.atEnd()) return streamFault(reader);
  if (!decoder.flushMatches()) return VEXM_ERROR_CORRUPT;
  // The stream ends with the last byte of the data.
  reader.get();
  if (reader.failed()) return VEXM_ERROR_READ;
  if (!reader.atEnd()) return VEXM_ERROR_CORRUPT;

  if (!hooks.reportProgress(progress.total, decoder.bytesIn())) return VEXM_ERROR_CANCELLED;
  if (!writer.finish()) return VEXM_ERROR_WRITE;
  return VEXM_OK;
}

}  // namespace vexm
