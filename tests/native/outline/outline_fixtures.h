// Helpers of the outline tests: compile rule documents into an extractor,
// parse a source and outline it, and render items compactly.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/utility_maps.h"
#include "core/parse.h"
#include "outline/combined_extractor.h"
#include "outline/outline_rule.h"
#include "outline/outline_walk.h"

namespace tembic::testing {

// Compiles `yaml` with the filter every system extractor gets; the error's
// message, or the extractor.
inline Result<CombinedExtractor, std::string> compile_outline_yaml(std::string_view yaml,
                                                                   OutlineFilter filter = keep_everything_filter()) {
  auto rules = parse_outline_rule_documents(yaml);
  if (!rules.ok()) return fail(rules.error().display());
  auto ex = compile_outline_rules(std::move(rules).value(), std::move(filter), std::make_shared<GlobalUtilMap>(),
                                  std::make_shared<ParameterizedUtilMap>());
  if (!ex.ok()) return fail(fmt_rule_doc_error(ex.error()));
  return std::move(ex).value();
}

struct Outline {
  std::unique_ptr<ParsedRoot> root;
  std::vector<OutlineItem> items;
  std::vector<RecoveryEvent> events;
};

inline Outline outline_source(const CombinedExtractor& ex, SupportLang lang, std::string_view source) {
  Outline out;
  auto parsed = parse_source(source, QzLang::builtin(lang));
  EXPECT_TRUE(parsed.ok());
  out.root = std::make_unique<ParsedRoot>(std::move(parsed).value());
  out.items = run_outline_extractor(ex, NodeRef{out.root.get(), out.root->root_node()}, out.events);
  return out;
}

// "name" for a plain item, "name{m1,m2}" with members.
inline std::vector<std::string> item_names(const std::vector<OutlineItem>& items) {
  std::vector<std::string> out;
  for (const OutlineItem& item : items) {
    std::string s = item.entry.name;
    if (!item.members.empty()) {
      s += "{";
      for (std::size_t i = 0; i < item.members.size(); ++i) s += (i ? "," : "") + item.members[i].entry.name;
      s += "}";
    }
    out.push_back(std::move(s));
  }
  return out;
}

using Names = std::vector<std::string>;

}  // namespace tembic::testing
