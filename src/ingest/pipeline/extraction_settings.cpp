/*
 * Reads two switches from the environment, keeping the first one's value in a function-local
 * static.
 */
#include "ingest/pipeline/extraction_settings.h"

#include "base/env.h"

namespace tembic {

bool walk_reuse_setting() {
  static const bool on = env_on_unless_zero("TEMBIC_WALK_REUSE");
  return on;
}

bool walk_reuse_trace_on() { return env_text("TEMBIC_WALK_REUSE_TRACE").has_value(); }

}  // namespace tembic
