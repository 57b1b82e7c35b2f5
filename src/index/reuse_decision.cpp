/*
 * Decides whether a run can answer from the prior generation instead of building again. The
 * shortcut first compares the two manifests and the run's settings, then looks for a node store on
 * disk, and only then reads files whose modification time lies too near the prior manifest's to
 * rule out an unseen edit. A failed step gives no report, so the costly reads happen only when all
 * else already agrees.
 */
#include "index/reuse_decision.h"

#include <cstring>

#include "base/mapped_file.h"
#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "ingest/products_pack.h"
#include "kg/generation_load.h"
#include "kg/sig_store.h"

namespace tembic {

namespace {

constexpr uint32_t kProductMagic = 0x44525054;  // "TPRD"
constexpr uint32_t kProductGeneration = 20;

uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Entries are compared by position, so the same files in another order count as different.
bool same_entries(const Manifest& a, const Manifest& b) {
  if (a.entries.size() != b.entries.size()) return false;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const ManifestEntry& x = a.entries[i];
    const ManifestEntry& y = b.entries[i];
    if (x.size != y.size || x.mtime != y.mtime || x.path != y.path) return false;
  }
  return true;
}

// Accepts either layout: the regular table file under "nodes", or the flat pair, which needs both
// of its files.
bool holds_node_store(const std::string& gen) {
  if (entry_type(path_join(gen, "nodes/toc.bin")) == EntryType::Regular) return true;
  return entry_type(path_join(gen, "strings.heap")) != EntryType::Missing &&
         entry_type(path_join(gen, "graph.bin")) != EntryType::Missing;
}

}  // namespace

// An edit this close to the manifest may leave size and time unchanged. The distance counts in
// both directions: 1,999,999,999 ns apart is racy, 2,000,000,000 is not.
bool is_racy(int64_t entry_mtime, int64_t prior_manifest_mtime) {
  // |a - b| <= 1,999,999,999 ns, computed without overflow.
  const __int128 d = static_cast<__int128>(entry_mtime) - static_cast<__int128>(prior_manifest_mtime);
  return (d < 0 ? -d : d) <= 1999999999;
}

// A generation with no signature table passes, since there is nothing to read; only a table that
// is present but does not open fails.
bool usable_signatures(const std::string& prior_gen) {
  if (entry_type(path_join(prior_gen, "sigs/toc.bin")) != EntryType::Regular) return true;
  if (open_sigs(prior_gen)) return true;
  phase_trace("compose: prior sigs family is a previous version \u2014 full pipeline rebuilds it");
  return false;
}

bool racy_entries_verified(const Manifest& manifest, int64_t prior_manifest_mtime, const std::string& prior_gen,
                           const std::string& root_text) {
  std::vector<const ManifestEntry*> racy;
  for (const ManifestEntry& e : manifest.entries)
    if (is_racy(e.mtime, prior_manifest_mtime)) racy.push_back(&e);
  if (racy.empty()) return true;
  std::shared_ptr<const ProductPack> pack = open_products(prior_gen, root_text);
  if (!pack) return false;
  for (const ManifestEntry* e : racy) {
    auto bytes = pack_product_bytes(*pack, e->path);
    // The length test comes first, so the reads at bytes 0, 4 and 24 stay inside the product.
    if (!bytes || bytes->size() < 44 || le32(bytes->data()) != kProductMagic ||
        le32(bytes->data() + 4) != kProductGeneration)
      return false;
    auto text = read_file_no_follow(e->path);
    if (!text) return false;
    // Size and time cannot settle a racy entry, so the file's present text is hashed and compared
    // with the hash kept in its product.
    if (xxh3_64(*text) != le64(bytes->data() + 24)) return false;
  }
  return true;
}

std::optional<BuildReport> unchanged_shortcut(const UnchangedInput& in) {
  if (!same_entries(*in.manifest, *in.prior_manifest)) return std::nullopt;
  if (in.manifest->stamp != in.prior_manifest->stamp || !in.usable_signatures || in.verified || in.policy.mode != 0)
    return std::nullopt;
  if (!holds_node_store(in.prior_gen)) return std::nullopt;
  if (!racy_entries_verified(*in.manifest, in.prior_manifest_mtime, in.prior_gen, in.root_text)) return std::nullopt;
  // A committed generation is named by the hash of its files and is never
  // written again: a missing "names.idx" stays missing (readers then scan).
  auto nodes = current_node_count(in.prior_gen);
  if (!nodes) return std::nullopt;
  BuildReport r;
  r.skipped = in.manifest->entries.size();
  r.nodes = *nodes;
  r.reused = true;
  return r;
}

}  // namespace tembic
