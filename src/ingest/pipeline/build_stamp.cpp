/*
 * Reduces the grammars a build can use to one number, joins it with the rule-set digest, and
 * settles how files are identified and ordered. Languages become name and value pairs, which are
 * sorted and hashed, and that stamp goes into the key record. Separately, manifest paths are made
 * tree-relative and hashed, to reject two paths with one key and to group files by bucket.
 */
#include "ingest/pipeline/build_stamp.h"

#include <algorithm>
#include <unordered_map>

#include "base/hex_text.h"
#include "base/xxh3.h"
#include "language/grammar_digest.h"
#include "language/qz_lang.h"

namespace tembic {
namespace {

void sort_entries(std::vector<GrammarEntry>& v) {
  std::sort(v.begin(), v.end(), [](const GrammarEntry& a, const GrammarEntry& b) {
    if (a.first != b.first) return a.first < b.first;  // std::string compares bytes unsigned
    return a.second < b.second;
  });
}

}  // namespace

uint64_t grammar_stamp_of(std::vector<GrammarEntry> fingerprints, std::vector<GrammarEntry> changed_digests) {
  sort_entries(fingerprints);
  Xxh3Stream h;
  h.text("tembic-grammar-stamp/v2\n");
  h.u64(fingerprints.size());
  for (const auto& [name, fp] : fingerprints) {
    h.text(name);
    // The zero byte marks where the name ends, so its bytes do not run into the value's.
    h.byte(0);
    h.u64(fp);
  }
  uint64_t first = h.digest();
  // With no changed digests the first hash is the stamp; otherwise it opens a second hash, so both
  // lists count.
  if (changed_digests.empty()) return first;
  sort_entries(changed_digests);
  Xxh3Stream h2;
  h2.u64(first);
  for (const auto& [name, digest] : changed_digests) {
    h2.text(name);
    h2.byte(0);
    h2.u64(digest);
  }
  return h2.digest();
}

uint64_t compute_grammar_stamp() {
  std::vector<QzLang> langs;
  for (int i = 0; i < kBuiltinLanguageCount; ++i) langs.push_back(QzLang::builtin(static_cast<SupportLang>(i)));
  for (DynamicLang d : dynamic_languages_snapshot()) langs.push_back(QzLang::dynamic(d));
  std::vector<GrammarEntry> fps, changed;
  auto it = langs.begin();
  while (auto e = grammar_stamp_next(it, langs.end())) fps.push_back(std::move(*e));
  it = langs.begin();
  while (auto e = changed_grammar_next(it, langs.end())) changed.push_back(std::move(*e));
  return grammar_stamp_of(std::move(fps), std::move(changed));
}

uint64_t compute_build_stamp(uint64_t grammar_stamp, uint64_t rule_set_digest) {
  return extraction_key(grammar_stamp, rule_set_digest);
}

Status<> check_file_keys(const std::vector<ManifestEntry>& entries, const std::optional<std::string>& root,
                         uint64_t (*key_of)(std::string_view)) {
  if (!key_of) key_of = file_key;
  const std::string_view root_text = root ? std::string_view(*root) : std::string_view();
  std::unordered_map<uint64_t, std::string_view> seen;
  seen.reserve(entries.size());
  for (const auto& e : entries) {
    std::string_view rel = tree_relative_path(e.path, root_text);
    uint64_t key = key_of(rel);
    auto [it, inserted] = seen.emplace(key, rel);
    // emplace keeps the first path stored under a key, so a path listed twice passes and only a
    // different one fails.
    if (inserted || it->second == rel) continue;
    return fail_msg("file-identity collision: '" + std::string(it->second) + "' and '" + std::string(rel) +
                    "' share file key " + hex64(key) +
                    " \u2014 rename one of them (64-bit xxh3 of the tree-relative path is the storage identity of "
                    "the bucketed index format)");
  }
  return Unit{};
}

std::vector<ManifestEntry> bucket_order(const std::vector<ManifestEntry>& entries,
                                        const std::optional<std::string>& root) {
  // The count depends on the number of entries, so adding a file can move others to new buckets.
  const uint32_t bucket_count = bucket_count_for_files(entries.size());
  const std::string_view root_text = root ? std::string_view(*root) : std::string_view();
  std::vector<std::pair<uint32_t, const ManifestEntry*>> keyed;
  keyed.reserve(entries.size());
  for (const auto& e : entries)
    keyed.emplace_back(bucket_of(file_key(tree_relative_path(e.path, root_text)), bucket_count), &e);
  // Entries (3, "b"), (1, "z"), (3, "a") come out as "z", "a", "b"; equal bucket and path keep
  // their input order. Sorting pointers leaves the entries uncopied until the end.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second->path < b.second->path;
  });
  std::vector<ManifestEntry> out;
  out.reserve(entries.size());
  for (const auto& [bucket, e] : keyed) out.push_back(*e);
  return out;
}

}  // namespace tembic
