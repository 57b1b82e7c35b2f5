/*
 * Keeps one process-wide atomic pointer to a caller-owned capture slot; it starts null, meaning no
 * capture is set.
 */
#include "index/incremental/defs_changed_debug.h"

#include <atomic>

namespace tembic {

namespace {

std::atomic<DefsChangedTestPlan*> g_capture{nullptr};

}  // namespace

void set_defs_changed_plan_capture(DefsChangedTestPlan* slot) { g_capture.store(slot); }

DefsChangedTestPlan* defs_changed_plan_capture() { return g_capture.load(); }

}  // namespace tembic
