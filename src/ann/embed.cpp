/*
 * Turns a node's name, signature and path basename, or one free text, into a row of floats. The
 * kind of embedder decides the path: the learned model gets all the texts joined into one string,
 * while hashing adds each token to the row and scales the row at the end. The hashing helper only
 * adds, so its callers zero the row first and normalise it last.
 */
#include "ann/embed.h"

#include <algorithm>
#include <string>

#include "ann/kernels.h"
#include "ann/learned_embed.h"
#include "ann/token_hash.h"

namespace tembic {
namespace {

// The FNV-1a hash of the open token, added to the row when it closes.
struct RowHashSink {
  std::span<float> row;
  uint64_t h = kFnvOffsetBasis;
  void add(uint8_t byte) { h = (h ^ byte) * kFnvPrime; }
  void close() {
    add_token_hash(h, row);
    // Each token starts again from the basis; otherwise its hash would depend on the tokens before
    // it.
    h = kFnvOffsetBasis;
  }
};

std::string_view basename_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::array<std::string_view, 4> node_surface_texts(const NodeRecord& node, std::string_view name_prefix) {
  std::string_view name = node.name;
  if (name.starts_with(name_prefix)) name.remove_prefix(name_prefix.size());
  // Listing the name twice makes its tokens count double under hashing. The views borrow from
  // `node` and must not outlive its strings.
  return {name, name, node.signature, basename_of(node.path)};
}

void hash_text_tokens(std::string_view text, std::span<float> row) {
  RowHashSink sink{row};
  walk_token_bytes(text, sink);
}

void embed_node_surface(const KnowledgeGraph& g, const StaticEmbedder& embedder, uint64_t id, std::span<float> row,
                        std::string_view name_prefix) {
  if (const auto node = node_row(g, id)) {
    embed_node_record(*node, embedder, row, name_prefix);
  } else {
    std::fill(row.begin(), row.end(), 0.0f);
  }
}

void embed_node_record(const NodeRecord& node, const StaticEmbedder& embedder, std::span<float> row,
                       std::string_view name_prefix) {
  std::fill(row.begin(), row.end(), 0.0f);
  if (row.empty()) return;
  const std::array<std::string_view, 4> texts = node_surface_texts(node, name_prefix);
  if (const auto* learned = std::get_if<Learned>(&embedder)) {
    std::string joined;
    // The extra 3 bytes are for the spaces between the four texts.
    joined.reserve(texts[0].size() + texts[1].size() + texts[2].size() + texts[3].size() + 3);
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) joined += ' ';
      joined += texts[i];
    }
    learned_embed(*learned->model, joined, row);
    return;
  }
  for (const std::string_view text : texts) hash_text_tokens(text, row);
  l2_normalize(row);
}

uint32_t static_embedder_width(const StaticEmbedder& embedder) {
  if (const auto* learned = std::get_if<Learned>(&embedder)) return learned->model->dim;
  // The variant has only two alternatives, so this std::get cannot throw once Learned is ruled
  // out; a third alternative would need its own branch here.
  return std::get<LexicalHashing>(embedder).width;
}

std::vector<float> lexical_hash_embed(std::string_view text, uint32_t dim) {
  std::vector<float> row(dim, 0.0f);
  if (row.empty()) return row;
  hash_text_tokens(text, row);
  l2_normalize(row);
  return row;
}

}  // namespace tembic
