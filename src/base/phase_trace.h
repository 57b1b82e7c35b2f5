// Build phase trace lines on standard error, switched on by TEMBIC_PHASE_TRACE.
#pragma once

#include <string>
#include <string_view>

namespace tembic {

// When TEMBIC_PHASE_TRACE is set (looked up at every call), writes one line
// "[phase <unix seconds with three decimals>s] <message>" to standard error;
// otherwise nothing. Never fails. Safe from any thread.
void phase_trace(std::string_view message);

// `text` in double quotes with quotes, backslashes and control characters
// escaped, for quoting outside values in trace lines and messages.
std::string quoted_text(std::string_view text);

}  // namespace tembic
