/*
 * Refuses every call with one fixed error, reading no argument and leaving the staging directory
 * untouched.
 */
#include "index/incremental/defs_changed_surgery.h"

namespace tembic {

Status<> defs_changed_surgery(const std::string&, const std::string&, const KnowledgeGraph&,
                              std::span<const SealEntry>, const DefsChangedPlan&) {
  return fail_msg("defs-changed: surgery not built");
}

}  // namespace tembic
