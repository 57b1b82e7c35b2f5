// Reading process environment settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tembic {

// The variable's value, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The variable read as an unsigned decimal number with an optional leading
// "+". Unset, non-UTF-8, empty, a lone sign, a minus, any other character, a
// value beyond 64 bits, or 0 all give `fallback`.
uint64_t env_u64_or_default(const char* name, uint64_t fallback);

// A switch that is on unless the variable is exactly "0".
bool env_on_unless_zero(const char* name);

}  // namespace tembic
