// Node surface embedding: the vector of a node, computed on demand from its
// surface texts with the generation's static embedder, and the hashing
// embedder of one text that gives a query vector comparable with it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "ann/learned_model.h"
#include "kg/knowledge_graph.h"
#include "kg/node_access.h"

namespace tembic {

// The width of the token-hashing embedder every generation gets.
inline constexpr uint32_t kLexicalHashingWidth = 256;

// Token hashing into `width` buckets.
struct LexicalHashing {
  uint32_t width = kLexicalHashingWidth;
  bool operator==(const LexicalHashing&) const = default;
};

// The learned model of "ann.model.bin", shared read-only; its width is the
// model's `dim`. Equal when both hold the same model.
struct Learned {
  std::shared_ptr<const LearnedModel> model;
  bool operator==(const Learned&) const = default;
};

// The static embedder of a generation.
using StaticEmbedder = std::variant<LexicalHashing, Learned>;

// The row width of `embedder`'s vectors: the hashing width, or the model's
// `dim`.
uint32_t static_embedder_width(const StaticEmbedder& embedder);

// The four surface texts of `node`, views of its record, in order: the name
// with `name_prefix` removed from its front when it starts with it (byte
// comparison), the same again, the signature, and the basename of the path
// (the text after its last "/"; the whole path without one, empty when it
// ends with "/").
std::array<std::string_view, 4> node_surface_texts(const NodeRecord& node, std::string_view name_prefix);

// Fills `row` as embed_node_surface does for a node whose record is `node`;
// for scans that have read the record already.
void embed_node_record(const NodeRecord& node, const StaticEmbedder& embedder, std::span<float> row,
                       std::string_view name_prefix);

// Fills `row` (W floats, W ≥ 1; an empty row is left empty) with the vector
// of node `id`'s surface texts. Under `LexicalHashing` every token of each
// text is hashed into the zeroed row, tokens never spanning two
// texts, and the row is then L2-normalised; this allocates nothing. Under
// `Learned` the four texts are joined with one space between neighbours
// (also around empty ones) and the joined text is embedded with
// learned_embed. A node id outside the store gives an all-zero row. Reads
// only shared immutable data; safe from any number of threads, each with
// its own row.
void embed_node_surface(const KnowledgeGraph& g, const StaticEmbedder& embedder, uint64_t id, std::span<float> row,
                        std::string_view name_prefix);

// The `dim` floats of `text` hashed as one surface text and L2-normalised;
// all zero for a text without tokens; empty for dim 0.
std::vector<float> lexical_hash_embed(std::string_view text, uint32_t dim);

}  // namespace tembic
