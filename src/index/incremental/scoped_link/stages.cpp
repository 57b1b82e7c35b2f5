/*
 * Turns session files, names and closure files into link inputs by running independent tasks on
 * the thread pool, each writing only the slot at its own index, so the output order needs no
 * sorting. Steps that can fail go through one collector that settles on a single error; plain name
 * lookups write their slots directly. The closure steps chain: the collected (path, key) pairs are
 * given their product bytes, then those bytes are decoded and paired with a block base. The
 * candidate cache can stand in for the prior view in these lookups, answering from lists it
 * gathered up front.
 */
#include "index/incremental/scoped_link/stages.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "base/parallel.h"
#include "resolve/reference_rows.h"

namespace tembic {

namespace {

// Runs `task(i)` for every element on the pool and places each result at its
// element. After a failure at i, elements above i are skipped; the lowest
// failing element's error is the result.
template <class T, class Task>
ScopedResult<std::vector<T>> first_error_collect(size_t n, Task&& task) {
  // An optional per element lets T lack a default constructor and tells an unfilled slot from a
  // filled one.
  std::vector<std::optional<T>> slots(n);
  std::atomic<size_t> stop{n};
  std::mutex mu;
  std::optional<std::pair<size_t, ScopedError>> error;
  par::parallel_for(size_t{0}, n, [&](size_t i) {
    // Relaxed order is enough: `stop` only ever falls, and a stale, higher value merely runs a
    // task whose failure then loses the comparison under the lock.
    if (i > stop.load(std::memory_order_relaxed)) return;
    ScopedResult<T> r = task(i);
    if (r) {
      slots[i] = std::move(*r);
      return;
    }
    std::lock_guard lock(mu);
    // If element 7 fails first, `stop` becomes 7 and element 3 still runs; should 3 fail too, it
    // replaces 7. In the other order, 7 is either skipped or rejected here.
    if (!error || i < error->first) {
      error.emplace(i, std::move(r).error());
      stop.store(i, std::memory_order_relaxed);
    }
  });
  if (error) return fail(std::move(error->second));
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) {
    if (!s) return fail(ScopedError("scoped: parallel stage left a result unset (invariant)"));
    out.push_back(std::move(*s));
  }
  return out;
}

ScopedError scoped_error(const Error& e) { return ScopedError("scoped: " + e.message); }

// Builds one file's layout. The null test must precede the dereference of `product`, and the
// mapping check runs before any row is read or text interned.
ScopedResult<ScopedLayout> layout_of(ShardedInterner& interner, const ScopedFile& file) {
  if (!file.product) return fail(ScopedError("scoped: session file without a product (invariant)"));
  if (auto checked = check_layout_mapping(file); !checked) return fail(std::move(checked).error());
  ScopedLayout out;
  const FileProduct& product = *file.product;
  const std::vector<uint64_t>& mapping = file.layout_mapping;
  auto path_id = interner.intern_name(file.path);
  if (!path_id) return fail(scoped_error(path_id.error()));
  std::vector<ArgRow> args;
  out.references.reserve(product.rows.size());
  const bool arguments_recorded = path_records_call_arguments(file.path);
  for (const ProductRow& row : product.rows) {
    if (row.scope >= mapping.size()) return fail(ScopedError("scoped: entity index outside the file layout"));
    // The mapping turns a product-local index into an offset from the file's first node: with
    // first_node 100 and mapping {0, 2, 1}, scope 1 gives node 102. The bounds test above must
    // come first, since `[]` does not check.
    const uint64_t node = file.first_node + mapping[row.scope];
    ReferenceRowFields fields = reference_row_fields(row);
    // The count is filled in before `fields` is handed to the two calls below, so both receive the
    // completed row.
    fields.arguments = call_argument_count(fields, row.arguments.size(), arguments_recorded);
    append_argument_rows(fields, row.arguments, node, args);
    auto ref = reference_row_of(interner, fields, node, *path_id);
    if (!ref) return fail(scoped_error(ref.error()));
    out.references.push_back(reference_item_of(*ref));
    out.names.insert(row.name);
    if (row.receiver_type) {
      out.names.insert(*row.receiver_type);
      // The text was already put in `names`, so `list_names` is always a subset of it.
      if (row.qualifier_kind == 2 || row.qualifier_kind == 3) out.list_names.insert(*row.receiver_type);
    }
    if (reference_passes_arguments(row.category)) out.call_names.insert(row.name);
  }
  out.arguments.reserve(args.size());
  for (const ArgRow& a : args) out.arguments.push_back(argument_record_of(a));
  for (const ProductRequest& r : product.requests) {
    // An out-of-range request is dropped, whereas an out-of-range reference row fails the whole
    // file; the sketches below are treated like requests.
    if (r.scope >= mapping.size()) continue;
    out.requests.push_back(RequestRecord{r.method, r.target, file.first_node + mapping[r.scope], r.start, r.end});
  }
  for (const SketchRecord& s : product.sketches) {
    if (s.definition >= mapping.size()) continue;
    SigRow sig;
    sig.signature = s.sketch;
    sig.node = file.first_node + mapping[s.definition];
    sig.value = s.shingles;
    out.signature_rows.push_back(sig);
  }
  return out;
}

// One list per name, joined in name order.
std::vector<std::pair<std::string, uint64_t>> collect_outside(const PriorView& view, std::span<const std::string> names,
                                                              const SessionPathSet& session,
                                                              const std::function<bool(std::string_view)>* keep) {
  // One slot per name keeps tasks from sharing a list and needs no lock. Nothing is deduplicated:
  // a file that is a candidate for two names appears twice in the result.
  std::vector<std::vector<std::pair<std::string, uint64_t>>> slots(names.size());
  par::parallel_for(size_t{0}, names.size(), [&](size_t i) {
    auto take = [&](auto& candidates) {
      for (auto& c : candidates) {
        // Both filters read `c.path`, so they must run before the move below empties it.
        if (!session.empty() && session.contains(c.path)) continue;
        if (keep && !(*keep)(c.path)) continue;
        slots[i].emplace_back(std::move(c.path), c.file_key);  // a held list's path is copied
      }
    };
    // A non-null list is used in place and spares a lookup, even when it is empty; only a null
    // answer leads to `candidates_by_name`.
    if (const std::vector<NameCandidate>* held = view.held_candidates(names[i])) {
      take(*held);
    } else {
      std::vector<NameCandidate> found = view.candidates_by_name(names[i]);
      take(found);
    }
  });
  std::vector<std::pair<std::string, uint64_t>> out;
  for (auto& slot : slots)
    for (auto& f : slot) out.push_back(std::move(f));
  return out;
}

}  // namespace

