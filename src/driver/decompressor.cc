// decompressor.cc - the decompression loop.
//
// It mirrors the compressor token by token and makes every model and table
// update at the same point; instead of searching, it rebuilds the list the
// compressor searched and copies from the decoded candidate. Every block is
// taken to be full, since the input length is not known (except in the
// length-stated layout, which is checked to its end token all the same).
//
// A file that comes with its trailer (a length-stated file from a source
// without seek, or any file the caller pushes) is decoded as it arrives,
// behind a gate: a token starts only while kTokenReadBound bytes that are
// not the trailer are unread, so that it has all of its bytes and is not
// the end token. Only the trailer and that look-ahead are ever held back.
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

std::size_t DecompressionDriver::reachedBytes() const {
  return kContextTableBytes + window_.reachedBytes() + (table_ ? table_->reachedBytes() : 0) +
         models_.literals.reachedBytes();
}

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
                                       std::uint64_t maxOutput, const RunHooks& hooks, StreamArrival arrival) {
  if (used_) resetForRun();
  reader_ = &reader;
  decoder_.emplace(reader);
  hooks_ = hooks;
  progress_ = {};
  history_ = 0;
  arrival_ = arrival;
  slotCount_ = layout.slotCount;
  stated_ = layout.lengthStated;
  lengthKnown_ = !stated_ || arrival == StreamArrival::kPulled;
  maxOutput_ = maxOutput;
  outputLimit_ = stated_ && lengthKnown_ ? layout.restoredLength : maxOutput;
  pastLimit_ = stated_ && lengthKnown_ ? VEXM_ERROR_CORRUPT : VEXM_ERROR_LIMIT;
  gate_ = arrival == StreamArrival::kPulled ? 1 : kTokenReadBound;
  served_ = window_.position;
  ended_ = stated_ && lengthKnown_ && layout.restoredLength == 0;
  started_ = gateClosed_ = deferred_ = waiting_ = false;
  endChecked_ = false;
  truncated_ = false;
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

  if (!lengthKnown_) reader.holdBack(static_cast<int>(format::kTrailerBytes));
  if (stated_ && lengthKnown_ && layout.restoredLength > maxOutput) return fail(VEXM_ERROR_LIMIT);
  // A stream that comes with its trailer starts once its first bytes are in.
  if (arrival != StreamArrival::kPulled) return VEXM_OK;
  started_ = true;
  // The length-stated header holds the stream's first byte.
  if (decoder_->start(stated_) != 0) return fail(VEXM_ERROR_CORRUPT);
  return VEXM_OK;
}

namespace {

// A token step's exit: false, with `failure` as the run's status, where
// `ok` does not hold.
VEXM_ALWAYS_INLINE inline bool check(bool ok, vexm_status failure, vexm_status* status) {
  if (!ok) [[unlikely]] *status = failure;
  return ok;
}

}  // namespace

// What the decoding loop keeps in locals from one token to the next, not in
// members that the window's byte stores could alias: the coder, the token
// history and the count of restored bytes.
struct DecompressionDriver::TokenState {
  RangeDecoder decoder;
  std::uint8_t history;
  ProgressCount progress;
  // What a decoded literal found for a literal at the next position.
  LiteralCoder::HighContexts nextLiteral{};
  bool nextLiteralKnown = false;
};

