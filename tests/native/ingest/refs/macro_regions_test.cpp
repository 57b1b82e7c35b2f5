// The one-parse reading of Rust macro calls against the file's plain parse
// and the macro roots read from it.
#include "ingest/refs/macro_regions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/stop_request.h"
#include "core/parse.h"
#include "language/support_lang.h"

namespace tembic {
namespace {

using NodeRow = std::tuple<std::string, uint32_t, uint32_t>;
using TokenRow = std::tuple<uint32_t, uint32_t, uint16_t, bool>;

struct TreeRows {
  std::vector<NodeRow> nodes;    // pre-order, every visible node
  std::vector<TokenRow> tokens;  // leaves outside comments
  std::vector<std::pair<uint32_t, uint32_t>> left_out;  // token tree contents the tree does not hold
};

bool is_comment(TSNode n) { return std::string(ts_node_type(n)).find("comment") != std::string::npos; }

void rows_of(TSNode n, const std::string& text, bool in_comment, TreeRows& out) {
  const uint32_t s = ts_node_start_byte(n), e = ts_node_end_byte(n);
  out.nodes.emplace_back(ts_node_type(n), s, e);
  const bool comment = in_comment || is_comment(n);
  const uint32_t count = ts_node_child_count(n);
  if (count == 0 && !comment) out.tokens.emplace_back(s, e, ts_node_symbol(n), ts_node_is_named(n));
  if (std::string(ts_node_type(n)) == "token_tree" && count == 2 && e > s + 2 &&
      text.find_first_not_of(" \t\r\n", s + 1) < e - 1)
    out.left_out.emplace_back(s + 1, e - 1);
  for (uint32_t i = 0; i < count; ++i) rows_of(ts_node_child(n, i), text, comment, out);
}

TreeRows rows_of(const ParsedRoot& root) {
  TreeRows out;
  rows_of(root.root_node(), root.source, false, out);
  return out;
}

std::vector<NodeRow> roots_of(const std::vector<MacroRoot>& roots) {
  std::vector<NodeRow> out;
  for (const MacroRoot& m : roots)
    for (const TSNode& n : m.nodes) out.emplace_back(ts_node_type(n), ts_node_start_byte(n), ts_node_end_byte(n));
  return out;
}

const QzLang kRust = QzLang::builtin(SupportLang::Rust);

// The file parsed once gives the plain parse's tree outside the left-out
// contents, the plain tree's tokens inside them (kinds of token-tree tokens,
// in document order), and the macro roots of the plain parse.
void expect_same_as_plain(const std::string& text, const RustFileParse& lean) {
  auto plain = parse_source(text, kRust);
  ASSERT_TRUE(plain.ok()) << text;
  const TreeRows p = rows_of(*plain), l = rows_of(lean.root);
  ASSERT_FALSE(l.left_out.empty()) << text;
  auto inside = [&](const NodeRow& r) {
    return std::any_of(l.left_out.begin(), l.left_out.end(), [&](const auto& c) {
      return std::get<1>(r) >= c.first && std::get<2>(r) <= c.second;
    });
  };
  std::vector<NodeRow> outside;
  for (const NodeRow& r : p.nodes)
    if (!inside(r)) outside.push_back(r);
  EXPECT_EQ(outside, l.nodes) << text;

  std::vector<TokenRow> merged = l.tokens;
  for (const SplicedToken& t : lean.macros.tokens) merged.emplace_back(t.start, t.end, t.kind, t.named);
  std::stable_sort(merged.begin(), merged.end(),
                   [](const TokenRow& a, const TokenRow& b) { return std::get<0>(a) < std::get<0>(b); });
  EXPECT_EQ(p.tokens, merged) << text;

  const MacroRoots twice = rust_macro_roots(*plain);
  EXPECT_EQ(roots_of(twice.items), roots_of(lean.macros.items)) << text;
  EXPECT_EQ(roots_of(twice.expressions), roots_of(lean.macros.expressions)) << text;
}

TEST(MacroOneParse, ReadsLikeThePlainParse) {
  const char* cases[] = {
      // Item macros, expression macros, nested ones.
      "cfg_rt! { pub fn spawn() { go(); } struct S; }\n"
      "fn main() { assert_eq!(f(1), vec![g()]); println!(\"{}\", name()); }\n",
      "impl A { cfg_x! { fn m(&self) -> u8 { self.n(); 0 } } }\n",
      "cfg_a! { cfg_b! { fn deep() { assert!(h()); } } }\n",
      // Delimiters inside literals and comments, chars and lifetimes.
      "fn lit() { m!(f(\")\"), '(', r#\"}\"#, b'\\'', '\\u{29}', \"\\\")\"); }\n",
      "fn com() { m!(f(/* ( /* ) */ */ 1), g() // )\n); }\n",
      "m! { fn l<'a>(x: &'a str) -> &'a str { g(x) } }\n",
      "fn raw() { assert_eq!(t(r\"\\x61\"), e(r\"\"), s(br##\"\"#)\"##)); }\n",
      // Tokens a token tree reads more coarsely than Rust does.
      "fn t() { assert!(matches!(x, Some(_))); assert_eq!(u64::MAX, Default::default()); "
      "f::<Vec<Vec<u8>>>(true, false, &mut y); }\n",
      "m! { impl<T: 'static> A for B<T> where T: Send { fn go(&mut self) -> bool { self.x >>= 1; "
      "let _ = crate::a::b(super::c, Self::d); move || !false } } }\n",
      "m! { pub(crate) async unsafe fn e() -> Result<(), Box<dyn Error>> { if let Some(x) = y { z(x)? } "
      "else { w() }; Ok(()) } }\n",
      "m! { macro_rules! r { ($e:expr) => { f($e) }; } fn after() { r!(g()); } }\n",
      // Contents that read as neither, read again as token trees.
      "fn s() { tokio::select! { x = a() => { b(); }, } }\n",
      "m! { if #[cfg(x)] { fn a() { c(); } } else { fn b() {} } }\n",
      "fn q() { m!(a => b(c)); n!(d; e()); }\n",
      // Calls packed with no blank between them, and many on one line.
      "a!{fn x(){}}b!{fn y(){f()}}fn z(){c!(g());d!(h());e!(i(),j())}\n",
      "fn p() { m!(a()); m!(b()); m!(c()); m!(d()); m!(e()); m!(f()); m!(g()); m!(h()); }\n",
      // A "!" that is no macro call; a call in an attribute's value.
      "fn o() { if !(a && b()) { m!(c()); } }\n",
      "#[doc = concat!(\"a\", f())] fn d() {}\n",
  };
  for (const char* text : cases) {
    const std::optional<RustFileParse> lean = parse_rust_file(text, kRust);
    ASSERT_TRUE(lean.has_value()) << text;
    expect_same_as_plain(text, *lean);
  }
}

// Where the scan is in doubt or a content's tokens cannot be told from its
// tree, the file is left to the plain parse.
TEST(MacroOneParse, DoubtfulTextsAreLeftToThePlainParse) {
  const char* cases[] = {
      "fn u() { m!(f(\"x) }\n",                                   // a string that does not end
      "fn v() { m!(f(/* ) }\n",                                   // a comment that does not end
      "fn w() { m!(f(x]; }\n",                                    // delimiters that do not match
      "#[cfg_attr(x, doc = concat!(\"a\", f()))] fn d() {}\n",  // a call among an attribute's tokens
      "m! { macro_rules! r { ($($e:expr),*) => {} } fn x() {} }\n",  // a separator the tree hides
      "fn plain() { f(); }\n",                                    // no macro call
  };
  for (const char* text : cases) EXPECT_FALSE(parse_rust_file(text, kRust).has_value()) << text;
  EXPECT_FALSE(parse_rust_file("int f() { return m!(g()); }", QzLang::builtin(SupportLang::C)).has_value());
}

// A raised build stop ends the one-parse reading, as it ends the plain one.
TEST(MacroOneParse, ARaisedStopEndsTheParse) {
  std::string text;
  for (int i = 0; i < 2000; ++i)
    text += "fn f" + std::to_string(i) + "() { assert_eq!(g(" + std::to_string(i) + "), h()); }\n";
  ASSERT_TRUE(parse_rust_file(text, kRust).has_value());
  StopRequest stop;
  stop.raise();
  ParseStopScope scope(&stop);
  EXPECT_FALSE(parse_rust_file(text, kRust).has_value());
}

}  // namespace
}  // namespace tembic
