// Building an OutlineEntry from a rule match: name, signature, kind and the
// positions with character columns. Internal to the outline walk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/rule_config.h"
#include "core/meta_var_env.h"
#include "outline/outline_item.h"

namespace tembic {

// Character columns of byte offsets in one source text. A column is the
// number of UTF-8 lead bytes between the last line feed before the offset and
// the offset. Long lines keep a checkpoint every kColumnStride bytes, so
// asking for many offsets on one minified line stays linear.
class ColumnCounter {
 public:
  explicit ColumnCounter(std::string_view text) : text_(text) {}
  // `line_start` is the offset just after the last line feed before
  // `offset` (or 0).
  uint64_t column(uint64_t line_start, uint64_t offset);
  // The same, finding the line start itself.
  uint64_t column(uint64_t offset);

  static constexpr uint64_t kColumnStride = 1024;

 private:
  std::string_view text_;
  uint64_t cached_line_ = UINT64_MAX;
  std::vector<uint64_t> checkpoints_;  // characters before line_start + k * stride
};

// The entry of `rule` at the match `m`: the captured node's text as the name
// when the rule's name is one captured variable, else the rendered name
// template; the signature (empty when off); kind and positions of m.node.
// Rendered texts have invalid UTF-8 replaced by U+FFFD. `scratch` is reused.
OutlineEntry outline_item_from_match(const CompiledOutlineRule& rule, bool is_member, const NodeMatch& m,
                                     std::string& scratch, ColumnCounter& columns);

// Renders `t` against `m` into `scratch`; an owned copy with invalid UTF-8
// replaced by U+FFFD.
std::string render_name_template(const FixTemplate& t, const NodeMatch& m, std::string& scratch);

}  // namespace tembic
