#include "ingest/refs/macro_regions.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tree_sitter/api.h>

#include "base/fork_child.h"
#include "core/parse.h"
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
};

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

// The parses of one file's batches, bounded per file, on this thread's
// reusable parser (core/parse.h), which gets back its whole-text range after
// each.
class BatchParser {
 public:
  // The parse of the ranges, under the parse budget per byte of the ranges
  // (the file's own parse met it, but its token trees read as Rust may
  // not); none past the file's bound of parses.
  std::optional<ParsedRoot> parse(const ParsedRoot& from, const std::vector<TSRange>& ranges) {
    if (ranges.empty() || from.source.size() > UINT32_MAX || parses_ >= kMaxParsesPerFile) return std::nullopt;
    ++parses_;
    const TSLanguage* grammar = builtin_grammar(SupportLang::Rust);
    const uint32_t abi = grammar == nullptr ? 0 : ts_language_abi_version(grammar);
    if (abi < 13 || abi > 15) return std::nullopt;
    uint64_t bytes = 0;
    for (const TSRange& r : ranges) bytes += r.end_byte - r.start_byte;
    Budget budget;
    const uint64_t per_byte = parse_budget_setting(), counted = std::max<uint64_t>(bytes, kParseBudgetMinBytes);
    budget.call_limit = per_byte > UINT64_MAX / counted ? UINT64_MAX : per_byte * counted / kOperationsPerProgressCall;
    TSInput input{};
    std::string_view view = from.source;
    input.payload = &view;
    input.read = parse_read_callback;
    input.encoding = TSInputEncodingUTF8;
    TSParseOptions options{};
    options.payload = &budget;
    options.progress_callback = [](TSParseState* state) {
      auto* b = static_cast<Budget*>(state->payload);
      return ++b->calls > b->call_limit;
    };
    TSTree* tree = nullptr;
    // A parser that failed or was stopped mid-way is discarded.
    with_thread_parser([&](TSParser* parser) {
      if (!ts_parser_set_language(parser, grammar) ||
          !ts_parser_set_included_ranges(parser, ranges.data(), static_cast<uint32_t>(ranges.size())))
        return false;
      tree = ts_parser_parse_with_options(parser, nullptr, input, options);
      return ts_parser_set_included_ranges(parser, nullptr, 0) && tree != nullptr;
    });
    if (tree == nullptr) return std::nullopt;
    return ParsedRoot{from.source, from.language, TreePtr(tree)};
  }

 private:
  struct Budget {
    uint64_t calls = 0, call_limit = 0;
  };
  int parses_ = 0;
};

