// Spill reader, resolvers and the in-order collector.
#include "resolve/spill_threads.h"

#include <memory>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "base/guarded_thread.h"
#include "base/phase_trace.h"
#include "graph/edge_kind.h"
#include "resolve/spill_records.h"

namespace tembic {
namespace {

// The relation fills the low byte and the grade the high byte: relation 3 with grade 85 gives 3 +
// 85 * 256 = 21763. Bits of the relation above the low byte are dropped.
uint16_t edge_kind(uint16_t relation, uint8_t grade) {
  return static_cast<uint16_t>((relation & 0xFF) | (uint16_t{grade} << 8));
}

// Gives each ordered pair its own key as long as both ids fit in 32 bits, the width the edges use
// too. The pair (1, 2) gives 4294967298 and (2, 1) gives 8589934593, so direction counts.
uint64_t pair_key(uint64_t a, uint64_t b) { return (a << 32) ^ b; }

}  // namespace

Result<ResolvedBatch> resolve_spill_chunk(const SpillResolution& res, SpillChunk chunk) {
  auto items = decode_reference_records(chunk.bytes);
  chunk.bytes = {};
  if (!items) return fail(items.error());
  return resolve_reference_batch(res, *items, chunk.sequence);
}

// Each resolved row adds one edge and one evidence row, so the two lists share an index over the
// resolved part. Unresolved rows follow in the evidence only.
Result<ResolvedBatch> resolve_reference_batch(const SpillResolution& res, std::span<const ReferenceItem> items,
                                              uint64_t sequence) {
  auto resolved = resolve_sequential(res.interner, res.table, items, res.returns, res.reach);
  if (!resolved) return fail(resolved.error());

  ResolvedBatch batch;
  batch.sequence = sequence;
  batch.counters = resolved->tallies;
  batch.edges.reserve(resolved->resolved.size());
  batch.evidence.reserve(items.size());
  for (const ResolvedRow& r : resolved->resolved) {
    // Taken before the push, so it is the index of this row's own edge. The indexes therefore rise
    // through `calls`, which `BatchApplier::apply` requires.
    const uint64_t index = batch.edges.size();
    batch.edges.push_back({static_cast<uint32_t>(r.source), static_cast<uint32_t>(r.target),
                           edge_kind(r.relation, r.grade)});
    if (r.relation == kRelCalls) {
      auto bound = bind_call_arguments(r.source, r.target, r.span_start, r.span_end, res.args, res.arg_keys,
                                       res.params);
      // A call for which nothing was bound keeps its edge but leads to no data flow edge.
      if (!bound.empty()) batch.calls.push_back({index, r.source, r.target, r.grade, std::move(bound)});
    }
    EvidenceRecord e;
    e.from = static_cast<uint32_t>(r.source);
    e.to = static_cast<uint32_t>(r.target);
    e.relation = r.relation;
    e.span_start = r.span_start;
    e.span_end = r.span_end;
    e.name_hash = r.name_hash;
    e.reason = r.reason;
    e.grade = r.grade;
    e.outcome = kOutcomeEdge;
    e.candidate_count = r.candidates;
    // At most 8 alternates are copied: 12 leave 8 in the row, 3 leave 3. `candidate_count` comes
    // from a separate counter and is not cut.
    e.candidate_len = static_cast<uint8_t>(std::min<uint32_t>(r.alternate_count, 8));
    for (size_t i = 0; i < e.candidate_len; ++i) e.candidates[i] = r.alternates[i];
    batch.evidence.push_back(e);
  }
  for (const UnresolvedRow& u : resolved->unresolved) {
    EvidenceRecord e;
    e.from = static_cast<uint32_t>(u.source);
    e.to = kNoNode;
    e.relation = u.relation;
    e.span_start = u.span_start;
    e.span_end = u.span_end;
    e.name_hash = u.name_hash;
    // No candidate at all means the name is external; one or more that did not lead to an edge
    // mean it is masked.
    e.outcome = u.candidates == 0 ? kOutcomeExternal : kOutcomeMasked;
    e.candidate_count = u.candidates;
    batch.evidence.push_back(e);
  }
  return batch;
}

// If batches arrive as 2, 0, 1, the first call only stores batch 2 and returns 0, the second
// applies batch 0, and the third applies 1 and then 2.
Result<uint64_t> BatchApplier::accept(ResolvedBatch batch) {
  const uint64_t seq = batch.sequence;
  // A number below `next_` was already applied and one in `pending_` is still waiting; taking
  // either again would write its edges twice.
  if (seq < next_ || pending_.count(seq) != 0) return fail_msg("spill batch sequence seen twice (invariant)");
  pending_.emplace(seq, std::move(batch));
  uint64_t applied = 0;
  for (auto it = pending_.find(next_); it != pending_.end(); it = pending_.find(next_)) {
    const ResolveTallies& c = it->second.counters;
    applied += c.resolved_confident + c.resolved_tie + c.external + c.masked;
    // On failure the batch stays pending and `next_` does not move, though some of its edges may
    // already be written. `start_spill_threads` accepts no further batch after that.
    auto st = apply(it->second);
    if (!st) return fail(st.error());
    pending_.erase(it);
    ++next_;
  }
  return applied;
}

// Writes each data flow edge right behind the call edge it comes from. `w` is the first edge not
// yet written: with 5 edges and bindings at 1 and 3, the writer gets 0 to 1, a flow, 2 to 3, a
// flow, then 4.
Status<> BatchApplier::apply(ResolvedBatch& r) {
  size_t w = 0;
  for (CallBinding& g : r.calls) {
    // The lower bound also keeps the subtraction in the next line from wrapping when indexes do
    // not rise.
    if (g.edge_index < w || g.edge_index >= r.edges.size()) return fail_msg("call binding outside its batch (invariant)");
    writer_.append_edges(std::span<const ResolvedEdge>(r.edges).subspan(w, g.edge_index + 1 - w));
    // Only the first call between two endpoints adds a flow edge, and its grade is the one kept.
    // Batches are applied in order, so which call comes first does not depend on thread timing.
    if (flow_pairs_.insert(pair_key(g.source, g.target)).second) {
      const ResolvedEdge flow{static_cast<uint32_t>(g.source), static_cast<uint32_t>(g.target),
                              edge_kind(relation_code(EdgeRelation::DataFlows), g.grade)};
      writer_.append_edges(std::span<const ResolvedEdge>(&flow, 1));
    }
    // The bindings are kept for every call, even when the flow edge already exists. They are moved
    // out, so a batch can be applied only once.
    for (auto& b : g.bindings) flows_.push_back(std::move(b));
    w = g.edge_index + 1;
  }
  if (w < r.edges.size()) writer_.append_edges(std::span<const ResolvedEdge>(r.edges).subspan(w));
  evidence_.append(r.evidence);
  totals_.resolved_confident += r.counters.resolved_confident;
  totals_.resolved_tie += r.counters.resolved_tie;
  totals_.external += r.counters.external;
  totals_.masked += r.counters.masked;
  return Unit{};
}

void spill_reader_thread(Sender<SpillChunk> chunks, BufferedFileReader& spill, uint64_t remaining,
                         std::optional<Error>& error, const StopRequest* stop) {
  uint64_t sequence = 0;
  while (remaining > 0) {
    if (stop_raised(stop)) {
      error = Error{kInterruptedText};
      break;
    }
    // A spill of 70,000 records is cut into chunks of 32,768, 32,768 and 4,464.
    const uint64_t n = std::min(remaining, kSpillChunkRecords);
    std::vector<uint8_t> buf(n * kRefRecordBytes, 0);
    auto st = spill.read_exact(buf.data(), buf.size());
    if (!st) {
      error = std::move(st).error();
      break;
    }
    remaining -= n;
    // A failed send means the resolvers have gone, so it ends the loop without setting `error`.
    // Numbers rise by one per sent chunk, since a gap would hold back every later batch in the
    // collector.
    if (chunks.send(SpillChunk{sequence, std::move(buf)}) != SendStatus::Ok) break;
    ++sequence;
  }
  spill.close();
  // Reached on every way out of the loop. Dropping the sender lets the resolvers finish the queued
  // chunks and then stop.
  chunks.reset();
}

Status<> spill_resolver_thread(Receiver<SpillChunk> chunks, Sender<ResolvedBatch> batches,
                               const SpillResolution& resolution) {
  while (auto chunk = chunks.recv()) {
    auto batch = resolve_spill_chunk(resolution, std::move(*chunk));
    // The missing batch leaves a gap in the sequence, so batches after it stay pending in the
    // collector and are never applied.
    if (!batch) return fail(std::move(batch).error());
    if (batches.send(std::move(*batch)) != SendStatus::Ok) break;
  }
  return Unit{};
}

Status<> start_spill_threads(SpillThreadsContext ctx) {
  const size_t workers = ctx.workers == 0 ? 1 : ctx.workers;
  // Two chunks per worker limit how far the reader runs ahead: 4 workers allow 8 queued chunks.
  // Batches need no such limit to be taken in any order, and resolvers do not wait for the
  // collector.
  auto chunk_channel = bounded<SpillChunk>(2 * workers);
  auto batch_channel = unbounded<ResolvedBatch>();
  Sender<SpillChunk> chunk_tx = std::move(chunk_channel.first);
  Receiver<SpillChunk> chunk_rx = std::move(chunk_channel.second);
  Sender<ResolvedBatch> batch_tx = std::move(batch_channel.first);
  Receiver<ResolvedBatch> batch_rx = std::move(batch_channel.second);

  std::mutex failure_mu;
  std::optional<Error> failure;  // first resolver error
  auto record_failure = [&](Error e) {
    std::lock_guard lock(failure_mu);
    if (!failure) failure = std::move(e);
  };

  std::vector<GuardedThread> threads;
  threads.reserve(workers + 1);
  for (size_t i = 0; i < workers; ++i) {
    threads.emplace_back("spill resolver", [rx = chunk_rx, tx = batch_tx, &ctx, &record_failure]() mutable {
      auto st = spill_resolver_thread(std::move(rx), std::move(tx), ctx.resolution);
      if (!st) record_failure(std::move(st).error());
    });
  }
  // The workers hold the only receiving ends of the chunk channel and the
  // only sending ends of the batch channel.
  chunk_rx.reset();
  // With a sender left here, the receive loop below would never see the channel close.
  batch_tx.reset();

  auto spill = std::make_shared<BufferedFileReader>(std::move(ctx.spill));
  threads.emplace_back("spill reader", [tx = std::move(chunk_tx), spill, remaining = ctx.remaining,
                                        &error = ctx.spill_error, stop = ctx.stop]() mutable {
    spill_reader_thread(std::move(tx), *spill, remaining, error, stop);
  });

  BatchApplier applier(ctx.writer, ctx.evidence, ctx.flows, ctx.totals);
  ScalingProbe probe = start_phase_timings("link");
  uint64_t n = 0;
  std::optional<Error> apply_error;
  while (auto batch = batch_rx.recv()) {
    if (apply_error) continue;  // drain so no resolver blocks
    auto applied = applier.accept(std::move(*batch));
    if (!applied) {
      apply_error = std::move(applied).error();
      continue;
    }
    n += *applied;
    probe_checkpoint(probe, n);
  }
  phase_trace_since(std::move(probe), n);

  std::optional<Error> panic;
  // Every thread is joined before any return, because they hold references to `ctx`, `failure` and
  // the mutex. After that `failure` can be read without the lock. A thrown exception is reported
  // first, then a resolver's error, then an apply error.
  for (auto& t : threads) {
    auto st = t.join();
    if (!st && !panic) panic = std::move(st).error();
  }
  if (panic) return fail(std::move(*panic));
  if (failure) return fail_msg("spill resolver panicked: " + failure->message);
  if (apply_error) return fail(std::move(*apply_error));
  return Unit{};
}

}  // namespace tembic
