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
#include "base/stop_request.h"
#include "core/parsed_root.h"

namespace tembic {

inline constexpr const char* kIncompatibleLanguage = "incompatible `Language` is assigned to a `Parser`.";
inline constexpr const char* kParseFailed = "general error when tree-sitter fails to parse.";
inline constexpr const char* kSourceTooLarge =
    "source text is too large to parse: 4 GiB or more (offsets are 32-bit)";

// The setting that bounds every parse: parser operations allowed per byte of
// source, the text counted as at least kParseBudgetMinBytes long. Past it the
// parse is abandoned (some inputs make a grammar loop or exhaust memory).
inline constexpr const char* kParseBudgetVariable = "TEMBIC_PARSE_BUDGET";
inline constexpr uint64_t kDefaultParseBudget = 100;
inline constexpr uint64_t kParseBudgetMinBytes = 4096;
// The operations per byte in force (the variable, else the default).
uint64_t parse_budget_setting();

// Why a parse gave no tree. A build skips a file with `BudgetExceeded` (and
// notes it); `Interrupted` means the caller's poll asked to stop.
enum class ParseFailureKind : uint8_t { Unusable, TooLarge, BudgetExceeded, Interrupted, NoTree };

struct ParseFailure {
  ParseFailureKind kind;
  std::string message;
  // As a plain error, for callers that only pass the message on.
  operator Error() const& { return Error{message}; }
  operator Error() && { return Error{std::move(message)}; }
};

// Optional hooks of one parse. `poll(payload)` is called every few thousand
// parser operations, on the parsing thread; returning true abandons the parse
// as `Interrupted`. `budget` overrides the setting (operations per byte).
struct ParseControl {
  bool (*poll)(void* payload) = nullptr;
  void* payload = nullptr;
  std::optional<uint64_t> budget;
};

// While alive, every parse on this thread is also abandoned as `Interrupted`
// once `stop` (possibly null) is raised, whatever its control: lets work far
// above a parse (a build's stream worker) stop it. Scopes nest.
class ParseStopScope {
 public:
  explicit ParseStopScope(const StopRequest* stop);
  ~ParseStopScope();
  ParseStopScope(const ParseStopScope&) = delete;
  ParseStopScope& operator=(const ParseStopScope&) = delete;

 private:
  const StopRequest* previous_;
};

// Whether the stop of this thread's innermost ParseStopScope is raised, for
// parses run outside parse_source (they check it between operations too).
bool parse_stop_raised();

// Parses `source` (copied into the root) within the parse budget. Fails when
// the grammar cannot be used, the text is too large, the budget runs out, the
// poll stops it, or the runtime returns no tree; malformed source gives error
// nodes, not a failure.
Result<ParsedRoot, ParseFailure> parse_source_checked(std::string_view source, QzLang lang,
                                                      const ParseControl& control = {});
// The same with the failure as a plain error.
Result<ParsedRoot> parse_source(std::string_view source, QzLang lang);
// The same for the language value of the Python classes (same layout).
Result<ParsedRoot, ParseFailure> parse_source_binding(std::string_view source, QzLang lang,
                                                      const ParseControl& control = {});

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
