/*
 * Derives 64-bit XXH3 digests for extraction settings, text and paths; file_key first reduces a
 * path to its tree-relative form, so moving the whole tree leaves its keys unchanged.
 */
#include "ingest/extraction_key.h"

#include "base/xxh3.h"

namespace tembic {

uint64_t extraction_key(uint64_t grammar_digest, uint64_t rule_set_digest) {
  unsigned char record[28];
  auto put = [&](int at, uint64_t v, int width) {
    // Writing the low byte first fixes the order on any host; the four puts below fill all 28
    // bytes.
    for (int i = 0; i < width; ++i) record[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put(0, grammar_digest, 8);
  put(8, rule_set_digest, 8);
  put(16, 4, 8);
  put(24, 1, 4);
  return XXH3_64bits(record, sizeof record);
}

uint64_t content_digest(std::string_view text) { return xxh3_64(text); }

std::string_view tree_relative_path(std::string_view root, std::string_view path) {
  // A root given with trailing separators names the same directory.
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (!root.empty() && path.starts_with(root)) {
    std::string_view rest = path.substr(root.size());
    // Root "/" keeps its slash, so for "/a.c" the rest is "a.c", which only the last test admits.
    if (rest.empty() || rest.front() == '/' || root == "/") path = rest;
  }
  if (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

uint64_t file_key(std::string_view root, std::string_view path) {
  return xxh3_64(tree_relative_path(root, path));
}

std::pair<std::string, uint64_t> language_label(QzLang lang) {
  return {display_language(lang), grammar_fingerprint(lang)};
}

}  // namespace tembic
