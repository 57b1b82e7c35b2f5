#include "ingest/refs/macro_regions.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <tree_sitter/api.h>

#include "base/fork_child.h"
#include "core/node_ref.h"
#include "core/parse.h"
#include "core/visible_walk.h"
#include "language/support_lang.h"

namespace tembic {
namespace {

// Levels of macro calls inside macro calls that are read; deeper ones give
// nothing.
constexpr int kMaxMacroDepth = 4;
// Parses of one file's token trees. Each keeps a copy of the text, so a file
// whose expression calls need many batches (no ";" between them) is bounded
// in memory; token trees past the bound give nothing.
constexpr int kMaxParsesPerFile = 16;
// The runtime calls the progress callback about every 100 operations.
constexpr uint64_t kOperationsPerProgressCall = 100;
// Progress calls between two looks at the thread's parse stop.
constexpr uint64_t kProgressCallsPerStopCheck = 64;

// Every node kind the scan names, in the order RustKinds takes them: five
// single kinds, four expression lists, the item kinds, then the named tokens
// an item can begin with inside a token tree.
constexpr std::array<std::string_view, 34> kKindNames = {
    "macro_invocation",  "token_tree",       "source_file",          "declaration_list",
    "expression_statement", "tuple_expression", "parenthesized_expression", "array_expression",
    "unit_expression",   "function_item",    "struct_item",          "enum_item",
    "union_item",        "trait_item",       "impl_item",            "mod_item",
    "use_declaration",   "const_item",       "static_item",          "type_item",
    "macro_invocation",  "macro_definition", "extern_crate_declaration", "foreign_mod_item",
    "attribute_item",    "inner_attribute_item", "function_signature_item", "associated_type",
    "empty_statement",   "identifier",       "self",                 "super",
    "crate",             "metavariable"};

// The unnamed tokens an item can begin with: a visibility, an attribute's
// "#", a keyword of an item or of its qualifiers, a path's "::" or a
// metavariable's "$" (a macro call), or the ";" of an empty item.
constexpr std::array<std::string_view, 20> kItemStartTokens = {
    "#",     "pub",  "fn",     "const",  "static", "struct", "enum", "union", "trait", "impl",
    "mod",   "use",  "extern", "unsafe", "async",  "type",   "default", "::", "$",   ";"};

struct RustKinds {
  uint16_t macro_invocation, token_tree, source_file, declaration_list, expression_statement, trait_item, impl_item;
  std::array<uint16_t, 4> expression_lists;
  std::array<uint16_t, 20> items;
  std::array<uint16_t, 5> item_start_names;

  RustKinds() {
    auto id = [](size_t i) { return builtin_kind_id(SupportLang::Rust, kKindNames[i]); };
    macro_invocation = id(0);
    token_tree = id(1);
    source_file = id(2);
    declaration_list = id(3);
    expression_statement = id(4);
    for (size_t i = 0; i < expression_lists.size(); ++i) expression_lists[i] = id(5 + i);
    for (size_t i = 0; i < items.size(); ++i) items[i] = id(9 + i);
    trait_item = id(13);
    impl_item = id(14);
    for (size_t i = 0; i < item_start_names.size(); ++i) item_start_names[i] = id(29 + i);
  }

  // Made anew in a child of fork: a parent thread may have been making it.
  static const RustKinds& get() {
    static ForkFresh<RustKinds> kinds;
    return kinds.get();
  }
  bool is_item(uint16_t k) const { return std::find(items.begin(), items.end(), k) != items.end(); }
  bool may_begin_item(TSNode token) const {
    if (ts_node_is_named(token))
      return std::find(item_start_names.begin(), item_start_names.end(), ts_node_symbol(token)) !=
             item_start_names.end();
    const std::string_view type = ts_node_type(token);
    return std::find(kItemStartTokens.begin(), kItemStartTokens.end(), type) != kItemStartTokens.end();
  }
  // may_begin_item for a token of kind `sym`.
  bool may_begin_item_kind(uint16_t sym, bool named) const {
    if (named) return std::find(item_start_names.begin(), item_start_names.end(), sym) != item_start_names.end();
    const char* name = ts_language_symbol_name(builtin_grammar(SupportLang::Rust), sym);
    return name != nullptr && std::find(kItemStartTokens.begin(), kItemStartTokens.end(), std::string_view(name)) !=
                                  kItemStartTokens.end();
  }
  bool is_expression_list(uint16_t k) const {
    return std::find(expression_lists.begin(), expression_lists.end(), k) != expression_lists.end();
  }
};

// One token tree to read: the bytes the parser is given and, for items, the
// token tree itself (its braced children are tried when it fails) and the
// body of the impl or trait that holds the call, if any.
struct Region {
  uint32_t start = 0, end = 0;
  TSNode token_tree{};
  TSNode body{};
  // Left out of the file's parse (its token tree holds the delimiters only);
  // `call` is where the macro's name begins.
  bool excluded = false;
  uint32_t call = 0;
  // A left-out region parsed again on its own: the body it was taken from.
  TSNode body_before_alone{};
};

// An outermost macro call found by the lexical scan: where its name begins
// and where its delimiters are.
struct MacroGroup {
  uint32_t call = 0, open = 0, close = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Byte offsets to parser points, for offsets that never decrease.
class PointTracker {
 public:
  explicit PointTracker(std::string_view text) : text_(text) {}
  TSPoint at(uint32_t byte) {
    if (byte < pos_) reset();
    const uint32_t to = static_cast<uint32_t>(std::min<size_t>(byte, text_.size()));
    for (size_t nl = text_.find('\n', pos_); nl != std::string_view::npos && nl < to; nl = text_.find('\n', nl + 1)) {
      ++point_.row;
      line_start_ = static_cast<uint32_t>(nl + 1);
    }
    if (to > pos_) pos_ = to;
    point_.column = pos_ - line_start_;
    return point_;
  }

