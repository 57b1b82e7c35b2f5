#include "ann/encoder/wordpiece_tokenizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tembic {
namespace {

using nlohmann::json;
using Texts = std::vector<std::string>;

const Texts kVocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "a",    "##a",   "b",     "##b",   "c",
                      "##c",   "d",     "##d",   "ab",    "cd",   "un",    "##aff", "##able", "hello",
                      "don",   "t",     "'",     ",",     "中",   "$",     "+",     "^",     "`",
                      "e",     "##e",   "é",     "##é",   "i",    "i\u0307", "σασ", "Σ",     "a€b", "a\u200bb",
                      "h",     "##é",   "##llo", "hé",    "Hé",   "Héllo", "ab中cd", "a\x01" "b", "##\u0301"};

// A tokenizer.json of `vocab` (ids in list order) whose normalizer holds
// `normalizer`'s members besides its type.
json tokenizer_doc(const Texts& vocab = kVocab, const json& normalizer = json::object()) {
  json v = json::object();
  for (std::size_t i = 0; i < vocab.size(); ++i)
    if (!v.contains(vocab[i])) v[vocab[i]] = i;
  json n = normalizer;
  n["type"] = "BertNormalizer";
  return {{"version", "1.0"},
          {"added_tokens", json::array()},
          {"normalizer", n},
          {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
          {"post_processor", nullptr},
          {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", v}}}};
}

WordPieceTokenizer load(const json& doc) {
  auto t = load_tokenizer(doc.dump());
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message);
  return t.ok() ? std::move(*t) : WordPieceTokenizer{};
}

std::string load_error(std::string_view text) {
  auto t = load_tokenizer(text);
  return t.ok() ? "(loaded)" : t.error().message;
}

// The ids of the token texts `pieces` between [CLS] and [SEP].
std::vector<uint32_t> ids_of(const WordPieceTokenizer& t, const Texts& pieces) {
  std::vector<uint32_t> ids{t.cls_id};
  for (const auto& p : pieces) {
    auto id = vocab_id(t.vocabulary, p);
    EXPECT_TRUE(id.ok()) << p;
    ids.push_back(id.ok() ? *id : UINT32_MAX);
  }
  ids.push_back(t.sep_id);
  return ids;
}

TEST(LoadTokenizer, RefusesWithTheFirstFailingCheck) {
  auto with = [](auto edit) {
    json doc = tokenizer_doc();
    edit(doc);
    return doc.dump();
  };
  // `x` with an id written as `literal`
  auto id_text = [](std::string literal) {
    json doc = tokenizer_doc();
    doc["model"]["vocab"]["x"] = 12345;
    std::string text = doc.dump();
    return text.replace(text.find("12345"), 5, literal);
  };
  const json no_sep = tokenizer_doc({"[UNK]", "[CLS]", "a"});
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"[]", "tokenizer.json: no model section"},
      {"{}", "tokenizer.json: no model section"},
      {with([](json& d) { d["model"] = 5; }), "tokenizer.json: model type is not WordPiece"},
      {with([](json& d) { d["model"] = json::object(); }), "tokenizer.json: model type is not WordPiece"},
      {with([](json& d) { d["model"]["type"] = "BPE"; }), "tokenizer.json: model type is not WordPiece"},
      {with([](json& d) { d["model"].erase("vocab"); }), "tokenizer.json: no vocab object"},
      {with([](json& d) { d["model"]["vocab"] = json::array({"a"}); }), "tokenizer.json: no vocab object"},
      {with([](json& d) { d["model"]["vocab"]["x"] = -1; }), "tokenizer.json: non-u32 id for \"x\""},
      {with([](json& d) { d["model"]["vocab"]["x"] = 4294967296ULL; }), "tokenizer.json: non-u32 id for \"x\""},
      {with([](json& d) { d["model"]["vocab"]["x"] = 3.0; }), "tokenizer.json: non-u32 id for \"x\""},
      {with([](json& d) { d["model"]["vocab"]["x"] = "3"; }), "tokenizer.json: non-u32 id for \"x\""},
      {id_text("1e2"), "tokenizer.json: non-u32 id for \"x\""},
      {id_text("-1"), "tokenizer.json: non-u32 id for \"x\""},
      {id_text("18446744073709551616"), "tokenizer.json: non-u32 id for \"x\""},
      {id_text("4294967295"), "(loaded)"},
      {id_text("-0"), "(loaded)"},
      {with([](json& d) { d["model"]["vocab"]["q\"t"] = nullptr; }), "tokenizer.json: non-u32 id for \"q\\\"t\""},
      // of several bad ids the first in bytewise order: z (0x7A) before é (0xC3)
      {with([](json& d) {
         d["model"]["vocab"]["\u00e9"] = -1;
         d["model"]["vocab"]["z"] = -1;
         d["model"]["vocab"]["b"] = 1.5;
       }),
       "tokenizer.json: non-u32 id for \"b\""},
      {with([](json& d) {
         d["model"]["vocab"]["\u00e9"] = -1;
         d["model"]["vocab"]["z"] = -1;
       }),
       "tokenizer.json: non-u32 id for \"z\""},
      {with([](json& d) {
         d["model"]["vocab"]["x"] = -1;
         d["model"].erase("unk_token");
       }),
       "tokenizer.json: non-u32 id for \"x\""},
      {with([](json& d) { d["model"].erase("unk_token"); }), "tokenizer.json: no unk_token"},
      {with([](json& d) { d["model"]["unk_token"] = 1; }), "tokenizer.json: no unk_token"},
      {with([](json& d) { d.erase("normalizer"); }), "tokenizer.json: no normalizer"},
      {with([](json& d) { d["normalizer"] = nullptr; }), "tokenizer.json: normalizer is not BertNormalizer"},
      {with([](json& d) { d["normalizer"] = "BertNormalizer"; }), "tokenizer.json: normalizer is not BertNormalizer"},
      {with([](json& d) { d["normalizer"]["type"] = "Lowercase"; }),
       "tokenizer.json: normalizer is not BertNormalizer"},
      {with([](json& d) { d.erase("pre_tokenizer"); }), "tokenizer.json: pre_tokenizer is not BertPreTokenizer"},
      {with([](json& d) { d["pre_tokenizer"] = {{"type", "Whitespace"}}; }),
       "tokenizer.json: pre_tokenizer is not BertPreTokenizer"},
      {with([](json& d) { d["model"]["unk_token"] = "<unk>"; }), "tokenizer.json: vocab lacks \"<unk>\""},
      {tokenizer_doc({"[UNK]", "[SEP]"}).dump(), "tokenizer.json: vocab lacks \"[CLS]\""},
      {no_sep.dump(), "tokenizer.json: vocab lacks \"[SEP]\""},
      // the special tokens are looked up after the pre-tokenizer check
      {[&] {
         json d = no_sep;
         d["pre_tokenizer"] = nullptr;
         return d.dump();
       }(),
       "tokenizer.json: pre_tokenizer is not BertPreTokenizer"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.text), c.message) << c.text;
}