// The copy count, the list and the index, then the table's upkeep, which
// copies the match into the window.
VEXM_ALWAYS_INLINE inline bool DecompressionDriver::decodeMatch(TokenState& state, std::int32_t position,
                                                                int context, std::int32_t candidates,
                                                                std::uint32_t* covers, vexm_status* status) {
  CandidateTable& table = *table_;
  std::uint8_t* const buffer = window_.buffer;
  const int copyCount = models_.lengths.decodeCopyCount(state.decoder, state.history);
  if (copyCount == MatchLengthModel::kEndOfStream && !stated_) {
    ended_ = true;
    return false;
  }
  if (!check(copyCount >= format::kMinCopyCount, VEXM_ERROR_CORRUPT, status)) return false;
  // A match ends two bytes before the block's end at the latest.
  if (!check(position + copyCount - 1 <= kFullLimit - 2, VEXM_ERROR_CORRUPT, status)) return false;
  if (!check(outputLimit_ - state.progress.total >= static_cast<std::uint64_t>(copyCount), pastLimit_, status)) {
    return false;
  }
  table.selectList(context);
  state.history = pushMatch(state.history);
  Candidate chosen;
  if (!check(decodeIndex(state.decoder, table.currentList(), candidates, &chosen), VEXM_ERROR_CORRUPT, status)) {
    return false;
  }
  table.takeMatch(context, chosen, copyCount, [&] { copyMatch(buffer, position, chosen.source, copyCount); });
  *covers = static_cast<std::uint32_t>(copyCount);
  return true;
}

// The byte, decoded or implied, then the table's upkeep.
VEXM_ALWAYS_INLINE inline bool DecompressionDriver::decodeLiteral(TokenState& state, std::int32_t position,
                                                                  const LiteralCoder::HighContexts& at,
                                                                  vexm_status* status) {
  CandidateTable& table = *table_;
  if (!check(outputLimit_ != state.progress.total, pastLimit_, status)) return false;
  std::uint8_t* const buffer = window_.buffer;
  // A literal right after a match is the byte that followed the match's
  // source.
  if (table.lastWasMatch()) {
    buffer[position] = table.impliedByte();
  } else {
    // The literal's position enters the list of this context once the
    // byte is known: its lines are asked for while it is decoded.
    table.prefetchInsertion(static_cast<int>(at.wideKey));  // the position's context
    // Once the high nibble is known, the records of the contexts the next
    // token can have are asked for, and the model 6 tables its literal can
    // use where they are found without a load; once the byte is, the next
    // literal's first tables, while this one's low nibble is still being
    // learnt.
    const std::uint32_t nearByte = at.c16 >> 8;
    const std::uint32_t farByte = at.c16 & 0xFF;
    LiteralCoder& literals = models_.literals;
    buffer[position] = literals.decodeLiteral(
        state.decoder, at,
        [&](int high) {
          const auto h = static_cast<std::uint32_t>(high);
          models_.flags.prefetchFollowers(nearByte, h);
          table.prefetchFollowers(nearByte, h);
          literals.prefetchNextHigh(h, nearByte, farByte);
        },
        [&](int byte) {
          state.nextLiteral =
              literals.prefetchHigh(LiteralCoder::highContextsOf(static_cast<std::uint32_t>(byte), nearByte, farByte));
          literals.prefetchNextLow(state.nextLiteral.wideKey);
          state.nextLiteralKnown = true;
        });
  }
  state.history = pushLiteral(state.history);
  table.takeLiteral();
  return true;
}

