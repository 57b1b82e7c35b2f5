/*
 * Decides whether the prior generation can stand in for a new build. Size and time settle most of
 * it: the two manifests are compared entry by entry. Entries whose time lies close to the prior
 * manifest's are racy, because an edit may have left both values alone, so their contents are
 * hashed and compared with the digest stored in their product. Only when every test passes does
 * the shortcut report the live generation as reused; otherwise it answers none and another ending
 * has to be tried.
 */
#include "index/build_common/reuse_decision.h"

#include <span>

#include "base/mapped_file.h"
#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "ingest/products/product_reader.h"
#include "ingest/products/products_pack.h"
#include "kg/generation_load.h"
#include "kg/sig_store.h"

namespace tembic {

namespace {

// The racy entries of `manifest`, less those in `skip`.
std::vector<const ManifestEntry*> racy_entries(const Manifest& manifest, int64_t prior_manifest_mtime,
                                               const std::unordered_set<std::string_view>& skip) {
  // The result points into `manifest.entries`, so the manifest must stay alive and unchanged while
  // it is used.
  std::vector<const ManifestEntry*> racy;
  for (const ManifestEntry& e : manifest.entries)
    if (is_racy_entry(prior_manifest_mtime, skip, e)) racy.push_back(&e);
  return racy;
}

bool racy_contents_hold(std::span<const ManifestEntry* const> racy, const ProductPack* pack) {
  // The order matters: with nothing racy a null pack is fine, but with even one racy entry it
  // means the contents cannot be confirmed.
  if (racy.empty()) return true;
  if (pack == nullptr) return false;
  for (const ManifestEntry* e : racy) {
    auto bytes = pack_product_bytes(*pack, e->path);
    if (!bytes) return false;
    const std::optional<StoredProductStamp> stamp = stored_product_stamp(*bytes);
    if (!stamp) return false;
    // The file is read now, not taken from the scan, with the scanned size as the limit; a failed
    // read counts as a mismatch.
    auto text = read_file_no_follow(e->path, e->size);
    if (!text || xxh3_64(*text) != stamp->content_digest) return false;
  }
  return true;
}

// Entries are compared by position, so both manifests must list their paths in the same order; the
// same files in another order count as different.
bool same_entries(const Manifest& a, const Manifest& b) {
  if (a.entries.size() != b.entries.size()) return false;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const ManifestEntry& x = a.entries[i];
    const ManifestEntry& y = b.entries[i];
    if (x.size != y.size || x.mtime != y.mtime || x.path != y.path) return false;
  }
  return true;
}

// Accepts either of two layouts: a regular "nodes/toc.bin" alone, or "strings.heap" and
// "graph.bin" together.
bool holds_node_store(const std::string& gen) {
  if (entry_type(path_join(gen, "nodes/toc.bin")) == EntryType::Regular) return true;
  return entry_type(path_join(gen, "strings.heap")) != EntryType::Missing &&
         entry_type(path_join(gen, "graph.bin")) != EntryType::Missing;
}

}  // namespace

bool is_racy_entry(int64_t scan_time, const std::unordered_set<std::string_view>& rehashed, const ManifestEntry& entry) {
  // Subtracting as unsigned avoids signed overflow for times far apart. With scan_time 5 and mtime
  // -3, b wraps to a huge value, yet a - b wraps back to 8.
  const auto a = static_cast<uint64_t>(scan_time), b = static_cast<uint64_t>(entry.mtime);
  const uint64_t distance = scan_time >= entry.mtime ? a - b : b - a;
  // The distance counts in both directions, so a time shortly after the scan is racy too. A
  // distance of 1'999'999'999 is still racy, 2'000'000'000 is not.
  if (distance > 1'999'999'999) return false;
  return rehashed.empty() || !rehashed.contains(entry.path);
}

bool usable_signatures(const std::string& prior_gen) {
  // A generation without a regular signature table passes, as there is nothing outdated to open;
  // only a table that is present and does not open makes the answer false.
  if (entry_type(path_join(prior_gen, "sigs/toc.bin")) != EntryType::Regular) return true;
  if (open_sigs(prior_gen)) return true;
  phase_trace("compose: prior sigs family is a previous version \u2014 full pipeline rebuilds it");
  return false;
}

bool racy_entries_verified(const Manifest& manifest, int64_t prior_manifest_mtime, const std::string& prior_gen,
                           const std::string& root_text) {
  const std::vector<const ManifestEntry*> racy = racy_entries(manifest, prior_manifest_mtime, {});
  // Returning here spares opening the pack when no entry needs its digest.
  if (racy.empty()) return true;
  std::shared_ptr<const ProductPack> pack = open_products(prior_gen, root_text);
  return racy_contents_hold(racy, pack.get());
}

bool racy_entries_verified_in(const Manifest& manifest, int64_t prior_manifest_mtime, const ProductPack* pack,
                              const std::unordered_set<std::string_view>& skip) {
  return racy_contents_hold(racy_entries(manifest, prior_manifest_mtime, skip), pack);
}


std::optional<BuildReport> unchanged_shortcut(const UnchangedInput& in) {
  // The manifests already in memory are compared first, and files are opened and hashed only once
  // those tests have passed.
  if (!same_entries(*in.manifest, *in.prior_manifest)) return std::nullopt;
  if (in.manifest->stamp != in.prior_manifest->stamp || !in.usable_signatures || in.verified) return std::nullopt;
  if (!holds_node_store(in.prior_gen)) return std::nullopt;
  if (!racy_entries_verified(*in.manifest, in.prior_manifest_mtime, in.prior_gen, in.root_text)) return std::nullopt;
  // A committed generation is named by the hash of its files and is never
  // written again: a missing "names.idx" stays missing (readers then scan).
  auto nodes = current_node_count(in.prior_gen);
  // A node count that cannot be read declines the shortcut instead of reporting zero nodes.
  if (!nodes) return std::nullopt;
  BuildReport r;
  r.skipped = files_with_products(in.prior_gen, in.root_text, in.manifest->entries.size());
  r.nodes = *nodes;
  r.reused = true;
  return r;
}

uint64_t files_with_products(const std::string& gen_dir, const std::string& root_text, uint64_t fallback) {
  std::shared_ptr<const ProductPack> pack = open_products(gen_dir, root_text);
  if (!pack) return fallback;
  // The pack keeps its products in two lists, so both sizes are added; `fallback` is used only
  // when the pack does not open, not when it is empty.
  return pack->map_entries().size() + pack->overflow_entries().size();
}

}  // namespace tembic
