/*
 * Classifies a path as source, test, vendored or generated from its text alone. Whole segments are
 * tried first, from left to right, and patterns in the file name count only when no segment
 * matched. Matching is case-sensitive.
 */
#include "ingest/pipeline/path_role.h"

#include <optional>

namespace tembic {
namespace {

// Switching on the length leaves at most a few comparisons per segment; a new name must go under
// the case of its exact length or it never matches.
std::optional<PathRole> segment_role(std::string_view s) {
  switch (s.size()) {
    case 4:
      if (s == "test" || s == "spec") return PathRole::Test;
      break;
    case 5:
      if (s == "tests") return PathRole::Test;
      break;
    case 6:
      if (s == "vendor") return PathRole::Vendored;
      break;
    case 8:
      if (s == "testdata") return PathRole::Test;
      if (s == "vendored") return PathRole::Vendored;
      break;
    case 9:
      if (s == "__tests__") return PathRole::Test;
      if (s == "generated") return PathRole::Generated;
      break;
    case 11:
      if (s == "third_party" || s == "third-party") return PathRole::Vendored;
      break;
    case 12:
      if (s == "node_modules") return PathRole::Vendored;
      break;
    case 13:
      if (s == "__generated__") return PathRole::Generated;
      break;
    default:
      break;
  }
  return std::nullopt;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

std::string_view path_role_name(PathRole role) {
  switch (role) {
    case PathRole::Source: return "source";
    case PathRole::Test: return "test";
    case PathRole::Vendored: return "vendored";
    case PathRole::Generated: return "generated";
  }
  return "source";
}

// The leftmost matching segment wins: "vendor/tests/a.c" is vendored, while "tests/vendor/a.c" is
// a test. Both slash kinds separate, empty segments are skipped, and the last segment seen serves
// as the file name. An empty path gives Source.
PathRole test_path_role(std::string_view path) {
  std::string_view file_name;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = path.size();
    if (end > i) {
      std::string_view seg = path.substr(i, end - i);
      if (auto role = segment_role(seg)) return *role;
      file_name = seg;
    }
    i = end + 1;
  }
  if (file_name.starts_with("test_")) return PathRole::Test;
  if (file_name.starts_with("conftest.")) return PathRole::Test;
  if (contains(file_name, ".test.") || contains(file_name, ".spec.") || contains(file_name, "_test.") ||
      contains(file_name, "_spec."))
    return PathRole::Test;
  // Test patterns were tried before this, so "test_api_generated.py" is a test and
  // "api_generated.py" is generated.
  if (contains(file_name, ".generated.") || contains(file_name, "_generated.")) return PathRole::Generated;
  return PathRole::Source;
}

}  // namespace tembic
