// Loading a committed generation directory as a KnowledgeGraph, in either
// layout, and the node count of a generation without loading it.
//
// Bucketed: the node and heap slabs of "nodes" (each node slab checked
// against the table of contents on the very mapping that is hashed into the
// node digest), the relation graph from "graph.bin" when "graph.stamp" proves
// it was built from these stores, else rebuilt from the edge store and
// cached again. Flat: "nodes.tseg", "strings.heap" and "graph.bin". Files of
// different generations are refused with messages that say so; "names.idx"
// and the evidence family are optional and never fail a load.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "kg/knowledge_graph.h"
#include "segment/segment.h"

namespace tembic {

// Whether a load opens the evidence family. A caller that never reads the
// graph's evidence (the build driver's prior graph: each surgery opens the
// family itself) skips it and keeps the None backing; the family never
// fails a load, so the outcome is the same either way.
enum class EvidenceLoad : uint8_t { Open, Skip };

// The graph of `gen_dir`. May rewrite "graph.bin" and "graph.stamp" of a
// bucketed generation whose cache is missing or stale (a failure to do so is
// ignored). Takes no lock; any number of loaders may run at once.
Result<KnowledgeGraph, SegmentError> load_generation(const std::string& gen_dir,
                                                     EvidenceLoad evidence = EvidenceLoad::Open);

// load_generation with the error as its display text.
Result<KnowledgeGraph> load_generation_graph(const std::string& gen_dir);

// The total rows of "nodes/toc.bin"; when that cannot be read or parsed, the
// row count of "nodes.tseg" (whose error is the one reported).
Result<uint64_t> current_node_count(const std::string& gen_dir);

}  // namespace tembic
