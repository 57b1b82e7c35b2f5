// The parallel save of a sealed knowledge graph into a staging generation:
// the evidence, data-flow and signature savers on their own threads, and the
// node store: flat (node and name index savers beside the graph file written
// on the calling thread) or bucketed (the edge store with its node and name
// savers, then "graph.bin" and "graph.stamp"). The calling thread also writes
// "reach.bin". One outcome per part, in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop_request.h"
#include "ingest/pipeline/pending_rows.h"
#include "kg/bucket_map.h"
#include "kg/dataflow_file.h"
#include "kg/knowledge_graph.h"
#include "kg/node_store.h"
#include "resolve/evidence_record.h"

namespace tembic {

struct KgSaveJob {
  std::string dir;
  const KnowledgeGraph* graph = nullptr;
  // The bucketed save's input; none for the flat node store.
  std::optional<BucketSaveRequest> plan;
  // The new node store's map (bucket_map_for_save of the plan); with a plan
  // it is required, it keys the evidence and signature families.
  std::shared_ptr<const BucketMap> map;
  // The previous generation, whose unchanged slabs are carried.
  std::optional<std::string> prior_gen;
  std::optional<std::vector<uint8_t>> reach;  // the link stage's "reach.bin", when it made one
  EvidenceRows evidence;
  std::vector<DataflowRow> dataflow;
  std::vector<SigRow> sigs;
  // Raised: the bucketed savers end between buckets with "build interrupted".
  const StopRequest* stop = nullptr;
};

// Evidence, data flow, signatures, reach.bin, node store and graph file.
struct KgSaveOutcome {
  Status<> evidence = Unit{};
  Status<> dataflow = Unit{};
  Status<> sigs = Unit{};
  Status<> reach = Unit{};
  Status<> nodes = Unit{};

  // The first error in the order above.
  Status<> first_error() const;
};

KgSaveOutcome save_kg_parallel(KgSaveJob job);

}  // namespace tembic
