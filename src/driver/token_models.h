// token_models.h - every adaptive model of a run, built once with its
// driver: the flag and length models of tokens/ and the literal coder of
// literal/, which meet only here.
#ifndef VEXM_DRIVER_TOKEN_MODELS_H
#define VEXM_DRIVER_TOKEN_MODELS_H

#include "literal/literal_coder.h"
#include "rolz/candidate_table.h"
#include "tokens/match_flag_model.h"
#include "tokens/match_length_model.h"

namespace vexm {

struct TokenModels {
  explicit TokenModels(ZeroedArena* arena = nullptr)  // throws std::bad_alloc
      : contextSlots_(takeZeroed<ContextSlot>(arena, format::kContextCount, 64)),
        flags(arena, contextSlots_.get()),
        literals(arena, contextSlots_.get()) {}

 private:
  // What a token looks up under its order-2 context in the flag model and
  // the literal coder (common/context_slot.h).
  ZeroedArray<ContextSlot> contextSlots_;

 public:
  MatchFlagModel flags;
  MatchLengthModel lengths;
  LiteralCoder literals;

  // Back to the initial state for the next run, before `table` is reset:
  // a flag record changes only in a context with insertions in its block
  // (plus the end token's, `endContext`), so a run of one block clears the
  // records of its listed contexts, and a longer run, which has done far
  // more work than that, clears them all.
  void resetForRun(const CandidateTable& table, int endContext) {
    if (table.blocksStarted() > 1) {
      flags.clearAll();
    } else {
      table.forEachListedContext([this](int context) { flags.clear(context); });
      if (endContext != kNoContext) flags.clear(endContext);
    }
    lengths.reset();
    literals.reset();
  }
};

}  // namespace vexm

#endif  // VEXM_DRIVER_TOKEN_MODELS_H
