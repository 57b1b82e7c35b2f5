// The built-in outline text as compiled in, its digest and its blocks.
#include <cstddef>

#include "base/unicode_text.h"
#include "base/xxh3.h"
#include "outline/builtin_rules.h"

namespace tembic {
namespace builtin_rules_data {
// Generated at configure time from builtin_rules.yaml.
extern const unsigned char kBytes[];
extern const std::size_t kSize;
}  // namespace builtin_rules_data

std::string_view builtin_outline_text() {
  return {reinterpret_cast<const char*>(builtin_rules_data::kBytes), builtin_rules_data::kSize};
}

uint64_t builtin_rules_digest() { return xxh3_64(builtin_outline_text()); }

std::vector<std::string_view> split_rule_blocks(std::string_view text) {
  constexpr std::string_view kSeparator = "\n---\n";
  std::vector<std::string_view> blocks;
  while (true) {
    const std::size_t at = text.find(kSeparator);
    std::string_view block = trim_white_space(text.substr(0, at));
    if (!block.empty()) blocks.push_back(block);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + kSeparator.size());
  }
  return blocks;
}

}  // namespace tembic
