// The learned embedder on the node surfaces of a real tree: µs per
// `embed_node_surface` under `Learned` (the four texts joined and embedded
// with learned_embed) for a model of realistic size in each gram mode, and
// under `LexicalHashing` for comparison, on one thread.
//
// The nodes are those of `TEMBIC_BENCH_INDEX` (default
// /work/cache/v1-kernels/cargo-vendor-index, built by ann_kernels_bench),
// `TEMBIC_BENCH_LEARNED_NODES` of them (default 100,000) in a fixed
// pseudo-random order. The models, written by the test writer into
// `TEMBIC_BENCH_SCRATCH` (default /work/cache/v3-learned/bench), have D = 256
// and `TEMBIC_BENCH_LEARNED_TERMS` terms (default 100,000): the
// `TEMBIC_BENCH_LEARNED_TREE_TERMS` most frequent words of the tree's node
// surfaces (default 50,000), topped up with made-up words, so the rarer
// words take the n-gram path; a word table of every word of the tree with
// its frequency; 2 token and 2 text
// components; and either 100,000 gram rows (the most frequent n-grams of the
// words) or 2^17 hash buckets. Each figure is the best of three passes. The
// last line is JSON.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "ann/learned_model_writer.h"
#include "ann/embed.h"
#include "ann/encoder/wordpiece_tokenizer.h"
#include "ann/learned_model.h"
#include "base/atomic_file.h"
#include "base/env.h"
#include "base/identifier_tokens.h"
#include "base/safe_fs.h"
#include "index/generation/generation.h"
#include "kg/generation_load.h"
#include "kg/node_access.h"

namespace tembic {
namespace {

constexpr uint32_t kDim = 256;
constexpr uint64_t kGramRows = 100000;
constexpr uint64_t kHashBuckets = uint64_t{1} << 17;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The `n` most frequent keys of `counts`, most frequent first (ties by text).
std::vector<std::string> most_frequent(const std::unordered_map<std::string, uint64_t>& counts, uint64_t n) {
  std::vector<std::pair<uint64_t, std::string>> ranked;
  ranked.reserve(counts.size());
  for (const auto& [text, count] : counts) ranked.push_back({count, text});
  std::sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first > y.first : x.second < y.second;
  });
  std::vector<std::string> out;
  for (uint64_t i = 0; i < ranked.size() && i < n; ++i) out.push_back(ranked[i].second);
  return out;
}

// µs per embedded node surface, the best of three passes over `ids`.
double micros_per_surface(const KnowledgeGraph& g, const StaticEmbedder& embedder, const std::vector<uint64_t>& ids,
                          const std::string& prefix, uint64_t& nonzero) {
  std::vector<float> row(static_embedder_width(embedder));
  double best = 1e300;
  for (int pass = 0; pass < 3; ++pass) {
    nonzero = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (const uint64_t id : ids) {
      embed_node_surface(g, embedder, id, row, prefix);
      nonzero += std::any_of(row.begin(), row.end(), [](float x) { return x != 0.0f; });
    }
    best = std::min(best, seconds_since(t0) * 1e6 / static_cast<double>(ids.size()));
  }
  return best;
}