vexm_status DecompressionDriver::decodeTokens(std::int32_t target, int gate) {
  CandidateTable& table = *table_;
  io::FileByteReader& reader = *reader_;
  TokenState state{*decoder_, history_, progress_};
  MatchFlagModel& flags = models_.flags;
  LiteralCoder& literals = models_.literals;
  const std::uint8_t* const buffer = window_.buffer;
  vexm_status status = VEXM_OK;
  // Decoding stops at the first token boundary at or past `stop`: the
  // target, the block's end (passing its last byte leaves the position one
  // past it) or, with the length stated, where that length is reached.
  std::int32_t stop = std::min(target, window_.limit + 1);
  if (stated_) {
    const std::uint64_t left = outputLimit_ - state.progress.total;
    if (left < static_cast<std::uint64_t>(stop - window_.position)) {
      stop = window_.position + static_cast<std::int32_t>(left);
    }
  }

  for (;;) {
    // A reader past its end has no byte unread, so one comparison finds
    // both that and a closed gate.
    if (state.decoder.damaged() || reader.unread() < gate) [[unlikely]] {
      if (!check(!state.decoder.damaged() && !reader.atEnd(), streamFault(reader), &status)) break;
      if (gate > 1) {
        gateClosed_ = true;
        break;
      }
    }

    const std::int32_t position = window_.position;
    // A hint that overlaps the flag's decoding, made by the literal before
    // where it was decoded; a literal reuses the tables it found. A literal
    // right after a match is not decoded: nothing to ask for.
    const LiteralCoder::HighContexts literalAt = table.lastWasMatch()        ? LiteralCoder::HighContexts{}
                                                 : state.nextLiteralKnown ? state.nextLiteral
                                                                          : literals.prefetchHigh(window_, position);
    state.nextLiteralKnown = false;
    const int context = contextAt(buffer, position);
    const std::int32_t candidates = table.insertionCount(context);
    std::uint32_t covers = 1;
    if (candidates > 0 && flags.decodeFlag(state.decoder, context)) {
      table.prefetchLikelySources(context);
      if (!decodeMatch(state, position, context, candidates, &covers, &status)) break;
    } else if (!decodeLiteral(state, position, literalAt, &status)) {
      break;
    }

    if (state.progress.add(covers)) {
      if (!check(hooks_.reportProgress(state.progress.total, state.decoder.bytesIn()), VEXM_ERROR_CANCELLED,
                 &status)) {
        break;
      }
      state.progress.sinceReport = 0;
    }
    if (position + static_cast<std::int32_t>(covers) >= stop) break;
  }
  if (stated_ && lengthKnown_ && state.progress.total == outputLimit_) ended_ = true;

  *decoder_ = state.decoder;
  history_ = state.history;
  progress_ = state.progress;
  return status;
}

DecompressionDriver::Admission DecompressionDriver::admit(vexm_status* status) {
  io::FileByteReader& reader = *reader_;
  const bool pulled = arrival_ == StreamArrival::kPulledWithTrailer;
  for (;;) {
    if (pulled) {
      if (deferred_) {
        while (!reader.inputEnded()) {
          reader.dropUnread();
          reader.topUp(io::kStreamBufferSize);
        }
      } else {
        reader.topUp(kTokenReadBound);
      }
      if (reader.failed()) {
        *status = VEXM_ERROR_READ;
        return Admission::kFail;
      }
    } else if (deferred_) {
      reader.dropUnread();
    }
    if (deferred_) {
      if (!reader.inputEnded()) return Admission::kWait;
      *status = learnLength();
      return Admission::kFail;
    }
    if (reader.inputEnded()) {
      // Every byte is in: the gate has done its work.
      if (!lengthKnown_ && (*status = learnLength()) != VEXM_OK) return Admission::kFail;
      gate_ = 1;
    }
    if (!started_) {
      // The stream's first bytes: four of the data where the header holds
      // the first.
      if (reader.unread() < (stated_ ? 4 : 5) && gate_ > 1) {
        if (pulled) continue;
        return Admission::kWait;
      }
      started_ = true;
      if (decoder_->start(stated_) != 0) {
        *status = VEXM_ERROR_CORRUPT;
        return Admission::kFail;
      }
    }
    if (gate_ == 1 || reader.unread() >= gate_) return Admission::kGo;
    if (pulled) continue;
    // A pushed ordinary file may end within the bytes in hand, and the
    // bytes after its end are the caller's: a token goes ahead only when it
    // is seen to need no more. Its failure needs none at all.
    if (!stated_ && (decoder_->damaged() || tokenFits())) return Admission::kOneToken;
    return Admission::kWait;
  }
}

