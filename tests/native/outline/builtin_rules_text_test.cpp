// The built-in outline text: layout, languages per block, rule counts and
// digest; rule-source normalisation and the digest framing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/xxh3.h"
#include "outline/builtin_rules.h"
#include "outline/compile_rules.h"

namespace tembic {
namespace {

// The block languages in text order.
const std::vector<std::string_view> kBlockLanguages = {
    "Rust",   "TypeScript", "JavaScript", "Python",     "Go",     "Kotlin",   "Java",   "Swift",      "CSharp",
    "Cpp",    "C",          "Ruby",       "Php",        "Bash",   "Lua",      "Scala",  "Elixir",     "Haskell",
    "Dart",   "Solidity",   "Hcl",        "Markdown",   "Nix",    "Json",     "Toml",   "Dockerfile", "Make",
    "CMake",  "Ini",        "Xml",        "Proto",      "GraphQL", "Sql",     "ObjectiveC", "Perl", "Zig",
    "Erlang", "OCaml",      "R",          "Julia",      "PowerShell", "Yaml", "Css",    "Html",       "Vue",
    "Svelte", "Astro",      "JsDoc"};

// The zero defaults matter: the counting test creates entries through operator[] and increments
// them straight away.
struct Counts {
  int items = 0;
  int members = 0;
};

// Rules, items and members per `language` value.
const std::map<std::string, Counts, std::less<>> kCounts = {
    {"Rust", {21, 8}},      {"TypeScript", {35, 9}}, {"Tsx", {32, 9}},       {"JavaScript", {20, 3}},
    {"Python", {10, 2}},    {"Go", {13, 3}},         {"Kotlin", {8, 4}},     {"Java", {11, 7}},
    {"Swift", {13, 8}},     {"CSharp", {11, 12}},    {"Cpp", {12, 8}},       {"C", {14, 2}},
    {"Ruby", {5, 4}},       {"Php", {8, 5}},         {"Bash", {3, 0}},       {"Lua", {3, 0}},
    {"Scala", {9, 4}},      {"Elixir", {4, 3}},      {"Haskell", {6, 1}},    {"Dart", {9, 7}},
    {"Solidity", {10, 8}},  {"Hcl", {3, 1}},         {"Markdown", {1, 1}},   {"Nix", {1, 1}},
    {"Json", {1, 1}},       {"Toml", {2, 1}},        {"Dockerfile", {4, 0}}, {"Make", {3, 0}},
    {"CMake", {2, 0}},      {"Ini", {2, 1}},         {"Xml", {1, 1}},        {"Proto", {3, 2}},
    {"GraphQL", {7, 3}},    {"Sql", {4, 1}},         {"ObjectiveC", {9, 4}}, {"Perl", {3, 0}},
    {"Zig", {10, 3}},       {"Erlang", {6, 0}},      {"OCaml", {10, 4}},     {"R", {1, 0}},
    {"Julia", {6, 0}},      {"PowerShell", {3, 3}},  {"Yaml", {1, 1}},       {"Css", {2, 1}},
    {"Html", {1, 3}},       {"Vue", {1, 1}},         {"Svelte", {1, 1}},     {"Astro", {1, 1}},
    {"JsDoc", {1, 0}}};

// Splits at LF and leaves any CR in place. A final LF adds no empty last line: "a\r\nb\r\n" gives
// "a\r" and "b\r". The views point into the caller's text, which has to outlive them.
std::vector<std::string_view> lines_of(std::string_view block) {
  std::vector<std::string_view> lines;
  while (!block.empty()) {
    const size_t nl = block.find('\n');
    lines.push_back(block.substr(0, nl));
    if (nl == std::string_view::npos) break;
    block.remove_prefix(nl + 1);
  }
  return lines;
}

// Removes at most one CR, so lines compare alike whether or not trimming already took the line
// end.
std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Splits the raw text by hand instead of through split_rule_blocks, because that function trims
// the blocks and would hide the line ends being checked.
TEST(BuiltinRulesText, LayoutOfBlocksLineEndsAndSeparators) {
  const std::string_view text = builtin_outline_text();
  ASSERT_FALSE(text.empty());
  EXPECT_FALSE(text.starts_with("---")) << "no separator before the first document";
  EXPECT_TRUE(text.ends_with("\r\n")) << "the last line keeps its CR LF";
  EXPECT_FALSE(text.ends_with("---\r\n"));

  // Raw blocks between the LF "---" LF joints.
  std::vector<std::string_view> raw;
  std::string_view rest = text;
  // The match begins at the LF closing the previous line, so at + 1 keeps that LF in the block and
  // at + 5 skips the whole joint. For "a\r\n---\nb\r\n", at is 2: the block is "a\r\n" and "b\r\n"
  // remains. A "---" line ending in CR LF does not match and stays inside its block.
  for (size_t at; (at = rest.find("\n---\n")) != std::string_view::npos;) {
    raw.push_back(rest.substr(0, at + 1));
    rest.remove_prefix(at + 5);
  }
  raw.push_back(rest);
  // Asserted, since kBlockLanguages is indexed by block number below.
  ASSERT_EQ(raw.size(), kBlockLanguages.size());

  for (size_t b = 0; b < raw.size(); ++b) {
    const std::string_view block = raw[b];
    SCOPED_TRACE("block " + std::to_string(b + 1));
    ASSERT_TRUE(block.ends_with("\r\n")) << "a block's last line keeps its CR LF";
    for (size_t i = 0; i < block.size(); ++i) {
      // Together with the CR check below, this makes CR and LF occur only as adjacent pairs within
      // a block.
      if (block[i] == '\n') {
        ASSERT_TRUE(i > 0 && block[i - 1] == '\r') << "bare LF inside a block at " << i;
      }
      if (block[i] == '\r') {
        ASSERT_TRUE(i + 1 < block.size() && block[i + 1] == '\n') << "bare CR at " << i;
      }
    }
    bool first_language_seen = false;
    for (std::string_view line : lines_of(block)) {
      line = strip_cr(line);
      // A line is a comment when its first non-space character is "#". The npos test comes first
      // so that a blank line is not indexed out of range.
      const bool comment = line.find_first_not_of(' ') != std::string_view::npos &&
                           line[line.find_first_not_of(' ')] == '#';
      if (!comment) {
        // The cast is needed where char is signed: a byte such as 0xC3 would be negative there and
        // pass the comparison.
        for (char c : line) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "non-ASCII outside a comment";
      }
      // Later language lines are ignored, since a block may hold several documents and the
      // TypeScript block also has Tsx ones.
      if (!first_language_seen && line.starts_with("language:")) {
        first_language_seen = true;
        EXPECT_EQ(line.substr(std::string_view("language: ").size()), kBlockLanguages[b]);
      }
    }
    EXPECT_TRUE(first_language_seen);
  }

  // The library's split must find the same number of blocks as the manual one, so none was dropped
  // as empty.
  const std::vector<std::string_view> blocks = split_rule_blocks(text);
  ASSERT_EQ(blocks.size(), raw.size());
  EXPECT_FALSE(blocks.back().ends_with("\n")) << "blocks are trimmed";
}

// Counts with plain line matching and no YAML parser, giving a check on the totals that is
// independent of the rule parser.
TEST(BuiltinRulesText, RuleCountsPerLanguage) {
  // Read from the documents' top-level keys, document by document.
  std::map<std::string, Counts, std::less<>> seen;
  int documents = 0;
  for (std::string_view block : split_rule_blocks(builtin_outline_text())) {
    std::string language;
    std::string role;
    // Closes one document. A failed ASSERT leaves only this lambda, not the test, so counting
    // continues with the next line.
    auto flush = [&] {
      ASSERT_FALSE(language.empty());
      ASSERT_TRUE(role == "item" || role == "member") << role;
      (role == "item" ? seen[language].items : seen[language].members)++;
      ++documents;
      // Clearing both values makes a document that lacks a key fail, instead of inheriting the key
      // from the one before.
      language.clear();
      role.clear();
    };
    for (std::string_view line : lines_of(block)) {
      line = strip_cr(line);
      // Separators within a block end in CR LF, so this comparison works only after strip_cr.
      if (line == "---") {
        flush();
      } else if (line.starts_with("language: ")) {
        // The offsets 10 here and 6 below are the lengths of "language: " and "role: ". Indented
        // keys do not match, as the prefix has to start the line.
        language = line.substr(10);
      } else if (line.starts_with("role: ")) {
        role = line.substr(6);
      }
    }
    // The last document of a block has no separator after it and would otherwise go uncounted.
    flush();
  }
  EXPECT_EQ(documents, 489);
  // Checked before the loop, because seen[language] there would insert a missing language and
  // change the size.
  EXPECT_EQ(seen.size(), 49u);
  for (const auto& [language, expected] : kCounts) {
    SCOPED_TRACE(language);
    EXPECT_EQ(seen[language].items, expected.items);
    EXPECT_EQ(seen[language].members, expected.members);
  }
}

TEST(BuiltinRulesText, DigestIsXxh3OfTheText) {
  EXPECT_EQ(builtin_rules_digest(), xxh3_64(builtin_outline_text()));
  // Empty lists and no injection add no bytes, so both digests agree for the built-in rules alone.
  EXPECT_EQ(rule_set_digest(builtin_outline_text(), {}, {}, std::nullopt), builtin_rules_digest());
  // Any change, even in a comment, changes it.
  std::string changed(builtin_outline_text());
  const size_t hash = changed.find('#');
  ASSERT_NE(hash, std::string::npos);
  changed.insert(hash + 1, " ");
  EXPECT_NE(xxh3_64(changed), builtin_rules_digest());
}

TEST(SplitRuleBlocks, TrimsAndSkipsEmptyBlocks) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> blocks;
  };
  // In the second case the pieces are "  a  ", an empty one and " b"; the outer two are trimmed
  // and the empty one is dropped. Text holding nothing but a joint gives no blocks at all.
  const std::vector<Case> cases = {
      {"a\r\n---\nb\r\n", {"a", "b"}},
      {"  a  \n---\n\n---\n b", {"a", "b"}},
      {"\n---\n", {}},
      {"a\r\n---\r\nb\r\n", {"a\r\n---\r\nb"}},  // a document separator inside a block
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_rule_blocks(c.text), c.blocks) << c.text;
}

