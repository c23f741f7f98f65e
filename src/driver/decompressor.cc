// decompressor.cc - the decompression loop.
//
// It mirrors the compressor token by token and makes every model and table
// update at the same point; instead of searching, it rebuilds the list the
// compressor searched and copies from the decoded candidate. Every block is
// taken to be full, since the input length is not known (except in the
// extended form, which states it, and is checked to its end token all the
// same).
//
// The data is never trusted: a value outside its table, a symbol no encoder
// writes, an empty candidate, a match past the block, a byte needed beyond
// the end of the data or data left after the end marker all stop the run as
// damaged. None of these can happen with a stream the compressor wrote.
#include "driver/driver.h"
#include "rolz/match_finder.h"

namespace vexm {

namespace {

// Why the coded stream cannot go on: the input failed, or it is damaged.
vexm_status streamFault(const io::FileByteReader& reader) {
  return reader.failed() ? VEXM_ERROR_READ : VEXM_ERROR_CORRUPT;
}

}  // namespace

bool parseHeader(const std::uint8_t head[2], std::uint64_t fileSize, const std::uint8_t tail[8],
                 StreamHeader* header) {
  if (fileSize == 0) return false;
  if (head[0] != 0) {
    header->slotCount = head[0];
    header->extended = false;
    header->length = 0;
    header->streamOffset = 1;
    header->streamBytes = fileSize - 1;
    return true;
  }
  if (fileSize < kExtendedMinimumSize || head[1] == 0) return false;
  std::uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = (length << 8) | tail[i];
  header->slotCount = head[1];
  header->extended = true;
  header->length = length;
  header->streamOffset = 2;
  header->streamBytes = fileSize - 2 - 8;
  return true;
}

DecompressionDriver::DecompressionDriver() : window_{storage_.bytes.get()} {}

void DecompressionDriver::resetForRun() {
  if (table_) {
    models_.resetForRun(*table_, endContext_);
    table_->resetForRun();
  }
  endContext_ = kNoContext;
  used_ = false;
}

vexm_status DecompressionDriver::run(io::FileByteReader& reader, io::FileByteWriter& writer,
                                     const StreamHeader& header, std::uint64_t maxOutput, const RunHooks& hooks) {
  if (used_) resetForRun();
  if (!table_ || table_->slotCount() != header.slotCount) {
    // The models were cleared with the old table; a failed allocation
    // leaves no table, and the next run builds one.
    table_.reset();
    table_.emplace(window_, header.slotCount);
  }
  used_ = true;
  CandidateTable& table = *table_;
  RangeDecoder decoder(reader);
  MatchFlagModel& flags = models_.flags;
  MatchLengthModel& lengths = models_.lengths;
  LiteralCoder& literals = models_.literals;
  std::uint8_t* const buffer = window_.buffer;

  if (header.extended && header.length > maxOutput) return VEXM_ERROR_LIMIT;
  // Past the stated length the data is damaged; past the caller's bound it
  // is too large.
  const std::uint64_t outputLimit = header.extended ? header.length : maxOutput;
  const vexm_status pastLimit = header.extended ? VEXM_ERROR_CORRUPT : VEXM_ERROR_LIMIT;
  if (decoder.start(header.extended) != 0) return VEXM_ERROR_CORRUPT;

  bool afterMatch = false;
  std::int32_t lastSource = 0;
  std::uint8_t lastCodedLength = 0;
  std::uint8_t history = 0;
  std::uint64_t restored = 0;
  std::uint64_t sinceProgress = 0;
  bool ended = header.extended && header.length == 0;

  while (!ended) {
    if (window_.blockDone) table.resetForBlock();
    if (decoder.damaged() || reader.atEnd()) return streamFault(reader);

    const std::int32_t position = window_.position;
    const int context = contextAt(buffer, position);
    const std::int32_t candidates = table.insertionCount(context);
    const bool isMatch = candidates > 0 && flags.decodeFlag(decoder, context);
    std::uint32_t covers;
    if (isMatch) {
      const int copyCount = lengths.decodeLength(decoder, history);
      if (copyCount == MatchLengthModel::kEndOfStream && !header.extended) break;
      if (copyCount < kMinMatch - 1) return VEXM_ERROR_CORRUPT;
      covers = static_cast<std::uint32_t>(copyCount);
      // A match ends two bytes before the block's end at the latest.
      if (position + copyCount - 1 > kFullLimit - 2) return VEXM_ERROR_CORRUPT;
      if (outputLimit - restored < covers) return pastLimit;

      if (afterMatch) {
        table.setPreviousMatch(buffer[lastSource + lastCodedLength], lastCodedLength + 1);
      } else {
        table.setPreviousMatch(0, 0);
      }
      table.selectList(context);
      afterMatch = true;
      lastCodedLength = static_cast<std::uint8_t>(copyCount);
      history = pushMatch(history);
      if (!table.decodeIndex(decoder, context, candidates)) return VEXM_ERROR_CORRUPT;
      const std::int32_t source = table.matchSource();
      lastSource = source;
      table.recordMatch();
      // Forward, one byte at a time: an overlapping source repeats itself.
      for (std::uint32_t i = 0; i < covers; ++i) {
        std::uint8_t b = buffer[source + static_cast<std::int32_t>(i)];
        buffer[window_.position] = b;
        writer.put(b);
        table.advance();
      }
    } else {
      if (outputLimit == restored) return pastLimit;
      std::uint8_t b = afterMatch ? buffer[lastSource + lastCodedLength]
                                  : literals.decodeLiteral(decoder, window_, position);
      afterMatch = false;
      history = pushLiteral(history);
      buffer[position] = b;
      writer.put(b);
      table.advance();
      covers = 1;
    }

    restored += covers;
    sinceProgress += covers;
    if (header.extended && restored == header.length) ended = true;
    if (sinceProgress >= kProgressStep) {
      if (!hooks.reportProgress(restored, decoder.bytesIn())) return VEXM_ERROR_CANCELLED;
      sinceProgress = 0;
      if (writer.failed()) return VEXM_ERROR_WRITE;
    }
  }

  if (header.extended) {
    // The compressor codes the end token in both layouts. With the length
    // known it can be read whatever the end context's insertion count: a
    // match flag, then the end symbol. An empty input, and one of a whole
    // number of blocks, end at the first position of an emptied window,
    // whose context is 0.
    const int endContext = window_.blockDone ? 0 : contextAt(buffer, window_.position);
    endContext_ = endContext;
    if (!flags.decodeFlag(decoder, endContext)) return streamFault(reader);
    if (lengths.decodeLength(decoder, history) != MatchLengthModel::kEndOfStream) return streamFault(reader);
  }
  if (decoder.damaged() || reader.atEnd()) return streamFault(reader);
  if (!decoder.flushMatches()) return VEXM_ERROR_CORRUPT;
  // The stream ends with the last byte of the data.
  reader.get();
  if (reader.failed()) return VEXM_ERROR_READ;
  if (!reader.atEnd()) return VEXM_ERROR_CORRUPT;

  if (!hooks.reportProgress(restored, decoder.bytesIn())) return VEXM_ERROR_CANCELLED;
  if (!writer.finish()) return VEXM_ERROR_WRITE;
  return VEXM_OK;
}

}  // namespace vexm
