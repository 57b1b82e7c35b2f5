/*
 * Decides whether a query may use the searcher's postings and intersects the posting lists of its
 * terms. Both steps first reduce the tokens with distinct_terms, so a repeated token costs one
 * lookup and the order of the words does not matter. The intersection takes the shortest list as
 * its candidates and removes those missing from the other lists, so its cost follows the rarest
 * term.
 */
#include "index/search/posting_lists.h"

#include <algorithm>

#include "index/search/searcher.h"

namespace tembic {
namespace {

// Searches the half-open range [lo, hi). For nodes 3, 7, 9 and node 9, the first probe reads 7 and
// moves lo to 2, and the second finds 9. An empty list gives false without a read.
bool list_holds(std::span<const uint8_t> list, uint32_t node) {
  uint64_t lo = 0, hi = posting_record_count(list);
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const uint32_t at = posting_record(list, mid).node;
    if (at == node) return true;
    if (at < node) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> distinct_terms(std::span<const std::string> tokens) {
  std::vector<std::string> terms(tokens.begin(), tokens.end());
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

const Postings* query_postings(const Searcher& searcher, std::span<const std::string> tokens) {
  if (!searcher.postings || tokens.empty()) return nullptr;
  const Postings& postings = *searcher.postings;
  for (const std::string& term : distinct_terms(tokens)) {
    // A term that is merely absent passes here; only damage turns the postings down.
    if (postings_find(postings, term).found != PostingsFound::Damaged) continue;
    searcher.late_warm_status.add(postings_structure_sound(postings)
                                      ? "postings.bin: a damaged posting list; the queries that hold its term "
                                        "are answered without the postings"
                                      : "postings.bin: damaged; postings off");
    return nullptr;
  }
  return &postings;
}

std::vector<uint64_t> postings_conjunction(const Postings& postings, std::span<const std::string> tokens) {
  const std::vector<std::string> terms = distinct_terms(tokens);
  if (terms.empty()) return {};
  std::vector<std::span<const uint8_t>> lists;
  lists.reserve(terms.size());
  for (const std::string& term : terms) {
    const auto list = postings_lookup(postings, term);
    if (!list) return {};
    lists.push_back(*list);
  }
  // The stable sort keeps lists of equal length in the byte order of their terms, so the candidate
  // order is reproducible.
  std::stable_sort(lists.begin(), lists.end(), [](std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return posting_record_count(a) < posting_record_count(b);
  });
  std::vector<uint32_t> candidates;
  candidates.reserve(posting_record_count(lists.front()));
  for (uint64_t i = 0; i < posting_record_count(lists.front()); ++i)
    candidates.push_back(posting_record(lists.front(), i).node);
  for (size_t l = 1; l < lists.size() && !candidates.empty(); ++l)
    std::erase_if(candidates, [&](uint32_t node) { return !list_holds(lists[l], node); });
  return std::vector<uint64_t>(candidates.begin(), candidates.end());
}

}  // namespace tembic
