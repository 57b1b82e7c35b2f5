// Product application: one file's decoded product becomes the nodes and
// structural edges of a graph writer and the link inputs of that file
// (reference rows, call arguments, Python parameter lists, return-type pairs,
// signatures and request sites) with node ids of that writer. Names the link
// resolves are interned in the build's shared interner.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "ingest/pipeline/pending_rows.h"
#include "ingest/products/product_reader.h"
#include "kg/graph_writer.h"
#include "resolve/interner.h"

namespace tembic {

// Applies a product decoded in place; texts are copied out of the record.
// Reference rows go to `refs`; with `others` the five other kinds go to its
// lists (its `refs` is not touched). Entries whose row index is not a row of
// the file are skipped; a damaged argument list only shortens the file's
// argument rows. Gives the file's rows.
Result<std::vector<CanonicalRow>> apply_decoded_product(ShardedInterner& interner, std::string_view path,
                                                        const ProductView& product, GraphWriter& w,
                                                        std::vector<RefRow>& refs, PendingRows* others);

}  // namespace tembic