bool DecompressionDriver::tokenFits() {
  io::FileByteReader& reader = *reader_;
  CandidateTable& table = *table_;
  const int mark = reader.mark();
  RangeDecoder decoder = *decoder_;
  const std::int32_t position = window_.position;
  // The steps of decodeTokens that read the stream, in its order, and the
  // checks that end a token before it reads more.
  const int context = contextAt(window_.buffer, position);
  const std::int32_t candidates = table.insertionCount(context);
  if (candidates > 0 && models_.flags.peekFlag(decoder, context)) {
    const int copyCount = models_.lengths.peekCopyCount(decoder, history_);
    if (copyCount >= format::kMinCopyCount && position + copyCount - 1 <= kFullLimit - 2 &&
        outputLimit_ - progress_.total >= static_cast<std::uint64_t>(copyCount)) {
      table.selectList(context);
      Candidate chosen;
      decodeIndex(decoder, table.currentList(), candidates, &chosen);
    }
  } else if (!table.lastWasMatch() && outputLimit_ != progress_.total) {
    models_.literals.peekLiteral(decoder, window_, position);
  }
  const bool fits = !reader.atEnd();
  reader.rewind(mark);
  return fits;
}

vexm_status DecompressionDriver::learnLength() {
  const io::FileByteReader& reader = *reader_;
  const std::uint8_t head[format::kHeadBytes] = {format::kLengthStatedMark, static_cast<std::uint8_t>(slotCount_)};
  std::uint8_t tail[format::kTrailerBytes] = {};
  if (reader.heldCount() == static_cast<int>(format::kTrailerBytes)) {
    std::memcpy(tail, reader.held(), format::kTrailerBytes);
  }
  lengthKnown_ = true;
  format::StreamLayout layout;
  if (!format::parseLayout(head, reader.received(), tail, &layout)) return VEXM_ERROR_CORRUPT;
  // The checks in the order of a run that knows the length from the start:
  // the bound first, then anything past the length, which that run stops at.
  if (layout.restoredLength > maxOutput_) return VEXM_ERROR_LIMIT;
  if (deferred_ || progress_.total > layout.restoredLength) return VEXM_ERROR_CORRUPT;
  outputLimit_ = layout.restoredLength;
  pastLimit_ = VEXM_ERROR_CORRUPT;
  ended_ = progress_.total == outputLimit_;
  return VEXM_OK;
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
  // The stream ends with the last byte of the data; what follows a pushed
  // ordinary file is the caller's.
  if (arrival_ != StreamArrival::kPushed || stated_) {
    reader.get();
    if (reader.failed()) return VEXM_ERROR_READ;
    if (!reader.atEnd()) return VEXM_ERROR_CORRUPT;
  }
  if (!hooks_.reportProgress(progress_.total, decoder.bytesIn())) return VEXM_ERROR_CANCELLED;
  return VEXM_OK;
}

vexm_status DecompressionDriver::next(std::size_t want, const std::uint8_t** data, std::size_t* size) {
  *size = 0;
  waiting_ = false;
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
    int gate = gate_;
    std::size_t step = want < static_cast<std::size_t>(kWindowBytes) ? want : kWindowBytes;
    if (gateClosed_ || !started_) {
      vexm_status status = VEXM_OK;
      switch (admit(&status)) {
        case Admission::kFail: return fail(status);
        case Admission::kWait: waiting_ = true; return VEXM_OK;
        case Admission::kOneToken: gate = 1; step = 1; break;
        case Admission::kGo: gate = gate_; break;
      }
      gateClosed_ = false;
      if (ended_) continue;  // the stated length is reached
    }
    if (const vexm_status status = decodeTokens(window_.position + static_cast<std::int32_t>(step), gate);
        status != VEXM_OK) {
      // While the stated length is unknown, damage and a passed bound are
      // told apart by the length, as where it is known at the start.
      if (!lengthKnown_ && (status == VEXM_ERROR_CORRUPT || status == VEXM_ERROR_LIMIT)) {
        deferred_ = true;
        gateClosed_ = true;
        continue;
      }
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
                                     const RunHooks& hooks, StreamArrival arrival) {
  if (const vexm_status status = begin(reader, layout, maxOutput, hooks, arrival); status != VEXM_OK) return status;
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
