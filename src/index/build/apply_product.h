// Product application: one file's product becomes the nodes and structural
// edges of a graph writer and the link inputs of that file (reference rows,
// call arguments, Python parameter lists, return-type pairs, signatures and
// request sites) with node ids of that writer. Names the link resolves are
// interned in the build's shared interner.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ingest/pipeline/pending_rows.h"
#include "ingest/products/product_record.h"
#include "kg/graph_writer.h"
#include "resolve/interner.h"

namespace tembic {

// Applies an owned product. Reference rows go to `refs`; with `others` the
// five other kinds go to its lists (its `refs` is not touched). Entries whose
// row index is not a row of the file are skipped. Gives the file's rows.
Result<std::vector<CanonicalRow>> apply_product(ShardedInterner& interner, std::string_view path, FileProduct&& product,
                                                GraphWriter& w, std::vector<RefRow>& refs, PendingRows* others);

// The same for a product decoded in place; texts are copied out of the
// record. A damaged argument list only shortens the file's argument rows.
Result<std::vector<CanonicalRow>> apply_decoded_product(ShardedInterner& interner, std::string_view path,
                                                        const ProductView& product, GraphWriter& w,
                                                        std::vector<RefRow>& refs, PendingRows* others);

// Applies the product held in `slot` and empties it; an empty slot is the
// error "applied once".
Status<> apply_product_once(ShardedInterner& interner, std::string_view path, std::optional<FileProduct>& slot,
                            GraphWriter& w, PendingRows& rows);

// Applies a freshly encoded record, decoded in place.
Result<std::vector<CanonicalRow>> apply_parsed_encoded(ShardedInterner& interner, std::string_view path,
                                                       std::span<const uint8_t> record, GraphWriter& w,
                                                       PendingRows& rows);

// One-file applications without link inputs other than the references: the
// rows are dropped, or only their node ids are given, in row order.
Status<> apply_product_discard(ShardedInterner& interner, std::string_view path, FileProduct&& product,
                               GraphWriter& w);
Result<std::vector<uint64_t>> apply_product_ids(ShardedInterner& interner, std::string_view path,
                                                FileProduct&& product, GraphWriter& w);

}  // namespace tembic
