/*
 * Resolves the references of a session's files against a prior graph and yields edges, evidence,
 * data-flow rows and request edges for each of them. scoped_link drives the work: it gathers names
 * from the session, finds the files defining them, decodes their products, builds a resolution
 * table, and then resolves file by file. The small checks before it return a ScopedError that ends
 * the run with no outcome. Includes come from two sources, the session's fresh imports and the
 * carried reach graph, which must agree before they are joined. The interner and the table are
 * shared by all steps, so the order of steps matters.
 */
#include "index/incremental/scoped_link/link.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/parallel.h"
#include "base/phase_trace.h"
#include "base/seeded_hash.h"
#include "graph/adjacency.h"
#include "graph/edge_kind.h"
#include "graph/node_kind.h"
#include "index/build_common/stages/link_stage.h"
#include "resolve/request_matching.h"
#include "index/incremental/scoped_link/stages.h"
#include "kg/name_index.h"
#include "kg/node_access.h"
#include "language/qz_lang.h"
#include "resolve/link_rows.h"
#include "resolve/resolve_drivers.h"

namespace tembic {

namespace {

// The reach graph's index of `path` (its path table is sorted by bytes).
std::optional<uint32_t> reach_index(const ReachGraph& reach, std::string_view path) {
  // Binary search costs a logarithmic number of string compares and is right only while the nodes
  // stay in ascending byte order.
  auto it = std::lower_bound(reach.nodes.begin(), reach.nodes.end(), path,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  // The search yields the first path not less than the wanted one, so an absent path lands on a
  // neighbour and the equality test is needed.
  if (it == reach.nodes.end() || *it != path) return std::nullopt;
  return static_cast<uint32_t>(it - reach.nodes.begin());
}

// The neighbour paths of node `i`, or none when the graph's ranges or
// targets leave its lists.
std::optional<std::vector<std::string_view>> reach_neighbours(const ReachGraph& reach, uint32_t i) {
  // The offsets hold one more entry than there are nodes, the end of list i being the start of
  // list i + 1. Widening before the addition keeps the largest uint32_t from wrapping to 0 and
  // passing the test.
  if (static_cast<size_t>(i) + 1 >= reach.offsets.size()) return std::nullopt;
  uint32_t begin = reach.offsets[i], end = reach.offsets[i + 1];
  // Once begin and end are known to be ordered and inside the targets, the loop can index without
  // further checks on k.
  if (begin > end || end > reach.targets.size()) return std::nullopt;
  // The views point into the graph's own path table, so they hold no longer than the graph does.
  std::vector<std::string_view> out;
  out.reserve(end - begin);
  for (uint32_t k = begin; k < end; ++k) {
    uint32_t t = reach.targets[k];
    if (t >= reach.nodes.size()) return std::nullopt;
    out.emplace_back(reach.nodes[t]);
  }
  return out;
}

// Keeps the order and the duplicates of the pairs; a caller that compares sets has to sort and
// deduplicate, as session_imports_agree does.
std::vector<std::string> session_targets(std::string_view from,
                                         std::span<const std::pair<std::string, std::string>> pairs) {
  std::vector<std::string> out;
  for (const auto& [f, t] : pairs)
    if (f == from) out.push_back(t);
  return out;
}

}  // namespace

// A linear scan that returns a pointer into the universe's own storage, or null for an unknown
// key. The pointer lasts as long as that storage.
const FileTableEntry* find_block_by_key(std::span<const FileTableEntry> universe, uint64_t key) {
  for (const FileTableEntry& e : universe)
    if (e.key == key) return &e;
  return nullptr;
}

// Counts one row for the file itself, one per item and one per member. Two items with 3 and 0
// members give 1 + (1 + 3) + (1 + 0) = 6. session_definition_names numbers its entities in this
// same order.
uint64_t fresh_layout_length(const FileProduct& product) {
  uint64_t n = 1;
  for (const OutlineItem& item : product.items) n += 1 + item.members.size();
  return n;
}

// A file without a product must come with an empty mapping. The mapped values are offsets from the
// file's first node, so holding them below file.rows keeps first_node + offset inside the file's
// own block.
Result<Unit, ScopedError> check_layout_mapping(const ScopedFile& file) {
  const uint64_t fresh = file.product ? fresh_layout_length(*file.product) : 0;
  if (file.layout_mapping.size() != fresh)
    return fail(ScopedError("scoped: layout mapping length " + std::to_string(file.layout_mapping.size()) +
                            " != fresh layout " + std::to_string(fresh)));
  for (uint64_t row : file.layout_mapping)
    if (row >= file.rows) return fail(ScopedError("scoped: layout mapping outside the file's rows"));
  return Unit{};
}

// A path whose language is not recognised counts as not Python.
bool is_builtin_python_path(std::string_view path) {
  auto lang = lang_of_path(path);
  return lang && *lang == QzLang::builtin(SupportLang::Python);
}

// Joins the files found for the list names with those found for the call names, the latter chosen
// with the Python test. The result keeps the order of first discovery, so it does not depend on
// the seeded hash.
std::vector<std::pair<std::string, uint64_t>> collect_closure(const PriorView& view,
                                                             std::span<const std::string> session_paths,
                                                             std::span<const std::string> list_names,
                                                             std::span<const std::string> call_names,
                                                             const std::function<bool(std::string_view)>& is_python) {
  const SessionPathSet session(session_paths.begin(), session_paths.end());
  // An empty function object would throw when called, so it is replaced by the built-in path test.
  const std::function<bool(std::string_view)> python = is_python ? is_python : is_builtin_python_path;
  std::vector<std::pair<std::string, uint64_t>> closure;
  // A common name has thousands of candidates in a few hundred files; the
  // paths come from the tree, so their hash is seeded.
  struct PathKeyHash {
    // Equal pairs hash alike because both parts enter the value; the key is mixed in with a plain
    // XOR, since the seed is needed for the path text alone.
    size_t operator()(const std::pair<std::string, uint64_t>& f) const { return SeededTextHash{}(f.first) ^ f.second; }
  };
  std::unordered_set<std::pair<std::string, uint64_t>, PathKeyHash> seen;
  auto add = [&](std::vector<std::pair<std::string, uint64_t>> found) {
    // The insertion copies the pair into the set, which leaves the original whole to be moved into
    // the closure afterwards.
    for (auto& f : found)
      if (seen.insert(f).second) closure.push_back(std::move(f));
  };
  add(par_link_collect_lists(view, list_names, session));
  add(par_link_collect_by_language(view, call_names, session, python));
  return closure;
}

// The cap is inclusive: with a cap of 100, a closure of 100 files passes and one of 101 fails.
Result<Unit, ScopedError> check_decode_cap(uint64_t closure_files, uint64_t decode_cap) {
  if (closure_files > decode_cap)
    return fail(ScopedError("scoped: closure of " + std::to_string(closure_files) + " files exceeds the decode cap (" +
                            std::to_string(decode_cap) + ")"));
  return Unit{};
}

// Must run before the reach graph is dereferenced; scoped_link relies on it for the steps that
// take the graph by reference.
Result<Unit, ScopedError> check_reach_present(const ReachGraph* reach) {
  if (reach == nullptr)
    return fail(ScopedError("scoped: prior generation lacks reach.bin \u2014 declining to the full pipeline"));
  return Unit{};
}

// Compares import sets: fresh targets b, a, b become a, b. The carried list is compared as stored,
// so it agrees only if it is already ascending and free of duplicates. A path unknown to the graph
// agrees only when it has no imports, and a carried list with broken ranges never agrees.
bool session_imports_agree(std::string_view path, std::span<const std::string> targets, const ReachGraph& reach) {
  std::vector<std::string_view> mine(targets.begin(), targets.end());
  std::sort(mine.begin(), mine.end());
  mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
  auto index = reach_index(reach, path);
  if (!index) return mine.empty();
  auto carried = reach_neighbours(reach, *index);
  return carried && *carried == mine;
}

// One disagreeing file fails the whole session. The walk that follows takes the onward imports of
// other files from the carried graph, and this check ties that graph to the session's fresh
// imports.
Result<Unit, ScopedError> check_divergence(std::span<const std::string> session_paths,
                                           std::span<const std::pair<std::string, std::string>> include_pairs,
                                           const ReachGraph& reach) {
  for (const std::string& path : session_paths)
    if (!session_imports_agree(path, session_targets(path, include_pairs), reach))
      return fail(ScopedError(
          "scoped: session imports diverge from the carried reach graph \u2014 declining to the full pipeline"));
  return Unit{};
}

// Collects the include edges reachable from the session with an explicit stack, so a long include
// chain cannot exhaust the call stack. Session files take their targets from the fresh pairs,
// other files from the carried graph, and a file known to neither contributes no edges. With a in
// the session, the pair a to b, and carried b to a and b to c, the edges are (a, b), (b, a), (b,
// c).
std::vector<std::pair<std::string, std::string>> scoped_reach_walk(
    std::span<const std::string> session_paths, std::span<const std::pair<std::string, std::string>> include_pairs,
    const ReachGraph& reach) {
  std::unordered_set<std::string> session(session_paths.begin(), session_paths.end());
  std::unordered_set<std::string> visited;
  std::vector<std::string> work;
  // Pushing in reverse makes the first session path the first to be popped. Paths are marked when
  // pushed, so a repeated path enters the stack once and a cycle ends.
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
    // This loop copies the targets and has to come before the one below, which moves them away.
    for (auto it = next.rbegin(); it != next.rend(); ++it) {
      if (visited.insert(*it).second) work.push_back(*it);
    }
    // An edge is recorded even when its target was visited earlier; otherwise the edges that close
    // cycles would be lost to the component search.
    for (auto& n : next) edges.emplace_back(file, std::move(n));
  }
  return edges;
}

// Turns the walk's path pairs into interned ids and hands them to tarjan_scc, which groups files
// that include one another.
ScopedResult<IncludeReach> scoped_include_reach(ShardedInterner& interner, std::span<const std::string> session_paths,
                                                std::span<const std::pair<std::string, std::string>> include_pairs,
                                                const ReachGraph& reach) {
  std::vector<IncludePair> pairs;
  // A session file with no includes occurs in no pair, so its path is interned here on its own.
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

// Fills the table in three stages: the files of the view, the candidates of the given names as
// pending entries, then one finalize after the last append. An error from the interner or the
// table ends the build.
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
  // The lists the view holds are read in place, the others looked up.
  std::vector<const std::vector<NameCandidate>*> found(names.size());
  // The lookups are gathered and made in one parallel call. Position k of the result belongs to
  // unheld[k], and unheld_at[k] leads back to the name's place in the full list.
  std::vector<std::string> unheld;
  std::vector<size_t> unheld_at;
  for (size_t i = 0; i < names.size(); ++i)
    if (!(found[i] = view.held_candidates(names[i]))) {
      unheld.push_back(names[i]);
      unheld_at.push_back(i);
    }
  // This vector has to outlive the loop below, because found keeps pointers into it.
  const std::vector<std::vector<NameCandidate>> looked_up = par_link_collect_items(view, unheld);
  for (size_t k = 0; k < unheld_at.size(); ++k) found[unheld_at[k]] = &looked_up[k];
  // A name's candidates come by NodeId, so runs of them share a file: its
  // id and family are those of the candidate before.
  std::optional<std::string_view> last_path;
  InternId last_file = 0;
  LanguageFamily last_family{};
  for (size_t i = 0; i < names.size(); ++i) {
    // A name without candidates is neither interned nor added to the table here.
    if (found[i]->empty()) continue;
    auto name = interned(names[i]);
    if (!name) return fail(std::move(name).error());
    for (const NameCandidate& c : *found[i]) {
      Candidate cand;
      cand.node = c.node;
      cand.kind = c.kind;
      cand.exported = c.exported != 0;
      cand.params = c.params;
      if (c.container) {
        // A find does not add the text, and 0 means that the container's name is not interned so
        // far. Such a candidate gets the sentinel owner, which keeps it apart from one with no
        // container at all. Names that references use must therefore be interned before this
        // build.
        cand.owner = interner.intern_find(*c.container);
        if (cand.owner == 0) {
          auto sentinel = interned(kUnreferencedOwner);
          if (!sentinel) return fail(std::move(sentinel).error());
          cand.owner = *sentinel;
        }
      }
      // The empty optional differs from any path, so the first candidate always takes this branch.
      // Paths a, a, b lead to two lookups instead of three. The remembered view points into the
      // candidate lists, which stay in place for the whole loop.
      if (last_path != std::string_view(c.path)) {
        auto file = interned(c.path);
        if (!file) return fail(std::move(file).error());
        auto family = table.family_of(interner, *file);
        if (!family) return fail(ScopedError("scoped: " + family.error().message));
        last_path = c.path;
        last_file = *file;
        last_family = *family;
      }
      cand.file = last_file;
      cand.family = last_family;
      table.append_pending(*name, cand);
    }
  }
  if (auto done = table_finalize(table); !done) return fail(ScopedError("scoped: " + done.error().message));
  return table;
}

// Looks through the incoming edges for a container, passing over File nodes and over relations
// other than HasMethod, HasField and code 0. The loop does not stop at a match, so with two
// fitting sources the later one in the edge list gives the name.
std::optional<std::string> owner_name_of(const KnowledgeGraph& g, uint64_t node) {
  auto range = csr_range(g.reverse, node);
  if (!range) return std::nullopt;
  std::optional<std::string> owner;
  // The range is also held against the sizes of both arrays, so a list that runs past them is cut
  // short rather than read out of bounds.
  for (uint64_t i = range->first; i < range->second && i < g.reverse.targets.size() && i < g.reverse.kinds.size();
       ++i) {
    const uint8_t rel = edge_relation_code(g.reverse.kinds[i]);
    if (rel != 0 && rel != relation_code(EdgeRelation::HasMethod) && rel != relation_code(EdgeRelation::HasField)) continue;
    auto row = node_row(g, g.reverse.targets[i]);
    if (!row || row->kind == NodeKind::File) continue;
    owner = std::string(row->name);
  }
  return owner;
}

namespace {

// Yields nothing for File and Import nodes, for unreadable rows and for rows that lie in no block
// of the universe.
std::optional<NameCandidate> graph_name_candidate(const KnowledgeGraph& g, std::span<const FileTableEntry> universe,
                                                  uint64_t id) {
  auto row = node_row(g, id);
  if (!row || row->kind == NodeKind::File || row->kind == NodeKind::Import) return std::nullopt;
  auto block = file_of_row(universe, id);
  if (!block) return std::nullopt;
  NameCandidate c;
  c.path = std::string(row->path);
  c.container = owner_name_of(g, id);
  c.node = id;
  c.file_key = block->first;
  c.kind = static_cast<uint8_t>(row->kind);
  c.exported = row->exported ? 1 : 0;
  // Needs the container set above, since whether the definition has an owner is one of the inputs.
  c.params = candidate_parameters(c.kind, row->signature, c.container.has_value());
  return c;
}

// Nodes per task of a name's candidates: one very common name (a trait
// method defined in thousands of places) must not hold a lookup on one thread.
constexpr size_t kCandidateGrain = 512;

}  // namespace

// Tasks write to separate slots, one per id, so they need no lock and the result keeps the order
// of the ids whatever order the tasks run in. A range of 512 ids or fewer is not split further.
// Empty slots are dropped afterwards on the calling thread.
std::vector<NameCandidate> graph_name_candidates(const KnowledgeGraph& g, std::span<const FileTableEntry> universe,
                                                 std::string_view name) {
  const std::vector<uint64_t> ids = find_nodes_by_name(g, name);
  std::vector<std::optional<NameCandidate>> slots(ids.size());
  par::parallel_for(tbb::blocked_range<size_t>(0, ids.size(), kCandidateGrain), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) slots[i] = graph_name_candidate(g, universe, ids[i]);
  });
  std::vector<NameCandidate> out;
  out.reserve(ids.size());
  for (std::optional<NameCandidate>& c : slots)
    if (c) out.push_back(std::move(*c));
  return out;
}

