#include "kg/directory_prefix.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/par_collect.h"
#include "graph/node_kind.h"
#include "kg/node_access.h"

namespace tembic {

namespace {

// Node ids per task of the common-prefix pass.
constexpr uint64_t kPrefixBlock = 16384;

}  // namespace

std::string common_directory_prefix(const KnowledgeGraph& g) {
  // The longest common prefix is associative, so blocks of ids reduce on the
  // pool and join in block order; an empty optional is a block without paths.
  using Common = std::optional<std::string_view>;
  auto join = [](Common a, Common b) -> Common {
    if (!a) return b;
    if (!b) return a;
    const auto [end, unused] = std::ranges::mismatch(*a, *b);
    return a->substr(0, static_cast<size_t>(end - a->begin()));
  };
  const std::vector<uint64_t> starts = task_starts(g.node_count, kPrefixBlock);
  const std::vector<Common> blocks =
      par_ordered_concat<Common>(std::span<const uint64_t>(starts), [&](uint64_t start, std::vector<Common>& out) {
        Common common;
        const uint64_t end = std::min(g.node_count, start + kPrefixBlock);
        // Only a row stored with the File kind byte reads as a File node.
        for (const uint64_t id : ids_with_kind_byte(g, start, end, static_cast<uint8_t>(NodeKind::File))) {
          if (common && common->empty()) break;
          const std::optional<NodeRecord> row = node_row(g, id);
          if (row && row->kind == NodeKind::File && !row->path.empty()) common = join(common, row->path);
        }
        out.push_back(common);
      });
  Common common;
  for (const Common& block : blocks) common = join(common, block);
  const std::string_view text = common.value_or(std::string_view());
  const size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(text.substr(0, slash + 1));
}

}  // namespace tembic
