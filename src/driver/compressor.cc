// compressor.cc - the compression loop.
//
// Token order at window position p, context c with n insertions this block:
//   the search selects c's list (filtered after a match) and chooses;
//   flag (only if n > 0); for a match its copy count, the history bit, the
//   candidate index (only if n >= 2) and the update of the chosen slot; for
//   a literal its two nibbles, unless it directly follows a match (its byte
//   is then the one after the match's source and is not coded). Every
//   covered byte is then entered into the table, and the token's kind is
//   noted for the next token's list. The decompressor makes the same calls
//   in the same order.
// After the last byte: a match flag and the end-of-stream length symbol.
#include "driver/driver.h"
#include "rolz/match_finder.h"

namespace vexm {

CompressionDriver::CompressionDriver(int slotCount) : table_(window_, slotCount, true), slotCount_(slotCount) {}

void CompressionDriver::resetForRun() {
  models_.resetForRun(table_, endContext_);
  table_.resetForRun();
  window_.blockDone = true;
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

  format::writeHeader(writer, slotCount_);

  bool moreInput = true;
  bool partialBlock = false;  // the last block loaded holds 1 to kBlockSize - 1 bytes
  std::uint8_t history = 0;
  ProgressCount progress;

  for (;;) {
    if (window_.blockDone) {
      if (!moreInput) break;
      startBlock(window_, table_);
      std::size_t loaded = reader.read(buffer + kFirstPosition, kBlockSize);
      if (reader.failed()) return VEXM_ERROR_READ;
      window_.limit = static_cast<std::int32_t>(loaded) + 1;
      if (loaded == 0) break;  // the end token goes to position 2 of the empty window
      if (loaded < static_cast<std::size_t>(kBlockSize)) {
        moreInput = false;
        partialBlock = true;
      }
    }

    const MatchChoice choice = finder.find();
    const std::int32_t position = window_.position;
    const int context = contextAt(buffer, position);
    const std::int32_t candidates = table_.insertionCount(context);
    std::uint32_t covers;
    if (choice.isMatch()) {
      flags.encodeFlag(encoder, context, true);
      lengths.encodeLength(encoder, choice.length, history);
      history = pushMatch(history);
      table_.encodeIndex(encoder, candidates, choice.candidate);
      table_.recordMatch(context, choice.candidate);
      covers = static_cast<std::uint32_t>(choice.copyCount());
      for (std::uint32_t i = 0; i < covers; ++i) table_.advance();
      table_.noteMatch(choice.candidate.source, choice.copyCount());
    } else {
      if (candidates > 0) flags.encodeFlag(encoder, context, false);
      if (!table_.afterMatch()) literals.encodeLiteral(encoder, window_, position);
      history = pushLiteral(history);
      table_.advance();
      table_.noteLiteral();
      covers = 1;
    }

    if (progress.add(covers)) {
      if (!hooks.reportProgress(progress.total, encoder.bytesOut())) return VEXM_ERROR_CANCELLED;
      progress.sinceReport = 0;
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
  // Otherwise the decoder would never meet the end token: the file states
  // the restored length instead.
  if (!endReadable) format::stateLength(writer, slotCount_, progress.total);

  if (!hooks.reportProgress(progress.total, encoder.bytesOut())) return VEXM_ERROR_CANCELLED;
  if (!writer.finish()) return VEXM_ERROR_WRITE;
  return VEXM_OK;
}

}  // namespace vexm
