// Process-lifetime texts: one stored copy of each distinct text, shared by
// every thread and never freed, so a record can hold a text (a node kind, a
// meta-variable name) as a view without keeping its source buffer alive.
#pragma once

#include <string_view>

namespace tembic {

// A text equal to `s` that lives as long as the process; equal texts give the
// very same stored text on every thread. Safe from any thread; never fails.
std::string_view intern_static_text(std::string_view s);

}  // namespace tembic
