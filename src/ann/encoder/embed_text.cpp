/*
 * Takes a query from text to a unit-length row: the instruction is put in front, the ids are cut
 * to the model's position budget, one forward pass runs and the row is scaled. Counting ids uses
 * the same cut, so both agree on the limit.
 */
#include "ann/encoder/embed_text.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "ann/encoder/encoder_forward.h"
#include "ann/encoder/wordpiece_tokenizer.h"

namespace tembic {

void fit_position_budget(std::vector<uint32_t>& ids, uint64_t budget) {
  if (ids.size() <= budget) return;
  // Saved before the resize drops it. With a budget of 4, the ids 1 2 3 4 5 9 become 1 2 3 9. A
  // budget of 0 would wrap in the subtraction below.
  const uint32_t last = ids.back();
  ids.resize(budget - 1);
  ids.push_back(last);
}

std::vector<uint32_t> encode_within_budget(const WordPieceTokenizer& tokenizer, std::string_view text,
                                           uint64_t budget) {
  // The cut keeps the first budget − 1 ids and the last, so reading stops
  // once budget − 1 ids exist.
  const std::size_t stop_after = budget - 1 < SIZE_MAX ? static_cast<std::size_t>(budget - 1) : SIZE_MAX;
  std::vector<uint32_t> ids = wordpiece_encode(tokenizer, text, stop_after);
  fit_position_budget(ids, budget);
  return ids;
}

void normalize_embedding(std::vector<float>& row) {
  double sum = 0.0;
  for (float v : row) sum += static_cast<double>(v) * static_cast<double>(v);
  // Written as a negation so that NaN, for which every comparison is false, also returns here.
  if (!(sum > 0.0)) return;
  const double norm = std::sqrt(sum);
  for (float& v : row) v = static_cast<float>(static_cast<double>(v) / norm);
}

Result<std::vector<float>> embed_text(const EncoderModel& model, std::string_view text) {
  std::string query;
  query.reserve(kQueryInstruction.size() + text.size());
  query.append(kQueryInstruction).append(text);
  auto weights = bind_encoder_weights(model);
  if (!weights) return fail(std::move(weights).error());
  std::vector<std::vector<uint32_t>> batch(1,
                                           encode_within_budget(model.tokenizer, query, model.config.max_trained_positions));
  auto rows = encoder_forward(*weights, batch);
  if (!rows) return fail(std::move(rows).error());
  if (rows->empty()) return fail_msg("encoder: batch of one produced no row (invariant)");
  // The batch held one sequence, so the last row is its only row.
  std::vector<float> row = std::move(rows->back());
  normalize_embedding(row);
  return row;
}

uint64_t tokenize_for_encoder(const EncoderModel& model, std::string_view text) {
  return encode_within_budget(model.tokenizer, text, model.config.max_trained_positions).size();
}

}  // namespace tembic
