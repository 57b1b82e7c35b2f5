// apply_transform and the four value computations.
#include "config/transform_apply.h"

#include <re2/re2.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>

#include "base/utf8.h"
#include "config/case_conversion.h"

namespace tembic {
namespace {

// The rewrites in progress on this thread, innermost last: which rewriter is
// matching which node. Nested rewrites all start from one enclosing
// environment, so meeting the same pair again would repeat forever.
struct ActiveRewrite {
  const TransformRewriter* rewriter;
  TSNode node;
};
thread_local std::vector<ActiveRewrite> t_active_rewrites;
// Counts nested rewrites on this thread whatever their nodes are, whereas the list above stops
// just the exact repeats.
thread_local uint32_t t_rewrite_nesting = 0;

// Raises the count for one block and lowers it on every way out, an exception included.
class NestingScope {
 public:
  NestingScope() { ++t_rewrite_nesting; }
  ~NestingScope() { --t_rewrite_nesting; }
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;
};

// Removes the last entry, so these scopes must end in the reverse order of their creation, as
// block-local objects do.
class ActiveScope {
 public:
  ActiveScope(const TransformRewriter* r, TSNode n) { t_active_rewrites.push_back({r, n}); }
  ~ActiveScope() { t_active_rewrites.pop_back(); }
  ActiveScope(const ActiveScope&) = delete;
  ActiveScope& operator=(const ActiveScope&) = delete;
};

// Both halves of the pair must agree: the same rewriter may still run on another node, and another
// rewriter on the same node.
bool is_active(const TransformRewriter* r, TSNode n) {
  return std::any_of(t_active_rewrites.begin(), t_active_rewrites.end(), [&](const ActiveRewrite& a) {
    return a.rewriter == r && ts_node_eq(a.node, n) && ts_node_start_byte(a.node) == ts_node_start_byte(n);
  });
}

bool is_group_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Appends capture group `name` (a number when all digits) of the current match.
void append_group(std::string& out, std::string_view name, const RE2& re, const std::vector<re2::StringPiece>& m) {
  size_t index = 0;
  if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    for (char c : name) {
      index = index * 10 + static_cast<size_t>(c - '0');
      // Further digits can only raise the index, so stopping here loses nothing. With two groups
      // `m` has three entries, and "12" stops at 12 with nothing appended.
      if (index >= m.size()) return;  // no such group (and no overflow)
    }
  } else {
    const auto& named = re.NamedCapturingGroups();
    auto it = named.find(std::string(name));
    if (it == named.end()) return;
    index = static_cast<size_t>(it->second);
  }
  // A null data pointer marks a group that took no part in the match, which also adds nothing.
  if (index < m.size() && m[index].data() != nullptr) out.append(m[index].data(), m[index].size());
}

// Understands "$$", "$name" and "${name}". An unbraced name takes as many characters as it can:
// "$1_x" asks for a group named "1_x", while "${1}_x" gives group 1 followed by "_x".
void expand_replacement(std::string& out, std::string_view by, const RE2& re, const std::vector<re2::StringPiece>& m) {
  size_t i = 0;
  while (i < by.size()) {
    const size_t dollar = by.find('$', i);
    if (dollar == std::string_view::npos) {
      out += by.substr(i);
      return;
    }
    out += by.substr(i, dollar - i);
    i = dollar + 1;
    if (i < by.size() && by[i] == '$') {
      out += '$';
      ++i;
      continue;
    }
    std::string_view name;
    if (i < by.size() && by[i] == '{') {
      const size_t close = by.find('}', i + 1);
      if (close == std::string_view::npos || close == i + 1) {
        // `i` still stands at the brace, so the next round copies it as plain text and "${}" comes
        // out unchanged.
        out += '$';  // not a reference: the "$" and what follows stay
        continue;
      }
      name = by.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      size_t j = i;
      while (j < by.size() && is_group_name_char(by[j])) ++j;
      if (j == i) {
        out += '$';
        continue;
      }
      name = by.substr(i, j - i);
      i = j;
    }
    append_group(out, name, re, m);
  }
}

// `at` must lie inside the text. The macro also advances over ill-formed bytes, so the result is
// at least 1 and a caller stepping by it makes progress.
size_t utf8_length_at(std::string_view text, size_t at) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int64_t i = static_cast<int64_t>(at);
  UChar32 c;
  U8_NEXT(s, i, static_cast<int64_t>(text.size()), c);
  (void)c;
  return static_cast<size_t>(i) - at;
}

void clamp_edit(const RewriteEdit& e, uint32_t base, int64_t len, int64_t& p, int64_t& end) {
  p = static_cast<int64_t>(e.position) - static_cast<int64_t>(base);
  end = p + static_cast<int64_t>(e.deleted);
  p = std::clamp<int64_t>(p, 0, len);
  end = std::clamp<int64_t>(end, p, len);
}

