#include "index/build/full_build.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <map>
#include <unordered_set>
#include <system_error>

#include "base/env.h"
#include "base/guarded_thread.h"
#include "base/mapped_file.h"
#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "index/build/bucket_plan.h"
#include "index/build/build_progress.h"
#include "index/cochange/cochange.h"
#include "index/build/driver_helpers.h"
#include "index/generation/commit.h"
#include "index/generation/generation.h"
#include "index/build/kg_save.h"
#include "ingest/pipeline/self_check.h"
#include "ingest/pipeline/build_stamp.h"
#include "ingest/products/pack_writer.h"
#include "ingest/pipeline/pending_rows.h"
#include "ingest/products/products_pack.h"
#include "ingest/pipeline/stream_frame.h"
#include "ingest/pipeline/stream_settings.h"
#include "kg/graph_seal.h"
#include "kg/graph_writer.h"
#include "index/build/build_stream.h"
#include "index/build/writer_limits.h"
#include "index/build/writer_link_graph.h"
#include "graph/edge_kind.h"
#include "index/build/link_stage.h"
#include "resolve/request_matching.h"

namespace tembic {

namespace {

std::atomic<FullBuildFaultHook> g_fault_hook{nullptr};

Status<> fault_at(int step) {
  FullBuildFaultHook hook = g_fault_hook.load();
  if (hook == nullptr) return Unit{};
  if (auto text = hook(step)) return fail_msg(*text);
  return Unit{};
}

// Scratch files of a build inside the staging directory, removed before the
// commit hashes it, so that identical trees give identical content ids.
void remove_scratch(const std::string& staging, const std::string& spill_path) {
  for (const char* ext : {"args", "params", "rets", "sigs", "reqs"})
    (void)remove_file_no_follow(spill_companion_path(spill_path, ext));
  (void)remove_file_no_follow(spill_path);
  (void)remove_file_no_follow(path_join(staging, "strings.heap.tmp"));
  (void)remove_file_no_follow(pack_spool_path(staging));
}

// Fails with the interrupted text once the build's stop request is raised.
Status<> check_stop(const StopRequest* stop) {
  if (stop_raised(stop)) return fail_msg(kInterruptedText);
  return Unit{};
}

// The link's argument bindings as rows of "dataflow.bin".
std::vector<DataflowRow> dataflow_rows_of(std::vector<ArgumentBinding> bindings) {
  std::vector<DataflowRow> rows;
  rows.reserve(bindings.size());
  for (ArgumentBinding& b : bindings)
    rows.push_back(DataflowRow{b.caller, b.callee, b.span_start, b.span_end, b.position, b.parameter, b.kind,
                               std::move(b.expression)});
  return rows;
}

}  // namespace

void set_full_build_fault_hook(FullBuildFaultHook hook) { g_fault_hook.store(hook); }

Result<BuildReport> run_full_build(const FullBuildInput& in) {
  const Manifest& manifest = *in.manifest;
  const CompiledRules& rules = *in.rules;

  // 1-2. Self-checks of the languages present and of dynamic languages.
  {
    std::vector<std::string> paths;
    paths.reserve(manifest.entries.size());
    for (const ManifestEntry& e : manifest.entries) paths.push_back(e.path);
    if (auto failure = language_selfcheck(rules, builtin_languages_of(paths))) return fail_msg(*failure);
  }
  if (auto st = selfcheck_dynamic_language(rules, in.options->canaries); !st) return fail(std::move(st).error());

  // 3. The co-change reader runs beside the stream.
  std::optional<CochangeJob> cochange;
  try {
    cochange.emplace(read_git_log(in.root, path_join(in.index_dir, "cochange.cache")));
  } catch (const std::system_error& e) {
    return fail_msg(std::string("failed to spawn thread: ") + e.what());
  }

  // 4. The legacy per-file products directory.
  const std::string products_dir = path_join(in.index_dir, "products");
  {
    std::error_code ec;
    std::filesystem::create_directories(products_dir, ec);
    if (ec) return fail_msg("cannot create " + products_dir + ": " + ec.message());
  }

  // 5. Staging.
  auto staging = StagingDir::create(in.index_dir);
  if (!staging) return fail(std::move(staging).error());
  const std::string& stage = staging->path();
  // An interrupted build takes its staging directory with it. Declared before
  // every thread that writes there, so it runs after they are joined.
  struct RemoveOnStop {
    const StopRequest* stop;
    const std::string& stage;
    ~RemoveOnStop() {
      if (stop_raised(stop) && entry_type(stage) == EntryType::Directory) (void)remove_tree_no_follow(stage);
    }
  } remove_on_stop{in.stop, stage};
  if (auto st = fault_at(kStepStaged); !st) return fail(std::move(st).error());

  // 6-8. Prior products, legacy product names, pack layout.
  std::shared_ptr<const ProductPack> prior_products = open_products(in.prior_gen, in.root_text);
  std::vector<std::string> legacy;
  for (const std::string& n : dir_file_names(products_dir))
    if (is_legacy_product_name(n)) legacy.push_back(n);
  const bool bucketed = use_bucketed_format();

  // 9. The products-pack writer and its thread.
  PackWriterLink link = make_pack_writer_link(stage, prior_products, in.root_text, bucketed);
  link.stop = in.stop;
  StreamFileContext ctx;
  ctx.rules = &rules;
  ctx.interner = in.interner;
  ctx.prior_manifest_mtime = in.prior_manifest_mtime;
  ctx.verified = in.verified;
  ctx.prior_products = prior_products;
  ctx.pack_tx = link.input_tx;
  ctx.pool_tx = link.pool_tx;
  ctx.pool_rx = link.pool_rx;
  ctx.progress = in.progress;
  ctx.stop = in.stop;
  std::vector<std::string> manifest_paths;
  manifest_paths.reserve(manifest.entries.size());
  for (const ManifestEntry& e : manifest.entries) manifest_paths.push_back(e.path);
  Status<> pack_result = Unit{};
  GuardedThread pack_writer;
  try {
    pack_writer = GuardedThread("pack writer", [&] { pack_result = publish_product_pack(link, manifest_paths); });
  } catch (const std::system_error& e) {
    return fail_msg(std::string("failed to spawn thread: ") + e.what());
  }
  // The writer is joined on every way out; its result counts only at step 25.
  struct JoinOnExit {
    GuardedThread& t;
    StreamFileContext& ctx;
    ~JoinOnExit() {
      ctx.pack_tx.reset();
      if (t.joinable()) (void)t.join();
    }
  } join_on_exit{pack_writer, ctx};

  // 10-11. Scratch paths and the work order.
  const std::string spill_path = path_join(stage, ".refs.spill");
  const std::string heap_path = path_join(stage, "strings.heap.tmp");
  std::vector<ManifestEntry> bucket_work;
  std::span<const ManifestEntry> work(manifest.entries);
  if (bucketed) {
    bucket_work = bucket_order(manifest.entries, in.root_text);
    work = bucket_work;
  }

  // 12-13. The stream.
  phase_trace("stream: start");
  auto spills = SpillSet::create(spill_path);
  if (!spills) return fail(std::move(spills).error());
  ProductStreamPolicy policy(ctx, *spills, heap_path);
  StreamConfig config{stream_worker_count(), stream_shard_cap(), stream_budget_bytes()};
  ctx.budget_bytes = config.budget_bytes;
  auto streamed = run_stream_frame(policy, work, config);
  ctx.pack_tx.reset();
  if (auto e = policy.failure()) return fail(std::move(*e));
  if (!streamed) return fail(std::move(streamed).error());
  for (SpillWriter& w : spills->writers)
    if (auto st = w.close(); !st) return fail(std::move(st).error());
  if (auto st = fault_at(kStepStreamed); !st) return fail(std::move(st).error());
  if (auto st = check_stop(in.stop); !st) return fail(std::move(st).error());
  GraphWriter& writer = streamed->main;

  // 14. The link inputs of the stream: the reference spill with its import
  // references, the five side spills; the similarity pairing starts now.
  LinkInput link_input;
  link_input.refs_spill = spill_path;
  link_input.spilled = spills->refs().records();
  add_side_references(link_input, spills->refs().side_list());
  spills->refs().side_list() = {};
  auto entry_of = [&](size_t i) { return SpillEntry{spills->writers[i].path(), 0, spills->writers[i].records()}; };
  LinkSpillSet link_spills{entry_of(1), entry_of(2), entry_of(3), entry_of(4), entry_of(5)};
  auto pairing = spawn_similarity_pairing(link_spills);
  if (!pairing) return fail(std::move(pairing).error());
  // A failure before the link lets the pairing finish on its own.
  struct DetachOnExit {
    std::optional<PairingHandle>& p;
    ~DetachOnExit() {
      if (p) p->detach();
    }
  } detach_on_exit{*pairing};

  // 16-17. Limits of 32-bit node ids and heap offsets.
  if (auto st = check_writer_limits(writer); !st) return fail(std::move(st).error());

  // 18-21. Co-change edges between File nodes of the graph, both ways; then
  // the legacy product files, by the names this system gave them, go.
  if (auto st = finalize_streamed_heap(writer); !st) return fail(std::move(st).error());
  phase_trace("cochange: start");
  {
    CochangeOutcome mined = mine_cochange(std::move(*cochange), in.root, manifest.entries);
    cochange.reset();
    if (!mined.pairs.empty()) {
      std::unordered_set<std::string> paths;
      for (const CochangePair& p : mined.pairs) {
        paths.insert(p.path_a);
        paths.insert(p.path_b);
      }
      std::map<std::string, uint64_t> file_node;
      if (auto st = file_paths_in_set(writer, paths, file_node); !st) return fail(std::move(st).error());
      for (const CochangePair& p : mined.pairs) {
        auto a = file_node.find(p.path_a);
        auto b = file_node.find(p.path_b);
        if (a == file_node.end() || b == file_node.end()) continue;
        const EdgeKind kind = make_edge_kind(EdgeRelation::ChangesWith, p.weight);
        writer_push_edge(writer, static_cast<uint32_t>(a->second), static_cast<uint32_t>(b->second), kind);
        writer_push_edge(writer, static_cast<uint32_t>(b->second), static_cast<uint32_t>(a->second), kind);
      }
    }
  }
  phase_trace("cochange: done");
  for (const std::string& n : legacy) (void)remove_file_no_follow(path_join(products_dir, n));

  // 22. The link stage resolves the references and seals the graph.
  if (in.progress != nullptr) in.progress->phase("linking");
  WriterLinkGraph link_graph(std::move(writer));
  LinkOptions link_options;
  link_options.match_requests = match_request_records;
  link_options.stop = in.stop;
  std::optional<PairingHandle> pairing_handle = std::move(*pairing);
  pairing->reset();
  auto linked = link_stage(*in.interner, link_graph, std::move(link_input), std::move(link_spills),
                           std::move(pairing_handle), link_options);
  if (!linked) return fail(std::move(linked).error());
  auto graph = link_graph.take_sealed();
  if (!graph) return fail_msg("link stage sealed no graph (invariant)");
  if (auto st = check_stop(in.stop); !st) return fail(std::move(st).error());

  // 23. The report.
  BuildReport report;
  report.indexed = streamed->extracted;
  report.skipped = streamed->reused + policy.skipped_files();
  report.nodes = graph->node_count;
  report.resolved = linked->counters.resolved_confident;
  report.ambiguous = linked->counters.resolved_tie;
  report.external = linked->counters.external;
  report.masked = linked->counters.masked;

  // 24. The bucketed-save input.
  const std::optional<BucketSaveRequest> bucket_plan =
      prepare_bucket_plan(bucketed, in.root_text, manifest.entries.size());

  // 25. Join the pack writer.
  ctx.pack_tx.reset();
  if (auto st = expect_pack_writer_joined(pack_writer.join()); !st) return fail(std::move(st).error());
  if (!pack_result) return fail(std::move(pack_result).error());

  // 26. The new node store's map.
  auto bucket_map = bucket_map_for_save(*graph, bucket_plan);
  if (!bucket_map) return fail(std::move(bucket_map).error());

  // 27. Save the knowledge graph.
  if (in.progress != nullptr) in.progress->phase("saving");
  KgSaveJob job;
  job.dir = stage;
  job.graph = &*graph;
  job.plan = bucket_plan;
  job.map = *bucket_map;
  if (!in.prior_gen.empty()) job.prior_gen = in.prior_gen;
  job.reach = std::move(linked->reach_bin);
  job.evidence = std::move(linked->evidence);
  job.dataflow = dataflow_rows_of(std::move(linked->dataflow));
  job.sigs = std::move(linked->pairing.rows);
  job.stop = in.stop;
  KgSaveOutcome saved = save_kg_parallel(std::move(job));
  if (auto st = saved.first_error(); !st) return fail(std::move(st).error());
  if (auto st = fault_at(kStepSaved); !st) return fail(std::move(st).error());
  if (auto st = check_stop(in.stop); !st) return fail(std::move(st).error());

  // 28. The manifest.
  if (auto st = write_manifest(manifest, path_join(stage, "manifest.bin")); !st) return fail(std::move(st).error());
  if (auto st = fault_at(kStepManifest); !st) return fail(std::move(st).error());

  // 29. Commit, scratch files gone first; once the commit starts, a stop
  // request no longer holds it back.
  if (auto st = check_stop(in.stop); !st) return fail(std::move(st).error());
  remove_scratch(stage, spill_path);
  if (in.progress != nullptr) in.progress->phase("committing");
  graph.reset();  // unmaps the heap before the directory is renamed
  auto id = commit_generation(in.index_dir, in.prior_gen, stage);
  if (!id) return fail(std::move(id).error());
  return report;
}

}  // namespace tembic
