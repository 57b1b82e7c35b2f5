/*
 * Caches what a build can reuse from the live generation. Accessors fill optional members on first
 * ask, so a failure is remembered like a success and not retried. `prior_graph` consumes the graph
 * that `loads` read, while `compose_inputs` bundles the cached state for an ending.
 * `release_in_background` and `drop` come last, once no ending needs the graph or pack.
 */
#include "index/driver/build_prefetch.h"

#include <utility>

#include "base/background_release.h"
#include "base/parallel.h"
#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "index/cochange/cochange.h"
#include "ingest/pipeline/self_check.h"
#include "kg/generation_load.h"

namespace tembic {

BuildPrefetch::BuildPrefetch(std::string prior_gen, std::string root_text, std::string index_dir,
                             const CompiledRules& rules, const BuildOptions& options, uint64_t size_limit)
    : prior_gen_(std::move(prior_gen)),
      root_text_(std::move(root_text)),
      index_dir_(std::move(index_dir)),
      rules_(rules),
      options_(options),
      size_limit_(size_limit) {}

BuildPrefetch::~BuildPrefetch() { bucket_checks_.wait(); }

void BuildPrefetch::run_beside(const std::function<void()>& scan) {
  // The results are discarded because each part caches its own. No lock guards these members, so a
  // part must not call an accessor that another part fills.
  par::parallel_invoke(scan, [&] { (void)self_checks(); }, [&] { (void)loads(); },
                       [&] {
                         cochange_unchanged_ =
                             cochange_inputs_unchanged(root_text_, path_join(index_dir_, "cochange.cache"));
                       });
}

void BuildPrefetch::prepare_touched(const Manifest& scanned, const Manifest& prior) {
  // Only an edited tree goes on to the prior products.
  const auto moved = moved_entries(scanned, prior, kStampOnlyMaxChanged);
  if (!moved || moved->empty()) return;
  (void)products();
  prefetch_touched_files(*moved, rules_, size_limit_, touched_);
}

bool BuildPrefetch::loads() {
  if (!loads_) {
    auto graph = load_generation(prior_gen_, EvidenceLoad::Skip);
    loads_ = static_cast<bool>(graph);
    if (graph) loaded_ = std::move(*graph);
  }
  return *loads_;
}

Status<> BuildPrefetch::self_checks() {
  if (!checks_) {
    // The dynamic languages are checked only once the built-in ones pass; the first failure is the
    // one kept.
    if (std::optional<std::string> failure = full_selfcheck(rules_))
      checks_.emplace(fail_msg(std::move(*failure)));
    else
      checks_.emplace(selfcheck_dynamic_language(rules_, options_.canaries));
  }
  return *checks_;
}

std::shared_ptr<const ProductPack> BuildPrefetch::products() {
  if (!products_) {
    products_ = open_products(prior_gen_, root_text_);
    // The outer optional records the ask, the inner pointer whether the pack opened. The task
    // holds its own pointer, so `drop` cannot free the pack under it.
    if (*products_) bucket_checks_.run([pack = *products_] { check_pack_buckets(*pack); });
  }
  return *products_;
}

const PriorGraph* BuildPrefetch::prior_graph() {
  if (!prior_graph_made_) {
    prior_graph_made_ = true;
    // Moves the graph out and leaves `loaded_` empty, while `loads_` keeps its answer. With
    // nothing loaded, the graph is read from disk here.
    prior_graph_ = loaded_ ? load_graph_with_toc(prior_gen_, *std::exchange(loaded_, std::nullopt))
                           : load_graph_with_toc(prior_gen_);
    phase_trace("compose: prior bucket map read");
  }
  return prior_graph_ ? &*prior_graph_ : nullptr;
}

ComposeInputs BuildPrefetch::compose_inputs(const Manifest& manifest, const Manifest& prior_manifest,
                                            int64_t prior_mtime, const StopRequest* stop) {
  // The callbacks capture `this` and `touched_` goes by address, so the result must not outlive
  // this object.
  ComposeInputs c{&manifest, &prior_manifest, root_text_, prior_mtime, [this] { return loads(); }, size_limit_, stop,
                  cochange_unchanged_, &touched_};
  c.prior_products = [this] { return products(); };
  return c;
}

void BuildPrefetch::release_in_background() {
  tembic::release_in_background(std::move(loaded_), std::move(prior_graph_), std::move(products_));
}

void BuildPrefetch::drop() {
  loaded_.reset();
  prior_graph_.reset();
  products_.reset();
}

}  // namespace tembic