TEST(LoadTokenizer, SyntaxErrorsCarryTheReadersText) {
  for (std::string_view text : {"", "{", "{\"model\": }", "{} x", "{\"a\": \"\xff\"}"}) {
    const std::string message = load_error(text);
    EXPECT_TRUE(message.starts_with("tokenizer.json parse: ") && message.size() > 22) << message;
  }
  // deep nesting is refused while reading, before it costs memory
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(load_error(deep), "tokenizer.json parse: nesting deeper than 128 levels");
}

TEST(LoadTokenizer, DefaultsAndSettings) {
  struct Case {
    json normalizer;
    json model_extra;
    bool lowercase, strip_accents, clean_text, handle_chinese_chars;
    const char* prefix;
    uint64_t max_chars;
  };
  const Case cases[] = {
      {json::object(), json::object(), true, true, true, true, "##", 100},
      {{{"lowercase", nullptr}, {"strip_accents", nullptr}}, json::object(), true, true, true, true, "##", 100},
      {{{"lowercase", false}}, json::object(), false, false, true, true, "##", 100},
      {{{"lowercase", false}, {"strip_accents", true}}, json::object(), false, true, true, true, "##", 100},
      {{{"lowercase", true}, {"strip_accents", false}}, json::object(), true, false, true, true, "##", 100},
      {{{"lowercase", "no"}, {"clean_text", false}, {"handle_chinese_chars", false}},
       json::object(), true, true, false, false, "##", 100},
      {json::object(), {{"continuing_subword_prefix", ""}, {"max_input_chars_per_word", 7}}, true, true, true, true,
       "", 7},
      {json::object(), {{"continuing_subword_prefix", nullptr}, {"max_input_chars_per_word", -1}}, true, true, true,
       true, "##", 100},
      {json::object(), {{"max_input_chars_per_word", 7.0}}, true, true, true, true, "##", 100},
      {json::object(), {{"max_input_chars_per_word", UINT64_MAX}}, true, true, true, true, "##", UINT64_MAX},
  };
  for (const auto& c : cases) {
    json doc = tokenizer_doc(kVocab, c.normalizer);
    doc["model"].update(c.model_extra);
    const WordPieceTokenizer t = load(doc);
    SCOPED_TRACE(doc["normalizer"].dump() + c.model_extra.dump());
    EXPECT_EQ(t.lowercase, c.lowercase);
    EXPECT_EQ(t.strip_accents, c.strip_accents);
    EXPECT_EQ(t.clean_text, c.clean_text);
    EXPECT_EQ(t.handle_chinese_chars, c.handle_chinese_chars);
    EXPECT_EQ(t.continuing_subword_prefix, c.prefix);
    EXPECT_EQ(t.max_input_chars_per_word, c.max_chars);
  }
  // ids at the edges of the range; tokens may share an id
  json doc = tokenizer_doc();
  doc["model"]["vocab"]["[SEP]"] = 4294967295ULL;
  doc["model"]["vocab"]["[CLS]"] = 0;
  doc["model"]["vocab"]["[UNK]"] = 0;
  const WordPieceTokenizer t = load(doc);
  EXPECT_EQ(t.sep_id, 4294967295U);
  EXPECT_EQ(t.cls_id, 0U);
  EXPECT_EQ(t.unk_id, 0U);
  EXPECT_EQ(wordpiece_encode(t, ""), (std::vector<uint32_t>{0, 4294967295U}));
}

