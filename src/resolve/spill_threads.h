// The spill threads of the link: one reader cuts the reference spill into
// chunks of at most 32,768 records and sends them over a bounded channel to
// R resolver threads; each answers with one `ResolvedBatch` per chunk on an
// unbounded channel; the calling thread applies the batches strictly in
// chunk order, so the output never depends on R or on scheduling.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/buffered_reader.h"
#include "base/channel.h"
#include "base/result.h"
#include "base/stop_request.h"
#include "resolve/call_arguments.h"
#include "resolve/evidence_record.h"
#include "resolve/include_reach.h"
#include "resolve/interner.h"
#include "resolve/resolution_table.h"
#include "resolve/resolve_drivers.h"
#include "resolve/resolver.h"

namespace tembic {

inline constexpr uint64_t kSpillChunkRecords = 32768;

struct SpillChunk {
  uint64_t sequence = 0;
  std::vector<uint8_t> bytes;  // whole 39-byte records
};

struct ResolvedEdge {
  uint32_t source = 0;
  uint32_t target = 0;
  uint16_t kind = 0;  // relation | grade << 8
  friend bool operator==(const ResolvedEdge&, const ResolvedEdge&) = default;
};

// The argument flows of one resolved call that passes arguments.
struct CallBinding {
  uint64_t edge_index = 0;  // of its `calls` edge in the batch
  uint64_t source = 0;
  uint64_t target = 0;
  uint8_t grade = 0;
  std::vector<ArgumentBinding> bindings;  // non-empty
};

struct ResolvedBatch {
  uint64_t sequence = 0;
  std::vector<ResolvedEdge> edges;  // one per resolved reference, in record order
  std::vector<EvidenceRecord> evidence;  // resolved ones first, then unresolved
  std::vector<CallBinding> calls;  // ascending edge_index
  ResolveTallies counters;
};

// What the resolvers read, shared read-only by all of them.
struct SpillResolution {
  const ShardedInterner& interner;
  const ResolutionTable& table;
  const ReturnTypeMap* returns = nullptr;
  const IncludeReach* reach = nullptr;
  std::span<const ArgumentRecord> args;  // sorted
  std::span<const ArgumentKey> arg_keys;  // parallel to args
  std::span<const ParameterRecord> params;  // sorted
};

// Where applied edges go: the graph writer, seen from below.
class LinkEdgeSink {
 public:
  virtual ~LinkEdgeSink() = default;
  virtual void append_edges(std::span<const ResolvedEdge> edges) = 0;
};

// One resolver step: decodes a chunk and resolves its references.
Result<ResolvedBatch> resolve_spill_chunk(const SpillResolution& resolution, SpillChunk chunk);

// Resolves a batch of references into its edges, evidence rows (resolved
// first, then unresolved) and call bindings; the full link runs it per spill
// chunk, the scoped link per session file.
Result<ResolvedBatch> resolve_reference_batch(const SpillResolution& resolution, std::span<const ReferenceItem> items,
                                              uint64_t sequence);

// The collector's state: batches kept by sequence and applied in order.
class BatchApplier {
 public:
  BatchApplier(LinkEdgeSink& writer, EvidenceSink evidence, std::vector<ArgumentBinding>& flows,
               ResolveTallies& totals)
      : writer_(writer), evidence_(evidence), flows_(flows), totals_(totals) {}

  // Keeps the batch; applies it and every following one already here when
  // it is the next in sequence. Returns the number of references applied.
  Result<uint64_t> accept(ResolvedBatch batch);
  uint64_t next_sequence() const { return next_; }
  size_t pending() const { return pending_.size(); }

 private:
  Status<> apply(ResolvedBatch& batch);
  LinkEdgeSink& writer_;
  EvidenceSink evidence_;
  std::vector<ArgumentBinding>& flows_;
  ResolveTallies& totals_;
  std::map<uint64_t, ResolvedBatch> pending_;
  std::unordered_set<uint64_t> flow_pairs_;  // call endpoints that have a data_flows edge
  uint64_t next_ = 0;
};

// The reader's body: sends chunks of min(remaining, 32,768) records with
// sequence numbers from 0 until the records are all sent, a read fails (the
// error goes to `error`) or no resolver is left; then closes the file.
// A raised `stop` ends it before the next chunk with `kInterruptedText` in
// `error`.
void spill_reader_thread(Sender<SpillChunk> chunks, BufferedFileReader& spill, uint64_t remaining,
                         std::optional<Error>& error, const StopRequest* stop = nullptr);

// A resolver's body: one batch per chunk until the chunk channel is closed
// and empty or the batch channel has no receiver. A failed chunk ends it
// with that error (its batch is never sent).
Status<> spill_resolver_thread(Receiver<SpillChunk> chunks, Sender<ResolvedBatch> batches,
                               const SpillResolution& resolution);

struct SpillThreadsContext {
  BufferedFileReader spill;  // moved to the reader
  uint64_t remaining = 0;  // records in the spill
  size_t workers = 1;  // resolver threads; 0 counts as 1
  const SpillResolution& resolution;
  LinkEdgeSink& writer;
  EvidenceSink evidence;
  std::vector<ArgumentBinding>& flows;
  ResolveTallies& totals;
  std::optional<Error>& spill_error;  // the reader's read error
  const StopRequest* stop = nullptr;  // polled by the reader before each chunk
};

// Runs the reader and the resolvers to completion and applies their batches
// on the calling thread. A read error is left in `spill_error` (the chunks
// before it are still applied) and is not this call's error; a resolver that
// fails or a thread that throws is ("spill resolver panicked: ...").
Status<> start_spill_threads(SpillThreadsContext ctx);

}  // namespace tembic
