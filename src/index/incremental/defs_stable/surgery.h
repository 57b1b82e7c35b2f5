// The defs-stable surgery: a staging directory made into a complete
// generation for an edit that kept every edited file's node rows. The five
// store families are carried by hard link; then only what the edit touched
// is rewritten: the node slabs of the edited files (new spans and content
// hashes, and every scc_size when the calls graph changed), the evidence
// slabs of their buckets, the consulted edge slabs with "graph.bin" and
// "graph.stamp", the usage and sigs families where their rows moved, and
// "dataflow.bin". "names.idx" and "reach.bin" are carried unchanged.
#pragma once

#include <string>

#include "base/result.h"
#include "index/incremental/defs_stable/session.h"
#include "kg/knowledge_graph.h"

namespace tembic {

// Writes the generation in `staging_dir` from `prior_dir` and the session.
// Refusals: "defs-stable: prior has no bucketed node store", "defs-stable:
// empty session", those of `stable_blocks`, "defs-stable: prior evidence
// unreadable", "defs-stable: prior evidence TOC unreadable", "defs-stable:
// evidence TOC too short", "defs-stable: prior dataflow unreadable", those of
// the edge store; and the errors of the services it calls (carry, node
// slabs, evidence encoding, usage, sigs, data flow) and of the file system,
// unchanged (the last no refusals, Error::io). Steps that share no file run side by side; the error returned
// is the first in step order, the staging directory left as it stands; no
// file of `prior_dir` is ever written.
Status<> defs_stable_surgery(const std::string& staging_dir, const std::string& prior_dir,
                             const KnowledgeGraph& prior, const DefsStableSession& session);

}  // namespace tembic
