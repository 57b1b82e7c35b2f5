#include "index/incremental/compose_paths.h"

namespace tembic {

ComposeOutcome compose_respan(const std::string& index_dir, const std::string& prior_gen, const ComposeInputs& inputs,
                              const CompiledRules& rules, const PriorGraph&) {
  FastPath path{.name = "respan", .note = kRespanNote, .respanned = true};
  return run_compose_frame(path, index_dir, prior_gen, inputs, rules);
}

ComposeOutcome compose_defs_stable(const std::string& index_dir, const std::string& prior_gen,
                                   const ComposeInputs& inputs, const CompiledRules& rules, const PriorGraph&) {
  FastPath path{.name = "defs-stable", .note = kDefsStableNote};
  return run_compose_frame(path, index_dir, prior_gen, inputs, rules);
}

ComposeOutcome compose_defs_changed(const std::string& index_dir, const std::string& prior_gen,
                                    const ComposeInputs& inputs, const CompiledRules& rules, const PriorGraph&) {
  FastPath path{.name = "defs-changed", .note = kDefsChangedNote};
  return run_compose_frame(path, index_dir, prior_gen, inputs, rules);
}

}  // namespace tembic