TEST(WordpieceEncode, WordsAndPieces) {
  struct Case {
    json normalizer;
    std::string text;
    Texts pieces;
  };
  const json defaults = json::object();
  const json keep_case = {{"lowercase", false}};
  const json no_clean = {{"clean_text", false}};
  const Case cases[] = {
      {defaults, "unaffable", {"un", "##aff", "##able"}},
      {defaults, "", {}},
      {defaults, " \t\r\n\u3000", {}},
      {defaults, std::string(1, '\0'), {}},
      {defaults, "\uFFFD", {}},
      {defaults, "a,b", {"a", ",", "b"}},
      {defaults, "don't", {"don", "'", "t"}},
      {defaults, "ab中cd", {"ab", "中", "cd"}},
      {{{"handle_chinese_chars", false}}, "ab中cd", {"ab中cd"}},
      // ASCII symbols are punctuation, other symbols are not
      {defaults, "a$b+c^d`", {"a", "$", "b", "+", "c", "^", "d", "`"}},
      {defaults, "a€b", {"a€b"}},
      // a piece left unmatched makes the whole word unknown
      {defaults, "unx ab", {"[UNK]", "ab"}},
      {defaults, "abba", {"ab", "##b", "##a"}},
      // Héllo encodes like hello with the normaliser's defaults
      {defaults, "Héllo", {"hello"}},
      {{{"strip_accents", nullptr}}, "Héllo hello", {"hello", "hello"}},
      {keep_case, "Héllo", {"Héllo"}},
      {keep_case, "hé Hé", {"hé", "Hé"}},
      {{{"lowercase", false}, {"strip_accents", true}}, "Héllo", {"[UNK]"}},
      {{{"strip_accents", false}}, "HÉ", {"hé"}},
      // precomposed and decomposed forms alike
      {defaults, "é e\u0301", {"e", "e"}},
      {keep_case, "é e\u0301", {"é", "e", "##\u0301"}},
      // full lower-case mappings one character at a time; stripping first
      {{{"strip_accents", false}}, "İ", {"i\u0307"}},
      {defaults, "İ", {"i"}},
      {defaults, "ΣΑΣ", {"σασ"}},
      {keep_case, "Σ", {"Σ"}},
      // cleaning: vertical tab, form feed, U+0085 and other controls vanish;
      // other white space is a space; format characters are kept
      {defaults, "a\vb a\fb a\u0085b a\x01" "b", {"ab", "ab", "ab", "ab"}},
      {defaults, "a\u00A0b a\u2003b", {"a", "b", "a", "b"}},
      {defaults, "a\u200Bb", {"a\u200Bb"}},
      {no_clean, "a\x01" "b", {"a\x01" "b"}},
      {no_clean, "a\tb\nc", {"a", "b", "c"}},
      {no_clean, std::string("a\0b", 3), {"[UNK]"}},
      {no_clean, "\uFFFD", {"[UNK]"}},
      // bytes that are not UTF-8 read as U+FFFD
      {defaults, "a\xff" "b c\xe2\x82", {"ab", "c"}},
      {no_clean, "a\xff" "b", {"[UNK]"}},
  };
  for (const auto& c : cases) {
    const WordPieceTokenizer t = load(tokenizer_doc(kVocab, c.normalizer));
    EXPECT_EQ(wordpiece_encode(t, c.text), ids_of(t, c.pieces)) << c.normalizer.dump() << " " << c.text;
  }
}