// Calls `f` with each child of `parent` in order, as ts_node_child numbers
// them, at a cursor step per child rather than a scan from the first.
template <class F>
void for_each_child(TSNode parent, F&& f) {
  TSTreeCursor cursor = ts_tree_cursor_new(parent);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      f(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
}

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

// The item regions and expression regions of the macro calls in `node`'s
// subtree that are not inside a token tree: each "!" of its text that a
// delimiter follows is looked up in the tree, which is far cheaper than a
// walk of every node.
void collect_regions(TSNode node, std::string_view text, std::vector<Region>& items, std::vector<Region>& exprs) {
  const RustKinds& k = RustKinds::get();
  const uint32_t from = ts_node_start_byte(node), to = std::min<uint32_t>(ts_node_end_byte(node), text.size());
  for (size_t p = text.find('!', from); p != std::string_view::npos && p < to; p = text.find('!', p + 1)) {
    size_t q = p + 1;
    while (q < to && (text[q] == ' ' || text[q] == '\t' || text[q] == '\n' || text[q] == '\r')) ++q;
    if (q >= to || (text[q] != '(' && text[q] != '[' && text[q] != '{')) continue;
    const auto bang = static_cast<uint32_t>(p);
    const TSNode t = ts_node_descendant_for_byte_range(node, bang, bang + 1);
    if (ts_node_is_null(t) || ts_node_start_byte(t) != bang || ts_node_end_byte(t) != bang + 1) continue;
    const TSNode n = ts_node_parent(t);
    if (ts_node_is_null(n) || ts_node_symbol(n) != k.macro_invocation) continue;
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
    const TSNode parent = ts_node_parent(n);
    const uint16_t pk = ts_node_is_null(parent) ? 0 : ts_node_symbol(parent);
    if (pk == k.source_file || pk == k.declaration_list) {
      // A call in an impl's or trait's body keeps that body.
      const TSNode owner = pk == k.declaration_list ? ts_node_parent(parent) : TSNode{};
      const uint16_t owner_kind = ts_node_is_null(owner) ? 0 : ts_node_symbol(owner);
      const bool in_body = owner_kind == k.impl_item || owner_kind == k.trait_item;
      items.push_back(Region{s + 1, e - 1, tt, in_body ? parent : TSNode{}});
    } else if (open != '{' && may_hold_call(text, Region{s, e, tt}))
      exprs.push_back(Region{s, e, tt});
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
    for_each_child(c, [&](const TSNode part) {
      if (ts_node_symbol(part) == k.declaration_list && ts_node_start_byte(part) == w->body_start)
        body = part;
      else if (ts_node_has_error(part) || ts_node_is_missing(part))
        head_read = false;
    });
    if (!head_read || ts_node_is_null(body)) return std::nullopt;
    return static_cast<size_t>(w - wraps.begin());
  };
  for_each_child(root.root_node(), [&](const TSNode c) {
    TSNode body;
    if (const std::optional<size_t> w = wrap_at(c, body)) {
      wrap_read[*w] = true;
      found.push_back(Found{kNoWrap, *w, c});
      for_each_child(body, read_node);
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
  for_each_child(root.root_node(), [&](const TSNode c) {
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

// Parses the item regions together, once (regions that cannot share a parse,
// or read only once their wrap is parsed without another, take one more);
// the nodes of the regions that read are kept with the tree, and `failed`
// gets the others.
void parse_items(BatchParser& parser, PointTracker& points, const ParsedRoot& from, std::vector<Region> pending,
                 std::vector<MacroRoot>& out, std::vector<Region>& failed) {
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
    for (size_t i = 0; i < regions.size(); ++i) {
      const Region& r = regions[i];
      if (read[i] == ItemsRead::No) failed.push_back(r);
      if (read[i] == ItemsRead::Again) pending.push_back(r);
      if (read[i] == ItemsRead::Alone) pending.push_back(Region{r.start, r.end, r.token_tree});
    }
    std::sort(pending.begin(), pending.end(), by_start);
    if (!nodes.empty())
      out.push_back(MacroRoot{std::move(*parsed), std::move(nodes), std::move(outlined), std::move(bodies)});
  }
}

// Parses the expression regions of a group together, once; the nodes of the
// regions that read are kept with the tree, and `failed` gets the others.
void parse_expressions(BatchParser& parser, PointTracker& points, const ParsedRoot& from,
                       const std::vector<Region>& regions, std::vector<MacroRoot>& out, std::vector<Region>& failed) {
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
  for (size_t i = 0; i < regions.size(); ++i)
    if (!ok[i]) failed.push_back(regions[i]);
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
  for_each_child(r.token_tree, [&](const TSNode c) {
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
  for_each_child(token_tree, [&](const TSNode c) {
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

MacroRoots rust_macro_roots(const ParsedRoot& root) {
  MacroRoots out;
  if (!(root.language == QzLang::builtin(SupportLang::Rust))) return out;
  std::string_view text = root.source;
  std::vector<Region> items, exprs;
  collect_regions(root.root_node(), text, items, exprs);
  if (items.empty() && exprs.empty()) return out;
  BatchParser parser;
  for (int depth = 0; depth < kMaxMacroDepth && (!items.empty() || !exprs.empty()); ++depth) {
    const size_t first_item_root = out.items.size(), first_expr_root = out.expressions.size();
    std::vector<Region> failed_items, failed_exprs;
    std::sort(items.begin(), items.end(), by_start);
    std::sort(exprs.begin(), exprs.end(), by_start);
    PointTracker item_points(text), expr_points(text);
    std::vector<Region> item_batch;
    for (const Region& r : items) {
      const ItemEnds ends = item_ends(r.token_tree);
      if (ends == ItemEnds::MayBeItems)
        item_batch.push_back(r);
      else if (ends == ItemEnds::NotItems)
        failed_items.push_back(r);
    }
    parse_items(parser, item_points, root, std::move(item_batch), out.items, failed_items);
    for (const std::vector<Region>& group : expression_groups(text, exprs))
      parse_expressions(parser, expr_points, root, group, out.expressions, failed_exprs);
    items.clear();
    exprs.clear();
    // A token tree that holds no items may hold braced groups that do.
    for (const Region& r : failed_items) braced_children(r, text, items);
    for (size_t i = first_item_root; i < out.items.size(); ++i)
      for (const TSNode& n : out.items[i].nodes) collect_regions(n, text, items, exprs);
    for (size_t i = first_expr_root; i < out.expressions.size(); ++i)
      for (const TSNode& n : out.expressions[i].nodes) collect_regions(n, text, items, exprs);
  }
  return out;
}

}  // namespace tembic
