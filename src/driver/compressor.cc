// compressor.cc - the compression loop.
//
// Token order at window position p, context c with n insertions this block:
//   flag (only if n > 0), then for a match its copy count, the history bit,
//   the candidate index (only if n >= 2) and the table update; for a literal
//   its two nibbles, unless it directly follows a match (its byte is then the
//   one after the match's source and is not coded). Every covered byte is
//   then entered into the table.
// After the last byte: a match flag and the end-of-stream length symbol.

#include "driver/driver.h"
#include "rolz/match_finder.h"

namespace vexm {

WindowStorage::WindowStorage() : bytes(allocateZeroed<std::uint8_t>(kWindowBytes)) {}

CompressionDriver::CompressionDriver(int slotCount)
    : window_{storage_.bytes.get()}, table_(window_, slotCount, true), slotCount_(slotCount) {}

void CompressionDriver::resetForRun() {
  models_.resetForRun(table_, endContext_);
  table_.resetForRun();
  endContext_ = kNoContext;
  used_ = false;
}

vexm_status CompressionDriver::run(io::FileByteReader& reader, io::FileByteWriter& writer, const RunHooks& hooks) {
  if (used_) resetForRun();
  used_ = true;
  RangeEncoder encoder(writer);
  MatchFinder finder(window_, table_);
  MatchFlagModel& flags = models_.flags;
  MatchLengthModel& lengths = models_.lengths;
  LiteralCoder& literals = models_.literals;
  std::uint8_t* const buffer = window_.buffer;

  writer.put(static_cast<std::uint8_t>(slotCount_));

  bool moreInput = true;
  bool partialBlock = false;  // the last block loaded holds 1 to kBlockSize - 1 bytes
  bool afterMatch = false;
  std::uint8_t history = 0;
  std::uint64_t covered = 0;
  std::uint64_t sinceProgress = 0;

  for (;;) {
    if (window_.blockDone) {
      if (!moreInput) break;
      table_.resetForBlock();
      std::size_t loaded = reader.read(buffer + kFirstPosition, kBlockSize);
      if (reader.failed()) return VEXM_ERROR_READ;
      window_.limit = static_cast<std::int32_t>(loaded) + 1;
      if (loaded == 0) break;  // the end token goes to position 2 of the empty window
      if (loaded < static_cast<std::size_t>(kBlockSize)) {
        moreInput = false;
        partialBlock = true;
      }
    }

    const int length = finder.find();
    const std::int32_t position = window_.position;
    const int context = contextAt(buffer, position);
    const std::int32_t candidates = table_.insertionCount(context);
    std::uint32_t covers;
    if (length >= kMinMatch) {
      afterMatch = true;
      flags.encodeFlag(encoder, context, true);
      lengths.encodeLength(encoder, length, history);
      history = pushMatch(history);
      table_.encodeIndex(encoder, candidates);
      table_.recordMatch();
      covers = static_cast<std::uint32_t>(length - 1);
      for (std::uint32_t i = 0; i < covers; ++i) table_.advance();
    } else {
      if (candidates > 0) flags.encodeFlag(encoder, context, false);
      if (afterMatch) {
        afterMatch = false;
      } else {
        literals.encodeLiteral(encoder, window_, position);
      }
      history = pushLiteral(history);
      table_.advance();
      covers = 1;
    }

    covered += covers;
    sinceProgress += covers;
    if (sinceProgress >= kProgressStep) {
      if (!hooks.reportProgress(covered, encoder.bytesOut())) return VEXM_ERROR_CANCELLED;
      sinceProgress = 0;
      if (writer.failed()) return VEXM_ERROR_WRITE;
    }
  }

  // The decoder reads the end token's flag only if the end position's context
  // has an insertion in its table. Its table also holds the last byte of a
  // partial block, which the decoder (taking every block as full) enters
  // unless that byte's context repeats the one examined just before.
  const int endContext = contextAt(buffer, window_.position);
  bool endReadable = table_.insertionCount(endContext) > 0;
  if (!endReadable && partialBlock) {
    const int lastContext = contextAt(buffer, window_.limit);
    endReadable = lastContext == endContext && lastContext != table_.lastInsertContext();
  }

  endContext_ = endContext;
  flags.encodeFlag(encoder, endContext, true);
  lengths.encodeEndOfStream(encoder, history);
  encoder.flush();

  if (!endReadable) {
    // Extended form: byte 0 is 0 (never a slot count), byte 1 takes the slot
    // count in place of the stream's first byte (always 0), and the restored
    // length follows the stream.
    writer.patch(0, 0);
    writer.patch(1, static_cast<std::uint8_t>(slotCount_));
    for (int i = 0; i < 8; ++i) writer.put(static_cast<std::uint8_t>(covered >> (8 * i)));
  }

  if (!hooks.reportProgress(covered, encoder.bytesOut())) return VEXM_ERROR_CANCELLED;
  if (!writer.finish()) return VEXM_ERROR_WRITE;
  return VEXM_OK;
}

}  // namespace vexm