ScopedResult<std::vector<ScopedLayout>> par_scoped_layout_check(ShardedInterner& interner,
                                                                std::span<const ScopedFile> session) {
  return first_error_collect<ScopedLayout>(session.size(), [&](size_t i) { return layout_of(interner, session[i]); });
}

std::vector<std::pair<std::string, uint64_t>> par_link_collect_lists(const PriorView& view,
                                                                     std::span<const std::string> names,
                                                                     const SessionPathSet& session) {
  return collect_outside(view, names, session, nullptr);
}

// The predicate is called from several pool tasks at once, so it must tolerate concurrent calls.
// It must also hold a target: its address is never null, so an empty function would be called and
// throw `std::bad_function_call`.
std::vector<std::pair<std::string, uint64_t>> par_link_collect_by_language(
    const PriorView& view, std::span<const std::string> names, const SessionPathSet& session,
    const std::function<bool(std::string_view)>& is_python) {
  return collect_outside(view, names, session, &is_python);
}

std::vector<std::vector<NameCandidate>> par_link_collect_items(const PriorView& view,
                                                               std::span<const std::string> names) {
  std::vector<std::vector<NameCandidate>> found(names.size());
  par::parallel_for(size_t{0}, names.size(), [&](size_t i) { found[i] = view.candidates_by_name(names[i]); });
  return found;
}

// Names without candidates are stored too, with an empty list, so asking for them again does not
// reach `view`. A repeated name keeps its first entry. `found_` is not changed after construction,
// which lets pool tasks read it without a lock.
CandidateCache::CandidateCache(const PriorView& view, std::span<const std::string> names) : view_(view) {
  std::vector<std::vector<NameCandidate>> found = par_link_collect_items(view, names);
  found_.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) found_.emplace(names[i], std::move(found[i]));
}

// For a cached name the pointer leads into `found_` and is valid as long as this cache lives; for
// other names the wrapped view decides.
const std::vector<NameCandidate>* CandidateCache::held_candidates(std::string_view name) const {
  auto it = found_.find(name);
  return it == found_.end() ? view_.held_candidates(name) : &it->second;
}

// Returns a copy for a cached name, so the caller may move from it without harming the cache;
// `held_candidates` avoids that copy.
std::vector<NameCandidate> CandidateCache::candidates_by_name(std::string_view name) const {
  auto it = found_.find(name);
  return it == found_.end() ? view_.candidates_by_name(name) : it->second;
}

// `closure` is taken by value because each task moves the path out of its own element. The move
// waits until the bytes are found, as the error text still needs the path.
ScopedResult<std::vector<ClosureFile>> par_fetch_products(const ProductPack* pack, const ProductFetch& fetch,
                                                          std::vector<std::pair<std::string, uint64_t>> closure) {
  return first_error_collect<ClosureFile>(closure.size(), [&](size_t i) -> ScopedResult<ClosureFile> {
    auto& [path, key] = closure[i];
    auto bytes = fetch ? fetch(pack, path) : product_bytes_for_path(pack, path);
    if (!bytes) return fail(ScopedError("scoped: no packed product for " + path));
    return ClosureFile{std::move(path), key, std::move(*bytes)};
  });
}

// Each result's `path` is a view into its `ClosureFile`, as the product's bytes are, so `files`
// must outlive the results and stay unmodified. Decoding comes before the block lookup, so a file
// that fails both reports the decode error.
ScopedResult<std::vector<DecodedClosureFile>> par_decode_products(const PriorView& view,
                                                                  std::span<const ClosureFile> files) {
  return first_error_collect<DecodedClosureFile>(files.size(), [&](size_t i) -> ScopedResult<DecodedClosureFile> {
    const ClosureFile& f = files[i];
    auto decoded = decode_product(f.bytes);
    if (!decoded) return fail(ScopedError("scoped: product decode (" + f.path + "): " + decoded.error().message));
    auto base = view.block_base(f.file_key);
    if (!base) return fail(ScopedError("scoped: " + f.path + " missing from the universe"));
    return DecodedClosureFile{f.path, *base, std::move(*decoded)};
  });
}

}  // namespace tembic
