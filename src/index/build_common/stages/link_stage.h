// The link stage of a full build, whose request edges the scoped link of the
// fast paths shares: reads the side spills back on a thread of their own
// while it builds the resolution table over every written node, learns
// include roots and import bindings and builds include reach; then it
// resolves the reference spill on the spill threads, serialises `reach.bin`,
// joins the similarity-pairing thread and adds its `similar_to` edges, links
// request sites to routes and channels, and seals the graph.
//
// The graph writer is reached through `LinkGraph` (read the written nodes and
// edges, append edges, seal); the writer's owner provides the adapter and
// keeps the sealed graph it produces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/guarded_thread.h"
#include "base/result.h"
#include "base/stop_request.h"
#include "resolve/request_records.h"
#include "resolve/similarity.h"
#include "resolve/call_arguments.h"
#include "resolve/evidence_record.h"
#include "resolve/interner.h"
#include "resolve/link_rows.h"
#include "resolve/reference_item.h"
#include "resolve/resolve_drivers.h"
#include "resolve/spill_records.h"
#include "resolve/spill_threads.h"

namespace tembic {

// The graph writer as the link stage uses it. Only the build thread calls it.
class LinkGraph : public LinkGraphSource, public LinkEdgeSink {
 public:
  // Seals the writer into its knowledge graph, kept by the adapter.
  virtual Status<> seal() = 0;
  // Node texts held in a file mapping may leave resident memory while the
  // link reads none of them; they read back on demand.
  virtual void drop_resident_texts() {}
};

// What the streaming pipeline hands the link stage.
struct LinkInput {
  std::string refs_spill;  // ".refs.spill" of the staging generation
  std::vector<ReferenceItem> imports;  // references of kind 2, also spilled
  uint64_t spilled = 0;  // records in the refs spill
  std::vector<ReferenceItem> implementations;  // references of kind 3, also spilled
};

// Adds the references that the refs spill also kept in memory to the link
// input: imports (kind 2) and implementations (kind 3), in spill order.
void add_side_references(LinkInput& input, std::span<const RefRow> side);

// Route and channel nodes and a request matcher's links: `RouteSite`,
// `RequestLink` and `RequestLinks` of resolve/request_records.h.
using RequestMatcher = std::function<RequestLinks(std::span<const RouteSite>, std::span<const RequestRecord>)>;

// The similarity-pairing thread: owns its rows; joined by the link stage.
// Dropping a handle whose pairing still runs waits for it (its result is
// then discarded), so no pairing outlives the build that started it.
class PairingHandle {
 public:
  explicit PairingHandle(std::vector<SigRow> rows);
  PairingHandle(PairingHandle&&) noexcept = default;
  PairingHandle& operator=(PairingHandle&&) noexcept = default;

  // Waits for the pairing; "similarity pairing panicked: ..." when it threw.
  Result<PairingResult> join();

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
  GuardedThread thread_;
};

// Starts pairing the signature spill's rows: the one place a pairing starts.
// No handle when the spill has no records (its file is removed); the spill's
// read error otherwise. Sets the signature count to 0 once read.
Result<std::optional<PairingHandle>> spawn_similarity_pairing(LinkSpillSet& spills);

// The edges of matched request sites: `requests` to their routes, then
// `notifies` to their channels, each with its link's grade.
std::vector<ResolvedEdge> request_link_edges(const RequestLinks& links);

struct LinkOptions {
  size_t workers = 0;  // resolver threads; 0 = one per processor
  // Request matching; without one, request sites get no edges.
  RequestMatcher match_requests;
  // Polled between the stage's steps and by the spill reader; once raised the
  // stage ends with `kInterruptedText` once the pairing has ended.
  const StopRequest* stop = nullptr;
};

struct LinkOutput {
  std::vector<uint8_t> reach_bin;
  EvidenceRows evidence;  // one per spilled reference, spill order
  std::vector<ArgumentBinding> dataflow;
  ResolveTallies counters;
  PairingResult pairing;  // its pairs moved into edges
  std::optional<RequestLinks> requests;  // none without request records
};

// Runs the stage on the calling thread and seals `graph` at the end. The
// pairing is `pairing` when the caller started it, else started here from
// `spills`; without either there is nothing to pair. On an error nothing is
// sealed, the pairing has ended, and the build fails with the error.
Result<LinkOutput> link_stage(ShardedInterner& interner, LinkGraph& graph, LinkInput input,
                              std::optional<LinkSpillSet> spills, std::optional<PairingHandle> pairing,
                              const LinkOptions& options = {});

}  // namespace tembic
