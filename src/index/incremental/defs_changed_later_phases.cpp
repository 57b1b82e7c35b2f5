#include "index/incremental/defs_changed_identity.h"

namespace tembic {

// The evidence, edge, graph-cache, usage, sigs, data-flow and names phases
// are not written yet: the surgery stops after the node store.
Status<> defs_changed_later_phases(const DefsChangedContext&) {
  return fail_msg("defs-changed: surgery not built past the node store");
}

}  // namespace tembic
