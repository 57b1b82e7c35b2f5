// PathRole: whether a file path is source, test, vendored or generated code,
// judged by the names of its directories and of the file itself.
#pragma once

#include <cstdint>
#include <string_view>

namespace tembic {

enum class PathRole : uint8_t { Source = 0, Test = 1, Vendored = 2, Generated = 3 };

// "source", "test", "vendored", "generated".
std::string_view path_role_name(PathRole role);

// The role of `path` ("/" and "\" separate segments; the leftmost deciding
// segment wins, then the file-name markers). Allocates nothing.
PathRole test_path_role(std::string_view path);

}  // namespace tembic
