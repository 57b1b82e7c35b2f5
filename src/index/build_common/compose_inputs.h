// What the driver hands the endings that commit over the live generation:
// the stamp-only commit and the fast paths read `ComposeInputs`, the fast
// paths also the `PriorGraph` the driver's prefetch loaded, and the
// prefetch extracts touched files up to the stamp-only commit's limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/stop_request.h"
#include "ingest/pipeline/manifest.h"
#include "ingest/pipeline/touched_extract.h"
#include "ingest/products/products_pack.h"
#include "kg/bucket_map.h"
#include "kg/knowledge_graph.h"

namespace tembic {

// The most touched files a stamp-only commit carries; the driver's prefetch
// extracts the touched files ahead only when no more moved.
inline constexpr size_t kStampOnlyMaxChanged = 64;

// What the stamp-only commit and the fast paths are handed.
struct ComposeInputs {
  const Manifest* manifest = nullptr;
  const Manifest* prior_manifest = nullptr;
  std::string root_text;
  int64_t prior_manifest_mtime = 0;
  // Whether the prior generation loads; asked only once a commit over it
  // would otherwise go ahead. Empty: not asked.
  std::function<bool()> prior_loads;
  // The largest file re-extracted (stream_file_size_limit of the build's
  // stream budget); a touched file above it declines.
  uint64_t file_size_limit = UINT64_MAX;
  // Ctrl-C of the build: a raised request stops a fast path before it
  // commits, with the staging generation removed.
  const StopRequest* stop = nullptr;
  // The answer of cochange_inputs_unchanged for this build's source root and
  // index directory, when the driver has asked it already; empty: each path
  // asks.
  std::optional<bool> cochange_unchanged;
  // The touched files re-extracted so far this build, shared by the
  // stamp-only commit and the fast paths; none: each extracts its own.
  TouchedProducts* touched = nullptr;
  // The prior generation's products pack, opened at most once for the
  // stamp-only commit and every fast path (null when it cannot be opened),
  // so a bucket's digest is checked once per build; empty: each opens its
  // own.
  std::function<std::shared_ptr<const ProductPack>()> prior_products;
};

// The prior generation's products pack: the inputs' shared one where they
// give one, else opened here; null when it cannot be opened.
std::shared_ptr<const ProductPack> prior_products_of(const ComposeInputs& in, const std::string& prior_gen);

// The previous generation as the fast paths read it: its loaded graph and
// the bucket map of its "nodes/toc.bin". Owned by the driver's prefetch,
// lent read-only to each path.
struct PriorGraph {
  KnowledgeGraph graph;
  std::shared_ptr<const BucketMap> bucket_map;
};

// The PriorGraph of `gen_dir`; none for a flat generation, an unreadable
// "nodes/toc.bin" or a generation that does not load (its error dropped).
// The graph is loaded without its evidence family, which no path reads
// through it.
std::optional<PriorGraph> load_graph_with_toc(const std::string& gen_dir);
// The same over a graph of `gen_dir` the caller has loaded already.
std::optional<PriorGraph> load_graph_with_toc(const std::string& gen_dir, KnowledgeGraph loaded);

}  // namespace tembic
