/*
 * Starts reading the repository history and later turns the mined file pairs into graph edges. The
 * job from start_cochange is passed by value to add_cochange_edges, which consumes it. The paths
 * of the pairs are looked up in the writer together, and a pair whose files both have nodes gives
 * two directed edges of the same kind and weight.
 */
#include "index/full_build/cochange_stage.h"

#include <map>
#include <system_error>

#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "graph/edge_kind.h"

namespace tembic {

Result<CochangeJob> start_cochange(const std::string& root, const std::string& index_dir) {
  try {
    // Starting a thread can throw std::system_error; it becomes a failed Result here, so the
    // caller handles it like other build errors.
    return read_git_log(root, path_join(index_dir, "cochange.cache"));
  } catch (const std::system_error& e) {
    return fail_msg(std::string("failed to spawn thread: ") + e.what());
  }
}

Status<> add_cochange_edges(CochangeJob job, const std::string& root, std::span<const ManifestEntry> entries,
                            GraphWriter& writer) {
  phase_trace("cochange: start");
  const CochangeOutcome mined = mine_cochange(std::move(job), root, entries);
  if (!mined.pairs.empty()) {
    std::unordered_set<std::string> paths;
    // collect_path_set returns views into mined.pairs; they are copied because the lookup below is
    // given a set of owned strings.
    for (std::string_view p : collect_path_set(nullptr, mined.pairs, nullptr)) paths.emplace(p);
    std::map<std::string, uint64_t> file_node;
    if (auto st = file_paths_in_set(writer, paths, file_node); !st) return st;
    for (const CochangePair& p : mined.pairs) {
      auto a = file_node.find(p.path_a);
      auto b = file_node.find(p.path_b);
      if (a == file_node.end() || b == file_node.end()) continue;
      const EdgeKind kind = make_edge_kind(EdgeRelation::ChangesWith, p.weight);
      writer_push_edge(writer, static_cast<uint32_t>(a->second), static_cast<uint32_t>(b->second), kind);
      writer_push_edge(writer, static_cast<uint32_t>(b->second), static_cast<uint32_t>(a->second), kind);
    }
  }
  phase_trace("cochange: done");
  return Unit{};
}

std::unordered_set<std::string_view> collect_path_set(const std::vector<std::string>* first,
                                                      std::span<const CochangePair> pairs,
                                                      const std::vector<std::string>* second) {
  std::unordered_set<std::string_view> out;
  // An upper bound that avoids rehashing: with 3 pairs and both lists null it reserves room for 6,
  // and repeated paths merely leave some unused.
  out.reserve((first ? first->size() : 0) + 2 * pairs.size() + (second ? second->size() : 0));
  if (first)
    for (const std::string& p : *first) out.insert(p);
  for (const CochangePair& p : pairs) {
    out.insert(p.path_a);
    out.insert(p.path_b);
  }
  if (second)
    for (const std::string& p : *second) out.insert(p);
  return out;
}

}  // namespace tembic
