// What a tuning run writes with apply: its verdicts, each into the switch
// file that later opens of the index read, every file through a ".tmp"
// sibling renamed over the final name.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "index/tune/tune_report.h"

namespace tembic {

// The account of the BM25 verdict kept in the tier record:
// "manual: tembic tune (bm25: {queries} queries, mean RR {meanOff}→{meanOn},
// {wins}W/{losses}L)", the means with three decimals.
std::string tune_bm25_note(const FeatureTally& bm25);

// Writes the verdicts of `report` and records in it what was written, in
// three steps; the first failure ends the apply, and what was written
// before stays written (and recorded).
// 1. With encoderPresent and a reranker verdict, `index_dir`'s "encoder.dir":
//    false writes "off"; true writes back the index's own trimmed
//    "encoder.dir" when it names a directory (not empty, not "off"), else
//    the trimmed text of the per-user file `per_user_encoder_dir` (nothing
//    when none is given or it cannot be read). wroteEncoder is the text.
//    Error "writing encoder.dir: {}".
// 2. With a BM25 verdict, "ann.model.json" of the live generation of
//    `index_dir`, rewritten in its written form with the verdict and
//    tune_bm25_note. Errors "no committed tier record — build/warm the index
//    first" and "rewriting tier record: {}". wroteBm25 is the verdict.
// 3. With densePresent and a dense verdict, "on" or "off" into
//    `index_dir`'s "dense.channel". Error "writing dense.channel: {}".
//    wroteDense is the verdict.
Status<> apply_tune_verdicts(const std::string& index_dir, TuneReport& report,
                             const std::optional<std::string>& per_user_encoder_dir);

}  // namespace tembic
