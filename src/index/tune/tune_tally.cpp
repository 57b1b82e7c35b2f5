/*
 * Gathers paired scores query by query, then turns the sums into means and a verdict in one final
 * step.
 */
#include "index/tune/tune_tally.h"

namespace tembic {

void TallySums::add(double off, double on) {
  ++queries;
  off_sum += off;
  on_sum += on;
  if (on > off) ++wins;
  if (off > on) ++losses;
}

FeatureTally finish_tally(const TallySums& sums) {
  FeatureTally t;
  t.queries = sums.queries;
  t.wins = sums.wins;
  t.losses = sums.losses;
  if (sums.queries == 0) return t;
  t.meanOff = sums.off_sum / static_cast<double>(sums.queries);
  t.meanOn = sums.on_sum / static_cast<double>(sums.queries);
  if (t.meanOn == t.meanOff && t.wins == t.losses) return t;
  // A higher mean is not enough: scores going from 0, 1/2, 1/2 to 1, 1/3, 1/3 raise it, yet 1 win
  // against 2 losses gives false.
  t.verdict = t.meanOn > t.meanOff && t.wins >= t.losses;
  return t;
}

}  // namespace tembic