int run() {
  const std::string tree = env_or("TEMBIC_BENCH_TREE", "/work/cache/trees/cargo-vendor");
  const std::string index_dir = env_or("TEMBIC_BENCH_INDEX", "/work/cache/v1-kernels/cargo-vendor-index");
  const std::string scratch = env_or("TEMBIC_BENCH_SCRATCH", "/work/cache/v3-learned/bench");
  const uint64_t want_nodes = env_u64_or_default("TEMBIC_BENCH_LEARNED_NODES", 100000);
  const uint64_t want_terms = env_u64_or_default("TEMBIC_BENCH_LEARNED_TERMS", 100000);
  const uint64_t tree_terms = env_u64_or_default("TEMBIC_BENCH_LEARNED_TREE_TERMS", 50000);
  if (!make_dirs(scratch)) return std::fprintf(stderr, "cannot make %s\n", scratch.c_str()), 1;

  auto graph = load_generation_graph(current_generation_dir(index_dir));
  if (!graph) return std::fprintf(stderr, "load failed: %s\n", graph.error().message.c_str()), 1;
  const KnowledgeGraph& g = *graph;
  const std::string prefix = tree + "/";

  // Word and n-gram counts over every node's surface.
  std::unordered_map<std::string, uint64_t> word_counts;
  uint64_t total_words = 0;
  for (uint64_t id = 0; id < g.node_count; ++id) {
    const auto node = node_row(g, id);
    if (!node) continue;
    for (const std::string_view text : node_surface_texts(*node, prefix))
      for (std::string& w : identifier_tokens(text)) ++word_counts[std::move(w)], ++total_words;
  }
  std::vector<std::string> terms = most_frequent(word_counts, std::min(tree_terms, want_terms));
  const uint64_t real_terms = terms.size();
  uint64_t covered = 0;
  for (const std::string& t : terms) covered += word_counts[t];
  for (uint64_t i = 0; terms.size() < want_terms; ++i) terms.push_back("zq" + std::to_string(i) + "made");
  std::unordered_map<std::string, uint64_t> gram_counts;
  for (const auto& [word, count] : word_counts)
    for (std::string& gram : word_char_ngrams(word)) gram_counts[std::move(gram)] += count;
  const std::vector<std::string> grams = most_frequent(gram_counts, kGramRows);
  const double missing = 1.0 - static_cast<double>(covered) / static_cast<double>(total_words);
  std::fprintf(stderr, "%llu nodes, %zu distinct words (%llu in all, %.2f%% missing from the terms), %zu n-grams\n",
               static_cast<unsigned long long>(g.node_count), word_counts.size(),
               static_cast<unsigned long long>(total_words), 100 * missing, gram_counts.size());

  std::vector<uint64_t> ids(g.node_count);
  std::iota(ids.begin(), ids.end(), 0);
  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(1));
  ids.resize(std::min<uint64_t>(ids.size(), want_nodes));

  std::string json = "{\"nodes\": " + std::to_string(ids.size()) + ", \"dim\": " + std::to_string(kDim) +
                     ", \"terms\": " + std::to_string(terms.size()) + ", \"terms_from_tree\": " +
                     std::to_string(real_terms) + ", \"missing_share\": " + std::to_string(missing);
  uint64_t nonzero = 0;
  const double lexical = micros_per_surface(g, LexicalHashing{}, ids, prefix, nonzero);
  std::printf("lexical hashing (256): %.3f us per node surface\n", lexical);
  char buf[128];
  std::snprintf(buf, sizeof buf, ", \"lexical_us\": %.3f", lexical);
  json += buf;

  for (const GramMode mode : {GramMode::Vocabulary, GramMode::Hashed}) {
    const bool vocabulary = mode == GramMode::Vocabulary;
    const std::string name = vocabulary ? "vocabulary" : "hashed";
    const std::string path = path_join(scratch, "ann.model." + name + "-" + std::to_string(terms.size()) + ".bin");
    if (!regular_file_size(path)) {
      const auto t0 = std::chrono::steady_clock::now();
      const std::vector<std::string> gram_texts = vocabulary ? grams : std::vector<std::string>(kHashBuckets);
      // The word table: every word of the tree, with its frequency.
      std::vector<std::string> table;
      for (const auto& [word, count] : word_counts) table.push_back(word);
      LearnedModelSpec spec = random_learned_model(kDim, mode, terms, gram_texts, table, 2, 2, 7);
      for (auto& [word, freq] : spec.words) freq = static_cast<double>(word_counts[word]) / total_words;
      if (auto written = write_file_atomic(path, learned_model_bytes(spec)); !written)
        return std::fprintf(stderr, "cannot write %s\n", path.c_str()), 1;
      std::fprintf(stderr, "%s model written in %.1f s\n", name.c_str(), seconds_since(t0));
    }
    auto model = load_learned_model(path);
    if (!model) return std::fprintf(stderr, "%s\n", model.error().message.c_str()), 1;
    const uint64_t file_bytes = model->mapping->size();
    const StaticEmbedder embedder = Learned{std::make_shared<const LearnedModel>(std::move(*model))};
    const double us = micros_per_surface(g, embedder, ids, prefix, nonzero);
    std::printf("learned %s (%u, %.0f MB): %.3f us per node surface, %llu of %zu non-zero\n", name.c_str(), kDim,
                static_cast<double>(file_bytes) / 1e6, us, static_cast<unsigned long long>(nonzero), ids.size());
    std::snprintf(buf, sizeof buf, ", \"%s_us\": %.3f, \"%s_mb\": %.0f", name.c_str(), us, name.c_str(),
                  static_cast<double>(file_bytes) / 1e6);
    json += buf;
  }
  std::printf("%s}\n", json.c_str());
  return 0;
}

}  // namespace
}  // namespace tembic

int main() { return tembic::run(); }