 private:
  void reset() {
    pos_ = 0;
    line_start_ = 0;
    point_ = {0, 0};
  }
  std::string_view text_;
  uint32_t pos_ = 0, line_start_ = 0;
  TSPoint point_{0, 0};
};

// A gap between two included ranges is lexed as blanks when its bytes are
// fewer than the bytes of the ranges after it over this ratio. The runtime
// looks for the range of a lexing position from the first range on, so each
// range before a token costs a step at that token: a gap is worth skipping
// only where lexing its blanks costs more than those steps.
constexpr uint64_t kBlankGapRatio = 256;

// Whether the gap between included ranges `a` and `b` may be read as blanks
// with no change to the tokens: no token runs from `a` into `b` but one that
// blanks continue alike (a string or block comment); `line_comment_open` is
// whether a line comment is open at `a`'s start, and becomes whether it is
// open at its end.
bool blank_gap_reads_alike(std::string_view s, const TSRange& a, const TSRange& b, bool& line_comment_open) {
  // Only a "/" after the range's last newline can open a line comment that
  // lasts to its end (a conservative test: any "/" counts).
  for (uint32_t i = a.end_byte; i > a.start_byte; --i) {
    if (s[i - 1] == '\n') {
      line_comment_open = false;
      break;
    }
    if (s[i - 1] == '/') {
      line_comment_open = true;
      break;
    }
  }
  if (line_comment_open || a.end_byte <= a.start_byte || b.end_byte <= b.start_byte) return false;
  const char last = s[a.end_byte - 1], first = s[b.start_byte];
  // A token ends at blanks as it ends at these: a delimiter, ";" or ","
  // is a token of its own, which no other token begins or ends with.
  auto alone = [](char c) { return std::string_view("()[]{};,").find(c) != std::string_view::npos; };
  return is_space(last) || is_space(first) || alone(last) || alone(first);
}

// `ranges` (sorted, disjoint) with the gaps that are cheaper to lex than to
// skip joined; where any is, `blanked` gets `source` with every byte of a
// joined gap but a newline made a space, so those gaps lex as whitespace at
// the same offsets and points (it stays empty otherwise). Empty ranges are
// dropped.
std::vector<TSRange> join_cheap_gaps(std::string_view source, const std::vector<TSRange>& ranges,
                                     std::string& blanked) {
  std::vector<TSRange> in;
  for (const TSRange& r : ranges)
    if (r.end_byte > r.start_byte) in.push_back(r);
  std::vector<uint64_t> after(in.size() + 1, 0);
  for (size_t i = in.size(); i-- > 0;) after[i] = after[i + 1] + (in[i].end_byte - in[i].start_byte);
  std::vector<TSRange> out;
  bool line_comment_open = false;
  for (size_t i = 0; i < in.size(); ++i) {
    if (!out.empty()) {
      const uint64_t gap = in[i].start_byte - out.back().end_byte;
      if (blank_gap_reads_alike(source, in[i - 1], in[i], line_comment_open) && gap * kBlankGapRatio < after[i]) {
        if (blanked.empty()) blanked.assign(source);
        char* p = blanked.data();
        for (uint32_t b = out.back().end_byte; b < in[i].start_byte; ++b) p[b] = p[b] == '\n' ? '\n' : ' ';
        out.back().end_byte = in[i].end_byte;
        out.back().end_point = in[i].end_point;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// The Rust parse of `source`'s ranges, under the parse budget per byte of the
// ranges and the thread's parse stop, on this thread's reusable parser
// (core/parse.h), which gets back its whole-text range after it. The gaps
// that are cheaper to lex than to skip are parsed as blanks.
TSTree* parse_ranges(std::string_view source, const std::vector<TSRange>& ranges) {
  if (ranges.empty() || source.size() > UINT32_MAX) return nullptr;
  struct Budget {
    uint64_t calls = 0, call_limit = 0;
  };
  const TSLanguage* grammar = builtin_grammar(SupportLang::Rust);
  const uint32_t abi = grammar == nullptr ? 0 : ts_language_abi_version(grammar);
  if (abi < 13 || abi > 15) return nullptr;
  uint64_t bytes = 0;
  for (const TSRange& r : ranges) bytes += r.end_byte - r.start_byte;
  Budget budget;
  const uint64_t per_byte = parse_budget_setting(), counted = std::max<uint64_t>(bytes, kParseBudgetMinBytes);
  budget.call_limit = per_byte > UINT64_MAX / counted ? UINT64_MAX : per_byte * counted / kOperationsPerProgressCall;
  std::string blanked;
  const std::vector<TSRange> joined = join_cheap_gaps(source, ranges, blanked);
  if (joined.empty()) return nullptr;
  TSInput input{};
  std::string_view view = blanked.empty() ? source : std::string_view(blanked);
  input.payload = &view;
  input.read = parse_read_callback;
  input.encoding = TSInputEncodingUTF8;
  TSParseOptions options{};
  options.payload = &budget;
  options.progress_callback = [](TSParseState* state) {
    auto* b = static_cast<Budget*>(state->payload);
    return ++b->calls > b->call_limit || (b->calls % kProgressCallsPerStopCheck == 0 && parse_stop_raised());
  };
  TSTree* tree = nullptr;
  // A parser that failed or was stopped mid-way is discarded.
  with_thread_parser([&](TSParser* parser) {
    if (!ts_parser_set_language(parser, grammar) ||
        !ts_parser_set_included_ranges(parser, joined.data(), static_cast<uint32_t>(joined.size())))
      return false;
    tree = ts_parser_parse_with_options(parser, nullptr, input, options);
    return ts_parser_set_included_ranges(parser, nullptr, 0) && tree != nullptr;
  });
  return tree;
}

// The parses of one file's batches, bounded per file.
class BatchParser {
 public:
  // The parse of the ranges (the file's own parse met the budget, but its
  // token trees read as Rust may not); none past the file's bound of parses.
  std::optional<ParsedRoot> parse(const ParsedRoot& from, const std::vector<TSRange>& ranges) {
    if (ranges.empty() || parses_ >= kMaxParsesPerFile) return std::nullopt;
    ++parses_;
    TSTree* tree = parse_ranges(from.source, ranges);
    if (tree == nullptr) return std::nullopt;
    return ParsedRoot{from.source, from.language, TreePtr(tree)};
  }

 private:
  int parses_ = 0;
};

// Whether an expression region may hold a call: a "(" inside it right after
// a name, a closing bracket or a generic argument list. Most argument lists of
// assertions and format strings hold none, and need no parse.
bool may_hold_call(std::string_view text, const Region& r) {
  for (size_t p = text.find('(', r.start + 1); p != std::string_view::npos && p + 1 < r.end;
       p = text.find('(', p + 1)) {
    size_t q = p;
    while (q > r.start + 1 && (text[q - 1] == ' ' || text[q - 1] == '\t' || text[q - 1] == '\n' || text[q - 1] == '\r'))
      --q;
    const unsigned char c = static_cast<unsigned char>(text[q - 1]);
    if (c == '_' || c == ')' || c == ']' || c == '>' || c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
        (c >= 'A' && c <= 'Z'))
      return true;
  }
  return false;
}

// A macro call found at its "!" token, and the kind of the node it lies in.
// A call written as a statement of a file or of a body (a call by a scoped
// path, `::krate::m!(..);`, reads so) is at item position as much as one
// written as an item: it lies in the statement's parent.
struct MacroAt {
  TSNode invocation;
  uint16_t parent_kind = 0;
  TSNode parent{};
};

// Finds the macro calls of a subtree by the byte of their "!", the bytes
// taken in increasing order, with one pre-order walk that only moves forward
// and passes over the subtrees that end before the byte.
class MacroFinder {
 public:
  explicit MacroFinder(TSNode root) { visible_step_start(&step_, root); }
  ~MacroFinder() { visible_walk_stack_free(&step_.stack); }
  MacroFinder(const MacroFinder&) = delete;
  MacroFinder& operator=(const MacroFinder&) = delete;

  std::optional<MacroAt> macro_at(uint32_t bang) {
    if (!to_one_byte_leaf(bang) || path_.size() < 2) return std::nullopt;
    const RustKinds& k = RustKinds::get();
    const TSNode n = path_[path_.size() - 2];
    if (ts_node_symbol(n) != k.macro_invocation) return std::nullopt;
    // Above the walk's start the path does not reach; the tree does.
    TSNode parent = path_.size() >= 3 ? path_[path_.size() - 3] : ts_node_parent(n);
    if (!ts_node_is_null(parent) && ts_node_symbol(parent) == k.expression_statement) {
      const TSNode up = path_.size() >= 4 ? path_[path_.size() - 4] : ts_node_parent(parent);
      if (!ts_node_is_null(up) && (ts_node_symbol(up) == k.source_file || ts_node_symbol(up) == k.declaration_list))
        parent = up;
    }
    return MacroAt{n, ts_node_is_null(parent) ? uint16_t{0} : ts_node_symbol(parent), parent};
  }

 private:
  // Moves the walk to the leaf spanning exactly [b, b + 1); false when there
  // is none. `path_` holds the nodes from the start down to the current one.
  bool to_one_byte_leaf(uint32_t b) {
    while (!done_) {
      const TSNode n = step_.node;
      path_.resize(step_.depth);
      path_.push_back(n);
      const uint32_t s = ts_node_start_byte(n), e = ts_node_end_byte(n);
      if (s > b) return false;
      const bool leaf = ts_node_child_count(n) == 0;
      if (e > b && leaf) return s == b && e == b + 1;
      // The nodes that end at or before b are passed over, as the steps
      // onto them would.
      done_ = visible_step_next_ending_after(&step_, e > b, b) != VisibleStepMoved;
    }
    return false;
  }

  VisibleStep step_{};
  std::vector<TSNode> path_;
  bool done_ = false;
};

// The item regions and expression regions of the macro calls in `node`'s
// subtree that are not inside a token tree: each "!" of its text that a
// delimiter follows is looked up in the tree, which is far cheaper than a
// walk of every node.
// With `groups` (sorted by their opening delimiter), a call whose token tree is
// a group's is marked as left out of the parse, and one that is neither an
// item call nor an expression call goes to `others`.
void collect_regions(TSNode node, std::string_view text, std::vector<Region>& items, std::vector<Region>& exprs,
                     std::span<const MacroGroup> groups = {}, std::vector<Region>* others = nullptr) {
  const RustKinds& k = RustKinds::get();
  const uint32_t from = ts_node_start_byte(node), to = std::min<uint32_t>(ts_node_end_byte(node), text.size());
  MacroFinder finder(node);
  for (size_t p = text.find('!', from); p != std::string_view::npos && p < to; p = text.find('!', p + 1)) {
    size_t q = p + 1;
    while (q < to && (text[q] == ' ' || text[q] == '\t' || text[q] == '\n' || text[q] == '\r')) ++q;
    if (q >= to || (text[q] != '(' && text[q] != '[' && text[q] != '{')) continue;
    const auto bang = static_cast<uint32_t>(p);
    const std::optional<MacroAt> at = finder.macro_at(bang);
    if (!at) continue;
    const TSNode n = at->invocation;
    const uint32_t count = ts_node_named_child_count(n);
    if (count == 0) continue;
    const TSNode tt = ts_node_named_child(n, count - 1);
    if (ts_node_symbol(tt) != k.token_tree) continue;
    const uint32_t s = ts_node_start_byte(tt), e = ts_node_end_byte(tt);
    const char open = s < text.size() ? text[s] : 0;
    const char close = e > s && e <= text.size() ? text[e - 1] : 0;
    const bool closed = e >= s + 2 && ((open == '{' && close == '}') || (open == '(' && close == ')') ||
                                       (open == '[' && close == ']'));
    if (!closed) continue;
    const uint16_t pk = at->parent_kind;
    const MacroGroup* group = nullptr;
    if (!groups.empty()) {
      auto g = std::lower_bound(groups.begin(), groups.end(), s,
                                [](const MacroGroup& x, uint32_t v) { return x.open < v; });
      if (g != groups.end() && g->open == s && g->close + 1 == e) group = &*g;
    }
    Region region{0, 0, tt, TSNode{}, group != nullptr, group != nullptr ? group->call : 0};
    if (pk == k.source_file || pk == k.declaration_list) {
      // A call in an impl's or trait's body keeps that body.
      const TSNode owner = pk == k.declaration_list ? ts_node_parent(at->parent) : TSNode{};
      const uint16_t owner_kind = ts_node_is_null(owner) ? 0 : ts_node_symbol(owner);
      if (owner_kind == k.impl_item || owner_kind == k.trait_item) region.body = at->parent;
      region.start = s + 1;
      region.end = e - 1;
      items.push_back(region);
    } else if (open != '{' && may_hold_call(text, Region{s, e, tt})) {
      region.start = s;
      region.end = e;
      exprs.push_back(region);
    } else if (others != nullptr && group != nullptr) {
      region.start = s + 1;
      region.end = e - 1;
      others->push_back(region);
    }
    // The token tree holds no nodes of the grammar's own: skip past it.
    p = e - 1;
  }
}

bool by_start(const Region& a, const Region& b) { return a.start < b.start; }

// The index of the region holding [s, e), or none.
std::optional<size_t> region_of(const std::vector<Region>& regions, uint32_t s, uint32_t e) {
  auto it = std::upper_bound(regions.begin(), regions.end(), s, [](uint32_t v, const Region& r) { return v < r.start; });
  if (it == regions.begin()) return std::nullopt;
  --it;
  if (s >= it->start && e <= it->end) return static_cast<size_t>(it - regions.begin());
  return std::nullopt;
}

// An impl or trait parsed around the item regions of its body: its head up
// to the body's "{", and the body's closing "}".
struct BodyWrap {
  uint32_t start = 0, body_start = 0, end = 0;
  std::vector<size_t> regions;  // indices of its regions in the batch
};

constexpr size_t kNoWrap = SIZE_MAX;

// The ranges of an item batch from `pending` (sorted by start): each region's
// bytes, those in an impl or trait body between its head and closing brace.
// A region that cannot take its place in byte order (one in the body of an
// impl inside a function of another impl's body) goes to `later`. `wrap_of`
// gets each placed region's index in `wraps`, or kNoWrap.
void place_items(const std::vector<Region>& pending, PointTracker& points, std::vector<TSRange>& ranges,
                 std::vector<Region>& placed, std::vector<size_t>& wrap_of, std::vector<BodyWrap>& wraps,
                 std::vector<Region>& later) {
  auto add = [&](uint32_t s, uint32_t e) { ranges.push_back(TSRange{points.at(s), points.at(e), s, e}); };
  uint32_t last_end = 0;
  size_t open = kNoWrap;
  for (const Region& r : pending) {
    const bool in_body = !ts_node_is_null(r.body);
    const uint32_t body_start = in_body ? ts_node_start_byte(r.body) : 0;
    if (open != kNoWrap && (!in_body || body_start != wraps[open].body_start)) {
      if (r.start < wraps[open].end) {
        later.push_back(r);
        continue;
      }
      add(wraps[open].end - 1, wraps[open].end);
      last_end = wraps[open].end;
      open = kNoWrap;
    }
    if (in_body && open == kNoWrap) {
      const uint32_t start = ts_node_start_byte(ts_node_parent(r.body)), end = ts_node_end_byte(r.body);
      if (start < last_end || end < body_start + 2) {
        later.push_back(r);
        continue;
      }
      wraps.push_back(BodyWrap{start, body_start, end, {}});
      add(start, body_start + 1);
      open = wraps.size() - 1;
    }
    if (open != kNoWrap) wraps[open].regions.push_back(placed.size());
    wrap_of.push_back(open);
    placed.push_back(r);
    add(r.start, r.end);
    last_end = r.end;
  }
  if (open != kNoWrap) add(wraps[open].end - 1, wraps[open].end);
}

// How a region of an item batch read: not as items; as items; as items in a
// wrap where another region did not, so it is parsed again without that one;
// or not at all, its wrap's head having failed, so it is parsed again on its
// own, as a region outside any body is.
enum class ItemsRead : uint8_t { No, Yes, Again, Alone };

// The regions of an item batch that read as items (every node within one
// region is an item, attribute or comment, free of errors), and their items;
// `outlined` gets the items outside wraps, and `bodies` each wrapped impl or
// trait whose head and regions all read.
std::vector<ItemsRead> items_read(const ParsedRoot& root, const std::vector<Region>& regions,
                                  const std::vector<size_t>& wrap_of, const std::vector<BodyWrap>& wraps,
                                  std::vector<TSNode>& nodes, std::vector<TSNode>& outlined,
                                  std::vector<TSNode>& bodies) {
  const RustKinds& k = RustKinds::get();
  std::vector<bool> ok(regions.size(), true);
  // In document order: an item of a region, or a wrapped impl or trait.
  struct Found {
    size_t region, wrap;
    TSNode node;
  };
  std::vector<Found> found;
  std::vector<bool> wrap_read(wraps.size(), false);
  auto read_node = [&](const TSNode c) {
    const uint32_t s = ts_node_start_byte(c), e = ts_node_end_byte(c);
    const std::optional<size_t> r = region_of(regions, s, e);
    const bool item = ts_node_is_named(c) && !ts_node_is_extra(c) && k.is_item(ts_node_symbol(c));
    const bool kind_fits = item || ts_node_is_extra(c) || !ts_node_is_named(c);
    if (r && kind_fits && !ts_node_has_error(c) && !ts_node_is_missing(c)) {
      if (item) found.push_back(Found{*r, kNoWrap, c});
      return;
    }
    if (r) {
      ok[*r] = false;
      return;
    }
    for (size_t j = 0; j < regions.size(); ++j)
      if (regions[j].start < e && s < regions[j].end) ok[j] = false;
  };
  // The wrap that `c` is: an impl or trait with a wrap's span and body, its
  // head free of errors.
  auto wrap_at = [&](const TSNode c, TSNode& body) -> std::optional<size_t> {
    const uint16_t kind = ts_node_symbol(c);
    if (kind != k.impl_item && kind != k.trait_item) return std::nullopt;
    const uint32_t s = ts_node_start_byte(c);
    auto w = std::lower_bound(wraps.begin(), wraps.end(), s, [](const BodyWrap& b, uint32_t v) { return b.start < v; });
    if (w == wraps.end() || w->start != s || w->end != ts_node_end_byte(c)) return std::nullopt;
    bool head_read = true;
    body = TSNode{};
    for_each_child_node(c, [&](const TSNode part) {
      if (ts_node_symbol(part) == k.declaration_list && ts_node_start_byte(part) == w->body_start)
        body = part;
      else if (ts_node_has_error(part) || ts_node_is_missing(part))
        head_read = false;
    });
    if (!head_read || ts_node_is_null(body)) return std::nullopt;
    return static_cast<size_t>(w - wraps.begin());
  };
  for_each_child_node(root.root_node(), [&](const TSNode c) {
    TSNode body;
    if (const std::optional<size_t> w = wrap_at(c, body)) {
      wrap_read[*w] = true;
      found.push_back(Found{kNoWrap, *w, c});
      for_each_child_node(body, read_node);
      return;
    }
    read_node(c);
  });
  std::vector<ItemsRead> read(regions.size());
  for (size_t i = 0; i < regions.size(); ++i) read[i] = ok[i] ? ItemsRead::Yes : ItemsRead::No;
  std::vector<bool> wrap_whole(wraps.size(), false);
  for (size_t w = 0; w < wraps.size(); ++w) {
    wrap_whole[w] = wrap_read[w] && std::all_of(wraps[w].regions.begin(), wraps[w].regions.end(),
                                                [&](size_t i) { return ok[i]; });
    if (!wrap_whole[w])
      for (size_t i : wraps[w].regions)
        read[i] = !wrap_read[w] ? ItemsRead::Alone : ok[i] ? ItemsRead::Again : ItemsRead::No;
  }
  for (const Found& f : found) {
    if (f.wrap != kNoWrap) {
      if (wrap_whole[f.wrap]) bodies.push_back(f.node);
    } else if (read[f.region] == ItemsRead::Yes) {
      nodes.push_back(f.node);
      if (wrap_of[f.region] == kNoWrap) outlined.push_back(f.node);
    }
  }
  return read;
}

// The regions of an expression batch that read as one list of expressions (a
// statement starting at the region whose expression spans exactly it, with
// no error inside), and those expressions.
std::vector<bool> expressions_read(const ParsedRoot& root, const std::vector<Region>& regions,
                                   std::vector<TSNode>& nodes) {
  const RustKinds& k = RustKinds::get();
  std::vector<bool> ok(regions.size(), false);
  for_each_child_node(root.root_node(), [&](const TSNode c) {
    if (!ts_node_is_named(c) || ts_node_symbol(c) != k.expression_statement || ts_node_named_child_count(c) == 0)
      return;
    const TSNode x = ts_node_named_child(c, 0);
    const uint32_t s = ts_node_start_byte(x), e = ts_node_end_byte(x);
    const std::optional<size_t> r = region_of(regions, s, e);
    if (r && regions[*r].start == s && regions[*r].end == e && k.is_expression_list(ts_node_symbol(x)) &&
        !ts_node_has_error(x)) {
      ok[*r] = true;
      nodes.push_back(x);
    }
  });
  return ok;
}

// The kinds the file's own parse gives the tokens inside a token tree, which
// the grammar reads more coarsely than Rust: every name is an identifier,
// only some keywords keep their own kind, and runs of punctuation are read
// by longest match.
struct TokenTreeKinds {
  // What a leaf of the grammar's kind becomes inside a token tree.
  enum class Class : uint8_t { Keep, Comment, Literal, Metavariable, Name, Word, Punctuation, MacroRules };
  std::vector<Class> classes;  // by kind id
  std::vector<std::string_view> names;  // by kind id
  std::vector<uint16_t> punctuation_kinds;  // by kind id: the token tree's kind of the same text, or 0
  uint16_t identifier = 0, dollar = 0, bang = 0;
  // Punctuation tokens, longest first.
  std::vector<std::pair<std::string_view, uint16_t>> punctuation;
  // The words a token tree gives a kind of their own (keywords, primitive
  // types, path words), with that kind and whether it is named.
  std::unordered_map<std::string_view, std::pair<uint16_t, bool>> words;

  TokenTreeKinds() {
    const TSLanguage* grammar = builtin_grammar(SupportLang::Rust);
    if (grammar == nullptr) return;
    identifier = builtin_kind_id(SupportLang::Rust, "identifier");
    dollar = anonymous(grammar, "$");
    bang = anonymous(grammar, "!");
    static constexpr std::array<std::string_view, 44> kPunctuation = {
        "<<=", ">>=", "...", "..=", "&&", "||", "<<", ">>", "+=", "-=", "*=", "/=", "%=", "^=", "&=",
        "|=",  "==",  "!=",  ">=",  "<=", "..", "::", "->", "=>", "+",  "-",  "*",  "/",  "%",  "^",
        "!",   "&",   "|",   "=",   ">",  "<",  "@",  "_",  ".",  ",",  ";",  ":",  "#",  "?"};
    for (std::string_view p : kPunctuation) punctuation.emplace_back(p, anonymous(grammar, p));
    static constexpr std::array<std::string_view, 31> kKeywords = {
        "as",   "async", "await",  "break", "const", "continue", "default", "enum",   "fn",     "for",  "gen",
        "if",   "impl",  "let",    "loop",  "match", "mod",      "pub",     "return", "static", "struct", "trait",
        "type", "union", "unsafe", "use",   "where", "while",    "true",    "false",  "_"};
    for (std::string_view w : kKeywords) words.emplace(w, std::pair{anonymous(grammar, w), false});
    static constexpr std::array<std::string_view, 17> kPrimitive = {
        "u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "u128", "i128", "isize", "usize", "f32", "f64",
        "bool", "str", "char"};
    const uint16_t primitive = builtin_kind_id(SupportLang::Rust, "primitive_type");
    for (std::string_view w : kPrimitive) words.emplace(w, std::pair{primitive, true});
    for (std::string_view w : {"self", "super", "crate"}) words.emplace(w, std::pair{builtin_kind_id(SupportLang::Rust, w), true});
    words.emplace("mut", std::pair{builtin_kind_id(SupportLang::Rust, "mutable_specifier"), true});

    const uint32_t count = ts_language_symbol_count(grammar);
    classes.assign(count, Class::Keep);
    names.assign(count, {});
    punctuation_kinds.assign(count, 0);
    for (uint32_t sym = 0; sym < count && sym <= UINT16_MAX; ++sym) {
      const char* raw = ts_language_symbol_name(grammar, static_cast<TSSymbol>(sym));
      const std::string_view name = raw == nullptr ? std::string_view{} : std::string_view(raw);
      names[sym] = name;
      const bool named = ts_language_symbol_type(grammar, static_cast<TSSymbol>(sym)) == TSSymbolTypeRegular;
      Class& c = classes[sym];
      if (name.find("comment") != std::string_view::npos)
        c = Class::Comment;
      else if (name == "raw_string_literal" || name == "string_literal")
        c = Class::Literal;
      else if (named && name == "metavariable")
        c = Class::Metavariable;
      else if (named && (name == "identifier" || name == "type_identifier" || name == "field_identifier" ||
                         name == "shorthand_field_identifier" || name == "primitive_type" ||
                         name == "fragment_specifier"))
        c = Class::Name;
      else if (named)
        c = Class::Keep;
      else if (name == "macro_rules!")
        c = Class::MacroRules;
      else if (name != "_" && is_punctuation(name))
        c = Class::Punctuation;
      else if (name == "_" || (!name.empty() && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))))
        c = Class::Word;
      if (c == Class::Punctuation)
        for (const auto& [p, id] : punctuation)
          if (p == name) punctuation_kinds[sym] = id;
    }
  }

  static uint16_t anonymous(const TSLanguage* grammar, std::string_view name) {
    return ts_language_symbol_for_name(grammar, name.data(), static_cast<uint32_t>(name.size()), false);
  }
  static bool is_punctuation(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t)
      if (std::string_view("+-*/%^!&|<>=@_.,;:#?").find(c) == std::string_view::npos) return false;
    return true;
  }

  static const TokenTreeKinds& get() {
    static ForkFresh<TokenTreeKinds> kinds;
    return kinds.get();
  }
  Class class_of(uint16_t sym) const { return sym < classes.size() ? classes[sym] : Class::Keep; }

  // The token a name or keyword is inside a token tree.
  SplicedToken word(std::string_view w, uint32_t s, uint32_t e) const {
    constexpr size_t kLongestWord = 8;  // "continue"
    if (w.size() <= kLongestWord)
      if (auto it = words.find(w); it != words.end()) return SplicedToken{s, e, it->second.first, it->second.second};
    return SplicedToken{s, e, identifier, true};
  }
  // A run of adjacent punctuation, split by longest match.
  void split_punctuation(std::string_view text, uint32_t at, std::vector<SplicedToken>& out) const {
    size_t i = 0;
    while (i < text.size()) {
      size_t len = 1;
      uint16_t kind = 0;
      for (const auto& [p, id] : punctuation)
        if (text.substr(i, p.size()) == p) {
          len = p.size();
          kind = id;
          break;
        }
      out.push_back(SplicedToken{static_cast<uint32_t>(at + i), static_cast<uint32_t>(at + i + len), kind, false});
      i += len;
    }
  }
};

// Appends the leaf tokens of `root`'s tree within each of `ranges` (sorted,
// disjoint), comments left out, in document order, in one walk. With
// `as_token_tree`, each token gets the kind a token tree of the file's own
// parse would give it. False when some text of a range is in no token or
// comment (a token the tree does not show).
bool append_tokens(std::string_view source, TSNode root, const std::vector<std::pair<uint32_t, uint32_t>>& ranges,
                   bool as_token_tree, std::vector<SplicedToken>& out) {
  using Class = TokenTreeKinds::Class;
  if (ranges.empty()) return true;
  const TokenTreeKinds& k = TokenTreeKinds::get();
  uint32_t run_start = 0, run_end = 0, run_leaves = 0;
  uint16_t run_kind = 0;
  std::string run;
  auto flush = [&] {
    if (run.empty()) return;
    // One token of the token tree's own is read by longest match as itself.
    const uint16_t same = run_leaves == 1 && run_kind < k.punctuation_kinds.size() ? k.punctuation_kinds[run_kind] : 0;
    if (same != 0)
      out.push_back(SplicedToken{run_start, run_end, same, false});
    else
      k.split_punctuation(run, run_start, out);
    run.clear();
    run_leaves = 0;
  };
  size_t ri = 0;
  uint32_t covered = ranges[0].first;
  bool whole = true;
  auto cover = [&](uint32_t s, uint32_t e) {
    for (uint32_t i = covered; i < s && i < source.size(); ++i)
      if (!is_space(source[i])) whole = false;
    covered = std::max(covered, e);
  };
  // Ends the current range: its tail must be covered too.
  auto next_range = [&] {
    flush();
    cover(ranges[ri].second, ranges[ri].second);
    if (++ri < ranges.size()) covered = ranges[ri].first;
  };
  VisibleStep step{};
  visible_step_start(&step, root);
  for (;;) {
    const TSNode n = step.node;
    const uint32_t s = ts_node_start_byte(n), e = ts_node_end_byte(n);
    while (ri < ranges.size() && (s > ranges[ri].second || (s == ranges[ri].second && e > s))) next_range();
    if (ri == ranges.size()) break;
    const uint32_t lo = ranges[ri].first, hi = ranges[ri].second;
    bool enter = false;
    const uint16_t sym = step.kind;
    const Class c = k.class_of(sym);
    if (e > lo && s < hi) {
      if (c == Class::Comment) {
        if (s >= lo) cover(s, e);
      } else if (ts_node_child_count(n) != 0) {
        enter = true;
        // A literal reads alike in both, hidden delimiters included.
        if (s >= lo && e <= hi && c == Class::Literal) cover(s, e);
      } else if (s >= lo && e <= hi) {
        cover(s, e);
        if (!as_token_tree) {
          out.push_back(SplicedToken{s, e, sym, ts_node_is_named(n)});
        } else if (c == Class::Punctuation) {
          if (run.empty() || s != run_end) {
            flush();
            run_start = s;
            run_kind = sym;
          }
          run += k.names[sym];
          run_end = e;
          ++run_leaves;
        } else {
          flush();
          const std::string_view w = e <= source.size() ? source.substr(s, e - s) : std::string_view{};
          if (c == Class::Metavariable && w.size() > 1) {
            out.push_back(SplicedToken{s, s + 1, k.dollar, false});
            out.push_back(k.word(w.substr(1), s + 1, e));
          } else if (c == Class::Name || c == Class::Word) {
            out.push_back(k.word(w, s, e));
          } else if (c == Class::MacroRules && e > s) {
            out.push_back(SplicedToken{s, e - 1, k.identifier, true});
            out.push_back(SplicedToken{e - 1, e, k.bang, false});
          } else {
            out.push_back(SplicedToken{s, e, sym, ts_node_is_named(n)});
          }
        }
      }
    }
    const VisibleStepEnd moved = visible_step_next(&step, enter);
    if (moved == VisibleStepOutOfMemory) whole = false;
    if (moved != VisibleStepMoved) break;
  }
  visible_walk_stack_free(&step.stack);
  while (ri < ranges.size()) next_range();
  return whole;
}

// Parses the item regions together, once (regions that cannot share a parse,
// or read only once their wrap is parsed without another, take one more);
// the nodes of the regions that read are kept with the tree, and `failed`
// gets the others. The leaf tokens of each left-out region that reads go to
// `tokens`.
void parse_items(BatchParser& parser, PointTracker& points, const ParsedRoot& from, std::vector<Region> pending,
                 std::vector<MacroRoot>& out, std::vector<Region>& failed, std::vector<SplicedToken>& tokens,
                 bool& tokens_whole) {
  while (!pending.empty()) {
    std::vector<TSRange> ranges;
    std::vector<Region> regions, later;
    std::vector<size_t> wrap_of;
    std::vector<BodyWrap> wraps;
    place_items(pending, points, ranges, regions, wrap_of, wraps, later);
    pending = std::move(later);
    std::optional<ParsedRoot> parsed = parser.parse(from, ranges);
    if (!parsed) {
      failed.insert(failed.end(), regions.begin(), regions.end());
      continue;
    }
    std::vector<TSNode> nodes, outlined, bodies;
    const std::vector<ItemsRead> read = items_read(*parsed, regions, wrap_of, wraps, nodes, outlined, bodies);
    std::vector<std::pair<uint32_t, uint32_t>> left_out;
    for (size_t i = 0; i < regions.size(); ++i) {
      const Region& r = regions[i];
      if (read[i] == ItemsRead::No) failed.push_back(r);
      if (read[i] == ItemsRead::Yes && r.excluded) left_out.emplace_back(r.start, r.end);
      if (read[i] == ItemsRead::Again) pending.push_back(r);
      if (read[i] == ItemsRead::Alone) {
        Region alone = r;
        alone.body_before_alone = r.body;
        alone.body = TSNode{};
        pending.push_back(alone);
      }
    }
    tokens_whole &= append_tokens(from.source, parsed->root_node(), left_out, true, tokens);
    std::sort(pending.begin(), pending.end(), by_start);
    if (!nodes.empty())
      out.push_back(MacroRoot{std::move(*parsed), std::move(nodes), std::move(outlined), std::move(bodies)});
  }
}

// Parses the expression regions of a group together, once; the nodes of the
// regions that read are kept with the tree, and `failed` gets the others.
// The leaf tokens of each left-out region that reads go to `tokens`.
void parse_expressions(BatchParser& parser, PointTracker& points, const ParsedRoot& from,
                       const std::vector<Region>& regions, std::vector<MacroRoot>& out, std::vector<Region>& failed,
                       std::vector<SplicedToken>& tokens, bool& tokens_whole) {
  if (regions.empty()) return;
  std::vector<TSRange> ranges;
  for (size_t i = 0; i < regions.size(); ++i) {
    const Region& r = regions[i];
    ranges.push_back(TSRange{points.at(r.start), points.at(r.end), r.start, r.end});
    // Expression statements need a ";" between them: any such byte after
    // this region and before the next serves.
    const uint32_t next = i + 1 < regions.size() ? regions[i + 1].start : static_cast<uint32_t>(from.source.size());
    const size_t semi = from.source.find(';', r.end);
    if (semi != std::string::npos && semi < next) {
      const auto b = static_cast<uint32_t>(semi);
      if (b == r.end) {
        ranges.back().end_byte = b + 1;
        ranges.back().end_point = points.at(b + 1);
      } else {
        ranges.push_back(TSRange{points.at(b), points.at(b + 1), b, b + 1});
      }
    }
  }
  std::optional<ParsedRoot> parsed = parser.parse(from, ranges);
  if (!parsed) {
    failed.insert(failed.end(), regions.begin(), regions.end());
    return;
  }
  std::vector<TSNode> nodes;
  const std::vector<bool> ok = expressions_read(*parsed, regions, nodes);
  std::vector<std::pair<uint32_t, uint32_t>> left_out;
  for (size_t i = 0; i < regions.size(); ++i) {
    const Region& r = regions[i];
    if (!ok[i])
      failed.push_back(r);
    else if (r.excluded)
      left_out.emplace_back(r.start + 1, r.end - 1);
  }
  tokens_whole &= append_tokens(from.source, parsed->root_node(), left_out, true, tokens);
  if (!nodes.empty()) out.push_back(MacroRoot{std::move(*parsed), std::move(nodes), {}, {}});
}

// Groups expression regions so that each but the last of a group has a ";"
// byte before the next region.
std::vector<std::vector<Region>> expression_groups(std::string_view text, const std::vector<Region>& regions) {
  std::vector<std::vector<Region>> groups;
  for (size_t i = 0; i < regions.size(); ++i) {
    if (groups.empty()) groups.emplace_back();
    groups.back().push_back(regions[i]);
    if (i + 1 < regions.size()) {
      const size_t semi = text.find(';', regions[i].end);
      if (semi == std::string_view::npos || semi >= regions[i + 1].start) groups.emplace_back();
    }
  }
  return groups;
}

// The braced token trees directly inside an item region's token tree, as
// item regions in the same body.
void braced_children(const Region& r, std::string_view text, std::vector<Region>& out) {
  const RustKinds& k = RustKinds::get();
  for_each_child_node(r.token_tree, [&](const TSNode c) {
    if (!ts_node_is_named(c) || ts_node_symbol(c) != k.token_tree) return;
    const uint32_t s = ts_node_start_byte(c), e = ts_node_end_byte(c);
    if (e >= s + 2 && e <= text.size() && text[s] == '{' && text[e - 1] == '}')
      out.push_back(Region{s + 1, e - 1, c, r.body});
  });
}

// What the tokens at the ends of an item region's token tree allow: the
// region holds nothing but comments, its tokens cannot read as items, or they
// may. Items begin with an attribute, a keyword or a macro path and end with
// ";" or a delimited group, so most token trees that read as neither (a
// list of types, an "if" of `cfg_if!`) are told without a parse.
enum class ItemEnds { Empty, NotItems, MayBeItems };

ItemEnds item_ends(const TSNode token_tree) {
  const RustKinds& k = RustKinds::get();
  std::optional<TSNode> first, last;
  const uint32_t count = ts_node_child_count(token_tree);
  uint32_t i = 0;
  // The first and last children are the delimiters.
  for_each_child_node(token_tree, [&](const TSNode c) {
    const uint32_t at = i++;
    if (at == 0 || at + 1 == count || ts_node_is_extra(c)) return;
    if (!first) first = c;
    last = c;
  });
  if (!first) return ItemEnds::Empty;
  const bool ends = (ts_node_is_named(*last) && ts_node_symbol(*last) == k.token_tree) ||
                    (!ts_node_is_named(*last) && std::string_view(ts_node_type(*last)) == ";");
  return ends && k.may_begin_item(*first) ? ItemEnds::MayBeItems : ItemEnds::NotItems;
}

}  // namespace

std::span<const std::string_view> macro_region_kinds() { return kKindNames; }

namespace {

// Bytes of names and numbers (any byte of a multi-byte character counts).
constexpr std::array<bool, 256> kNameBytes = [] {
  std::array<bool, 256> a{};
  for (int c = 0; c < 256; ++c)
    a[c] = c == '_' || c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return a;
}();

bool is_name_byte(unsigned char c) { return kNameBytes[c]; }

constexpr size_t kNone = std::string_view::npos;

// Past a comment, string or char literal starting at `p`: `p` itself when
// none starts there, kNone when it does not end.
size_t skip_literal(std::string_view t, size_t p) {
  const size_t n = t.size();
  if (t[p] == '/' && p + 1 < n && t[p + 1] == '/') {
    const size_t nl = t.find('\n', p);
    return nl == kNone ? n : nl;
  }
  if (t[p] == '/' && p + 1 < n && t[p + 1] == '*') {
    int depth = 0;
    for (size_t q = p; q + 1 < n; ++q) {
      if (t[q] == '/' && t[q + 1] == '*') {
        ++depth;
        ++q;
      } else if (t[q] == '*' && t[q + 1] == '/') {
        ++q;
        if (--depth == 0) return q + 1;
      }
    }
    return kNone;
  }
  if (t[p] == '"') {
    for (size_t q = p + 1; q < n; ++q) {
      if (t[q] == '\\') ++q;
      else if (t[q] == '"') return q + 1;
    }
    return kNone;
  }
  if (t[p] == '\'') {
    if (p + 1 < n && t[p + 1] == '\\') {
      const size_t close = t.find('\'', p + 3);
      return close == kNone ? kNone : close + 1;
    }
    // One character then a quote is a char literal; otherwise a lifetime.
    size_t q = p + 1;
    if (q < n && static_cast<unsigned char>(t[q]) >= 0x80) {
      ++q;
      while (q < n && (static_cast<unsigned char>(t[q]) & 0xC0) == 0x80) ++q;
    } else {
      ++q;
    }
    return q < n && t[q] == '\'' ? q + 1 : p;
  }
  return p;
}

// Past a raw string whose prefix ("r", "br", "cr") ends at `p`, or `p`.
size_t skip_raw_string(std::string_view t, size_t p) {
  size_t q = p, hashes = 0;
  while (q < t.size() && t[q] == '#') ++q, ++hashes;
  if (q >= t.size() || t[q] != '"') return p;
  for (size_t e = t.find('"', q + 1); e != kNone; e = t.find('"', e + 1)) {
    size_t h = 0;
    while (h < hashes && e + 1 + h < t.size() && t[e + 1 + h] == '#') ++h;
    if (h == hashes) return e + 1 + hashes;
  }
  return kNone;
}

// Keywords a "!" may follow as an operator (`if !(a && b)`).
bool is_keyword(std::string_view w) {
  static constexpr std::array<std::string_view, 38> kWords = {
      "as",     "async", "await", "box",   "break", "const", "continue", "crate",  "dyn",   "else",
      "enum",   "extern", "false", "fn",   "for",   "if",    "impl",     "in",     "let",   "loop",
      "match",  "mod",   "move",  "mut",   "pub",   "ref",   "return",   "self",   "static", "struct",
      "super",  "trait", "true",  "type",  "unsafe", "use",  "where",    "while"};
  return std::find(kWords.begin(), kWords.end(), w) != kWords.end() || w == "yield";
}

// Past the group whose opening delimiter is at `p` (its closing one is at the
// result - 1), or kNone when it is not closed in turn.
size_t skip_group(std::string_view t, size_t p) {
  std::string open;
  size_t q = p;
  while (q < t.size()) {
    const char c = t[q];
    if (is_space(c)) {
      ++q;
    } else if (c == '(' || c == '[' || c == '{') {
      open.push_back(c);
      ++q;
    } else if (c == ')' || c == ']' || c == '}') {
      const char want = c == ')' ? '(' : c == ']' ? '[' : '{';
      if (open.empty() || open.back() != want) return kNone;
      open.pop_back();
      ++q;
      if (open.empty()) return q;
    } else if (is_name_byte(static_cast<unsigned char>(c))) {
      const size_t s = q;
      while (q < t.size() && is_name_byte(static_cast<unsigned char>(t[q]))) ++q;
      const std::string_view word = t.substr(s, q - s);
      if (word == "r" || word == "br" || word == "cr") {
        const size_t r = skip_raw_string(t, q);
        if (r == kNone) return kNone;
        q = r;
      }
    } else if (c != '/' && c != '"' && c != '\'') {
      ++q;
    } else {
      const size_t r = skip_literal(t, q);
      if (r == kNone) return kNone;
      q = r == q ? q + 1 : r;
    }
  }
  return kNone;
}

// The outermost macro calls of a Rust text whose contents may read as Rust:
// braced ones, and parenthesised or bracketed ones that may hold a call. A
// `macro_rules!` body is passed over whole. None when a literal, comment or
// group of the text does not end.
std::optional<std::vector<MacroGroup>> scan_macro_groups(std::string_view t) {
  std::vector<MacroGroup> out;
  const size_t n = t.size();
  // Most files without a macro call tell so by a search for "!" and a
  // delimiter after it.
  bool any = false;
  for (size_t p = t.find('!'); p != kNone && !any; p = t.find('!', p + 1)) {
    size_t d = p + 1;
    while (d < n && is_space(t[d])) ++d;
    any = d < n && (t[d] == '(' || t[d] == '[' || t[d] == '{');
  }
  if (!any) return out;
  size_t word_start = kNone, word_end = kNone;  // the last token, when it is a name
  size_t q = 0;
  while (q < n) {
    const char c = t[q];
    if (is_space(c)) {
      ++q;
      continue;
    }
    if (is_name_byte(static_cast<unsigned char>(c))) {
      const size_t s = q;
      while (q < n && is_name_byte(static_cast<unsigned char>(t[q]))) ++q;
      const std::string_view word = t.substr(s, q - s);
      if (q - s <= 2 && (word == "r" || word == "br" || word == "cr")) {
        const size_t r = skip_raw_string(t, q);
        if (r == kNone) return std::nullopt;
        if (r != q) {
          q = r;
          word_start = kNone;
          continue;
        }
      }
      if (word == "r" && q + 1 < n && t[q] == '#' && is_name_byte(static_cast<unsigned char>(t[q + 1]))) {
        ++q;
        while (q < n && is_name_byte(static_cast<unsigned char>(t[q]))) ++q;
      }
      word_start = s;
      word_end = q;
      continue;
    }
    if (c == '!' && word_start != kNone && !is_keyword(t.substr(word_start, word_end - word_start))) {
      const std::string_view name = t.substr(word_start, word_end - word_start);
      size_t d = q + 1;
      while (d < n && is_space(t[d])) ++d;
      if (name == "macro_rules") {
        // `macro_rules! name { .. }`: its body is not read.
        size_t e = d;
        while (e < n && is_name_byte(static_cast<unsigned char>(t[e]))) ++e;
        while (e < n && is_space(t[e])) ++e;
        if (e > d && e < n && (t[e] == '(' || t[e] == '[' || t[e] == '{')) {
          const size_t end = skip_group(t, e);
          if (end == kNone) return std::nullopt;
          q = end;
          word_start = kNone;
          continue;
        }
      } else if (d < n && (t[d] == '(' || t[d] == '[' || t[d] == '{')) {
        const size_t end = skip_group(t, d);
        if (end == kNone) return std::nullopt;
        const auto open = static_cast<uint32_t>(d), close = static_cast<uint32_t>(end - 1);
        const Region whole{open, close + 1};
        if (close > open + 1 && (t[d] == '{' || may_hold_call(t, whole)))
          out.push_back(MacroGroup{static_cast<uint32_t>(word_start), open, close});
        q = end;
        word_start = kNone;
        continue;
      }
    }
    word_start = kNone;
    if (c != '/' && c != '"' && c != '\'') {
      ++q;
      continue;
    }
    const size_t r = skip_literal(t, q);
    if (r == kNone) return std::nullopt;
    q = r == q ? q + 1 : r;
  }
  return out;
}

// What item_ends would tell of a left-out content [start, end) of `t`, told
// from its text: NotItems only where its first or last token surely cannot
// begin or end an item, Empty where it is blank, and MayBeItems otherwise
// (comments at its ends are not read through).
ItemEnds item_ends_of_text(std::string_view t, uint32_t start, uint32_t end) {
  uint32_t s = start, e = end;
  while (s < e && is_space(t[s])) ++s;
  while (e > s && is_space(t[e - 1])) --e;
  if (s == e) return ItemEnds::Empty;
  // The last token: ";" or a closing delimiter may end an item; anything
  // else cannot, unless the last line holds a comment.
  for (uint32_t i = e; i > s && t[i - 1] != '\n'; --i)
    if (t[i - 1] == '/') return ItemEnds::MayBeItems;
  const char last = t[e - 1];
  if (last != ';' && last != ')' && last != ']' && last != '}') return ItemEnds::NotItems;
  const char first = t[s];
  if (first == '#' || first == '$' || first == ';' || first == ':' || first == '/') return ItemEnds::MayBeItems;
  if (!is_name_byte(static_cast<unsigned char>(first))) return ItemEnds::NotItems;
  if (first >= '0' && first <= '9') return ItemEnds::NotItems;
  uint32_t w = s;
  while (w < e && is_name_byte(static_cast<unsigned char>(t[w]))) ++w;
  // A literal's or raw name's prefix: left to the parse.
  if (w < e && (t[w] == '"' || t[w] == '\'' || t[w] == '#')) return ItemEnds::MayBeItems;
  const SplicedToken token = TokenTreeKinds::get().word(t.substr(s, w - s), s, w);
  return RustKinds::get().may_begin_item_kind(token.kind, token.named) ? ItemEnds::MayBeItems : ItemEnds::NotItems;
}

// Parses the left-out regions again the way the file's own parse reads them
// (each call from its name through its closing delimiter), so that their
// tokens are the token tree's. Each region's token tree becomes the new one.
// None when the parse fails or a call is not found in it.
std::optional<ParsedRoot> token_trees_again(const ParsedRoot& from, std::vector<Region>& regions,
                                            std::vector<SplicedToken>& tokens) {
  const RustKinds& k = RustKinds::get();
  PointTracker points(from.source);
  std::vector<TSRange> ranges;
  for (const Region& r : regions) {
    const uint32_t end = ts_node_end_byte(r.token_tree);
    ranges.push_back(TSRange{points.at(r.call), points.at(end), r.call, end});
  }
  TSTree* tree = parse_ranges(from.source, ranges);
  if (tree == nullptr) return std::nullopt;
  ParsedRoot root{from.source, from.language, TreePtr(tree)};
  std::vector<std::pair<uint32_t, uint32_t>> contents;
  for (Region& r : regions) {
    const uint32_t open = ts_node_start_byte(r.token_tree), end = ts_node_end_byte(r.token_tree);
    const TSNode delimiter = ts_node_descendant_for_byte_range(root.root_node(), open, open + 1);
    const TSNode tt = ts_node_is_null(delimiter) ? delimiter : ts_node_parent(delimiter);
    if (ts_node_is_null(tt) || ts_node_symbol(tt) != k.token_tree || ts_node_start_byte(tt) != open ||
        ts_node_end_byte(tt) != end)
      return std::nullopt;
    r.token_tree = tt;
    contents.emplace_back(open + 1, end - 1);
  }
  if (!append_tokens(from.source, root.root_node(), contents, false, tokens)) return std::nullopt;
  return root;
}

// The macro roots of `root`. With `groups`, the contents of those calls were
// left out of root's parse: each must be one of the calls the tree holds (or
// false is returned), is read without a look at its tokens, and where it
// does not read it is parsed again as a token tree, as the file's parse
// would have read it.
bool read_macro_roots(const ParsedRoot& root, std::span<const MacroGroup> groups, MacroRoots& out) {
  std::string_view text = root.source;
  std::vector<Region> items, exprs, others;
  collect_regions(root.root_node(), text, items, exprs, groups, &others);
  size_t found = others.size();
  for (const std::vector<Region>* v : {&items, &exprs})
    for (const Region& r : *v) found += r.excluded ? 1 : 0;
  if (found != groups.size()) return false;
  std::vector<ParsedRoot> token_roots;  // hold the token trees of the regions read again
  std::vector<Region> again = std::move(others);
  BatchParser parser;
  for (int depth = 0; depth < kMaxMacroDepth && (!items.empty() || !exprs.empty() || !again.empty()); ++depth) {
    const size_t first_item_root = out.items.size(), first_expr_root = out.expressions.size();
    std::vector<Region> failed_items, failed_exprs;
    std::sort(items.begin(), items.end(), by_start);
    std::sort(exprs.begin(), exprs.end(), by_start);
    PointTracker item_points(text), expr_points(text);
    std::vector<Region> item_batch;
    for (const Region& r : items) {
      const ItemEnds ends = r.excluded ? item_ends_of_text(text, r.start, r.end) : item_ends(r.token_tree);
      if (ends == ItemEnds::MayBeItems)
        item_batch.push_back(r);
      else if (ends == ItemEnds::NotItems)
        failed_items.push_back(r);
    }
    bool tokens_whole = true;
    parse_items(parser, item_points, root, std::move(item_batch), out.items, failed_items, out.tokens, tokens_whole);
    for (const std::vector<Region>& group : expression_groups(text, exprs))
      parse_expressions(parser, expr_points, root, group, out.expressions, failed_exprs, out.tokens, tokens_whole);
    if (!tokens_whole) return false;
    items.clear();
    exprs.clear();
    for (Region& r : failed_exprs)
      if (r.excluded) again.push_back(r);
    for (Region& r : failed_items)
      if (r.excluded) {
        r.start = ts_node_start_byte(r.token_tree);  // read again as a whole token tree
        again.push_back(r);
      }
    if (!again.empty()) {
      std::sort(again.begin(), again.end(), by_start);
      std::optional<ParsedRoot> reread = token_trees_again(root, again, out.tokens);
      if (!reread) return false;
      for (Region& r : failed_items)
        if (r.excluded) {
          const auto it = std::find_if(again.begin(), again.end(), [&](const Region& a) { return a.call == r.call; });
          if (it != again.end()) r.token_tree = it->token_tree;
          // A token tree that cannot hold items is not tried as items
          // outside its body: its braced groups keep the body.
          if (!ts_node_is_null(r.body_before_alone) && item_ends(r.token_tree) == ItemEnds::NotItems)
            r.body = r.body_before_alone;
        }
      token_roots.push_back(std::move(*reread));
      again.clear();
    }
    // A token tree that holds no items may hold braced groups that do.
    for (const Region& r : failed_items) braced_children(r, text, items);
    for (size_t i = first_item_root; i < out.items.size(); ++i)
      for (const TSNode& n : out.items[i].nodes) collect_regions(n, text, items, exprs);
    for (size_t i = first_expr_root; i < out.expressions.size(); ++i)
      for (const TSNode& n : out.expressions[i].nodes) collect_regions(n, text, items, exprs);
  }
  // Batches of tokens come in document order each; ties keep their order.
  auto by_token_start = [](const SplicedToken& a, const SplicedToken& b) { return a.start < b.start; };
  if (!std::is_sorted(out.tokens.begin(), out.tokens.end(), by_token_start))
    std::stable_sort(out.tokens.begin(), out.tokens.end(), by_token_start);
  return true;
}

}  // namespace

MacroRoots rust_macro_roots(const ParsedRoot& root) {
  MacroRoots out;
  if (!(root.language == QzLang::builtin(SupportLang::Rust))) return out;
  read_macro_roots(root, {}, out);
  return out;
}

std::optional<RustFileParse> parse_rust_file(std::string_view text, QzLang lang, const WholeTextParse& parse) {
  if (!(lang == QzLang::builtin(SupportLang::Rust)) || text.size() > UINT32_MAX) return std::nullopt;
  const std::optional<std::vector<MacroGroup>> groups = scan_macro_groups(text);
  if (!groups || groups->empty()) return std::nullopt;
  std::optional<RustFileParse> out;
  if (parse) {
    // Blanks lex as whitespace: the tree holds each left-out token tree's
    // delimiters only, at the file's own offsets and points.
    std::string blanked(text);
    for (const MacroGroup& g : *groups)
      for (uint32_t i = g.open + 1; i < g.close; ++i)
        if (blanked[i] != '\n') blanked[i] = ' ';
    Result<ParsedRoot> parsed = parse(blanked);
    if (!parsed.ok() || parsed->source.size() != text.size()) return std::nullopt;
    out.emplace(RustFileParse{std::move(*parsed), MacroRoots{}});
    for (const MacroGroup& g : *groups)
      std::copy(text.begin() + g.open + 1, text.begin() + g.close, out->root.source.begin() + g.open + 1);
  } else {
    PointTracker points(text);
    std::vector<TSRange> ranges;
    uint32_t from = 0;
    for (const MacroGroup& g : *groups) {
      ranges.push_back(TSRange{points.at(from), points.at(g.open + 1), from, g.open + 1});
      from = g.close;
    }
    const auto size = static_cast<uint32_t>(text.size());
    ranges.push_back(TSRange{points.at(from), points.at(size), from, size});
    TSTree* tree = parse_ranges(text, ranges);
    if (tree == nullptr) return std::nullopt;
    out.emplace(RustFileParse{ParsedRoot{std::string(text), lang, TreePtr(tree)}, MacroRoots{}});
  }
  if (!read_macro_roots(out->root, *groups, out->macros)) return std::nullopt;
  return out;
}

}  // namespace tembic
