#include "index/driver/build_driver.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "base/utf8.h"
#include "index/build_common/index_location.h"
#include "index/build_common/reuse_decision.h"
#include "index/driver/build_endings.h"
#include "index/driver/build_prefetch.h"
#include "index/generation/generation.h"
#include "ingest/pipeline/build_stamp.h"
#include "ingest/pipeline/manifest_scan.h"
#include "ingest/pipeline/stream_settings.h"
#include "outline/compile_rules.h"

namespace tembic {

namespace {

// Modification time in nanoseconds since the epoch; 0 when missing or earlier.
int64_t mtime_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  const __int128 ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (ns < 0) return 0;
  return ns > INT64_MAX ? INT64_MAX : static_cast<int64_t>(ns);
}

}  // namespace

Result<BuildReport> run_build(const std::string& src, const std::string& index_dir, const StopRequest* stop) {
  return build_index(src, index_dir, verify_cache_mode(), BuildOptions{}, stop);
}

Result<BuildReport> build_index(const std::string& src, const std::string& index_dir, bool verified,
                                const BuildOptions& options, const StopRequest* stop) {
  if (auto st = check_source_root(src); !st) return fail(std::move(st).error());
  if (auto st = check_index_dir(src, index_dir); !st) return fail(std::move(st).error());

  // 1. Canonical root and the stream settings.
  const std::string root = canonical_path(src).value_or(src);
  const StreamConfig stream = read_stream_config();

  // 2-4. Rules.
  phase_trace("build: enter");
  auto compiled = compile_rules(options.rule_sources, options.ref_specs, options.injections);
  if (!compiled) return fail_msg(compiled.error());
  const CompiledRules& rules = *compiled;
  phase_trace("build: rules compiled");

  // 5-10. The scan, the stamps, file keys and the prior generation's
  // manifest. Where a prior generation of this build stamp may let the
  // unchanged shortcut or a fast path keep it, what they read next does not
  // wait for the scan: the prefetch loads the prior graph, runs the
  // self-checks and answers the co-change inputs beside it, and once it is
  // done, if files moved, opens the prior products and extracts the touched
  // files. A failed check still fails the build before anything is
  // committed; nothing of this is kept by a full build.
  const uint64_t build_stamp = compute_build_stamp(compute_grammar_stamp(), rules.digest);
  const std::string root_text = decode_utf8_lossy(root);
  const std::string prior_gen = current_generation_dir(index_dir);
  const std::string prior_manifest_path = path_join(prior_gen, "manifest.bin");
  const int64_t prior_mtime = mtime_ns(prior_manifest_path);
  std::optional<Manifest> prior_manifest = read_manifest(prior_manifest_path);
  const bool usable = prior_manifest && usable_signatures(prior_gen);
  const bool may_compose = prior_manifest && !verified && usable && build_stamp == prior_manifest->stamp;
  const bool early = may_compose && options.empty();
  BuildPrefetch prefetch(prior_gen, root_text, index_dir, rules, options, stream_file_size_limit(stream.budget_bytes));

  phase_trace("scan: manifest start");
  RuleSetHasLanguage has = [&rules](QzLang lang) {
    return rules.outline_rules->extractor_for_language(lang) != nullptr || rules.ref_specs.count(lang) != 0;
  };
  Result<Manifest> scanned = fail_msg("");
  const auto scan = [&] {
    scanned = scan_manifest_parallel(root, has, stop);
    if (!scanned) return;
    phase_trace("scan: manifest done");
    if (early) prefetch.prepare_touched(*scanned, *prior_manifest);
  };
  if (early)
    prefetch.run_beside(scan);
  else
    scan();
  if (!scanned) return fail(std::move(scanned).error());
  Manifest manifest = std::move(*scanned);
  manifest.stamp = build_stamp;
  if (auto st = check_file_keys(manifest.entries, root_text); !st) return fail(std::move(st).error());
  phase_trace("build: grammar stamp done");

  // 11-16. The endings in turn: the first that does not decline ends the
  // build. The self-checks (run already beside the scan where the early
  // work was done) guard every ending after the unchanged shortcut that
  // would write over a live generation.
  const EndingInput in{.root = root,
                       .root_text = root_text,
                       .index_dir = index_dir,
                       .prior_gen = prior_gen,
                       .verified = verified,
                       .options = &options,
                       .rules = &rules,
                       .manifest = &manifest,
                       .prior_manifest = prior_manifest ? &*prior_manifest : nullptr,
                       .prior_manifest_mtime = prior_mtime,
                       .usable_signatures = usable,
                       .may_compose = may_compose,
                       .stream = stream,
                       .stop = stop,
                       .prefetch = &prefetch};
  BuildEnding ending = end_unchanged(in);
  if (ending.kind == BuildEnding::Kind::Declined && prior_manifest)
    if (auto st = prefetch.self_checks(); !st) return fail(std::move(st).error());
  for (BuildEndingFn next : kWritingEndings) {
    if (ending.kind != BuildEnding::Kind::Declined) break;
    ending = next(in);
  }
  if (ending.kind == BuildEnding::Kind::Failed) return fail(std::move(ending.error));
  if (ending.kind == BuildEnding::Kind::Declined) return fail_msg("every ending declined (invariant)");
  return std::move(ending.report);
}

}  // namespace tembic
