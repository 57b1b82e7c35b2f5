// A tuning run: on the caller's labelled queries, each optional ranking
// feature (the dense rerank, the BM25 channel, the dense channel) measured
// off and on by the reciprocal rank of the expected hit, the verdicts, and
// with apply the switch files that later searches of the index follow.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "index/tune/tune_report.h"

namespace tembic {

// One query of a run; only an entry with an expected text is measured.
struct TuneQuery {
  std::string query;
  std::optional<std::string> expected;
};

// Measures `queries` on the live generation of `index_dir`, opened through
// the open-index cache, with the empty filter, rankings of max(k, 1) hits
// and the candidate pool of that count, and gives the report. Per labelled
// query in order: the reranker compares the ranked search's fused order
// with its reranked order, when it has one; BM25 compares one scoring's
// lists fused without and with the BM25 list (a conjunction of phrases is a
// tie); the dense channel, where the index has dense rows and an encoder
// (whatever its switch), compares the lists of one scoring with the
// encoder's embedding of the query fused without and with the dense list.
// With `apply` and at least one labelled query, apply_tune_verdicts writes
// the verdicts (a true reranker verdict falls back to the user's
// "encoder.dir" that global_encoder_dir_path names), and when it wrote anything the cache's entries of
// the index are dropped, so the next open in this process reads the
// switches just written (callers holding a Searcher keep it).
// Errors: the open's, unchanged; "query {}: {}" with the query quoted as in
// a result line and the failing step's text; those of apply_tune_verdicts.
// Runs on the calling thread.
Result<TuneReport> run_index_tune(const std::string& index_dir, std::span<const TuneQuery> queries, uint64_t k,
                                  bool apply);

}  // namespace tembic
