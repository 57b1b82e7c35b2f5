// Test forms of product application over an owned product or a fresh
// record: each encodes and decodes as a build's stream does, then applies the
// view with apply_decoded_product.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "index/build_common/stages/apply_product.h"
#include "ingest/products/product_writer.h"

namespace tembic {

// Applies a freshly encoded record, decoded in place.
inline Result<std::vector<CanonicalRow>> apply_parsed_encoded(ShardedInterner& interner, std::string_view path,
                                                              std::span<const uint8_t> record, GraphWriter& w,
                                                              PendingRows& rows) {
  auto view = decode_product(record);
  if (!view) return fail(std::move(view).error());
  return apply_decoded_product(interner, path, *view, w, rows.refs, &rows);
}

// Applies an owned product through its record.
inline Result<std::vector<CanonicalRow>> apply_product(ShardedInterner& interner, std::string_view path,
                                                       FileProduct&& product, GraphWriter& w,
                                                       std::vector<RefRow>& refs, PendingRows* others) {
  std::vector<uint8_t> record;
  if (auto st = encode_product(product, record); !st) return fail(std::move(st).error());
  auto view = decode_product(record);
  if (!view) return fail(std::move(view).error());
  return apply_decoded_product(interner, path, *view, w, refs, others);
}

// Applies the product held in `slot` and empties it; an empty slot is the
// error "applied once".
inline Status<> apply_product_once(ShardedInterner& interner, std::string_view path,
                                   std::optional<FileProduct>& slot, GraphWriter& w, PendingRows& rows) {
  if (!slot) return fail_msg("applied once");
  FileProduct p = std::move(*slot);
  slot.reset();
  auto made = apply_product(interner, path, std::move(p), w, rows.refs, &rows);
  if (!made) return fail(std::move(made).error());
  return Unit{};
}

// The node id of each of the file's rows, in row order; no link inputs kept.
inline Result<std::vector<uint64_t>> apply_product_ids(ShardedInterner& interner, std::string_view path,
                                                       FileProduct&& product, GraphWriter& w) {
  std::vector<RefRow> refs;
  auto made = apply_product(interner, path, std::move(product), w, refs, nullptr);
  if (!made) return fail(std::move(made).error());
  std::vector<uint64_t> ids;
  ids.reserve(made->size());
  for (const CanonicalRow& r : *made) ids.push_back(r.node);
  return ids;
}

}  // namespace tembic