TEST(WordpieceEncode, WordLengthLimitCountsCharacters) {
  const WordPieceTokenizer t = load(tokenizer_doc());
  const WordPieceTokenizer keep = load(tokenizer_doc(kVocab, {{"lowercase", false}}));
  auto pieces = [](std::size_t n, const char* first, const char* rest) {
    Texts out{first};
    for (std::size_t i = 1; i < n; ++i) out.push_back(rest);
    return out;
  };
  auto repeat = [](std::size_t n, std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  EXPECT_EQ(wordpiece_encode(t, repeat(100, "a")), ids_of(t, pieces(100, "a", "##a")));
  EXPECT_EQ(wordpiece_encode(t, repeat(101, "a") + " b"), ids_of(t, {"[UNK]", "b"}));
  EXPECT_EQ(wordpiece_encode(keep, repeat(100, "é")), ids_of(keep, pieces(100, "é", "##é")));
  EXPECT_EQ(wordpiece_encode(keep, repeat(101, "é")), ids_of(keep, {"[UNK]"}));

  json doc = tokenizer_doc();
  doc["model"]["max_input_chars_per_word"] = 0;
  const WordPieceTokenizer none = load(doc);
  EXPECT_EQ(wordpiece_encode(none, "a b"), ids_of(none, {"[UNK]", "[UNK]"}));
  doc["model"]["max_input_chars_per_word"] = 4;
  doc["model"]["continuing_subword_prefix"] = "";
  const WordPieceTokenizer bare = load(doc);
  // with an empty prefix a later piece is looked up bare: "ab" then "cd"
  EXPECT_EQ(wordpiece_encode(bare, "abcd abcda"), ids_of(bare, {"ab", "cd", "[UNK]"}));
}

TEST(WordCharNgrams, ByLengthThenStart) {
  const std::pair<const char*, Texts> cases[] = {
      {"abcd", {"<ab", "abc", "bcd", "cd>", "<abc", "abcd", "bcd>", "<abcd", "abcd>"}},
      {"ab", {"<ab", "ab>"}},
      {"a", {}},
      {"", {}},
      {"aaa", {"<aa", "aaa", "aa>", "<aaa", "aaa>"}},
      {"éΣ中", {"<éΣ", "éΣ中", "Σ中>", "<éΣ中", "éΣ中>"}},
      {"abcdefg",
       {"<ab", "abc", "bcd", "cde", "def", "efg", "fg>", "<abc", "abcd", "bcde", "cdef", "defg", "efg>",
        "<abcd", "abcde", "bcdef", "cdefg", "defg>", "<abcde", "abcdef", "bcdefg", "cdefg>"}},
  };
  for (const auto& [word, grams] : cases) EXPECT_EQ(word_char_ngrams(word), grams) << word;
}

}  // namespace
}  // namespace tembic
