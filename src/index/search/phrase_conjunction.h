// A conjunction of quoted phrases: every phrase scored on its own, and a node
// kept only when every phrase both ranks it and shares a token with it, at
// the query's pool first and over every node when too few survive there.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "index/search/search_filter.h"
#include "index/search/search_hit.h"
#include "kg/knowledge_graph.h"

namespace tembic {

struct Searcher;

// The widest conjunction: one bit of a support mask per phrase.
inline constexpr size_t kMaxConjunctionPhrases = 64;

enum class OutcomeKind : uint64_t { Answered = 0, Eliminated = 1, Single = 2 };

struct SearchOutcome {
  OutcomeKind kind = OutcomeKind::Single;
  // Eliminated only: the 0-based phrase that removed the last candidate.
  uint64_t eliminated_phrase = 0;
  // Answered and Eliminated only: the phrases, per phrase how many union
  // candidates it both ranks and supports, and the depth of the last rung.
  std::vector<std::string> phrases;
  std::vector<uint64_t> pools;
  uint64_t depth = 0;
  std::vector<SearchHit> hits;  // empty when Eliminated
};

// A node every phrase kept, with its smallest and its summed phrase score.
struct ConjunctionSurvivor {
  uint64_t id = 0;
  float min = 0;
  float sum = 0;
  bool operator==(const ConjunctionSurvivor&) const = default;
};

// Orders `survivors` by min descending, then sum descending (floats in
// total order), then id ascending, and keeps the first `k`.
void rank_conjunction_survivors(std::vector<ConjunctionSurvivor>& survivors, uint64_t k);

// Bit p set when a token of phrase p (at most 64 phrases) equals a token of
// node `id`'s name, signature or file base name (the path's last "/" piece,
// or the whole path when that piece is empty); 0 for a node that cannot be
// read. Safe from many threads at once.
uint64_t phrase_support_mask(const KnowledgeGraph& g, uint64_t id,
                             std::span<const std::vector<std::string>> phrase_tokens);

// Answers `query`. Not a conjunction: the single query's hits as Single. A
// conjunction: at depth candidate_pool(k) and, when fewer than k survive
// there and that depth is below the node count N, again at depth N; the
// survivors ranked by rank_conjunction_survivors, each scored by its
// smallest phrase score with the entries of the channel lists of the
// last rung that hold it. Errors: the scoring's, and "conjunction supports
// at most 64 phrases (support-mask width)". Support masks run on the
// data-parallel pool; the result does not depend on its thread count.
Result<SearchOutcome> run_phrase_conjunction(const Searcher& searcher, std::string_view query, uint64_t k,
                                             const SearchFilter& filter);

}  // namespace tembic
