// The digests that decide whether a stored product may be reused: the
// extraction key of a file (its language's grammar digest combined with the
// build's rule-set digest), the content digest of its text, and the file key
// of its tree-relative path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "language/qz_lang.h"

namespace tembic {

// XXH3-64 of the 28-byte record: grammar digest (u64), rule-set digest
// (u64), the constant 4 (u64), the constant 1 (u32), little-endian. Equal to
// grammar_digest_for_path for a path of the same language.
uint64_t extraction_key(uint64_t grammar_digest, uint64_t rule_set_digest);

// XXH3-64 (seed 0) of the text's bytes exactly as given.
uint64_t content_digest(std::string_view text);

// The path relative to a canonical tree root: the root's bytes are removed
// only when the path continues with "/" right after them (or is the root
// itself), then one leading "/" is removed. A path outside the root, or one
// that merely shares a prefix with it ("/src/treehouse" under "/src/tree"),
// is returned unchanged apart from the leading "/".
std::string_view tree_relative_path(std::string_view root, std::string_view path);

// XXH3-64 (seed 0) of the tree-relative path.
uint64_t file_key(std::string_view root, std::string_view path);

// A language's display name with its grammar fingerprint.
std::pair<std::string, uint64_t> language_label(QzLang lang);

}  // namespace tembic
