// The structured filter every channel of a search applies before it ranks:
// `SearchFilter` as the caller states it, `ResolvedFilter` as one call
// resolves it (kind code, language display name, canonical prefix), and the
// per-node test.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "graph/node_kind.h"

namespace tembic {

struct Searcher;
struct HeaderLanguages;

// What a search is restricted to; owns its texts. The default restricts
// nothing.
struct SearchFilter {
  std::optional<std::string> prefix;  // the node's file path begins with it
  std::optional<std::string> path;    // the node's file path ends with it
  std::optional<std::string> kind;    // a NodeKind display name, any letter case
  std::optional<std::string> lang;    // a language name or alias
  bool exported = false;              // only exported nodes
  bool exclude_tests = false;         // no nodes of test files
};

// A SearchFilter resolved for one call.
struct ResolvedFilter {
  std::optional<std::string> language_name;  // display name of the language
  std::optional<std::string> prefix;
  std::optional<std::string> suffix;
  bool exported = false;
  bool exclude_tests = false;
  uint8_t kind = kNoNodeKind;  // kNoNodeKind: any kind
  // For a language a header may be read as (C, C++): the language each
  // header was read as, found on first need and kept for the call.
  std::shared_ptr<HeaderLanguages> headers;

  // Whether the filter restricts anything; channels test nodes only then.
  bool is_set() const;
};

// Resolves the kind, then the language, then the prefix. Errors: "unknown
// symbol kind '<kind>'" and "unknown language '<lang>'" with the filter's
// text. The prefix becomes its canonical absolute form (links and relative
// parts resolved against the working directory, ill-formed UTF-8 replaced,
// a trailing "/" kept) when the file system resolves it, else stays as
// given. One file-system query at most.
Result<ResolvedFilter> resolve_search_filter(const SearchFilter& filter);

// Whether node `id` of the searcher's graph passes: its row reads, its path
// begins with the prefix and ends with the suffix (bytes), its kind and
// exported flag match, it is not in a test file when tests are excluded
// (vendored and generated files stay), and the language its file was read
// as has the resolved display name: the path's language, except for a
// header whose language follows its text (language/header_language.h),
// judged on its text as the generation saw it (a header changed since keeps
// its path's language). A node whose row cannot be read fails. Safe from
// many threads at once.
bool node_passes_filter(const ResolvedFilter& filter, const Searcher& searcher, uint64_t id);

// The node-id predicate of a scan: true for every id when the filter is not
// set, else node_passes_filter. Borrows both arguments, which must outlive it.
std::function<bool(uint64_t)> filter_predicate(const ResolvedFilter& filter, const Searcher& searcher);

}  // namespace tembic