// Visits every node of the graph, in ascending id order, so its cost grows with the whole graph;
// scoped_link asks for it at most once per run.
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

// Reads each file's path from the first row of its block and returns that row's id as the file's
// node. A block whose first row cannot be read is left out.
std::vector<std::pair<uint64_t, std::string>> DefsStableView::files() const {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const FileTableEntry& e : universe_)
    if (auto row = node_row(prior_, e.first_row)) out.emplace_back(e.first_row, std::string(row->path));
  return out;
}

std::vector<std::pair<uint64_t, std::string>> DefsStableView::routes_and_channels() const {
  return graph_routes_and_channels(prior_);
}

// The base is what a row offset within the file is added to; an unknown key gives no value rather
// than 0, which could be a real row.
std::optional<uint64_t> DefsStableView::block_base(uint64_t file_key) const {
  const FileTableEntry* e = find_block_by_key(universe_, file_key);
  if (!e) return std::nullopt;
  return e->first_row;
}

// A null pack and a path absent from the pack give the same empty result. The bytes are copied, so
// the caller may keep them after the pack is gone.
std::optional<std::vector<uint8_t>> product_bytes_for_path(const ProductPack* pack, std::string_view path) {
  if (!pack) return std::nullopt;
  auto bytes = pack_product_bytes(*pack, path);
  if (!bytes) return std::nullopt;
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

namespace {

// The edges of one session file as the full link's batch applier emits them.
class OutcomeEdges final : public LinkEdgeSink {
 public:
  // The sink stores a reference, so the edge vector must stay where it is until the applier has
  // finished.
  explicit OutcomeEdges(std::vector<ScopedEdge>& edges) : edges_(edges) {}
  void append_edges(std::span<const ResolvedEdge> edges) override {
    edges_.insert(edges_.end(), edges.begin(), edges.end());
  }

 private:
  std::vector<ScopedEdge>& edges_;
};

// The ordered set makes the merged list sorted and free of duplicates, so it does not depend on
// how the names are spread over the layouts.
template <class Set>
std::vector<std::string> merged(std::span<const ScopedLayout> layouts, Set ScopedLayout::* member) {
  std::set<std::string> all;
  for (const ScopedLayout& l : layouts) all.insert((l.*member).begin(), (l.*member).end());
  return std::vector<std::string>(all.begin(), all.end());
}

// The name of every definition of the session files, by its node.
std::unordered_map<uint64_t, std::string_view> session_definition_names(std::span<const ScopedFile> session) {
  std::unordered_map<uint64_t, std::string_view> out;
  for (const ScopedFile& f : session) {
    if (f.product == nullptr) continue;
    // Entity 0 is the file itself, so definitions start at 1. An item takes the next number and
    // its members the ones after it. With first_node 100 and mapping {0, 4, 5, 9}, item A with
    // member m and item B become nodes 104, 105 and 109.
    size_t entity = 1;
    auto add = [&](std::string_view name) {
      // Emplace keeps the first name if two entities map to the same row. The names are views into
      // the products, which must outlive the map.
      if (entity < f.layout_mapping.size()) out.emplace(f.first_node + f.layout_mapping[entity], name);
      ++entity;
    };
    for (const OutlineItem& item : f.product->items) {
      add(item.entry.name);
      for (const OutlineMember& m : item.members) add(m.entry.name);
    }
  }
  return out;
}

// A template because decoded products and session products hold their pairs in different types;
// both end as owned strings.
template <class Pairs>
void add_returns(const Pairs& pairs, std::vector<ReturnRecord>& out) {
  for (const auto& [name, type] : pairs) out.push_back(ReturnRecord{std::string(name), std::string(type)});
}

}  // namespace

// Outcomes come back in session order, one per file, and any failing step returns an error in
// place of a partial list.
ScopedResult<std::vector<ScopedFileOutcome>> scoped_link(ShardedInterner& interner, const PriorView& view,
                                                         const ProductPack* pack, const ProductFetch& fetch,
                                                         std::span<const ScopedFile> session, uint64_t decode_cap,
                                                         const ReachGraph* reach) {
  auto failed = [](const Error& e) { return ScopedError("scoped: " + e.message); };

  // 1. Layout pass.
  auto layouts = par_scoped_layout_check(interner, session);
  if (!layouts) return fail(std::move(layouts).error());

  // 2. Name sets and the session's paths.
  const std::vector<std::string> names = merged(*layouts, &ScopedLayout::names);
  const std::vector<std::string> call_names = merged(*layouts, &ScopedLayout::call_names);
  const std::vector<std::string> list_names = merged(*layouts, &ScopedLayout::list_names);
  std::vector<std::string> session_paths;
  session_paths.reserve(session.size());
  for (const ScopedFile& f : session) session_paths.push_back(f.path);

  // 3-5. Closure, decode cap, phase line. The names of the closure are among
  // those of the table: each is looked up once.
  const CandidateCache cached(view, names);
  auto closure = collect_closure(cached, session_paths, list_names, call_names);
  // Checked before anything is fetched, so an oversized closure costs just the candidate lookups.
  if (auto capped = check_decode_cap(closure.size(), decode_cap); !capped) return fail(std::move(capped).error());
  phase_trace("scoped: closure " + std::to_string(closure.size()) + " files over " +
              std::to_string(call_names.size()) + " call names (" + std::to_string(session.size()) +
              " session files)");

  // 6. Fetch, then decode on the pool.
  auto fetched = par_fetch_products(pack, fetch, std::move(closure));
  if (!fetched) return fail(std::move(fetched).error());
  auto decoded = par_decode_products(view, *fetched);
  if (!decoded) return fail(std::move(decoded).error());

  // 7. Return types and the parameter lists of Python files.
  std::vector<ReturnRecord> returns;
  std::vector<ParameterRecord> params;
  for (const DecodedClosureFile& f : *decoded) {
    add_returns(f.product.returns, returns);
    if (!is_builtin_python_path(f.path)) continue;
    for (const EntityParamsView& list : f.product.entity_params) {
      if (list.params.empty()) continue;
      ParameterRecord p;
      // A closure file's rows follow its definition order directly, so the index is added to the
      // first node. Session files go through their layout mapping instead: first node 100, index 2
      // and mapping {0, 4, 5} give node 105.
      p.node = f.first_node + list.definition_index;
      for (const auto& param : list.params) p.names.emplace_back(param.first);
      params.push_back(std::move(p));
    }
  }
  for (const ScopedFile& f : session) {
    add_returns(f.product->returns, returns);
    if (!is_builtin_python_path(f.path)) continue;
    for (const ProductEntityParams& list : f.product->entity_params) {
      // An index beyond the mapping has no node to attach to and is skipped, as is an empty
      // parameter list.
      if (list.params.empty() || list.definition_index >= f.layout_mapping.size()) continue;
      ParameterRecord p;
      p.node = f.first_node + f.layout_mapping[list.definition_index];
      for (const auto& param : list.params) p.names.push_back(param.first);
      params.push_back(std::move(p));
    }
  }
  // Stays empty when no file records a return type, and the resolver is then given a null map.
  std::optional<ReturnTypeMap> return_map;
  if (!returns.empty()) {
    return_map.emplace();
    if (auto built = build_return_type_map(interner, returns, *return_map); !built) return fail(failed(built.error()));
  }
  phase_trace("scoped: closure decoded");

  // 8. The resolution table over the prior view.
  auto table = build_scoped_table(interner, cached, names);
  if (!table) return fail(std::move(table).error());

  // 9. Import bindings of the session's import references.
  std::vector<ReferenceItem> imports;
  for (const ScopedLayout& l : *layouts)
    for (const ReferenceItem& it : l.references)
      if (it.kind == kRefImport) imports.push_back(it);
  // Done before include edges and batches are resolved, since both work on this same table.
  if (auto seeded = seed_import_bindings(interner, *table, imports); !seeded) return fail(failed(seeded.error()));
  std::vector<ReferenceItem> implementations;
  for (const ScopedLayout& l : *layouts)
    for (const ReferenceItem& it : l.references)
      if (it.kind == kRefImplements) implementations.push_back(it);
  if (!implementations.empty()) {
    // Built only when some reference is an implementation. A source node that is not a definition
    // of the session yields no name to the callback below.
    const std::unordered_map<uint64_t, std::string_view> names_by_node = session_definition_names(session);
    seed_type_bases(interner, *table, implementations, [&](uint64_t source) -> std::optional<std::string_view> {
      auto it = names_by_node.find(source);
      if (it == names_by_node.end()) return std::nullopt;
      return it->second;
    });
  }

  // 10. The carried reach graph.
  if (auto present = check_reach_present(reach); !present) return fail(std::move(present).error());

  // 11, 12. Session imports against the carried graph.
  auto include = resolve_include_edges(interner, *table, imports);
  if (!include) return fail(failed(include.error()));
  // The reach graph is keyed by path text, so the interned ids are turned back into strings for
  // the comparison and the walk.
  std::vector<std::pair<std::string, std::string>> include_pairs;
  include_pairs.reserve(include->size());
  for (const IncludePair& p : *include) {
    auto from = interner.intern_text(p.source);
    auto to = interner.intern_text(p.target);
    if (!from || !to) return fail(failed(!from ? from.error() : to.error()));
    include_pairs.emplace_back(std::string(*from), std::string(*to));
  }
  if (auto agreed = check_divergence(session_paths, include_pairs, *reach); !agreed)
    return fail(std::move(agreed).error());

  // 13. Reach of the session.
  auto reached = scoped_include_reach(interner, session_paths, include_pairs, *reach);
  if (!reached) return fail(std::move(reached).error());
  // Sorted once, after closure and session records are both in, and then shared by all batches.
  sort_parameter_records(params);
  phase_trace("scoped: table ready");

  // 14. Each file resolved as the full link resolves a batch.
  std::vector<ScopedFileOutcome> out;
  out.reserve(session.size());
  // Filled by the first file that has requests and reused by later ones, so a session without
  // requests never pays for the node scan.
  std::optional<std::vector<RouteSite>> routes;
  for (size_t i = 0; i < session.size(); ++i) {
    ScopedLayout& layout = (*layouts)[i];
    std::vector<ArgumentRecord> args = std::move(layout.arguments);
    // Sorting comes first because the key index on the next line is built from the sorted records.
    sort_argument_records(args);
    const std::vector<ArgumentKey> keys = argument_key_index(args);
    const SpillResolution resolution{interner, *table, return_map ? &*return_map : nullptr, &*reached, args, keys,
                                     params};
    auto batch = resolve_reference_batch(resolution, layout.references, 0);
    if (!batch) return fail(failed(batch.error()));
    // The sink and the applier refer to members of this outcome, so it is moved into the result
    // only after the batch has been accepted.
    ScopedFileOutcome o;
    OutcomeEdges sink(o.edges);
    BatchApplier applier(sink, o.evidence, o.dataflow, o.tallies);
    if (auto applied = applier.accept(std::move(*batch)); !applied) return fail(failed(applied.error()));

    if (!layout.requests.empty()) {
      if (!routes) {
        routes.emplace();
        for (auto& [node, name] : view.routes_and_channels()) routes->push_back(RouteSite{node, std::move(name)});
      }
      o.request_edges = request_link_edges(match_request_records(*routes, layout.requests));
    }
    // The layout is not read again after this iteration, so its rows can be moved out rather than
    // copied.
    o.signature_rows = std::move(layout.signature_rows);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace tembic
