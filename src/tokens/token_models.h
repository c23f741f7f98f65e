// token_models.h - every adaptive model of a run, built once, never reset.
#ifndef VEXM_TOKENS_TOKEN_MODELS_H
#define VEXM_TOKENS_TOKEN_MODELS_H

#include "literal/literal_coder.h"
#include "tokens/match_flag_model.h"
#include "tokens/match_length_model.h"

namespace vexm {

struct TokenModels {
  MatchFlagModel flags;
  MatchLengthModel lengths;
  LiteralCoder literals;
};

}  // namespace vexm

#endif  // VEXM_TOKENS_TOKEN_MODELS_H
