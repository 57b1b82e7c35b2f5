// The parallel save of a sealed knowledge graph into a staging generation:
// the data-flow and signature savers on their own threads, the node store
// and the name index on two more, while the calling thread writes
// "reach.bin" and the graph file. One outcome per part, in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "ingest/pending_rows.h"
#include "kg/dataflow_file.h"
#include "kg/knowledge_graph.h"
#include "kg/node_store.h"
#include "resolve/evidence_record.h"

namespace tembic {

struct KgSaveJob {
  std::string dir;
  const KnowledgeGraph* graph = nullptr;
  std::optional<BucketPlan> plan;  // none: the flat node store
  std::optional<std::vector<uint8_t>> reach;  // the link stage's "reach.bin", when it made one
  std::vector<EvidenceRecord> evidence;
  std::vector<DataflowRow> dataflow;
  std::vector<SigRow> sigs;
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
