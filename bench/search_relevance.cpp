// Relevance of free-text search on a real tree (search_corpus.h), with
// labelled queries made from the tree itself: a definition's name as the
// query, or the first words of the doc comment above it read from the
// source, and that definition as the one right answer. Prints MRR@10 and
// the share found in the top 10 of each channel list and of the fused list,
// per kind of query. The channel lists are scored once per query with the
// BM25 list asked for; the fused list is the single query's, as a search
// returns it, so it holds the BM25 list only when the index's switch is on.
//
//   search_relevance [--queries N] [--seed S] [--list]
//
// N labelled queries of each kind (default 100) are drawn from the
// definitions with a seeded generator; --list prints each query with the
// rank of its answer per channel. A channel is one row of `channels()`: a
// name and the ranked ids it gives for one query.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mapped_file.h"
#include "index/search/candidate_pool.h"
#include "index/search/score_candidates.h"
#include "index/search/single_query.h"
#include "kg/node_access.h"
#include "search_corpus.h"

using namespace tembic;

namespace {

constexpr uint64_t kCutoff = 10;

struct LabelledQuery {
  const char* kind;  // "name" or "doc"
  std::string text;
  uint64_t answer = 0;
};

// Everything scored for one query, read by the channel rows.
struct QueryRun {
  ChannelLists lists;
  std::vector<FusedHit> fused;
};

struct Channel {
  const char* name;
  std::function<std::vector<uint64_t>(const QueryRun&)> ranked;
};

std::vector<uint64_t> fused_ids(const std::vector<FusedHit>& hits) {
  std::vector<uint64_t> ids;
  for (const FusedHit& h : hits) ids.push_back(h.id);
  return ids;
}

// The lists measured; a channel that starts delivering adds its row here.
const std::vector<Channel>& channels() {
  static const std::vector<Channel> rows = {
      {"name", [](const QueryRun& r) { return r.lists.name_ids; }},
      {"vector", [](const QueryRun& r) { return r.lists.vector_ids; }},
      {"graph", [](const QueryRun& r) { return r.lists.graph_ids; }},
      {"bm25", [](const QueryRun& r) { return r.lists.bm25_ids; }},
      {"fused", [](const QueryRun& r) { return fused_ids(r.fused); }},
  };
  return rows;
}

bool is_definition(NodeKind kind) {
  switch (kind) {
    case NodeKind::Class:
    case NodeKind::Struct:
    case NodeKind::Interface:
    case NodeKind::Enum:
    case NodeKind::Function:
    case NodeKind::Method:
    case NodeKind::Constructor:
    case NodeKind::Constant:
    case NodeKind::Macro:
    case NodeKind::Union:
    case NodeKind::TypeAlias: return true;
    default: return false;
  }
}

// The words of the doc comment right above byte `start` of `source`: its
// `///` lines (the item's attribute lines skipped), or a `/** ... */` block
// that ends on the line above; lower-cased, letters and digits only.
std::vector<std::string> doc_words_above(std::string_view source, uint32_t start) {
  if (start > source.size()) return {};
  std::vector<std::string> lines;
  bool in_block = false;
  size_t end = source.rfind('\n', start == 0 ? 0 : start - 1);
  while (end != std::string::npos && end > 0) {
    const size_t begin = source.rfind('\n', end - 1);
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    std::string_view line(source.data() + from, end - from);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (!in_block && lines.empty() && line.ends_with("*/")) in_block = true;
    if (in_block) {
      const bool opens = line.starts_with("/**");
      if (line.ends_with("*/")) line.remove_suffix(2);
      if (opens) line.remove_prefix(3);
      else if (line.starts_with("/*")) return {};  // a plain comment, not a doc block
      else if (line.starts_with("*")) line.remove_prefix(1);
      lines.emplace_back(line);
      if (opens) break;
    } else if (line.starts_with("///")) {
      lines.emplace_back(line.substr(3));
    } else if (!line.starts_with("#[")) {
      break;
    }
    if (begin == std::string::npos) break;
    end = begin;
  }
  std::reverse(lines.begin(), lines.end());
  std::vector<std::string> words;
  for (const std::string& line : lines) {
    std::string word;
    for (const char c : line + " ") {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      } else if (!word.empty()) {
        words.push_back(std::move(word));
        word.clear();
      }
    }
  }
  return words;
}

