// Where a build may read its tree from and write its index to. A build
// writes `CURRENT`, `gen/` and `products/` into its index directory, so that
// directory must be new, empty, or an index already; and the default one,
// `<src>/.tembic/index`, lies inside a tree that may come from anyone, so
// none of its components there may be a symbolic link.
#pragma once

#include <string>

#include "base/result.h"

namespace tembic {

// `src` joined with ".tembic/index" (no second separator after a trailing
// one), or an error naming the component inside `src` (".tembic" or
// ".tembic/index") that is a symbolic link.
Result<std::string> default_index_dir(const std::string& src);

// Fails when `src` exists and is not a directory (a missing root is left to
// the scan, which names it).
Status<> check_source_root(const std::string& src);

// Fails unless `index_dir` does not exist yet, is an empty directory, or
// holds an index (its `CURRENT` or `gen`; of the earlier layouts, a regular
// `manifest.bin` or a legacy product in `products`); the source tree itself
// is refused in every case. Reads only; nothing is created.
Status<> check_index_dir(const std::string& src, const std::string& index_dir);

}  // namespace tembic
