// The pinned grammars: every entry function gives a usable grammar, and every
// node kind and field that the built-in rules name resolves in it.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "language/qz_lang.h"
#include "test_paths.h"

namespace tembic {
namespace {

// A null grammar ends the test at once, because its ABI could not be read; an ABI out of range is
// only recorded, so one run names every language concerned.
TEST(Grammars, EveryEntryGivesAbi13To15) {
  for (int i = 0; i < kBuiltinLanguageCount; ++i) {
    auto l = static_cast<SupportLang>(i);
    const TSLanguage* g = builtin_grammar(l);
    ASSERT_NE(g, nullptr) << display_name(l);
    uint32_t abi = ts_language_abi_version(g);
    EXPECT_GE(abi, 13u) << display_name(l);
    EXPECT_LE(abi, 15u) << display_name(l);
  }
}

// Grammar key ("php_only") to language.
std::map<std::string, SupportLang> languages_by_key() {
  std::map<std::string, SupportLang> out;
  for (int i = 0; i < kBuiltinLanguageCount; ++i) {
    auto l = static_cast<SupportLang>(i);
    // Cuts the prefix off by its length, so "tree_sitter_php_only" becomes "php_only", the form
    // used in the first column of the data files.
    out[std::string(grammar_entry_name(l).substr(std::string_view("tree_sitter_").size()))] = l;
  }
  return out;
}

// A file that cannot be opened gives no rows rather than an error, so callers must check for that
// themselves. An empty column between two tabs is kept, but one after the last tab is lost:
// "a\tb\t" gives two columns.
std::vector<std::vector<std::string>> read_tsv(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    rows.push_back(cols);
  }
  return rows;
}

TEST(Grammars, BuiltinRuleNamesResolve) {
  auto keys = languages_by_key();
  std::set<std::string> known_gaps;
  for (const auto& r : read_tsv(std::string(test_paths::kDataDir) + "/grammar_fit_gaps.tsv"))
    if (r.size() >= 3) known_gaps.insert(r[0] + "\t" + r[1] + "\t" + r[2]);

  auto rows = read_tsv(std::string(test_paths::kDataDir) + "/grammar_fit.tsv");
  // Without this check a missing data file would leave nothing to look up and the test would pass.
  ASSERT_FALSE(rows.empty());
  std::vector<std::string> misses;
  for (const auto& r : rows) {
    ASSERT_GE(r.size(), 3u);
    auto it = keys.find(r[0]);
    ASSERT_NE(it, keys.end()) << "unknown grammar key " << r[0];
    const TSLanguage* g = builtin_grammar(it->second);
    bool found = false;
    // Kinds are looked up as named nodes, while "anon" asks tree-sitter for unnamed tokens such as
    // punctuation; in both, id 0 means not found.
    if (r[1] == "kind") {
      found = builtin_kind_id(it->second, r[2]) != 0;
    } else if (r[1] == "anon") {
      found = ts_language_symbol_for_name(g, r[2].data(), static_cast<uint32_t>(r[2].size()), false) != 0;
    } else if (r[1] == "field") {
      found = builtin_field_id(it->second, r[2]).has_value();
    } else {
      ADD_FAILURE() << "unknown class " << r[1];
    }
    std::string key = r[0] + "\t" + r[1] + "\t" + r[2];
    // Misses are collected instead of failing at once, so the report lists them all. The optional
    // fourth column is only shown in it.
    if (!found && !known_gaps.count(key)) misses.push_back(key + "\t(" + (r.size() > 3 ? r[3] : "") + ")");
  }
  std::string report;
  for (const auto& m : misses) report += m + "\n";
  EXPECT_TRUE(misses.empty()) << "names that do not resolve in the pinned grammars:\n" << report;
}

}  // namespace
}  // namespace tembic
