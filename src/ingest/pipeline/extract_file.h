// Per-file extraction: one source file's text into its FileProduct (outline
// items, reference rows, derived parameter, return and request lists, token
// sketches, syntax-error accounting, digests). Never touches the file system;
// runs on any thread, many files at once.
#pragma once

#include <optional>
#include <string_view>

#include "ingest/products/product_record.h"
#include "outline/rule_set.h"

namespace tembic {

// The product of `text` at `path` under the build's rules, or none when the
// path maps to no language, the language has neither outline rules nor a
// reference table, the parser gives no tree, or the text is not
// valid UTF-8. File size and modification time are left 0. Equal inputs give
// equal products, with or without walk reuse.
std::optional<FileProduct> extract_file(const CompiledRules& rules, std::string_view path, std::string_view text);

}  // namespace tembic