TEST(CollectRuleSources, SortsDropsDuplicatesAndRefusesConflicts) {
  const RuleSource a{"a", "x"};
  const RuleSource a2{"a", "y"};
  const RuleSource b{"b", "x"};
  const RuleSource ab{"ab", ""};
  // Exact repeats collapse and the rest is ordered by name, "a" before "ab" before "b". An empty
  // text, as in ab, is accepted.
  auto sorted = collect_rule_sources({b, ab, a, b, a});
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ(sorted.value(), (std::vector<RuleSource>{a, ab, b}));

  // The same name with another text is an error, not a choice of one of them, so the outcome does
  // not depend on the order given.
  auto conflict = collect_rule_sources({b, a2, a});
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error(), "rule source 'a' provided twice with different contents");

  auto empty = collect_rule_sources({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

TEST(RuleSetDigest, FramingOfEachSourceList) {
  const std::string builtin = "base";
  const RuleSource s{"n", "txt"};
  // Rebuilds the expected bytes: NUL, tag, NUL, name, NUL, an eight-byte length with the low byte
  // first, then the text. For s under "source" that is 10 + 8 + 3 = 21 bytes. The length marks
  // where the text ends, so bytes cannot shift unnoticed between neighbouring sources.
  auto framed = [](std::string_view tag, const RuleSource& src) {
    std::string out;
    out += '\0';
    out += tag;
    out += '\0';
    out += src.name;
    out += '\0';
    // Emits the lowest byte first: a size of 5000, which is 0x1388, gives 0x88, 0x13 and six zero
    // bytes.
    for (int i = 0; i < 8; ++i) out += static_cast<char>((src.text.size() >> (8 * i)) & 0xFF);
    out += src.text;
    return out;
  };
  EXPECT_EQ(rule_set_digest(builtin, {s}, {}, std::nullopt), xxh3_64(builtin + framed("source", s)));
  EXPECT_EQ(rule_set_digest(builtin, {}, {s}, std::nullopt), xxh3_64(builtin + framed("refspec", s)));
  EXPECT_EQ(rule_set_digest(builtin, {}, {}, s), xxh3_64(builtin + framed("injections", s)));
  // One source in all three roles fixes the order of the lists, and the differing tags keep the
  // roles distinct in the hash.
  EXPECT_EQ(rule_set_digest(builtin, {s}, {s}, s),
            xxh3_64(builtin + framed("source", s) + framed("refspec", s) + framed("injections", s)));
  // A long input takes the streaming state's long form.
  const RuleSource big{"big", std::string(5000, 'y')};
  EXPECT_EQ(rule_set_digest(builtin, {big}, {}, std::nullopt), xxh3_64(builtin + framed("source", big)));
}

}  // namespace
}  // namespace tembic
