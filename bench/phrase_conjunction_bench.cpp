// The phrase conjunction on a real tree of about 1.6M nodes (search_corpus.h)
// at k = 10: conjunctions of 2, 8 and 64 distinct phrases whose first depth
// (50) leaves fewer than 10 survivors, so that every run also scores every
// phrase at the depth of the node count (the deep rung), and as many copies
// of one phrase, which the first depth answers. Each run reports its time,
// the process's peak resident set while it ran (the peak is reset before
// each run), how far that peak rose above the resident set at its start,
// what N floats per phrase come to, and what the ids of the phrases' kept
// lists come to at the run's last depth.
//
// The phrases come from the tree: the most frequent name token as an anchor,
// each phrase that anchor and one of the next most frequent tokens
// ("get type" AND "get set" …), so the full depth finds nodes every phrase
// both ranks and touches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/identifier_tokens.h"
#include "index/search/candidate_pool.h"
#include "index/search/phrase_conjunction.h"
#include "index/search/score_candidates.h"
#include "index/search/searcher.h"
#include "kg/node_access.h"
#include "search_corpus.h"

namespace tembic {
namespace {

constexpr uint64_t kResults = 10;

const Searcher* searcher() {
  static const std::shared_ptr<const Searcher> s = bench::open_bench_searcher();
  return s.get();
}

// Name tokens by how many nodes' names hold them, most first, ties by text.
const std::vector<std::string>& frequent_name_tokens() {
  static const std::vector<std::string> tokens = [] {
    std::map<std::string, uint64_t> counts;
    const KnowledgeGraph& g = searcher()->graph;
    for (uint64_t id = 0; id < g.node_count; ++id)
      if (const auto row = node_row(g, id)) {
        std::vector<std::string> t = identifier_tokens(row->name);
        std::sort(t.begin(), t.end());
        t.erase(std::unique(t.begin(), t.end()), t.end());
        for (std::string& s : t)
          if (s.size() > 1) ++counts[std::move(s)];
      }
    std::vector<std::pair<uint64_t, std::string>> ranked;
    for (auto& [t, n] : counts) ranked.emplace_back(n, t);
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::string> out;
    for (auto& [n, t] : ranked) out.push_back(std::move(t));
    return out;
  }();
  return tokens;
}

std::string conjunction_phrase(size_t p) {
  const std::vector<std::string>& t = frequent_name_tokens();
  return t[0] + " " + t[1 + p];
}

// Kept ids of `phrases` scored at `depth`: what a rung holds of each
// phrase's scoring besides its scores (the name, vector cut below 2.0,
// graph and BM25 lists).
uint64_t kept_list_ids(const Searcher& s, const std::vector<std::string>& phrases, uint64_t depth) {
  uint64_t kept = 0;
  for (const std::string& phrase : phrases) {
    Result<ChannelLists> lists =
        score_candidates(s, phrase, depth, SearchFilter{}, s.bm25_enabled, std::nullopt, std::nullopt);
    if (!lists) continue;
    kept += lists->name_ids.size() + lists->graph_ids.size() + lists->bm25_ids.size();
    kept += static_cast<uint64_t>(
        std::lower_bound(lists->vector_distances.begin(), lists->vector_distances.end(), 2.0f) -
        lists->vector_distances.begin());
  }
  return kept;
}

// Runs the conjunction of `phrases` at k = 10 on every iteration and checks
// that its last rung ran at `depth`.
void run_conjunction(benchmark::State& state, const std::vector<std::string>& phrases, uint64_t depth) {
  const Searcher& s = *searcher();
  std::string query;
  for (const std::string& phrase : phrases) query += (query.empty() ? "\"" : " AND \"") + phrase + "\"";
  uint64_t peak_kib = 0, rise_kib = 0, hits = 0, last_depth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!bench::reset_peak_rss()) {
      state.SkipWithError("the kernel does not reset the peak resident set (/proc/self/clear_refs)");
      return;
    }
    const uint64_t start_kib = bench::read_rss_kib().now;
    state.ResumeTiming();
    {
      Result<SearchOutcome> outcome = run_phrase_conjunction(s, query, kResults, SearchFilter{});
      if (!outcome) {
        state.SkipWithError(outcome.error().message.c_str());
        return;
      }
      hits = outcome->hits.size();
      last_depth = outcome->depth;
    }
    state.PauseTiming();
    const bench::RssKib rss = bench::read_rss_kib();
    peak_kib = std::max(peak_kib, rss.peak);
    rise_kib = std::max(rise_kib, rss.peak - std::min(rss.peak, start_kib));
    state.ResumeTiming();
  }
  if (last_depth != depth) {
    state.SkipWithError("the conjunction ended at another depth than the case is about");
    return;
  }
  const double mib = 1.0 / (1024.0 * 1024.0);
  state.SetLabel(query.size() > 40 ? query.substr(0, 40) + "…" : query);
  state.counters["phrases"] = static_cast<double>(phrases.size());
  state.counters["nodes"] = static_cast<double>(s.graph.node_count);
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
  state.counters["rise_MiB"] = static_cast<double>(rise_kib) / 1024.0;
  state.counters["Nfloats_MiB"] = static_cast<double>(phrases.size() * s.graph.node_count * sizeof(float)) * mib;
  state.counters["lists_MiB"] = static_cast<double>(kept_list_ids(s, phrases, depth) * sizeof(uint64_t)) * mib;
}

bool corpus_ready(benchmark::State& state, size_t phrases) {
  if (searcher() && frequent_name_tokens().size() > phrases) return true;
  state.SkipWithError("no generation, or too few distinct name tokens");
  return false;
}

// Distinct phrases that leave fewer than 10 survivors at the first depth:
// the run ends at the depth of the node count.
void BM_DeepRung(benchmark::State& state) {
  const size_t phrases = static_cast<size_t>(state.range(0));
  if (!corpus_ready(state, phrases)) return;
  std::vector<std::string> texts;
  for (size_t p = 0; p < phrases; ++p) texts.push_back(conjunction_phrase(p));
  run_conjunction(state, texts, searcher()->graph.node_count);
}

// The anchor token as every phrase: the first depth answers.
void BM_FirstRung(benchmark::State& state) {
  const size_t phrases = static_cast<size_t>(state.range(0));
  if (!corpus_ready(state, phrases)) return;
  run_conjunction(state, std::vector<std::string>(phrases, frequent_name_tokens()[0]), candidate_pool(kResults));
}

BENCHMARK(BM_DeepRung)->ArgName("phrases")->Arg(2)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FirstRung)->ArgName("phrases")->Arg(2)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace tembic

BENCHMARK_MAIN();
