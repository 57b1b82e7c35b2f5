// The link stage, step by step on the build thread.
#include "index/build_common/stages/link_stage.h"

#include "base/phase_trace.h"
#include "graph/edge_kind.h"
#include "graph/node_kind.h"
#include "index/build_common/stages/heap_release.h"
#include "ingest/pipeline/stream_settings.h"
#include "resolve/include_links.h"

namespace tembic {

// Shared by the handle and its thread, so the handle can be moved while the pairing runs and the
// result still lands where join looks.
struct PairingHandle::Slot {
  std::optional<PairingResult> result;
};

PairingHandle::PairingHandle(std::vector<SigRow> rows) : slot_(std::make_shared<Slot>()) {
  // The rows sit behind a pointer because a lambda's by-value captures are const inside its body:
  // a captured vector could not be moved into the pairing, only copied.
  auto rows_owned = std::make_shared<std::vector<SigRow>>(std::move(rows));
  thread_ = GuardedThread("similarity pairing", [slot = slot_, rows_owned] {
    slot->result = pair_similar(std::move(*rows_owned));
  });
}

Result<PairingResult> PairingHandle::join() {
  auto st = thread_.join();
  if (!st) return fail(std::move(st).error());
  // A moved-from handle has no slot, and a slot stays empty if the thread ended before storing its
  // result; both become an error here.
  if (!slot_ || !slot_->result) return fail_msg("similarity pairing ended without a result (invariant)");
  return std::move(*slot_->result);
}

Result<std::optional<PairingHandle>> spawn_similarity_pairing(LinkSpillSet& spills) {
  if (spills.sigs.count == 0) {
    discard_spill_file(spills.sigs.path);
    return std::optional<PairingHandle>{};
  }
  auto rows = read_sig_spill(spills.sigs.path, spills.sigs.count);
  if (!rows) return fail(rows.error());
  // A second call with the same spill set now takes the empty branch above, so the same signatures
  // are not paired twice.
  spills.sigs.count = 0;
  return std::optional<PairingHandle>(PairingHandle(std::move(*rows)));
}

// Request edges come before event edges, so 2 requests and 1 event give two Requests edges
// followed by one Notifies edge. Endpoints are narrowed to 32 bits here.
std::vector<ResolvedEdge> request_link_edges(const RequestLinks& links) {
  std::vector<ResolvedEdge> edges;
  edges.reserve(links.requests.size() + links.events.size());
  for (const RequestLink& l : links.requests)
    edges.push_back({static_cast<uint32_t>(l.source), static_cast<uint32_t>(l.target),
                     make_edge_kind(EdgeRelation::Requests, l.grade)});
  for (const RequestLink& l : links.events)
    edges.push_back({static_cast<uint32_t>(l.source), static_cast<uint32_t>(l.target),
                     make_edge_kind(EdgeRelation::Notifies, l.grade)});
  return edges;
}

// Other reference kinds are passed over. Items are appended, so repeated calls add to what the
// input already holds.
void add_side_references(LinkInput& input, std::span<const RefRow> side) {
  for (const RefRow& r : side) {
    ReferenceItem item = reference_item_of(r);
    if (item.kind == kRefImport) {
      input.imports.push_back(item);
    } else if (item.kind == kRefImplements) {
      input.implementations.push_back(item);
    }
  }
}

namespace {

// Reads one side spill whole: nothing for a count of 0 (its file removed).
template <class T, class Decode>
Result<std::vector<T>> read_side_spill(const SpillEntry& entry, Decode decode) {
  // The recorded count decides, not the file's contents: at 0 the file is removed without being
  // read.
  if (entry.count == 0) {
    discard_spill_file(entry.path);
    return std::vector<T>{};
  }
  auto bytes = consume_spill_file(entry.path);
  if (!bytes) return fail(bytes.error());
  return decode(*bytes, entry.count);
}

// What the side spills decode to. The key index is built over the sorted arguments, so the
// arguments must not be reordered once it exists.
struct SideCollections {
  std::vector<RequestRecord> requests;
  std::vector<ArgumentRecord> args;
  std::vector<ArgumentKey> arg_keys;
  std::vector<ParameterRecord> params;
  std::optional<ReturnTypeMap> returns;
};

// Runs on the side reader thread while the build thread interns and builds the table, so both use
// the interner at the same time. The first failing spill ends the read, and the later ones are
// then not read.
Result<SideCollections> read_side_spills(ShardedInterner& interner, const LinkSpillSet& spills) {
  SideCollections side;
  auto reqs = read_side_spill<RequestRecord>(spills.reqs, decode_request_spill);
  if (!reqs) return fail(reqs.error());
  side.requests = std::move(*reqs);
  auto args = read_side_spill<ArgumentRecord>(spills.args, decode_arg_spill);
  if (!args) return fail(args.error());
  side.args = std::move(*args);
  auto params = read_side_spill<ParameterRecord>(spills.params, decode_param_spill);
  if (!params) return fail(params.error());
  side.params = std::move(*params);
  // Kept apart so that a build without return records leaves the map unset, which the resolver
  // later receives as a null pointer rather than as an empty map.
  const bool has_returns = spills.rets.count != 0;
  auto rets = read_side_spill<ReturnRecord>(spills.rets, decode_ret_spill);
  if (!rets) return fail(rets.error());

  sort_argument_records(side.args);
  // Must follow the sort above, since the index describes the arguments in their sorted order.
  side.arg_keys = argument_key_index(side.args);
  sort_parameter_records(side.params);
  if (has_returns) {
    side.returns.emplace();
    auto st = build_return_type_map(interner, *rets, *side.returns);
    if (!st) return fail(st.error());
  }
  return side;
}

}  // namespace

// Two threads run beside this one: the pairing, from before the call or step 1 until step 7, and
// the side reader, across steps 3 and 4. Errors up to the side reader's join return at once.
// Errors in steps 5 and 6 are held instead, so that the large structures are freed and the pairing
// is joined before they are reported. Edges are appended in a fixed order, similarity first and
// requests second, and sealing comes last because nothing can be added after it.
Result<LinkOutput> link_stage(ShardedInterner& interner, LinkGraph& graph, LinkInput input,
                              std::optional<LinkSpillSet> spills, std::optional<PairingHandle> pairing,
                              const LinkOptions& options) {
  // 1. The pairing thread, unless the driver started it.
  if (!pairing && spills) {
    // Comes before the side reader starts, because it changes the signature entry of the same
    // spill set that the reader is given by reference.
    auto started = spawn_similarity_pairing(*spills);
    if (!started) return fail(std::move(started).error());
    pairing = std::move(*started);
  }

  // 2. Side spills, read beside steps 3 and 4, which do not use them.
  std::optional<Result<SideCollections>> side_read;
  // Declared after the result it fills, so on an early return the thread object is destroyed
  // before that result.
  GuardedThread side_reader;
  if (spills)
    side_reader = GuardedThread("side spill reader", [&] { side_read = read_side_spills(interner, *spills); });

  // 3. Owner pass and resolution table.
  if (stop_raised(options.stop)) return fail_msg(kInterruptedText);
  phase_trace("link: table build start");
  std::vector<NodeOwner> owners = owner_pass(graph);
  if (stop_raised(options.stop)) return fail_msg(kInterruptedText);
  auto table = build_link_table(graph, interner, owners, phase_trace);
  if (!table) return fail(table.error());

  // 4. Include roots, import bindings, include reach.
  if (stop_raised(options.stop)) return fail_msg(kInterruptedText);
  phase_trace("link: resolve start");
  auto links = prepare_include_links(interner, *table, input.imports, phase_trace);
  if (!links) return fail(links.error());
  // The callback gives a node's name, or nothing when the graph has no such node. This runs before
  // the resident texts are dropped, so its reads do not pull them back in.
  seed_type_bases(interner, *table, input.implementations, [&](uint64_t source) -> std::optional<std::string_view> {
    auto view = graph.node_view(source);
    if (!view) return std::nullopt;
    return view->name;
  });

  // The side spills, once read.
  SideCollections side;
  // The first point where the side collections are needed. Without spills no reader was started
  // and they stay empty: no return map, no arguments and no requests.
  if (side_reader.joinable()) {
    if (auto st = side_reader.join(); !st) return fail(std::move(st).error());
    if (!side_read) return fail_msg("side spill reader ended without a result (invariant)");
    if (!*side_read) return fail(side_read->error());
    side = std::move(**side_read);
    side_read.reset();
  }

  // 5. The reference spill on the spill threads, which read no node text;
  // what the table's shards and the side reads freed goes back first.
  graph.drop_resident_texts();
  release_free_heap();
  LinkOutput out;
  out.evidence.reserve(input.spilled);
  // Holds the first error of steps 5 and 6 until the pairing has been joined. A stop raised by
  // then is reported ahead of it.
  std::optional<Error> kept;
  auto spill = BufferedFileReader::open(input.refs_spill);
  if (!spill) {
    kept = spill.error();
  } else {
    // Borrows the table, the include reach and the side collections, so none of them may be
    // released before the spill threads are done.
    const SpillResolution resolution{interner,  *table,         side.returns ? &*side.returns : nullptr,
                                     &links->reach, side.args, side.arg_keys, side.params};
    std::optional<Error> spill_error;
    const size_t workers = options.workers != 0 ? options.workers : static_cast<size_t>(processor_count());
    // Failure can come back two ways: as the returned status, which is looked at first, or through
    // the error slot, which counts only when the status is good.
    auto st = start_spill_threads({std::move(*spill), input.spilled, workers, resolution, graph, out.evidence,
                                   out.dataflow, out.counters, spill_error, options.stop});
    if (!st) {
      kept = st.error();
    } else if (spill_error) {
      kept = std::move(spill_error);
    }
  }

  // 6. `reach.bin`, then the side collections, table, owners and reach go.
  if (!kept) {
    // Needs the include pairs, so it has to run before the links are cleared below.
    auto reach = serialize_include_reach(interner, links->pairs);
    if (!reach) {
      kept = reach.error();
    } else {
      out.reach_bin = std::move(*reach);
    }
  }
  // Taken out before the side collections are reset, because step 9 still matches the requests.
  std::vector<RequestRecord> requests = std::move(side.requests);
  side = SideCollections{};
  links = IncludeLinks{};
  table = ResolutionTable{};
  // Swapping with an empty vector gives up the owners' storage, whereas clear would keep the
  // capacity.
  std::vector<NodeOwner>().swap(owners);

  // 7. Join the pairing; an earlier error wins over its result or panic.
  if (stop_raised(options.stop)) return fail_msg(kInterruptedText);
  // With no pairing handle, pairing an empty list supplies a result, so the steps below need no
  // separate case.
  auto paired = pairing ? pairing->join() : Result<PairingResult>(pair_similar({}));
  if (kept) return fail(std::move(*kept));
  if (!paired) return fail(paired.error());
  out.pairing = std::move(*paired);

  // 8. Two `similar_to` edges per pair.
  phase_trace("link: resolve done");
  {
    std::vector<ResolvedEdge> similar;
    similar.reserve(out.pairing.pairs.size() * 2);
    for (const SimilarPair& p : out.pairing.pairs) {
      const EdgeKind kind = make_edge_kind(EdgeRelation::SimilarTo, p.grade);
      // A pair of rows 3 and 8 becomes the edges 3 to 8 and 8 to 3 with the same grade, hence the
      // doubled reserve: 10 pairs make 20 edges.
      similar.push_back({static_cast<uint32_t>(p.a), static_cast<uint32_t>(p.b), kind});
      similar.push_back({static_cast<uint32_t>(p.b), static_cast<uint32_t>(p.a), kind});
    }
    graph.append_edges(similar);
    out.pairing.pairs.clear();
  }

  // 9. Requests against the routes and channels of the tree.
  if (!requests.empty()) {
    std::vector<RouteSite> routes;
    const uint64_t n = graph.node_count();
    for (uint64_t row = 0; row < n; ++row) {
      // The kind column first: only routes and channels read their text.
      const uint8_t kind = graph.node_kind(row);
      if (kind != node_kind_byte(NodeKind::Route) && kind != node_kind_byte(NodeKind::Channel)) continue;
      auto view = graph.node_view(row);
      if (!view) return fail_msg("row < node_count");
      // The name is copied, so the route list does not depend on the node view outliving this
      // iteration.
      routes.push_back({row, std::string(view->name)});
    }
    RequestLinks matched;
    if (options.match_requests) {
      matched = options.match_requests(routes, requests);
    } else {
      // Without a matcher each request counts as unmatched: 5 requests give 5 sites, 5 unmatched
      // and no edges, and the output still carries the tallies.
      matched.sites = requests.size();
      matched.unmatched = requests.size();
    }
    graph.append_edges(request_link_edges(matched));
    out.requests = std::move(matched);
  }

  // 10, 11. The refs spill goes; seal.
  if (stop_raised(options.stop)) return fail_msg(kInterruptedText);
  discard_spill_file(input.refs_spill);
  release_free_heap();
  phase_trace("link: seal start");
  // Both edge batches must be in the graph by now.
  auto sealed = graph.seal();
  if (!sealed) return fail(sealed.error());
  phase_trace("link: seal done");
  return out;
}

}  // namespace tembic
