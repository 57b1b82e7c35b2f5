/*
 * Supplies the steps for linking only the files of a session against a prior generation. Name
 * lookups in a prior view find the further files that take part and fill a resolution table, while
 * the carried reach graph stands in for the includes of files outside the session. The checks
 * return errors that stop the scoped link when a limit, a layout or the carried graph does not
 * fit. Lookups run on the thread pool, but their results are joined in name order, so the output
 * does not depend on thread timing.
 */
#include "index/scoped_link.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "graph/adjacency.h"
#include "graph/node_kind.h"
#include "kg/name_index.h"
#include "kg/node_access.h"

namespace tembic {

namespace {

// The reach graph's index of `path` (its path table is sorted by bytes).
std::optional<uint32_t> reach_index(const ReachGraph& reach, std::string_view path) {
  auto it = std::lower_bound(reach.nodes.begin(), reach.nodes.end(), path,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  if (it == reach.nodes.end() || *it != path) return std::nullopt;
  return static_cast<uint32_t>(it - reach.nodes.begin());
}

// The neighbour paths of node `i`, or none when the graph's ranges or
// targets leave its lists.
std::optional<std::vector<std::string_view>> reach_neighbours(const ReachGraph& reach, uint32_t i) {
  // Node i needs offsets i and i + 1: with offsets {0, 2, 3}, node 1 owns the single target at
  // index 2. The widening keeps i + 1 from wrapping at the largest 32-bit index.
  if (static_cast<size_t>(i) + 1 >= reach.offsets.size()) return std::nullopt;
  uint32_t begin = reach.offsets[i], end = reach.offsets[i + 1];
  if (begin > end || end > reach.targets.size()) return std::nullopt;
  std::vector<std::string_view> out;
  out.reserve(end - begin);
  for (uint32_t k = begin; k < end; ++k) {
    uint32_t t = reach.targets[k];
    if (t >= reach.nodes.size()) return std::nullopt;
    out.emplace_back(reach.nodes[t]);
  }
  return out;
}

// Keeps the order of the pairs and any repeats; callers that need a set must sort and deduplicate.
std::vector<std::string> session_targets(std::string_view from,
                                         std::span<const std::pair<std::string, std::string>> pairs) {
  std::vector<std::string> out;
  for (const auto& [f, t] : pairs)
    if (f == from) out.push_back(t);
  return out;
}

}  // namespace

// The pointer refers into the caller's table and lasts only as long as that storage; null means
// that no entry has the key.
const FileTableEntry* find_block_by_key(std::span<const FileTableEntry> universe, uint64_t key) {
  for (const FileTableEntry& e : universe)
    if (e.key == key) return &e;
  return nullptr;
}

Result<Unit, ScopedError> check_layout_mapping(const ScopedFile& file) {
  if (file.layout_mapping.size() != file.fresh_layout)
    return fail(ScopedError("scoped: layout mapping length " + std::to_string(file.layout_mapping.size()) +
                            " != fresh layout " + std::to_string(file.fresh_layout)));
  // Each entry is a row index within the file, so with 3 rows the values 0 to 2 pass and 3 is
  // refused.
  for (uint64_t row : file.layout_mapping)
    if (row >= file.rows) return fail(ScopedError("scoped: layout mapping outside the file's rows"));
  return Unit{};
}

// Gathers the files outside the session that define one of the names, each (path, key) once. List
// names are walked before call names, so a file found through both keeps its place from the list
// names. Call names bring in only files that is_python accepts.
std::vector<std::pair<std::string, uint64_t>> collect_closure(const PriorView& view,
                                                             std::span<const std::string> session_paths,
                                                             std::span<const std::string> list_names,
                                                             std::span<const std::string> call_names,
                                                             const std::function<bool(std::string_view)>& is_python) {
  // The set holds views into session_paths, which must stay unchanged while it is in use.
  std::unordered_set<std::string_view> session(session_paths.begin(), session_paths.end());
  // One slot per name, filled on the pool and joined in name order.
  auto pass = [&](std::span<const std::string> names, bool python_only) {
    std::vector<std::vector<std::pair<std::string, uint64_t>>> slots(names.size());
    // Each task writes only its own slot, so no lock is needed. The view's lookup and is_python
    // are called from several threads at once and must allow that.
    tbb::parallel_for(size_t{0}, names.size(), [&](size_t i) {
      for (NameCandidate& c : view.candidates_by_name(names[i])) {
        if (session.contains(c.path)) continue;
        if (python_only && !is_python(c.path)) continue;
        slots[i].emplace_back(std::move(c.path), c.file_key);
      }
    });
    return slots;
  };
  std::vector<std::pair<std::string, uint64_t>> closure;
  std::set<std::pair<std::string, uint64_t>> seen;
  for (auto* slots_of : {&list_names, &call_names}) {
    // The list is recognised by its address, not its content, so equal lists still get their own
    // rule.
    bool python_only = slots_of == &call_names;
    for (auto& slot : pass(*slots_of, python_only))
      for (auto& f : slot)
        if (seen.insert(f).second) closure.push_back(std::move(f));
  }
  return closure;
}

// A closure of exactly the cap's size still passes.
Result<Unit, ScopedError> check_decode_cap(uint64_t closure_files, uint64_t decode_cap) {
  if (closure_files > decode_cap)
    return fail(ScopedError("scoped: closure of " + std::to_string(closure_files) + " files exceeds the decode cap (" +
                            std::to_string(decode_cap) + ")"));
  return Unit{};
}

Result<Unit, ScopedError> check_reach_present(const ReachGraph* reach) {
  if (reach == nullptr)
    return fail(ScopedError("scoped: prior generation lacks reach.bin \u2014 declining to the full pipeline"));
  return Unit{};
}

// The session's targets are sorted and deduplicated, then compared element by element with the
// carried list. Targets b, a, a become a, b and agree with a stored a, b, but not with a stored b,
// a, so the graph must keep its neighbours in byte order. A path the graph does not know agrees
// only if it imports nothing, and a carried list that cannot be read never agrees.
bool session_imports_agree(std::string_view path, std::span<const std::string> targets, const ReachGraph& reach) {
  std::vector<std::string_view> mine(targets.begin(), targets.end());
  std::sort(mine.begin(), mine.end());
  mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
  auto index = reach_index(reach, path);
  if (!index) return mine.empty();
  auto carried = reach_neighbours(reach, *index);
  return carried && *carried == mine;
}

Result<Unit, ScopedError> check_divergence(std::span<const std::string> session_paths,
                                           std::span<const std::pair<std::string, std::string>> include_pairs,
                                           const ReachGraph& reach) {
  for (const std::string& path : session_paths)
    if (!session_imports_agree(path, session_targets(path, include_pairs), reach))
      return fail(ScopedError(
          "scoped: session imports diverge from the carried reach graph \u2014 declining to the full pipeline"));
  return Unit{};
}

// Walks the includes depth first from the session files, taking fresh pairs for those files and
// carried neighbours for the rest. If session file A includes B and C, and the carried graph has B
// to C, the edges are A-B, A-C, B-C: C is expanded once, yet the second edge to it is kept.
std::vector<std::pair<std::string, std::string>> scoped_reach_walk(
    std::span<const std::string> session_paths, std::span<const std::pair<std::string, std::string>> include_pairs,
    const ReachGraph& reach) {
  std::unordered_set<std::string> session(session_paths.begin(), session_paths.end());
  std::unordered_set<std::string> visited;
  std::vector<std::string> work;
  // Pushed in reverse so that the first session path is popped first. Marking a path as visited
  // when it is pushed keeps it from being queued twice and ends the walk on include cycles.
  for (auto it = session_paths.rbegin(); it != session_paths.rend(); ++it)
    if (visited.insert(*it).second) work.push_back(*it);
  std::vector<std::pair<std::string, std::string>> edges;
  while (!work.empty()) {
    std::string file = std::move(work.back());
    work.pop_back();
    std::vector<std::string> next;
    if (session.contains(file)) {
      next = session_targets(file, include_pairs);
    } else if (auto i = reach_index(reach, file)) {
      if (auto ns = reach_neighbours(reach, *i))
        for (std::string_view n : *ns) next.emplace_back(n);
    }
    // Must run before the loop below, which moves the names out of next.
    for (auto it = next.rbegin(); it != next.rend(); ++it) {
      if (visited.insert(*it).second) work.push_back(*it);
    }
    for (auto& n : next) edges.emplace_back(file, std::move(n));
  }
  return edges;
}

ScopedResult<IncludeReach> scoped_include_reach(ShardedInterner& interner, std::span<const std::string> session_paths,
                                                std::span<const std::pair<std::string, std::string>> include_pairs,
                                                const ReachGraph& reach) {
  std::vector<IncludePair> pairs;
  // Interned first so that a session file with no includes, which appears in no edge, still has an
  // id.
  for (const std::string& p : session_paths) {
    if (auto id = interner.intern_name(p); !id) return fail(ScopedError("scoped: " + id.error().message));
  }
  for (const auto& [from, to] : scoped_reach_walk(session_paths, include_pairs, reach)) {
    auto a = interner.intern_name(from);
    auto b = interner.intern_name(to);
    if (!a || !b) return fail(ScopedError("scoped: " + (!a ? a.error() : b.error()).message));
    pairs.push_back(IncludePair{*a, *b});
  }
  auto reached = tarjan_scc(pairs);
  if (!reached) return fail(ScopedError("scoped: " + reached.error().message));
  return std::move(*reached);
}

// Fills the table in three stages: the view's files, then the candidates of each name, then the
// finalizing step over the pending rows. A failure at any stage returns an error and no table.
ScopedResult<ResolutionTable> build_scoped_table(ShardedInterner& interner, const PriorView& view,
                                                 std::span<const std::string> names) {
  auto interned = [&](std::string_view text) -> ScopedResult<InternId> {
    auto id = interner.intern_name(text);
    if (!id) return fail(ScopedError("scoped: " + id.error().message));
    return *id;
  };
  ResolutionTable table;
  for (const auto& [node, path] : view.files()) {
    if (auto added = table_add_file(table, interner, path, node); !added)
      return fail(ScopedError("scoped: " + added.error().message));
  }
  std::vector<std::vector<NameCandidate>> found(names.size());
  // Only the lookups run in parallel. Interning and appending follow on the calling thread, so ids
  // and rows are added in the order of names.
  tbb::parallel_for(size_t{0}, names.size(), [&](size_t i) { found[i] = view.candidates_by_name(names[i]); });
  for (size_t i = 0; i < names.size(); ++i) {
    if (found[i].empty()) continue;
    auto name = interned(names[i]);
    if (!name) return fail(std::move(name).error());
    for (const NameCandidate& c : found[i]) {
      Candidate cand;
      cand.node = c.node;
      cand.kind = c.kind;
      cand.exported = c.exported != 0;
      if (c.container) {
        // The container's name is only looked up, not added, so the outcome depends on what the
        // interner already holds. A name it does not know gets the common kUnreferencedOwner id
        // instead.
        cand.owner = interner.intern_find(*c.container);
        if (cand.owner == 0) {
          auto sentinel = interned(kUnreferencedOwner);
          if (!sentinel) return fail(std::move(sentinel).error());
          cand.owner = *sentinel;
        }
      }
      auto file = interned(c.path);
      if (!file) return fail(std::move(file).error());
      cand.file = *file;
      table.append_pending(*name, cand);
    }
  }
  if (auto done = table_finalize(table); !done) return fail(ScopedError("scoped: " + done.error().message));
  return table;
}

// Turns the graph's hits for a name into candidates. File and import rows are skipped, and so are
// rows that belong to no block of the universe, because a candidate needs its file's key.
std::vector<NameCandidate> graph_name_candidates(const KnowledgeGraph& g, std::span<const FileTableEntry> universe,
                                                 std::string_view name) {
  std::vector<NameCandidate> out;
  for (uint64_t id : find_nodes_by_name(g, name)) {
    auto row = node_row(g, id);
    if (!row || row->kind == NodeKind::File || row->kind == NodeKind::Import) continue;
    auto block = file_of_row(universe, id);
    if (!block) continue;
    NameCandidate c;
    c.path = std::string(row->path);
    // The container stays unset when the lookup fails, when there is no owner, or when the owner
    // is the file itself, so a top-level definition has none.
    if (auto owner = container_of(g, id); owner.ok() && owner.value())
      if (auto owner_row = node_row(g, *owner.value()); owner_row && owner_row->kind != NodeKind::File)
        c.container = std::string(owner_row->name);
    c.node = id;
    c.file_key = block->first;
    c.kind = static_cast<uint8_t>(row->kind);
    c.exported = row->exported ? 1 : 0;
    out.push_back(std::move(c));
  }
  return out;
}

// Scans every node, so the result comes in ascending id order.
std::vector<std::pair<uint64_t, std::string>> graph_routes_and_channels(const KnowledgeGraph& g) {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (uint64_t id = 0; id < g.node_count; ++id) {
    auto row = node_row(g, id);
    if (row && (row->kind == NodeKind::Route || row->kind == NodeKind::Channel))
      out.emplace_back(id, std::string(row->name));
  }
  return out;
}

std::vector<NameCandidate> DefsStableView::candidates_by_name(std::string_view name) const {
  return graph_name_candidates(prior_, universe_, name);
}

// The path is read from the first row of each block; a block whose first row cannot be read is
// left out.
std::vector<std::pair<uint64_t, std::string>> DefsStableView::files() const {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const FileTableEntry& e : universe_)
    if (auto row = node_row(prior_, e.first_row)) out.emplace_back(e.first_row, std::string(row->path));
  return out;
}

std::vector<std::pair<uint64_t, std::string>> DefsStableView::routes_and_channels() const {
  return graph_routes_and_channels(prior_);
}

// An unknown file gives nothing, which keeps it apart from a block that starts at row 0.
std::optional<uint64_t> DefsStableView::block_base(uint64_t file_key) const {
  const FileTableEntry* e = find_block_by_key(universe_, file_key);
  if (!e) return std::nullopt;
  return e->first_row;
}

}  // namespace tembic
