// Scoped similarity re-pairing: the prior generation's similar pairs, and the
// swap of the changed files' signature rows into the prior rows followed by
// the pairing (repaired around the moved rows, or in full) and a comparison
// that names every node whose similar_to edges changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "index/incremental/scoped_link/link.h"
#include "resolve/similarity.h"

namespace tembic {

// One changed file: its key and its new signature rows (new id space), and
// the signatures of its prior rows that have no row in the new id space
// (definitions deleted or moved; their `node` is not read).
struct SigSwapEntry {
  uint64_t file_key = 0;
  std::vector<SigRow> rows;
  std::vector<SigRow> departed{};
};

struct ScopedPairing {
  std::vector<SimilarPair> pairs;  // ascending by (a, b, grade)
  std::vector<uint32_t> changed;   // ascending, unique
  std::vector<SigRow> rows;        // the signature rows after the swap
};

// The graph's similar_to pairs, each once from its smaller NodeId, ascending
// by (a, b, grade). A neighbour range outside the adjacency is an error.
ScopedResult<std::vector<SimilarPair>> similar_pairs(const KnowledgeGraph& g);

// The nodes of every pair in one list and not the other (same source, target
// and grade count as equal), ascending and unique; both lists ascending.
std::vector<uint32_t> changed_similar_nodes(std::span<const SimilarPair> prior, std::span<const SimilarPair> fresh);

// The pairing of `fresh` (ascending by node, one row per node) worked out
// from `prior_pairs` (ascending), the pairing of the rows before `removed`
// and `departed` left them and `added` joined them (a departed row's node
// has no id among the fresh rows and is not read): only the nodes that
// share a band group with a moved row are scored again. None when that is
// not sure to give the full pairing's answer (a candidate ceiling on either
// side, a prior pair the rows grade otherwise) or would not save work.
std::optional<std::vector<SimilarPair>> repair_similar_pairs(std::span<const SigRow> fresh,
                                                             std::span<const SigRow> removed,
                                                             std::span<const SigRow> added,
                                                             std::span<const SimilarPair> prior_pairs,
                                                             std::span<const SigRow> departed = {});

// Swaps the entries' rows into `rows` (ordered by the bucket of the owning
// file's key, then the key, with `universe` the prior file blocks ordered by
// first row and `bucket_count` the prior node store's buckets) and re-pairs
// when any row changed. Errors: "scoped: duplicate file in the pairing swap
// set", "scoped: swap file outside the universe", "scoped: sig row outside
// the universe".
ScopedResult<ScopedPairing> scoped_pair_similar(std::span<const FileTableEntry> universe, uint32_t bucket_count,
                                                std::vector<SigRow> rows, std::span<const SimilarPair> prior_pairs,
                                                std::span<const SigSwapEntry> swaps);

}  // namespace tembic
