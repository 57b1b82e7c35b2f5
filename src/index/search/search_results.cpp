/*
 * Runs a query and renders its answer as text. A query that splits into phrases goes through the
 * conjunction search, which returns finished hits; any other goes through the single-query search,
 * whose fused ids are looked up in the graph here. Both end in the same line writer, so their
 * output differs only in the phrase marks of the provenance and in the one-line answer for an
 * eliminated conjunction.
 */
#include "index/search/search_results.h"

#include <charconv>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "graph/node_kind.h"
#include "index/search/open_index_cache.h"
#include "index/search/phrase_conjunction.h"
#include "index/search/query_phrases.h"
#include "index/search/query_text_escape.h"
#include "index/search/search_hit.h"
#include "index/search/searcher.h"
#include "index/search/single_query.h"
#include "kg/node_access.h"

namespace tembic {

// With `explain`, score 0.5, id 7 and one entry of phrase 0, channel "name", rank 2, the line ends
// in "  (id 7; p1:name#2)" and starts with "0.5000". Name and path pass through append_line_text,
// while kind and channel are appended as they are.
void append_search_result_line(std::string& out, float score, std::string_view name, std::string_view kind,
                               std::string_view path, uint64_t id, std::span<const ChannelRank> provenance,
                               bool explain) {
  out += format_search_score(score);
  out += "  ";
  append_line_text(out, name);
  out += " [";
  out += kind;
  out += "] ";
  append_line_text(out, path);
  if (explain) {
    out += "  (id ";
    out += std::to_string(id);
    for (const ChannelRank& e : provenance) {
      out += "; ";
      if (e.phrase) {
        out += 'p';
        out += std::to_string(*e.phrase + 1);
        out += ':';
      }
      out += e.channel;
      out += '#';
      out += std::to_string(e.rank);
    }
    out += ')';
  }
  out += '\n';
}

namespace {

std::string nothing_survived_line(const SearchOutcome& outcome) {
  const uint64_t p = outcome.eliminated_phrase;
  std::string out = "(no results: phrase " + std::to_string(p + 1) + "/" + std::to_string(outcome.phrases.size()) + " ";
  // A phrase index past the list quotes an empty text instead of reading out of bounds.
  append_quoted_query_text(out, p < outcome.phrases.size() ? outcome.phrases[p] : std::string_view());
  out += " eliminated all candidates; per-phrase pools: ";
  for (size_t i = 0; i < outcome.pools.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(outcome.pools[i]);
  }
  out += " at depth " + std::to_string(outcome.depth) + ")\n";
  return out;
}

}  // namespace

std::string format_search_score(float score) {
  // Room for any double in this format: at most 309 digits before the point, plus sign, point and
  // four decimals, 315 characters in all. So to_chars cannot run out of space and its error code
  // needs no check.
  char buf[400];
  const std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, static_cast<double>(score), std::chars_format::fixed, 4);
  // to_chars writes no terminating zero; `r.ptr` marks the end.
  return std::string(buf, r.ptr);
}

Result<std::string> render_search_results(const Searcher& searcher, std::string_view query, uint64_t k,
                                          const SearchFilter& filter, bool explain) {
  std::string out;
  // The parse only chooses the route; the conjunction search is handed the whole query text again.
  if (!parse_query_phrases(query)) {
    Result<std::vector<FusedHit>> fused = run_single_query(searcher, query, k, filter);
    if (!fused) return fail(std::move(fused).error());
    for (const FusedHit& hit : *fused) {
      const std::optional<NodeRecord> row = node_row(searcher.graph, hit.id);
      if (!row) continue;
      // Built only when it will be printed. A single query has no phrase, so its entries carry no
      // "p" mark.
      const std::vector<ChannelRank> provenance = explain ? fused_hit_provenance(hit, std::nullopt)
                                                          : std::vector<ChannelRank>();
      append_search_result_line(out, hit.score, row->name, node_kind_name(row->kind), row->path, hit.id, provenance, explain);
    }
    return out;
  }
  Result<SearchOutcome> outcome = run_phrase_conjunction(searcher, query, k, filter);
  if (!outcome) return fail(std::move(outcome).error());
  // Both conditions matter: an eliminated outcome that still carries hits prints them as usual.
  if (outcome->kind == OutcomeKind::Eliminated && outcome->hits.empty()) return nothing_survived_line(*outcome);
  for (const SearchHit& hit : outcome->hits)
    append_search_result_line(out, hit.score, hit.node.name, hit.node.kind, hit.node.path, hit.node.id, hit.provenance,
                    explain);
  return out;
}

Result<std::string> run_index_search(const std::string& index_dir, std::string_view query, uint64_t k,
                                     bool explain) {
  Result<std::shared_ptr<const Searcher>> searcher = open_generation_for_search(index_dir);
  if (!searcher) return fail(std::move(searcher).error());
  // The local shared_ptr keeps the generation open until the text, which owns its characters, is
  // built.
  return render_search_results(**searcher, query, k, SearchFilter{}, explain);
}

}  // namespace tembic
