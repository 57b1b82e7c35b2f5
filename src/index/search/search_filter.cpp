/*
 * Resolves a caller's search filter once, then tests graph nodes against it one id at a time.
 * Resolution turns names into codes and rejects unknown ones, so the node test is mostly left with
 * comparisons. The exception is a C or C++ filter, where a header's language may come from its
 * text; those answers sit in a table that copies of the resolved filter share, filled lazily under
 * its mutex.
 */
#include "index/search/search_filter.h"

#include <map>
#include <mutex>

#include "base/safe_fs.h"
#include "base/utf8.h"
#include "index/search/searcher.h"
#include "ingest/pipeline/indexed_tree.h"
#include "ingest/pipeline/path_role.h"
#include "kg/node_access.h"
#include "language/header_language.h"
#include "language/qz_lang.h"

namespace tembic {

// `mutex` guards both other members. The transparent `std::less<>` lets a string_view look up a
// path without building a string.
struct HeaderLanguages {
  std::mutex mutex;
  std::optional<IndexedTree> tree;  // read on the first header looked up
  std::map<std::string, std::optional<QzLang>, std::less<>> by_path;
};

namespace {

// The language the build read the file at `path` as (see node_passes_filter).
std::optional<QzLang> language_read_as(const ResolvedFilter& filter, const Searcher& searcher, std::string_view path) {
  // With `headers` null, as for a filter on neither C nor C++, the path alone decides and no lock
  // is taken.
  if (!filter.headers || !language_follows_text(path)) return lang_of_path(path);
  HeaderLanguages& h = *filter.headers;
  // Held through the file read too, so threads meeting the same header read it once.
  std::lock_guard lock(h.mutex);
  if (auto it = h.by_path.find(path); it != h.by_path.end()) return it->second;
  if (!h.tree) h.tree = IndexedTree::of_generation(searcher.generation_dir);
  std::optional<QzLang> lang = lang_of_path(path);
  // A header the tree cannot open keeps its path's language, and that answer is stored too, so the
  // open is not retried.
  if (const std::optional<TreeFile> file = h.tree->open(path)) {
    const std::span<const uint8_t> bytes = file->bytes();
    lang = lang_of_source(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  h.by_path.emplace(std::string(path), lang);
  return lang;
}

std::string resolve_prefix(const std::string& given) {
  const std::optional<std::string> canonical = canonical_path(given);
  if (!canonical) return given;
  std::string resolved = decode_utf8_lossy(*canonical);
  // If "src/" resolves to "/w/src", the bare form would also match "/w/src2/a.c"; putting the
  // slash back prevents that.
  if (given.ends_with('/') && !resolved.ends_with('/')) resolved.push_back('/');
  return resolved;
}

}  // namespace

bool ResolvedFilter::is_set() const {
  return language_name || prefix || suffix || exported || exclude_tests || kind != kNoNodeKind;
}

Result<ResolvedFilter> resolve_search_filter(const SearchFilter& filter) {
  ResolvedFilter out;
  if (filter.kind) {
    const std::optional<NodeKind> kind = parse_node_kind(*filter.kind);
    if (!kind) return fail_msg("unknown symbol kind '" + *filter.kind + "'");
    out.kind = static_cast<uint8_t>(*kind);
  }
  if (filter.lang) {
    auto lang = lang_from_name(*filter.lang);
    if (!lang) return fail_msg("unknown language '" + *filter.lang + "'");
    out.language_name = display_language(*lang);
    if (*lang == QzLang::builtin(SupportLang::C) || *lang == QzLang::builtin(SupportLang::Cpp))
      out.headers = std::make_shared<HeaderLanguages>();
  }
  if (filter.prefix) out.prefix = resolve_prefix(*filter.prefix);
  out.suffix = filter.path;
  out.exported = filter.exported;
  out.exclude_tests = filter.exclude_tests;
  return out;
}

bool node_passes_filter(const ResolvedFilter& filter, const Searcher& searcher, uint64_t id) {
  const std::optional<NodeRecord> row = node_row(searcher.graph, id);
  if (!row) return false;
  if (filter.prefix && !row->path.starts_with(*filter.prefix)) return false;
  if (filter.suffix && !row->path.ends_with(*filter.suffix)) return false;
  if (filter.kind != kNoNodeKind && static_cast<uint8_t>(row->kind) != filter.kind) return false;
  if (filter.exported && !row->exported) return false;
  if (filter.exclude_tests && test_path_role(row->path) == PathRole::Test) return false;
  // Tested last because it may have to read a file, which the tests above can spare.
  if (filter.language_name) {
    const std::optional<QzLang> lang = language_read_as(filter, searcher, row->path);
    if (!lang || display_language(*lang) != *filter.language_name) return false;
  }
  return true;
}

std::function<bool(uint64_t)> filter_predicate(const ResolvedFilter& filter, const Searcher& searcher) {
  // An unset filter reads no row, so even an id whose row cannot be read passes here, while a set
  // filter rejects it.
  if (!filter.is_set()) return [](uint64_t) { return true; };
  return [&filter, &searcher](uint64_t id) { return node_passes_filter(filter, searcher, id); };
}

}  // namespace tembic
