// The result of a tuning run: per optional ranking feature, the paired
// measurements with the feature off and on and their verdict, and what the
// run wrote into the index's switch files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tembic {

struct FeatureTally {
  uint64_t queries = 0;  // queries measured for the feature
  double meanOff = 0;    // mean reciprocal rank with the feature off (0 when queries is 0)
  double meanOn = 0;     // the same with it on
  uint64_t wins = 0;     // queries whose on-ranking scored strictly higher
  uint64_t losses = 0;   // queries whose off-ranking scored strictly higher
  // true: use the feature; false: do not; absent: no evidence either way.
  std::optional<bool> verdict;
  bool operator==(const FeatureTally&) const = default;
};

struct TuneReport {
  std::optional<std::string> wroteEncoder;  // the text written into "encoder.dir"
  FeatureTally reranker;
  FeatureTally bm25;
  FeatureTally dense;
  uint64_t labelled = 0;        // labelled queries processed
  bool encoderPresent = false;  // some query produced a reranked ordering
  bool densePresent = false;    // some query was measured for the dense channel
  std::optional<bool> wroteBm25;   // the BM25 verdict written into "ann.model.json"
  std::optional<bool> wroteDense;  // the verdict written into "dense.channel"
  bool operator==(const TuneReport&) const = default;
};

}  // namespace tembic