// `count` name queries (definitions whose name no other node has) and
// `count` doc queries (the first eight words of a doc comment of at least
// four words), drawn in a seeded order over the definitions.
std::vector<LabelledQuery> labelled_queries(const KnowledgeGraph& g, const std::string& tree, size_t count,
                                            uint64_t seed) {
  std::unordered_map<std::string_view, uint32_t> name_uses;
  std::vector<uint64_t> definitions;
  for (uint64_t id = 0; id < g.node_count; ++id)
    if (const auto row = node_row(g, id)) {
      ++name_uses[row->name];
      if (is_definition(row->kind) && !row->name.empty()) definitions.push_back(id);
    }
  std::mt19937_64 rng(seed);
  std::shuffle(definitions.begin(), definitions.end(), rng);
  std::vector<LabelledQuery> names, docs;
  for (const uint64_t id : definitions) {
    if (names.size() >= count && docs.size() >= count) break;
    const auto row = node_row(g, id);
    if (names.size() < count && name_uses[row->name] == 1 && row->name.size() >= 4)
      names.push_back({"name", std::string(row->name), id});
    if (docs.size() < count) {
      const std::string path = row->path.starts_with('/') ? std::string(row->path) : tree + "/" + std::string(row->path);
      const Result<MappedFile> source = MappedFile::open(path);
      if (!source) continue;
      std::vector<std::string> words = doc_words_above(
          std::string_view(reinterpret_cast<const char*>(source->data()), source->size()), row->span_start);
      if (words.size() < 4) continue;
      words.resize(std::min<size_t>(words.size(), 8));
      std::string text;
      for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
      docs.push_back({"doc", std::move(text), id});
    }
  }
  names.insert(names.end(), docs.begin(), docs.end());
  return names;
}

// 1-based rank of `answer` in the first kCutoff of `ids`, 0 when absent.
uint64_t rank_of(const std::vector<uint64_t>& ids, uint64_t answer) {
  const size_t n = std::min<size_t>(ids.size(), kCutoff);
  for (size_t i = 0; i < n; ++i)
    if (ids[i] == answer) return i + 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = 100;
  uint64_t seed = 42;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--queries") && i + 1 < argc) count = std::strtoull(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--list")) list = true;
    else {
      std::fprintf(stderr, "usage: search_relevance [--queries N] [--seed S] [--list]\n");
      return 2;
    }
  }
  const std::shared_ptr<const Searcher> searcher = bench::open_bench_searcher();
  if (!searcher) return 1;
  const std::vector<LabelledQuery> queries =
      labelled_queries(searcher->graph, bench::bench_tree_dir(), count, seed);

  struct Tally {
    double reciprocal = 0;
    uint64_t found = 0;
    uint64_t queries = 0;
  };
  std::map<std::pair<std::string, std::string>, Tally> tallies;  // (kind, channel)
  for (const LabelledQuery& q : queries) {
    QueryRun run;
    Result<ChannelLists> lists =
        score_candidates(*searcher, q.text, candidate_pool(kCutoff), SearchFilter{}, true, std::nullopt, std::nullopt);
    Result<std::vector<FusedHit>> fused = run_single_query(*searcher, q.text, kCutoff, SearchFilter{});
    if (!lists || !fused) {
      std::fprintf(stderr, "query %s failed\n", q.text.c_str());
      return 1;
    }
    run.lists = std::move(*lists);
    run.fused = std::move(*fused);
    if (list) std::printf("%s\t%s", q.kind, q.text.c_str());
    for (const Channel& c : channels()) {
      const uint64_t rank = rank_of(c.ranked(run), q.answer);
      for (const std::string& kind : {std::string(q.kind), std::string("all")}) {
        Tally& t = tallies[{kind, c.name}];
        ++t.queries;
        if (rank > 0) {
          ++t.found;
          t.reciprocal += 1.0 / static_cast<double>(rank);
        }
      }
      if (list) std::printf("\t%s:%llu", c.name, static_cast<unsigned long long>(rank));
    }
    if (list) std::printf("\n");
  }

  std::printf("%llu nodes, BM25 switch %s (fused holds the BM25 list only when on); MRR@%llu (found in top %llu)\n",
              static_cast<unsigned long long>(searcher->graph.node_count), searcher->bm25_enabled ? "on" : "off",
              static_cast<unsigned long long>(kCutoff), static_cast<unsigned long long>(kCutoff));
  std::printf("%-6s %8s", "kind", "queries");
  for (const Channel& c : channels()) std::printf(" %16s", c.name);
  std::printf("\n");
  for (const char* kind : {"name", "doc", "all"}) {
    const uint64_t n = tallies[{kind, channels()[0].name}].queries;
    std::printf("%-6s %8llu", kind, static_cast<unsigned long long>(n));
    for (const Channel& c : channels()) {
      const Tally& t = tallies[{kind, c.name}];
      const double q = t.queries == 0 ? 1.0 : static_cast<double>(t.queries);
      std::printf("   %.3f (%5.1f%%)", t.reciprocal / q, 100.0 * static_cast<double>(t.found) / q);
    }
    std::printf("\n");
  }
  return 0;
}
