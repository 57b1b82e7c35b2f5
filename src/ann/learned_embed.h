// The learned static embedder: a text to a unit vector without a neural
// network. Each word of the text gets its learned vector, or the sum of the
// vectors of its character n-grams when the model does not know it; each
// word vector is cleaned of the model's mean and dominant directions,
// normalised and weighted by the word's rarity; the weighted average loses
// the model's weighted text directions and is normalised. All tables are
// read in place from the mapped model (learned_model.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ann/learned_model.h"

namespace tembic {

// Which static embedder made a vector index, as the model tier record
// names it.
struct ModelIdentity {
  std::string model_id;
  std::string normalization;
  uint64_t dim = 0;
  uint32_t version = 0;
  bool learned = false;
};

// { "learned-static", "l2", dim, 1, true }.
ModelIdentity learned_static_identity(uint64_t dim);
// { "lexical-hash", "l2", dim, 2, false }: the token-hashing embedder's.
ModelIdentity lexical_hash_identity(uint64_t dim);
// Equal texts (bytes) and equal numbers and flag.
bool dense_identity_eq(const ModelIdentity& a, const ModelIdentity& b);

// A table of `entries` texts in text order, as a bisection reads it: entry
// e's text is text[offsets[e], offsets[e + 1]); position i of the order is
// entry order[i], or entry i itself when `order` is empty.
struct SortedTextTable {
  uint64_t entries = 0;
  std::span<const uint64_t> offsets;
  std::span<const uint32_t> order;
  std::span<const uint8_t> text;
};

// The model's term, gram (empty when Hashed) and word tables.
SortedTextTable term_table(const LearnedModel& model);
SortedTextTable gram_table(const LearnedModel& model);
SortedTextTable word_table(const LearnedModel& model);

// The entry whose text is `text` (byte comparison), found by bisection over
// positions [0, entries); none when absent, and none as well when an entry,
// offset or text range met on the way lies outside its table.
std::optional<uint64_t> lookup_sorted_text(const SortedTextTable& table, std::string_view text);

// Writes the embedding of `text` into `out` (normally D floats): a unit
// vector, or all zeros when no word contributes. Entries beyond D stay 0; a
// shorter `out` takes the first components. In Hashed mode the n-gram
// g's row is FNV-1a 64 of g modulo gram_count, and with gram_count 0 the
// n-grams add nothing. Never fails; reads only the shared model, so any
// number of threads may embed at once. Allocates the word list, one
// D-vector and the n-grams of each word missing from the term table.
void learned_embed(const LearnedModel& model, std::string_view text, std::span<float> out);

}  // namespace tembic
