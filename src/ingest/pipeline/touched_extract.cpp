/*
 * Re-extracts single files and remembers the results under a lock. A request passes the size
 * limit, the memo, reading, extraction and encoding in that order, and a product is kept only
 * after all of them have succeeded. Prefetching runs the same path in parallel purely to fill the
 * memo.
 */
#include "ingest/pipeline/touched_extract.h"

#include "base/mapped_file.h"
#include "base/parallel.h"
#include "ingest/pipeline/extract_file.h"
#include "ingest/products/product_writer.h"

namespace tembic {

std::optional<TouchedProduct> TouchedProducts::find(const ManifestEntry& entry) const {
  std::lock_guard lock(mu_);
  auto it = kept_.find(entry.path);
  if (it == kept_.end() || it->second.size != entry.size || it->second.mtime != entry.mtime) return std::nullopt;
  return it->second.product;
}

void TouchedProducts::keep(const ManifestEntry& entry, const TouchedProduct& product) {
  std::lock_guard lock(mu_);
  // Replaces what an older size or time left there, so a path holds one product at most.
  kept_.insert_or_assign(entry.path, Kept{entry.size, entry.mtime, product});
}

std::optional<TouchedProduct> extract_touched_file(const ManifestEntry& entry, const CompiledRules& rules,
                                                   uint64_t size_limit, TouchedProducts* memo) {
  if (entry.size > size_limit) return std::nullopt;
  if (memo)
    if (std::optional<TouchedProduct> kept = memo->find(entry)) return kept;
  auto text = read_file_no_follow(entry.path, entry.size);
  if (!text) return std::nullopt;
  std::optional<FileProduct> product = extract_file(rules, entry.path, *text);
  if (!product) return std::nullopt;
  // Set before encoding, so that the record carries the manifest's values.
  product->file_size = entry.size;
  product->modified_ns = entry.mtime;
  TouchedProduct out;
  if (!encode_product(*product, out.encoded)) return std::nullopt;
  out.product = std::move(*product);
  if (memo) memo->keep(entry, out);
  return out;
}

void prefetch_touched_files(std::span<const ManifestEntry* const> entries, const CompiledRules& rules,
                            uint64_t size_limit, TouchedProducts& memo) {
  // The results are dropped here: a failed file leaves nothing in the memo, so a later request
  // tries it again.
  par::parallel_for(size_t{0}, entries.size(),
                    [&](size_t i) { (void)extract_touched_file(*entries[i], rules, size_limit, &memo); });
}

}  // namespace tembic
