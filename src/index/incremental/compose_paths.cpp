#include "index/incremental/compose_paths.h"

#include <vector>

#include "index/incremental/respan_path.h"
#include "kg/respan_surgery.h"
#include "resolve/interner.h"

namespace tembic {

ComposeOutcome compose_respan(const std::string& index_dir, const std::string& prior_gen, const ComposeInputs& inputs,
                              const CompiledRules& rules, const PriorGraph& prior) {
  ShardedInterner interner;
  std::vector<RespanFilePlan> plans;
  FastPath path{.name = "respan", .note = kRespanNote, .respanned = true};
  path.admit = [](std::span<const ManifestEntry* const> edited) { return edited.size() <= kRespanMaxEditedFiles; };
  path.per_file = [&](const EditedFile& file, const ProductPack& products) {
    const RespanFileContext ctx{products, interner, inputs.root_text, *prior.bucket_map, prior.graph};
    std::optional<RespanFilePlan> plan = respan_file_plan(file, ctx);
    if (plan) plans.push_back(std::move(*plan));
    return plan.has_value();
  };
  path.surgery = [&](const std::string& staging, const std::string& prior_dir) -> Result<SurgeryTally> {
    if (auto st = respan_surgery(staging, prior_dir, plans); !st) return fail(std::move(st).error());
    return SurgeryTally{};
  };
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
