/*
 * Runs a complete index build as a chain of stages over one staging directory: stream, link, save,
 * manifest and commit. Later stages consume what earlier ones made, so the order is fixed: the
 * writer filled by the stream gets its co-change edges before it is wrapped for linking, and the
 * sealed graph is saved before the commit releases it. The first error ends the build; between
 * stages the stop request is polled and a test hook may inject a failure.
 */
#include "index/full_build/full_build.h"

#include <atomic>
#include <optional>

#include "base/safe_fs.h"
#include "index/build_common/build_progress.h"
#include "index/build_common/stages/heap_release.h"
#include "index/build_common/stages/link_stage.h"
#include "index/full_build/cochange_stage.h"
#include "index/full_build/commit_stage.h"
#include "index/full_build/save_stage.h"
#include "index/full_build/stream_stage.h"
#include "index/full_build/writer_limits.h"
#include "index/full_build/writer_link_graph.h"
#include "index/generation/generation.h"
#include "index/test_hooks.h"
#include "ingest/pipeline/self_check.h"
#include "resolve/request_matching.h"

namespace tembic {

namespace {

std::atomic<FullBuildFaultTestHook> g_fault_hook{nullptr};

// A hook that returns text makes the step fail with that text as the message; with no hook set, or
// no text returned, the build goes on.
Status<> fault_at(int step) {
  FullBuildFaultTestHook hook = g_fault_hook.load();
  if (hook == nullptr) return Unit{};
  if (auto text = hook(step)) return fail_msg(*text);
  return Unit{};
}

// Fails with the interrupted text once the build's stop request is raised.
Status<> check_stop(const StopRequest* stop) {
  if (stop_raised(stop)) return fail_msg(kInterruptedText);
  return Unit{};
}

Status<> self_checks(const FullBuildInput& in) {
  std::vector<std::string> paths;
  paths.reserve(in.manifest->entries.size());
  for (const ManifestEntry& e : in.manifest->entries) paths.push_back(e.path);
  // The languages to check are derived from the manifest's paths. This check returns a message
  // only on failure, so it is wrapped by hand, while the next one already returns a Status.
  if (auto failure = language_selfcheck(*in.rules, builtin_languages_of(paths))) return fail_msg(*failure);
  return selfcheck_dynamic_language(*in.rules, in.options->canaries);
}

// What linking hands back: the link output, which save_stage consumes, and the sealed graph, which
// is kept until commit_stage resets it.
struct LinkedTree {
  LinkOutput linked;
  std::optional<KnowledgeGraph> graph;
};

// The link of the streamed tree: the pairing starts at once, beside the
// co-change mining; the writer's limits are checked, its heap made readable
// and its co-change edges added; the legacy product files go; then the link
// stage resolves the references and seals the graph.
Result<LinkedTree> link_streamed(const FullBuildInput& in, StreamedTree& tree, CochangeJob cochange,
                                 const std::vector<std::string>& legacy) {
  // Started from link_spills while the tree still owns them; link_stage takes over both the spills
  // and this pairing further down.
  auto pairing = spawn_similarity_pairing(tree.link_spills);
  if (!pairing) return fail(std::move(pairing).error());
  if (auto st = check_writer_limits(tree.writer); !st) return fail(std::move(st).error());
  if (auto st = finalize_streamed_heap(tree.writer); !st) return fail(std::move(st).error());
  // This has to come after the heap is finalised, because File nodes are found by reading their
  // paths from it, and before the writer is moved into link_graph.
  if (auto st = add_cochange_edges(std::move(cochange), in.root, in.manifest->entries, tree.writer); !st)
    return fail(std::move(st).error());
  remove_legacy_products(in.index_dir, legacy);

  if (in.progress != nullptr) in.progress->phase("linking");
  WriterLinkGraph link_graph(std::move(tree.writer));
  LinkOptions options;
  options.match_requests = match_request_records;
  options.stop = in.stop;
  auto linked = link_stage(*in.interner, link_graph, std::move(tree.link_input), std::move(tree.link_spills),
                           std::move(*pairing), options);
  if (!linked) return fail(std::move(linked).error());
  // The sealed graph is taken out here because link_graph is local and ends with this function.
  LinkedTree out{std::move(*linked), link_graph.take_sealed()};
  if (!out.graph) return fail_msg("link stage sealed no graph (invariant)");
  return out;
}

}  // namespace

void set_full_build_fault_test_hook(FullBuildFaultTestHook hook) { g_fault_hook.store(hook); }

Result<BuildReport> run_full_build(const FullBuildInput& in) {
  if (!in.checked)
    if (auto st = self_checks(in); !st) return fail(std::move(st).error());

  // The co-change history is read beside the stream.
  auto cochange = start_cochange(in.root, in.index_dir);
  if (!cochange) return fail(std::move(cochange).error());
  auto legacy = list_legacy_products(in.index_dir);
  if (!legacy) return fail(std::move(legacy).error());

  // Declared before every stage's handle, so a build that ends short of its
  // commit removes its staging directory after their threads are joined.
  auto staging = StagingDir::create(in.index_dir);
  if (!staging) return fail(std::move(staging).error());
  const std::string& stage = staging->path();
  if (auto st = fault_at(kStepStaged); !st) return fail(std::move(st).error());

  // Stream.
  auto streamed = stream_stage({.staging = stage,
                                .root_text = in.root_text,
                                .prior_gen = in.prior_gen,
                                .manifest = in.manifest,
                                .rules = in.rules,
                                .interner = in.interner,
                                .prior_manifest_mtime = in.prior_manifest_mtime,
                                .verified = in.verified,
                                .config = in.stream,
                                .progress = in.progress,
                                .stop = in.stop});
  if (!streamed) return fail(std::move(streamed).error());
  if (auto st = fault_at(kStepStreamed); !st) return fail(std::move(st).error());
  // Polled between stages, so a build interrupted during the stream ends here rather than
  // beginning the link.
  if (auto st = check_stop(in.stop); !st) return fail(std::move(st).error());
  release_free_heap();

  // Link.
  auto linked = link_streamed(in, *streamed, std::move(*cochange), *legacy);
  if (!linked) return fail(std::move(linked).error());
  if (auto st = check_stop(in.stop); !st) return fail(std::move(st).error());
  release_free_heap();

  // The report is filled before saving because save_stage takes linked->linked by move and
  // commit_stage resets the graph, so neither the tallies nor node_count could be relied on
  // afterwards.
  BuildReport report;
  report.indexed = streamed->extracted;
  report.skipped = streamed->skipped;
  report.nodes = linked->graph->node_count;
  const ResolveTallies& counters = linked->linked.counters;
  report.resolved = counters.resolved_confident;
  report.ambiguous = counters.resolved_tie;
  report.external = counters.external;
  report.masked = counters.masked;

  // Save, then the manifest.
  const SaveStageInput save{.staging = stage,
                            .root_text = in.root_text,
                            .prior_gen = in.prior_gen,
                            .file_count = in.manifest->entries.size(),
                            .bucketed = streamed->bucketed,
                            .progress = in.progress,
                            .stop = in.stop};
  if (auto st = save_stage(save, *linked->graph, std::move(linked->linked), streamed->pack); !st)
    return fail(std::move(st).error());
  if (auto st = fault_at(kStepSaved); !st) return fail(std::move(st).error());
  if (auto st = check_stop(in.stop); !st) return fail(std::move(st).error());
  // Written after the stores and before the commit, which expects a complete staging directory.
  if (auto st = write_manifest(*in.manifest, path_join(stage, "manifest.bin")); !st) return fail(std::move(st).error());
  if (auto st = fault_at(kStepManifest); !st) return fail(std::move(st).error());

  // Commit.
  const CommitStageInput commit{
      .index_dir = in.index_dir, .prior_gen = in.prior_gen, .staging = stage, .progress = in.progress, .stop = in.stop};
  auto id = commit_stage(commit, linked->graph);
  if (!id) return fail(std::move(id).error());
  // Only a successful commit reaches this line, where the handle gives up the directory. On the
  // error return above it still owns the staging directory and removes it when the function ends.
  staging->release();
  return report;
}

}  // namespace tembic
