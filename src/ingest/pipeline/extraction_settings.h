// The process-wide switches of extraction, each read from the environment
// once (the tree-cache settings live with the tree cache, parser reuse with
// the parser); the walk-reuse trace switch is looked up on every file.
#pragma once

namespace tembic {

// TEMBIC_WALK_REUSE: on unless exactly "0"; read once per process.
bool walk_reuse_setting();

// TEMBIC_WALK_REUSE_TRACE: set to any valid UTF-8 value (empty included)
// means on. Looked up on every call.
bool walk_reuse_trace_on();

}  // namespace tembic
