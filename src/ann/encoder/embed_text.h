// The encoder's front door for queries: one text in, its unit-length dense
// embedding out, and the number of token ids a text occupies under the
// model's position budget.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "ann/encoder/encoder_model.h"
#include "base/result.h"

namespace tembic {

// Put in front of every text that `embed_text` embeds.
inline constexpr std::string_view kQueryInstruction = "Represent this query for searching relevant code: ";

// Cuts `ids` to at most `budget` ids (budget at least 2) keeping the last one
// (the [SEP] id): the first budget − 1 ids and then the last.
void fit_position_budget(std::vector<uint32_t>& ids, uint64_t budget);

// The ids of `text` cut to `budget` (at least 2) as `fit_position_budget`
// cuts them, its words read only until the cut's ids exist.
std::vector<uint32_t> encode_within_budget(const WordPieceTokenizer& tokenizer, std::string_view text,
                                           uint64_t budget);

// Scales `row` to length 1: the sum of squares in double precision, each
// element divided by its root in double precision; a row whose sum of
// squares is zero or NaN stays as it is.
void normalize_embedding(std::vector<float>& row);

// The embedding of the query instruction followed by `text`: its ids cut to
// the budget, run through the forward pass as a batch of one, the first
// token's final row normalised to length 1 in double precision (a row whose
// sum of squares is zero or NaN stays as it is). Fails with the binding's or
// the forward pass's message. Only reads the model: any number of threads
// may embed with one model at once.
Result<std::vector<float>> embed_text(const EncoderModel& model, std::string_view text);

// How many ids `text` alone (no instruction) occupies after the budget cut.
uint64_t tokenize_for_encoder(const EncoderModel& model, std::string_view text);

}  // namespace tembic
