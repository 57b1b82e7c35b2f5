#include "index/driver/build_endings.h"

#include <memory>

#include "base/phase_trace.h"
#include "index/build_common/build_progress.h"
#include "index/full_build/full_build.h"
#include "index/build_common/reuse_decision.h"
#include "index/driver/stamp_only_commit.h"
#include "index/incremental/compose_paths.h"
#include "resolve/interner.h"

namespace tembic {

namespace {

using ComposePathFn = BuildEnding (*)(const std::string& index_dir, const std::string& prior_gen,
                                      const ComposeInputs& inputs, const CompiledRules& rules, const PriorGraph& prior);

const char* cache_mode_of(const EndingInput& in) { return in.verified ? kVerifiedMode : kFastStatMode; }

// Whether the stamp-only commit and the fast paths may keep the live
// generation: a prior of this stamp, and no answer yet that it fails to load.
bool composing(const EndingInput& in) {
  return in.prior_manifest != nullptr && in.may_compose && in.prefetch->load_answer().value_or(true);
}

ComposeInputs compose_inputs(const EndingInput& in) {
  return in.prefetch->compose_inputs(*in.manifest, *in.prior_manifest, in.prior_manifest_mtime, in.stop);
}

// A fast path over the prior graph; a committed one's mappings go to the
// release thread.
BuildEnding end_fast_path(const EndingInput& in, ComposePathFn path) {
  if (!composing(in)) return BuildEnding::declined("the live generation cannot be kept");
  if (!in.options->empty()) return BuildEnding::declined("the build has options");
  const PriorGraph* prior = in.prefetch->prior_graph();
  if (prior == nullptr) return BuildEnding::declined("the prior graph or its bucket map does not load");
  if (stop_raised(in.stop)) return fail_msg(kInterruptedText);
  BuildEnding ending = path(in.index_dir, in.prior_gen, compose_inputs(in), *in.rules, *prior);
  if (ending.kind == BuildEnding::Kind::Committed) {
    ending.report.texts = {};  // the driver's own list: no ending adds a text yet
    in.prefetch->release_in_background();
  }
  return ending;
}

}  // namespace

BuildEnding end_unchanged(const EndingInput& in) {
  if (in.prior_manifest == nullptr) return BuildEnding::declined("no live generation");
  const UnchangedInput u{in.manifest,  in.prior_manifest,    in.prior_manifest_mtime, in.prior_gen,
                         in.root_text, in.usable_signatures, in.verified};
  std::optional<BuildReport> report = unchanged_shortcut(u);
  if (!report) return BuildEnding::declined("the tree or its stamp moved");
  // A prior generation that fails to load is treated as in verification
  // mode: no shortcut keeps it.
  if (!in.prefetch->loads()) return BuildEnding::declined("the live generation does not load");
  report->cache_mode = cache_mode_of(in);
  // The prior generation's mappings are unmapped after the caller has its
  // answer, here and wherever a fast ending commits.
  in.prefetch->release_in_background();
  return BuildEnding::committed(std::move(*report));
}

BuildEnding end_stamp_only(const EndingInput& in) {
  if (!composing(in)) return BuildEnding::declined("the live generation cannot be kept");
  BuildEnding ending = commit_stamp_only(in.index_dir, in.prior_gen, compose_inputs(in), *in.rules);
  if (ending.kind == BuildEnding::Kind::Committed) in.prefetch->release_in_background();
  if (ending.kind == BuildEnding::Kind::Declined) phase_trace("compose: stamp-only declined");
  return ending;
}

BuildEnding end_respan(const EndingInput& in) { return end_fast_path(in, compose_respan); }
BuildEnding end_defs_stable(const EndingInput& in) { return end_fast_path(in, compose_defs_stable); }
BuildEnding end_defs_changed(const EndingInput& in) { return end_fast_path(in, compose_defs_changed); }

BuildEnding end_full_build(const EndingInput& in) {
  // Without the prior graph and pack the early work opened.
  in.prefetch->drop();
  auto interner = std::make_shared<ShardedInterner>();
  BuildProgress progress(in.manifest->entries.size());
  FullBuildInput full;
  full.root = in.root;
  full.root_text = in.root_text;
  full.index_dir = in.index_dir;
  full.verified = in.verified;
  full.checked = in.prefetch->self_checks_passed();
  full.options = in.options;
  full.rules = in.rules;
  full.interner = interner.get();
  full.prior_gen = in.prior_gen;
  full.manifest = in.manifest;
  full.prior_manifest_mtime = in.prior_manifest_mtime;
  full.stream = in.stream;
  full.progress = progress.active() ? &progress : nullptr;
  full.stop = in.stop;
  auto report = run_full_build(full);
  if (!report) return fail(std::move(report).error());
  report->cache_mode = cache_mode_of(in);
  return BuildEnding::committed(std::move(*report));
}

}  // namespace tembic
