/*
 * Turns the environment switch into a bool: an unset variable, "0" or "true" all give false.
 */
#include "index/build_common/build_options.h"

#include "base/env.h"

namespace tembic {

bool verify_cache_mode() {
  auto v = env_text("TEMBIC_VERIFY_CACHE");
  return v && *v == "1";
}

}  // namespace tembic
