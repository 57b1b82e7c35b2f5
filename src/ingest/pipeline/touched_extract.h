// A touched file re-extracted outside the stream, as the stamp-only commit
// and the fast paths do, and the memo that lets them share the work: a build
// extracts each touched file once, whichever of them asks first.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ingest/pipeline/manifest.h"
#include "ingest/products/product_record.h"
#include "outline/rule_set.h"

namespace tembic {

// A touched file's product (its size and time set from its manifest entry)
// and the product's encoded record.
struct TouchedProduct {
  FileProduct product;
  std::vector<uint8_t> encoded;
};

// The touched files one build has re-extracted, by manifest path; an entry
// is served only to a lookup with the same size and time. Any thread.
class TouchedProducts {
 public:
  std::optional<TouchedProduct> find(const ManifestEntry& entry) const;
  void keep(const ManifestEntry& entry, const TouchedProduct& product);

 private:
  struct Kept {
    uint64_t size = 0;
    int64_t mtime = 0;
    TouchedProduct product;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Kept> kept_;
};

// The file of `entry` read (never through a link) and extracted with
// `rules`, its size and time set from the entry, and encoded. None when it is
// larger than `size_limit` or cannot be read, extracted or encoded. With a
// memo, a product kept there for the same entry is returned as it is, and a
// fresh one is kept. Any thread.
std::optional<TouchedProduct> extract_touched_file(const ManifestEntry& entry, const CompiledRules& rules,
                                                   uint64_t size_limit, TouchedProducts* memo);

// extract_touched_file of each of `entries` into `memo`, side by side on the
// pool, for the callers that ask for them later.
void prefetch_touched_files(std::span<const ManifestEntry* const> entries, const CompiledRules& rules,
                            uint64_t size_limit, TouchedProducts& memo);

}  // namespace tembic
