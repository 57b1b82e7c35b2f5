// Parsing text into syntax trees with a per-thread reusable parser, the
// incremental re-parse against a previous tree, and node text access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/parsed_root.h"

namespace tembic {

inline constexpr const char* kIncompatibleLanguage = "incompatible `Language` is assigned to a `Parser`.";
inline constexpr const char* kParseFailed = "general error when tree-sitter fails to parse.";
inline constexpr const char* kSourceTooLarge =
    "source text is too large to parse: 4 GiB or more (offsets are 32-bit)";

// Parses `source` (copied into the root). Fails only when the grammar cannot be
// used or the runtime returns no tree; malformed source gives error nodes.
Result<ParsedRoot> parse_source(std::string_view source, QzLang lang);
// The same for the language value of the Python classes (same layout).
Result<ParsedRoot> parse_source_binding(std::string_view source, QzLang lang);

struct PreviousParse {
  std::string_view text;
  const TSTree* tree;
};

struct ReparseOutcome {
  ParsedRoot root;
  std::optional<std::vector<std::pair<uint64_t, uint64_t>>> changed;
  uint64_t edit_start = 0;
  uint64_t common_suffix = 0;
  uint64_t old_len = 0;
  uint64_t new_len = 0;
};

// Parses `source`, reusing the unchanged parts of `previous` (left unmodified).
Result<ReparseOutcome> reparse_with_previous(std::string_view source, QzLang lang,
                                             std::optional<PreviousParse> previous);

// Row (line feeds before `pos`) and column (bytes since the last line feed).
TSPoint text_point_at(std::string_view text, size_t pos);

// The runtime's input callback over a std::string_view payload.
const char* parse_read_callback(void* payload, uint32_t byte, TSPoint position, uint32_t* bytes_read);

// The text of `node` inside `source` (a view, nothing copied), or an error
// when the node's range does not fit the text or is not valid UTF-8.
Result<std::string_view> node_text(std::string_view source, TSNode node);

// Whether the per-thread parser is reused ("0" in TEMBIC_PARSER_REUSE turns it off).
bool parser_reuse_setting();

// Runs `fn(TSParser*)` with this thread's reusable parser when allowed, or a
// fresh one. `fn` returns true on success; a failed run discards the parser.
// The pattern builder parses through this too.
template <class Fn>
bool with_thread_parser(Fn&& fn);

namespace detail {
struct ParserCell {
  TSParser* parser = nullptr;
  bool busy = false;
  ~ParserCell() {
    if (parser != nullptr) ts_parser_delete(parser);
  }
};
ParserCell& thread_parser_cell();
}  // namespace detail

template <class Fn>
bool with_thread_parser(Fn&& fn) {
  detail::ParserCell& cell = detail::thread_parser_cell();
  if (parser_reuse_setting() && !cell.busy) {
    cell.busy = true;
    if (cell.parser == nullptr) cell.parser = ts_parser_new();
    bool ok = false;
    try {
      ok = fn(cell.parser);
    } catch (...) {
      ts_parser_delete(cell.parser);
      cell.parser = nullptr;
      cell.busy = false;
      throw;
    }
    if (!ok) {
      ts_parser_delete(cell.parser);
      cell.parser = nullptr;
    }
    cell.busy = false;
    return ok;
  }
  TSParser* p = ts_parser_new();
  bool ok = false;
  try {
    ok = fn(p);
  } catch (...) {
    ts_parser_delete(p);
    throw;
  }
  ts_parser_delete(p);
  return ok;
}

}  // namespace tembic
