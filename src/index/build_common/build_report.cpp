/*
 * Turns the counts of a finished build into one line of text, leaving the line break to the
 * caller.
 */
#include "index/build_common/build_report.h"

namespace tembic {

std::string render_build_report_line(const BuildReport& r) {
  // unchanged_shortcut fills in no reference counts for a reused generation, so this form names
  // the nodes alone.
  if (r.reused) return "unchanged \u2014 reused existing index (" + std::to_string(r.nodes) + " nodes)";
  return "parsed " + std::to_string(r.indexed) + " files (" + std::to_string(r.skipped) +
         " replayed from cache) \u2192 " + std::to_string(r.nodes) + " nodes; refs: " + std::to_string(r.resolved) +
         " resolved, " + std::to_string(r.ambiguous) + " ambiguous, " + std::to_string(r.external) + " external, " +
         std::to_string(r.masked) + " masked";
}

}  // namespace tembic
