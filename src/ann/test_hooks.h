// The test hooks of ann: process-wide settings and callbacks that tests (and
// the module's internal test functions) set to pin a choice or watch a step.
// Cleared (nullopt, nullptr), each gives back the plain behaviour; nothing in
// production sets one. Each is defined in the .cpp file that calls it.
#pragma once

#include <cstdint>
#include <optional>

namespace tembic {

enum class KernelLevel : uint8_t;  // kernels.h

// Makes every kernel of kernels.h use `level` until cleared with nullopt.
// Refuses (returns false, changes nothing) a level above the detected one.
bool set_kernel_level_test_hook(std::optional<KernelLevel> level);

// Called after each step of commit_warm_files (warm_commit.h) with its
// number: 1, the record naming the temporary names is in place; 2, 3, ...,
// each rename; last, the record rewritten.
using WarmCommitStepTestHook = void (*)(int step);
void set_warm_commit_step_test_hook(WarmCommitStepTestHook hook);

}  // namespace tembic
