#include "index/full_build/kg_save.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/guarded_thread.h"
#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "kg/edge_store.h"
#include "kg/evidence.h"
#include "kg/graph_file.h"
#include "kg/name_index.h"
#include "kg/sig_store.h"

namespace tembic {

namespace {

// A saver's own error, or its thread's failure reported as "<name> panicked".
Status<> joined(GuardedThread& t, Status<>& result) {
  auto st = t.join();
  if (!st) return st;
  return result;
}

// The signature rows narrowed to the stored form; a node id beyond 32 bits
// cannot belong to the sealed graph.
Result<std::vector<StoredSigRow>> stored_sig_rows(const std::vector<SigRow>& rows) {
  std::vector<StoredSigRow> out;
  out.reserve(rows.size());
  for (const SigRow& r : rows) {
    if (r.node > 0xFFFFFFFFull) return fail_msg("sig row node id exceeds the sealed id space");
    out.push_back(StoredSigRow{r.signature, static_cast<uint32_t>(r.node), r.value});
  }
  return out;
}

// The bucketed node store: plan, map, the edge store with its node and name
// savers, then the graph cache with its stamp.
Status<> save_bucketed_store(const KgSaveJob& job) {
  const KnowledgeGraph& g = *job.graph;
  // The full build hands over the map it built from the same plan; only a
  // job without one has it checked and built here.
  std::shared_ptr<const BucketMap> map = job.map;
  if (!map) {
    auto built = bucket_map_for_save(g, job.plan);
    if (!built) return fail(std::move(built).error());
    map = std::move(*built);
  }
  EdgeStoreSave saved = save_edge_store(g, job.dir, *map, job.prior_gen, job.stop);
  if (!saved.nodes) return fail(std::move(saved.nodes).error());
  if (!saved.names) return saved.names;
  if (!saved.edges) return saved.edges;
  // The cache is an optimisation: a load without it rebuilds the graph from
  // the edge store, so failing to write it does not fail the save.
  if (auto stamp = compute_graph_stamp(job.dir, *saved.nodes))
    (void)write_graph_bin(job.dir, g.forward, g.reverse, g.node_count, *stamp);
  return Unit{};
}

}  // namespace

Status<> KgSaveOutcome::first_error() const {
  for (const Status<>* s : {&evidence, &dataflow, &sigs, &reach, &nodes})
    if (!s->ok()) return *s;
  return Unit{};
}

KgSaveOutcome save_kg_parallel(KgSaveJob job) {
  KgSaveOutcome out;
  const KnowledgeGraph& g = *job.graph;
  const BucketMap* map = job.plan ? job.map.get() : nullptr;
  const bool map_missing = job.plan && map == nullptr;
  Status<> evidence_result = Unit{}, dataflow_result = Unit{}, sigs_result = Unit{};
  GuardedThread evidence_saver("evidence saver", [&] {
    if (map_missing) {
      evidence_result = fail_msg("bucketed save without its bucket map (invariant)");
      return;
    }
    evidence_result = save_evidence(job.dir, std::move(job.evidence), map, job.prior_gen, job.stop);
  });
  GuardedThread dataflow_saver("dataflow saver", [&] { dataflow_result = save_dataflow(job.dir, std::move(job.dataflow)); });
  GuardedThread sigs_saver("sigs saver", [&] {
    // The flat node store carries no signature family.
    if (!job.plan) return;
    if (map_missing) {
      sigs_result = fail_msg("bucketed save without its bucket map (invariant)");
      return;
    }
    auto rows = stored_sig_rows(job.sigs);
    std::vector<SigRow>().swap(job.sigs);
    if (!rows) {
      sigs_result = fail(std::move(rows).error());
      return;
    }
    sigs_result = save_sigs(job.dir, *rows, *map, job.prior_gen, job.stop);
  });

  if (job.reach) out.reach = write_file_atomic(path_join(job.dir, "reach.bin"), *job.reach);
  phase_trace("kg save: start");
  std::error_code ec;
  std::filesystem::create_directories(job.dir, ec);
  if (ec) {
    out.nodes = fail_msg("cannot create " + job.dir + ": " + ec.message());
  } else if (!job.plan) {
    Status<> nodes_result = Unit{}, names_result = Unit{};
    GuardedThread nodes_saver("nodes/heap saver", [&] { nodes_result = save_nodes_flat(g, job.dir); });
    GuardedThread names_saver("names saver", [&] { names_result = build_names_index(g, job.dir); });
    Status<> graph_result = [&]() -> Status<> {
      auto w = AtomicFileWriter::create(path_join(job.dir, "graph.bin"));
      if (!w) return fail(std::move(w).error());
      if (auto st = write_graph_contents(g.forward, g.reverse, g.node_count, *w); !st) return st;
      return w->finish();
    }();
    Status<> a = joined(nodes_saver, nodes_result);
    Status<> b = joined(names_saver, names_result);
    out.nodes = !a ? a : !b ? b : graph_result;
    if (out.nodes) phase_trace("kg save: done");
  } else {
    out.nodes = save_bucketed_store(job);
    if (out.nodes) phase_trace("kg save: done");
  }
  out.evidence = joined(evidence_saver, evidence_result);
  out.dataflow = joined(dataflow_saver, dataflow_result);
  out.sigs = joined(sigs_saver, sigs_result);
  return out;
}

}  // namespace tembic
