/*
 * Reads settings from the environment; both typed readers go through env_text, so a value that is
 * not UTF-8 counts as unset.
 */
#include "base/env.h"

#include "base/decimal.h"
#include "base/utf8.h"

#include <cstdlib>
#include <string_view>

namespace tembic {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

uint64_t env_u64_or_default(const char* name, uint64_t fallback) {
  auto v = env_text(name);
  if (!v) return fallback;
  auto n = parse_u64_decimal(*v);
  return !n || *n == 0 ? fallback : *n;
}

bool env_on_unless_zero(const char* name) {
  auto v = env_text(name);
  // Unset, empty and "00" all leave the switch on.
  return !(v && *v == "0");
}

}  // namespace tembic
