// The switch files of an index and of its user ("encoder.dir",
// "dense.channel"): one path or one word of text each. The search and the
// tuning read them through this one reader, so that a choice the tuning
// keeps is one the search follows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tembic {

// A switch file holds one path or one word; a larger file is not one.
inline constexpr uint64_t kMaxSwitchFileBytes = uint64_t{1} << 16;

// The text of the switch file at `path` trimmed of white space at both
// ends; none when it is missing, not a regular file (a link is not
// followed), larger than kMaxSwitchFileBytes or not UTF-8.
std::optional<std::string> read_switch_text(const std::string& path);

}  // namespace tembic
