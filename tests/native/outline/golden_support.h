// Golden outline tests: a small real-looking fixture per language under
// data/outline/, outlined with the built-in rules, compared with the
// rendered items in the fixture's ".outline" file. With TEMBIC_UPDATE_GOLDEN
// set, the ".outline" files are rewritten from the current output instead.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/parse.h"
#include "outline/builtin_rules.h"
#include "outline/outline_walk.h"
#include "outline/symbol_kind.h"
#include "test_paths.h"

namespace tembic::testing {

struct GoldenCase {
  SupportLang lang;
  std::string fixture;  // file name under data/outline/
  bool clean = true;    // whether the fixture parses without syntax errors
};

inline std::string golden_path(const std::string& name) {
  return std::string(test_paths::kDataDir) + "/outline/" + name;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One line per item, "<symbolType> <name> <exported|local>[ import] @<start
// row>-<end row>", and below it one indented line per member,
// "<symbolType> <name> <public|private>".
inline std::string render_outline(const std::vector<OutlineItem>& items) {
  std::string out;
  for (const OutlineItem& item : items) {
    out += symbol_kind_name(item.entry.symbol_type);
    out += ' ';
    out += item.entry.name;
    out += item.is_exported ? " exported" : " local";
    if (item.is_import) out += " import";
    out += " @" + std::to_string(item.entry.start_row) + "-" + std::to_string(item.entry.end_row) + "\n";
    for (const OutlineMember& m : item.members) {
      out += "  ";
      out += symbol_kind_name(m.entry.symbol_type);
      out += ' ';
      out += m.entry.name;
      out += m.is_public ? " public\n" : " private\n";
    }
  }
  return out;
}

// Outlines `source` with the built-in rules of `lang`.
inline std::vector<OutlineItem> builtin_outline(SupportLang lang, std::string_view source, bool expect_clean_parse) {
  auto rules = builtin_outline_rules();
  EXPECT_TRUE(rules.ok());
  if (!rules.ok()) return {};
  const CombinedExtractor* ex = rules.value().outline_rules->extractor_for_language(QzLang::builtin(lang));
  EXPECT_NE(ex, nullptr) << display_name(lang);
  if (!ex) return {};
  auto parsed = parse_source(source, QzLang::builtin(lang));
  EXPECT_TRUE(parsed.ok());
  if (!parsed.ok()) return {};
  ParsedRoot root = std::move(parsed).value();
  if (expect_clean_parse) {
    EXPECT_FALSE(ts_node_has_error(root.root_node())) << "the fixture has syntax errors";
  }
  std::vector<RecoveryEvent> events;
  return run_outline_extractor(*ex, NodeRef{&root, root.root_node()}, events);
}

inline void check_golden(const GoldenCase& c) {
  const std::string source = read_file(golden_path(c.fixture));
  ASSERT_FALSE(source.empty()) << "missing fixture " << c.fixture;
  const std::string actual = render_outline(builtin_outline(c.lang, source, c.clean));
  const std::string expected_path = golden_path(c.fixture + ".outline");
  if (std::getenv("TEMBIC_UPDATE_GOLDEN")) {
    std::ofstream(expected_path, std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, read_file(expected_path)) << c.fixture;
}

inline std::string golden_case_name(const ::testing::TestParamInfo<GoldenCase>& info) {
  std::string name;
  for (char ch : info.param.fixture) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

}  // namespace tembic::testing
