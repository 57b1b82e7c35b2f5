/*
 * Finds nodes by name: it gathers candidate ids, grades each one's stored name and keeps the best
 * of them. Postings only narrow the candidates. Both the postings loop and the parallel scan go
 * through grade_node, so the filter and the grading rules are the same on either path.
 */
#include "index/search/name_channel.h"

#include <algorithm>
#include <tuple>

#include "base/identifier_tokens.h"
#include "base/par_collect.h"
#include "index/search/best_first.h"
#include "index/search/candidate_pool.h"
#include "index/search/posting_lists.h"
#include "index/search/searcher.h"
#include "kg/node_access.h"

namespace tembic {
namespace {

struct NameMatch {
  uint8_t grade = 0;
  uint64_t length = 0;
  uint64_t id = 0;
};

// Grade outweighs length, so a grade 1 name of 20 bytes comes before a grade 2 name of 4. The id
// settles what is left, which makes the cut to the pool deterministic.
bool before(const NameMatch& a, const NameMatch& b) {
  return std::tie(a.grade, a.length, a.id) < std::tie(b.grade, b.length, b.id);
}

// Appends the match of node `id` to `out` when it has one.
void grade_node(const Searcher& searcher, std::string_view query, std::span<const std::string> query_tokens,
                const ResolvedFilter& filter, uint64_t id, std::vector<NameMatch>& out) {
  if (filter.is_set() && !node_passes_filter(filter, searcher, id)) return;
  const std::optional<NodeRecord> row = node_row(searcher.graph, id);
  if (!row) return;
  if (const std::optional<uint8_t> grade = name_grade(query, query_tokens, row->name))
    out.push_back({*grade, row->name.size(), id});
}

}  // namespace

// Tries the strictest test first and returns at the first that holds. For query tokens "open",
// "file", a name with just those tokens in that order gets 1, one with "file", "open", "cache"
// gets 2, and one with only "open" gets none.
std::optional<uint8_t> name_grade(std::string_view query, std::span<const std::string> query_tokens,
                                  std::string_view name) {
  if (name == query) return 0;
  // Without this return, the all_of below would hold for an empty token list and every name would
  // match.
  if (query_tokens.empty()) return std::nullopt;
  const std::vector<std::string> tokens = identifier_tokens(name);
  if (std::ranges::equal(tokens, query_tokens)) return 1;
  const bool all_held = std::ranges::all_of(
      query_tokens, [&](const std::string& t) { return std::find(tokens.begin(), tokens.end(), t) != tokens.end(); });
  if (all_held) return 2;
  return std::nullopt;
}

std::vector<uint64_t> name_channel(const Searcher& searcher, std::string_view query,
                                   std::span<const std::string> query_tokens, uint64_t pool,
                                   const ResolvedFilter& filter) {
  if (pool == 0) return {};
  std::vector<NameMatch> matches;
  // Holding every token settles neither their order nor the exact text, so ids from the postings
  // are still graded by name.
  if (const Postings* postings = query_postings(searcher, query_tokens)) {
    for (const uint64_t id : postings_conjunction(*postings, query_tokens))
      grade_node(searcher, query, query_tokens, filter, id, matches);
  } else {
    const std::vector<uint64_t> starts = task_starts(searcher.graph.node_count, kNameScanBlock);
    matches = par_ordered_concat<NameMatch>(std::span<const uint64_t>(starts),
                                            [&](uint64_t start, std::vector<NameMatch>& out) {
                                              // The last block may be short: 5000 nodes give the
                                              // ranges 0 to 4095 and 4096 to 4999.
                                              const uint64_t end =
                                                  std::min(searcher.graph.node_count, start + kNameScanBlock);
                                              for (uint64_t id = start; id < end; ++id)
                                                grade_node(searcher, query, query_tokens, filter, id, out);
                                            });
  }
  // The cut waits until all candidates are graded, because the best match may have the highest id.
  keep_best(matches, pool, before);
  std::vector<uint64_t> ids;
  ids.reserve(matches.size());
  for (const NameMatch& m : matches) ids.push_back(m.id);
  return ids;
}

}  // namespace tembic
