// Identity of a build's inputs and of its files: the grammar stamp (changes
// with any grammar a build could use), the build stamp (grammar stamp and
// rule-set digest, stored in the manifest), the check that file keys
// (base/storage_identity.h) are unique in a tree, and the bucket work order
// of a bucketed build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/storage_identity.h"
#include "ingest/pipeline/manifest.h"

namespace tembic {

// (display name, 64-bit value) of one language.
using GrammarEntry = std::pair<std::string, uint64_t>;

// The stamp over every language's (name, fingerprint) and the languages whose
// digest differs from their fingerprint with that digest. Order of the inputs
// does not matter.
uint64_t grammar_stamp_of(std::vector<GrammarEntry> fingerprints, std::vector<GrammarEntry> changed_digests);

// grammar_stamp_of over the 49 built-in languages and every registered one.
uint64_t compute_grammar_stamp();

// The key record (`extraction_key`) over the grammar stamp and the rule-set
// digest: XXH3-64 of (grammar stamp u64, rule-set digest u64, 4 u64, 1 u32).
uint64_t compute_build_stamp(uint64_t grammar_stamp, uint64_t rule_set_digest);

// Fails with the "file-identity collision" text when two different
// tree-relative paths share a key. `key_of` hashes a tree-relative path.
Status<> check_file_keys(const std::vector<ManifestEntry>& entries, const std::optional<std::string>& root,
                         uint64_t (*key_of)(std::string_view) = nullptr);

// A copy of the entries ordered by (`bucket_of` the file key under
// `bucket_count_for_files` of the entry count, path bytes); the manifest
// keeps its path order.
std::vector<ManifestEntry> bucket_order(const std::vector<ManifestEntry>& entries,
                                        const std::optional<std::string>& root);

}  // namespace tembic
