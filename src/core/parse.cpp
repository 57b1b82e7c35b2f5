/*
 * Turns source text into a ParsedRoot, either from scratch or by reusing an earlier tree. Both
 * routes end in parse_owned, which picks the text the parser reads, runs this thread's parser
 * under an operation budget and maps a missing tree to a ParseFailure. While the runtime works, it
 * calls back into on_parse_progress, which counts calls and can abandon the parse. Re-parsing
 * first describes the difference between the two texts as one edit on a copy of the old tree, then
 * reports the ranges that changed. The parser and the stop request are per thread, so neither
 * needs a lock.
 */
#include "core/parse.h"

#include <algorithm>
#include <cstdlib>

#include "base/env.h"
#include "base/utf8.h"
#include "core/class_head_macros.h"
#include "core/directive_comments.h"
#include "core/parser_allocator.h"

namespace tembic {

namespace detail {
// One cell per thread, whose destructor deletes the parser when the thread ends.
ParserCell& thread_parser_cell() {
  thread_local ParserCell cell;
  return cell;
}
}  // namespace detail

uint64_t parse_budget_setting() {
  // Read once, on the first call; later changes to the environment have no effect in this process.
  static const uint64_t budget = env_u64_or_default(kParseBudgetVariable, kDefaultParseBudget);
  return budget;
}

bool parser_reuse_setting() {
  static const bool on = env_on_unless_zero("TEMBIC_PARSER_REUSE");
  return on;
}

const char* parse_read_callback(void* payload, uint32_t byte, TSPoint, uint32_t* bytes_read) {
  const auto* text = static_cast<const std::string_view*>(payload);
  // A length of zero tells the runtime that the input has ended.
  if (byte >= text->size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<uint32_t>(text->size() - byte);
  // Hands over all the remaining text as one chunk, so the viewed text must stay in place until
  // the parse returns. The length fits 32 bits because callers here refuse texts of 4 GiB or more.
  return text->data() + byte;
}

namespace {

// The runtime calls the progress callback about every 100 operations.
constexpr uint64_t kOperationsPerProgressCall = 100;
// Calls between two polls of the caller (a few thousand operations).
constexpr uint64_t kProgressCallsPerPoll = 64;

// Set and restored by ParseStopScope; null means that no stop applies on this thread.
thread_local const StopRequest* t_parse_stop = nullptr;

// State of one parse, shared with the callback. `stopped` records why the callback gave up, since
// the runtime itself only returns a null tree.
struct ParseProgress {
  uint64_t calls = 0;
  uint64_t call_limit = 0;
  const ParseControl* control = nullptr;
  std::optional<ParseFailureKind> stopped;
};

bool on_parse_progress(TSParseState* state) {
  auto* p = static_cast<ParseProgress*>(state->payload);
  if (++p->calls > p->call_limit) {
    p->stopped = ParseFailureKind::BudgetExceeded;
    return true;
  }
  // Polling on every 64th call means about 6400 operations between checks, which keeps a costly
  // poll cheap.
  if (p->calls % kProgressCallsPerPoll == 0 &&
      ((p->control->poll != nullptr && p->control->poll(p->control->payload)) || stop_raised(t_parse_stop))) {
    p->stopped = ParseFailureKind::Interrupted;
    return true;
  }
  return false;
}

std::string budget_message(QzLang lang, uint64_t per_byte) {
  return "parse budget exceeded for " + display_language(lang) + " text: more than " + std::to_string(per_byte) +
         " parser operations per byte of source (" + kParseBudgetVariable + ")";
}

// The text the parser reads when it differs from the source: C and C++ with
// comments inside directives masked, C++ also with the macro words of class
// heads blanked. Same length and rows as the source.
std::optional<std::string> parser_text(std::string_view source, QzLang lang) {
  if (!lang.is_builtin()) return std::nullopt;
  const SupportLang l = lang.support_lang();
  if (l != SupportLang::C && l != SupportLang::Cpp) return std::nullopt;
  std::optional<std::string> masked = mask_directive_comments(source);
  if (l != SupportLang::Cpp) return masked;
  // Runs over the already masked text so that both maskings add up. When no class head changes,
  // the directive masking is kept.
  if (std::optional<std::string> heads = mask_class_head_macros(masked ? std::string_view(*masked) : source))
    masked = std::move(heads);
  return masked;
}

// The bytes before and after the change from `old_text` to `text` that both
// have in common: the length of the shared prefix, and of the shared suffix
// within what remains.
std::pair<size_t, size_t> common_ends(std::string_view old_text, std::string_view text) {
  const size_t m = old_text.size(), n = text.size();
  size_t p = 0, limit = std::min(m, n);
  while (p < limit && old_text[p] == text[p]) ++p;
  // The suffix may not reach into the prefix. From "aa" to "aaa" the prefix is 2, leaving a suffix
  // limit of 0; a suffix of 2 would put the old end of the edit before its start.
  size_t s = 0, suffix_limit = limit - p;
  while (s < suffix_limit && old_text[m - 1 - s] == text[n - 1 - s]) ++s;
  return {p, s};
}

// Parses the owned text of a new root with an optional edited old tree.
Result<ParsedRoot, ParseFailure> parse_owned(std::string source, QzLang lang, const TSTree* old_tree,
                                             const ParseControl& control) {
  if (source.size() >= (uint64_t{1} << 32)) return fail(ParseFailure{ParseFailureKind::TooLarge, kSourceTooLarge});
  const TSLanguage* grammar = ts_language_of(lang);
  if (grammar == nullptr) return fail(ParseFailure{ParseFailureKind::Unusable, kIncompatibleLanguage});
  const uint64_t per_byte = control.budget.value_or(parse_budget_setting());
  ParseProgress progress;
  progress.control = &control;
  const uint64_t counted = std::max<uint64_t>(source.size(), kParseBudgetMinBytes);
  // At a budget of 100, a 10-byte text counts as 4096 bytes and gets 100 * 4096 / 100 = 4096
  // calls. A product that would overflow becomes the largest limit instead of wrapping to a small
  // one.
  progress.call_limit = per_byte > UINT64_MAX / counted ? UINT64_MAX : per_byte * counted / kOperationsPerProgressCall;
  std::optional<ParseFailureKind> failed;
  TSTree* tree = nullptr;
  // Declared outside the lambda because the parser reads through a view of it.
  const std::optional<std::string> masked = parser_text(source, lang);
  with_thread_parser([&](TSParser* parser) {
    uint32_t abi = ts_language_abi_version(grammar);
    if (abi < 13 || abi > 15 || !ts_parser_set_language(parser, grammar)) {
      failed = ParseFailureKind::Unusable;
      return false;
    }
    std::string_view view = masked ? std::string_view(*masked) : std::string_view(source);
    TSInput input{};
    input.payload = &view;
    input.read = parse_read_callback;
    input.encoding = TSInputEncodingUTF8;
    TSParseOptions options{};
    options.payload = &progress;
    options.progress_callback = on_parse_progress;
    tree = ts_parser_parse_with_options(parser, old_tree, input, options);
    // Without a recorded stop reason, the runtime gave up by itself, which becomes NoTree.
    if (tree == nullptr) {
      // An abandoned parse leaves the parser mid-way; it is discarded.
      failed = progress.stopped.value_or(ParseFailureKind::NoTree);
      return false;
    }
    return true;
  });
  // Releases this function's reference to the grammar; the tree holds its own.
  ts_language_delete(grammar);
  if (failed) {
    switch (*failed) {
      case ParseFailureKind::Unusable: return fail(ParseFailure{*failed, kIncompatibleLanguage});
      case ParseFailureKind::BudgetExceeded: return fail(ParseFailure{*failed, budget_message(lang, per_byte)});
      case ParseFailureKind::Interrupted: return fail(ParseFailure{*failed, "parsing was interrupted"});
      default: return fail(ParseFailure{*failed, kParseFailed});
    }
  }
  // Keeps the original text, not the masked one. Node offsets fit both because masking preserves
  // length.
  return ParsedRoot{std::move(source), lang, TreePtr(tree)};
}

}  // namespace

bool parse_stop_raised() { return stop_raised(t_parse_stop); }

// Scopes must end in reverse order on the thread that made them, since each puts back the pointer
// it replaced.
ParseStopScope::ParseStopScope(const StopRequest* stop) : previous_(t_parse_stop) { t_parse_stop = stop; }
ParseStopScope::~ParseStopScope() { t_parse_stop = previous_; }

// `pos` must not exceed the text's size. In "ab\ncd", position 4 gives row 1, column 1. Each call
// scans from the start of the text.
TSPoint text_point_at(std::string_view text, size_t pos) {
  uint32_t row = 0;
  size_t line_start = 0;
  for (size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++row;
      line_start = i + 1;
    }
  }
  return TSPoint{row, static_cast<uint32_t>(pos - line_start)};
}

Result<ParsedRoot, ParseFailure> parse_source_checked(std::string_view source, QzLang lang,
                                                      const ParseControl& control) {
  // Checked before the copy, so an oversized text is never duplicated.
  if (source.size() >= (uint64_t{1} << 32)) return fail(ParseFailure{ParseFailureKind::TooLarge, kSourceTooLarge});
  return parse_owned(std::string(source), lang, nullptr, control);
}

Result<ParsedRoot> parse_source(std::string_view source, QzLang lang) {
  auto r = parse_source_checked(source, lang);
  if (!r) return fail(Error(std::move(r).error()));
  return std::move(r).value();
}

Result<ParsedRoot, ParseFailure> parse_source_binding(std::string_view source, QzLang lang,
                                                      const ParseControl& control) {
  return parse_source_checked(source, lang, control);
}

Result<ReparseOutcome> reparse_with_previous(std::string_view source, QzLang lang,
                                             std::optional<PreviousParse> previous) {
  if (!previous) {
    auto root = parse_source(source, lang);
    if (!root) return fail(std::move(root).error());
    // No `changed` list means there was nothing to compare with, unlike an empty list, which means
    // no range differs.
    ReparseOutcome out{std::move(root).value(), std::nullopt};
    return out;
  }
  std::string_view old_text = previous->text;
  size_t m = old_text.size(), n = source.size();
  if (n >= (uint64_t{1} << 32) || m >= (uint64_t{1} << 32)) return fail_msg(kSourceTooLarge);
  auto [p, s] = common_ends(old_text, source);
  // A blanked class-head word depends on the tokens after it, so an edit
  // can change it outside the edited bytes: the edit the old tree is told
  // of covers every byte the parser reads differently.
  if (lang == QzLang::builtin(SupportLang::Cpp)) {
    const std::optional<std::string> old_read = parser_text(old_text, lang), new_read = parser_text(source, lang);
    if (old_read || new_read) {
      auto [rp, rs] = common_ends(old_read ? std::string_view(*old_read) : old_text,
                                  new_read ? std::string_view(*new_read) : source);
      // Taking the smaller ends only widens the edit: with p = 10 and rp = 4 it starts at byte 4.
      p = std::min(p, rp);
      s = std::min(s, rs);
    }
  }

  // From "int a;" to "int ab;" p is 5 and s is 1, so the edit starts at 5, its old end is 5 and
  // its new end is 6.
  TSInputEdit edit{};
  edit.start_byte = static_cast<uint32_t>(p);
  edit.old_end_byte = static_cast<uint32_t>(m - s);
  edit.new_end_byte = static_cast<uint32_t>(n - s);
  edit.start_point = text_point_at(old_text, p);
  edit.old_end_point = text_point_at(old_text, m - s);
  edit.new_end_point = text_point_at(source, n - s);

  // Editing changes a tree in place, so the caller's tree is copied first.
  TreePtr edited(ts_tree_copy(previous->tree));
  ts_tree_edit(edited.get(), &edit);
  auto root = parse_owned(std::string(source), lang, edited.get(), ParseControl{});
  if (!root) return fail(Error(std::move(root).error()));

  uint32_t count = 0;
  // Needs the edited copy, whose positions already match the new text.
  TSRange* ranges = ts_tree_get_changed_ranges(edited.get(), root->tree.get(), &count);
  std::vector<std::pair<uint64_t, uint64_t>> changed;
  changed.reserve(count);
  for (uint32_t i = 0; i < count; ++i) changed.emplace_back(ranges[i].start_byte, ranges[i].end_byte);
  // The runtime allocated this list, possibly not with malloc, so plain free would be wrong here.
  parser_free(ranges);

  ReparseOutcome out{std::move(root).value(), std::move(changed), p, s, m, n};
  return out;
}

Result<std::string_view> node_text(std::string_view source, TSNode node) {
  uint32_t start = ts_node_start_byte(node), end = ts_node_end_byte(node);
  // Comes before substr, which throws when the start lies past the end of the text.
  if (start > end || end > source.size())
    return fail_msg("node range lies outside its source text (invariant)");
  std::string_view v = source.substr(start, end - start);
  if (!is_valid_utf8(v)) return fail_msg("invalid source text encoding");
  return v;
}

}  // namespace tembic
