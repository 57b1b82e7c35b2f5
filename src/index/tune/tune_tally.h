// The running sums of one feature's paired measurements, and the verdict
// they give once every query is in.
#pragma once

#include <cstdint>

#include "index/tune/tune_report.h"

namespace tembic {

struct TallySums {
  uint64_t queries = 0;
  double off_sum = 0;
  double on_sum = 0;
  uint64_t wins = 0;
  uint64_t losses = 0;

  // One query's reciprocal ranks with the feature off and on: a win when on
  // scores strictly higher, a loss when off does, neither when equal.
  void add(double off, double on);
};

// The tally of `sums`: the means (0 without queries) and the verdict. No
// verdict without queries, nor when the means and the wins and losses are
// both equal; otherwise true exactly when meanOn > meanOff and
// wins >= losses.
FeatureTally finish_tally(const TallySums& sums);

}  // namespace tembic