std::string rewrite_value(const CompiledTransform& t, const CompiledRewrite& rw, TransformContext& ctx) {
  std::vector<NodeRef> nodes;
  if (t.source.form == MetaVarForm::CaptureMany) {
    nodes = ctx.env.get_multi(t.source.name);
  } else if (auto n = ctx.env.get_single(t.source.name)) {
    nodes.push_back(*n);
  }
  if (nodes.empty() || nodes.front().root == nullptr) return {};

  const std::string& src = nodes.front().root->source;
  // The text runs from the first captured node to the last, so whatever stands between the nodes,
  // such as separators, is part of it.
  const uint32_t base = nodes.front().start_byte(), last = nodes.back().end_byte();
  // Guards the unsigned subtraction and the substr below.
  if (base > last || last > src.size()) return {};
  const std::string_view base_text = std::string_view(src).substr(base, last - base);

  std::vector<const TransformRewriter*> rewriters;
  if (ctx.rewriters != nullptr)
    for (const std::string& id : rw.rewriters)
      if (const TransformRewriter* r = ctx.rewriters->find_rewriter(id)) rewriters.push_back(r);

  // Stays empty at the nesting cap or when no rewriter id was found. The splice then returns the
  // text unedited, or an empty string if `joinBy` is set.
  std::vector<RewriteEdit> edits;
  if (t_rewrite_nesting < kMaxRewriteNesting && !rewriters.empty()) {
    NestingScope nesting;
    for (const NodeRef& n : nodes) {
      // Matching starts from the enclosing environment, not from `ctx.env`, which holds the
      // captures of this match.
      std::vector<RewriteEdit> more = rewrite_node_edits(n, rewriters, ctx.enclosing);
      edits.insert(edits.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  }
  return decode_utf8_lossy(splice_rewrite_edits(base_text, base, edits, rw.joinBy));
}

}  // namespace

// Positions count code points, not bytes, and a negative one counts from the end. For "héllo" the
// offsets are 0, 1, 3, 4, 5, 6 and n is 5; a start of -3 becomes 2, which is byte 3, and gives
// "llo".
std::string substring_value(std::string_view text, std::optional<int32_t> start_char, std::optional<int32_t> end_char) {
  // Byte offset of every code point, plus the end.
  std::vector<size_t> offsets;
  offsets.reserve(text.size() + 1);
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int64_t len = static_cast<int64_t>(text.size());
  for (int64_t i = 0; i < len;) {
    offsets.push_back(static_cast<size_t>(i));
    UChar32 c;
    U8_NEXT(s, i, len, c);
    (void)c;
  }
  offsets.push_back(text.size());
  const int64_t n = std::min<int64_t>(static_cast<int64_t>(offsets.size()) - 1, INT32_MAX);

  // Brings a position into 0..n, so both can index `offsets`: with n = 5, 7 becomes 5 and -9
  // becomes 0.
  auto resolve = [n](int64_t v) { return v >= n ? n : v < 0 ? std::max<int64_t>(0, n + v) : v; };
  const int64_t start = resolve(start_char.value_or(0));
  const int64_t end = end_char ? resolve(*end_char) : n;
  if (start >= end) return {};
  return std::string(text.substr(offsets[start], offsets[end] - offsets[start]));
}

namespace {

// The replaced text, or none when the expression matches nowhere (so the
// caller keeps the text it has rather than copying it). With `cut`, a
// replacement of plain text searches for the alternatives' heads instead: an
// alternative that runs to the end ends its match there.
std::optional<std::string> replace_matches(std::string_view text, const RE2& regex, std::string_view by,
                                           const TailCutRegex* cut = nullptr) {
  // References in `by` are resolved against the groups of `regex`, but with a cut the groups come
  // from the other expression, so the cut is dropped.
  if (by.find('$') != std::string_view::npos) cut = nullptr;
  const RE2& search = cut != nullptr ? *cut->heads : regex;
  const int groups = search.NumberOfCapturingGroups();
  // RE2 reports -1 groups for an expression that failed to compile; the text is then treated as
  // having no match.
  if (groups < 0) return std::nullopt;
  if (text.data() == nullptr) text = std::string_view("", 0);  // match offsets are taken from data()
  std::vector<re2::StringPiece> m(static_cast<size_t>(groups) + 1);
  const re2::StringPiece whole(text.data(), text.size());
  std::string out;
  bool matched = false;
  size_t copied = 0, pos = 0;
  while (pos <= text.size() &&
         search.Match(whole, pos, text.size(), RE2::UNANCHORED, m.data(), static_cast<int>(m.size()))) {
    const size_t ms = static_cast<size_t>(m[0].data() - text.data());
    size_t me = ms + m[0].size();
    matched = true;
    out.append(text.substr(copied, ms - copied));
    if (cut != nullptr) {
      // The first branch group that took part tells which alternative matched, and so whether the
      // match is stretched to the end of the text.
      for (size_t b = 0; b < cut->branch_group.size(); ++b)
        if (m[static_cast<size_t>(cut->branch_group[b])].data() != nullptr) {
          if (cut->to_end[b]) me = text.size();
          break;
        }
      out.append(by);
    } else {
      expand_replacement(out, by, regex, m);
    }
    // `copied` is where unreplaced text resumes and `pos` where the search resumes. They differ
    // after an empty match, so the character stepped over is still copied: replacing x* by "-" in
    // "ab" gives "-a-b-".
    copied = me;
    if (me > ms) {
      pos = me;
    } else {
      // An empty match: step over one code point before searching again.
      if (ms >= text.size()) break;
      pos = ms + utf8_length_at(text, ms);
    }
  }
  if (!matched) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string replace_value(std::string_view text, const RE2& regex, std::string_view by) {
  std::optional<std::string> r = replace_matches(text, regex, by);
  return r ? std::move(*r) : std::string(text);
}

std::string replace_value(std::string_view text, const TransformRegex& regex, std::string_view by) {
  std::optional<std::string> r = replace_matches(text, regex.regex(), by, regex.tail_cut());
  return r ? std::move(*r) : std::string(text);
}

// Without `join_by` the text between edits is kept; with it only the replacements remain, joined.
// For "f(a, b)" at base 10, with "x" for the byte at 12 and "y" for the byte at 15, the results
// are "f(x, y)" and, joined by "; ", "x; y".
std::string splice_rewrite_edits(std::string_view base_text, uint32_t base, std::span<const RewriteEdit> edits,
                                 const std::optional<std::string>& join_by) {
  const int64_t len = static_cast<int64_t>(base_text.size());
  std::string out;
  int64_t c = 0, p = 0, end = 0;
  if (join_by) {
    if (edits.empty()) return {};
    clamp_edit(edits.front(), base, len, p, end);
    out = edits.front().text;
    c = end;
    for (const RewriteEdit& e : edits.subspan(1)) {
      clamp_edit(e, base, len, p, end);
      if (p < c) continue;
      out += *join_by;
      out += e.text;
      c = end;
    }
    return out;
  }
  for (const RewriteEdit& e : edits) {
    clamp_edit(e, base, len, p, end);
    // `c` is the end of the last edit applied. An edit that starts before it overlaps text already
    // replaced and is dropped, so the earlier edit in the list wins.
    if (p < c) continue;
    out += base_text.substr(static_cast<size_t>(c), static_cast<size_t>(p - c));
    out += e.text;
    c = end;
  }
  out += base_text.substr(static_cast<size_t>(c));
  return out;
}

std::vector<RewriteEdit> rewrite_node_edits(const NodeRef& node, std::span<const TransformRewriter* const> rewriters,
                                            const MetaVarEnv& enclosing) {
  std::vector<RewriteEdit> edits;
  if (rewriters.empty() || node.root == nullptr) return edits;
  std::string rendered;
  auto visit = [&](const NodeRef& n) {
    // Rewriters are tried in the given order and the first that matches supplies the node's one
    // edit.
    for (const TransformRewriter* r : rewriters) {
      if (r == nullptr || is_active(r, n.node)) continue;
      std::optional<NodeMatch> m;
      {
        // The pair is active just while matching runs, where a nested rewrite could come back to
        // it; the block ends before the fix is rendered.
        ActiveScope active(r, n.node);
        m = r->match_rewriter(n, enclosing);
      }
      if (!m) continue;
      render_fix_template(r->fix_template(), *m, rendered);
      uint32_t start = n.start_byte(), end = n.end_byte();
      if (auto s = r->expand_start_sibling(n, m->env)) start = s->start_byte();
      if (auto e = r->expand_end_sibling(n, m->env)) end = e->end_byte();
      // The range may have been widened to siblings on both sides. Should the end fall before the
      // start, nothing is deleted, rather than letting the unsigned difference wrap.
      edits.push_back(RewriteEdit{rendered, start, end < start ? 0 : end - start});
      return;
    }
  };

  walk_pre_order(node, [&](const NodeRef& n) {
    // The callback returns the same value whether or not a rewriter matched, so nodes inside a
    // rewritten one can add edits too; splice_rewrite_edits settles the overlaps.
    visit(n);
    return false;
  });
  return edits;
}

void apply_transform(std::string_view name, const CompiledTransform& t, TransformContext& ctx) {
  std::string value;
  // A rewrite works on the captured nodes, so it is handled apart from the kinds that need just
  // the source's text.
  if (const auto* rw = std::get_if<CompiledRewrite>(&t.kind)) {
    value = rewrite_value(t, *rw, ctx);
  } else if (std::optional<std::string_view> source = ctx.env.meta_var_text(t.source)) {
    // Decoding copies the source, which may be a value held by the environment itself.
    std::string text = decode_utf8_lossy(*source);
    if (const auto* s = std::get_if<CompiledSubstring>(&t.kind))
      value = substring_value(text, s->startChar, s->endChar);
    else if (const auto* r = std::get_if<CompiledReplace>(&t.kind)) {
      std::optional<std::string> replaced = replace_matches(text, r->replace.regex(), r->by, r->replace.tail_cut());
      value = replaced ? std::move(*replaced) : std::move(text);
    }
    else if (const auto* c = std::get_if<CompiledConvert>(&t.kind))
      value = convert_case(text, c->toCase, c->separatedBy);
  }
  // Runs even when the source has no value, in which case an empty string is stored under `name`.
  ctx.env.insert_transformed(t.source, name, std::move(value));
}

}  // namespace tembic
