// The names the builtins module gives every Python module: what a name of a
// Python file means when the file neither defines, imports nor assigns it.
#pragma once

#include <string_view>

namespace tembic {

// Whether `name` is one of the builtins module's public names (its
// functions, types, exceptions and constants, Python 3.11).
bool python_builtin_name(std::string_view name);

}  // namespace tembic
