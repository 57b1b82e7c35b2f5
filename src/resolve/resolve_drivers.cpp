// Resolve drivers: batch rows and tallies; chunked parallel passes over the
// import references joined in chunk order.
#include "resolve/resolve_drivers.h"

#include <algorithm>
#include <optional>

#include "base/parallel.h"
#include "base/xxh3.h"

namespace tembic {
namespace {

// Outcome totals are 64-bit but a row holds 32 bits. A plain cast would turn 0x100000000 into 0,
// which reads as no candidate at all; clamping gives 0xFFFFFFFF instead.
uint32_t saturate_u32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// Runs `work(chunk, out)` for every chunk of `items` on the pool; returns the
// per-chunk outputs in chunk order, or the first chunk's error.
template <class Out, class Work>
Result<std::vector<Out>> run_chunks(std::span<const ReferenceItem> items, Work work) {
  const size_t threads = static_cast<size_t>(std::max(1, par::max_concurrency()));
  const size_t c = resolve_chunk_length(items.size(), threads);
  // Rounds up so that a short tail gets its own chunk: 9 items on 4 threads give c = 2 and 5
  // chunks, the last holding 1 item. Empty input gives c = 1 and 0 chunks, hence an empty result.
  const size_t chunks = (items.size() + c - 1) / c;
  // Each chunk writes only its own slot of both vectors, so the workers need no lock and the order
  // does not depend on scheduling.
  std::vector<Out> outs(chunks);
  std::vector<std::optional<Error>> errors(chunks);
  par::parallel_for(size_t{0}, chunks, [&](size_t i) {
    const size_t begin = i * c;
    const size_t len = std::min(c, items.size() - begin);
    Status<> st = work(items.subspan(begin, len), outs[i]);
    if (!st) errors[i] = st.error();
  });
  // A failing chunk does not stop the others. Scanning by index after the loop makes the reported
  // error that of the lowest failing chunk, whichever finished first.
  for (auto& e : errors) {
    if (e) return fail(std::move(*e));
  }
  return outs;
}

}  // namespace

void seed_type_bases(const ShardedInterner& interner, ResolutionTable& table,
                     std::span<const ReferenceItem> implementations, const SourceName& name_of) {
  std::unordered_map<uint64_t, std::vector<InternId>> bases;
  for (const auto& item : implementations) {
    if (item.kind != kRefImplements) continue;
    auto name = name_of(item.source);
    if (!name) continue;
    const InternId type = interner.intern_find(*name);
    // Id 0 means the type's name was never interned, so no reference can carry it as a qualifier
    // and its bases would never be looked up.
    if (type == 0) continue;
    auto& list = bases[binding_key(item.path_id, type)];
    // Keeps the first position of a repeated base: A, B, A gives A, B. The order matters because
    // resolve_item tries the bases in turn and stops at the first that owns a candidate.
    if (std::find(list.begin(), list.end(), item.name_id) == list.end()) list.push_back(item.name_id);
  }
  table.type_bases = std::move(bases);
}

// The result is at least 1 because run_chunks divides by it. With n = 100 and 8 threads, per is 16
// and the length 7, which makes 15 chunks.
size_t resolve_chunk_length(size_t n, size_t threads) {
  if (threads == 0) threads = 1;
  const size_t per = 2 * threads;
  return std::max<size_t>(1, (n + per - 1) / per);
}

// Each item yields one row and raises one tally, so the tallies add up to the number of rows. The
// first error drops the whole batch.
Result<SequentialResolution> resolve_sequential(const ShardedInterner& interner, const ResolutionTable& table,
                                                std::span<const ReferenceItem> items, const ReturnTypeMap* returns,
                                                const IncludeReach* reach) {
  SequentialResolution out;
  ResolveScratch scratch;
  for (const auto& item : items) {
    auto o = resolve_item(interner, table, item, scratch, returns, reach);
    if (!o) return fail(o.error());
    auto name = interner.intern_text(item.name_id);
    if (!name) return fail(name.error());
    const uint32_t hash = static_cast<uint32_t>(xxh3_64(*name));
    if (o->resolved) {
      ResolvedRow r;
      r.source = item.source;
      r.target = o->target;
      r.span_start = item.span_start;
      r.span_end = item.span_end;
      r.candidates = saturate_u32(o->total);
      r.name_hash = hash;
      // Alternates hold only the low 32 bits of their node ids, unlike the 64-bit target.
      r.alternates = o->alternates;
      r.alternate_count = o->alternate_count;
      r.path = item.path_id;
      r.name = item.name_id;
      r.relation = o->relation;
      r.grade = o->grade;
      r.reason = o->reason;
      out.resolved.push_back(r);
      if (o->grade > kGradeTie) {
        ++out.tallies.resolved_confident;
      } else {
        ++out.tallies.resolved_tie;
      }
    } else {
      UnresolvedRow u;
      u.source = item.source;
      u.span_start = item.span_start;
      u.span_end = item.span_end;
      u.name_hash = hash;
      u.candidates = saturate_u32(o->total);
      u.path = item.path_id;
      u.name = item.name_id;
      u.relation = o->relation;
      // The total counts what is left after resolve_item's filtering, so a name whose definitions
      // are all ineligible for this reference also counts as external.
      u.external = o->total == 0;
      out.unresolved.push_back(u);
      if (o->total == 0) {
        ++out.tallies.external;
      } else {
        ++out.tallies.masked;
      }
    }
  }
  return out;
}

Result<std::vector<IncludePair>> resolve_include_edges(const ShardedInterner& interner, const ResolutionTable& table,
                                                       std::span<const ReferenceItem> imports) {
  auto chunks = run_chunks<std::vector<IncludePair>>(
      imports, [&](std::span<const ReferenceItem> run, std::vector<IncludePair>& out) -> Status<> {
        // One buffer per chunk: resolve_path_key rewrites it on each call, so workers could not
        // share it.
        std::string buffer;
        for (const auto& item : run) {
          if (item.kind != kRefImport) continue;
          auto hit = resolve_path_key(interner, table, item.path_id, item.name_id, buffer);
          if (!hit) return fail(hit.error());
          if (hit->path != 0 && item.path_id != 0) out.push_back({item.path_id, hit->path});
        }
        return Unit{};
      });
  if (!chunks) return fail(chunks.error());
  std::vector<IncludePair> pairs;
  for (auto& c : *chunks) pairs.insert(pairs.end(), c.begin(), c.end());
  return pairs;
}

Result<std::vector<ImportBinding>> collect_import_bindings(const ShardedInterner& interner,
                                                           const ResolutionTable& table,
                                                           std::span<const ReferenceItem> imports) {
  std::vector<ImportBinding> out;
  ResolveScratch scratch;
  for (const auto& item : imports) {
    auto o = resolve_item(interner, table, item, scratch, nullptr, nullptr);
    if (!o) return fail(o.error());
    if (!o->resolved || o->grade < kGradeConstrained) continue;
    // The grade alone is not enough: an import that names a file also gets kGradeConstrained, but
    // its target is a file node and not a definition. Results that came from an existing binding
    // are dropped here too.
    if (o->reason != kReasonQualifierMatch && o->reason != kReasonSameFile && o->reason != kReasonVisibleExport) continue;
    out.push_back({item.path_id, item.alias_id != 0 ? item.alias_id : item.name_id, o->target});
  }
  return out;
}

Status<> seed_import_bindings(const ShardedInterner& interner, ResolutionTable& table,
                              std::span<const ReferenceItem> imports) {
  // Workers only read the table while the pool runs; its maps are replaced after all chunks have
  // finished, and a failure leaves them untouched.
  const ResolutionTable& read_only = table;
  auto chunks = run_chunks<std::vector<ImportBinding>>(
      imports, [&](std::span<const ReferenceItem> run, std::vector<ImportBinding>& out) -> Status<> {
        auto got = collect_import_bindings(interner, read_only, run);
        if (!got) return fail(got.error());
        out = std::move(*got);
        return Unit{};
      });
  if (!chunks) return fail(chunks.error());
  std::unordered_map<uint64_t, uint64_t> bindings;
  for (const auto& list : *chunks) {
    // Chunks are walked in reference order, so the last import of a key wins just as in a
    // sequential pass.
    for (const auto& b : list) bindings[binding_key(b.file, b.name)] = b.node;
  }
  table.import_bindings = std::move(bindings);
  std::unordered_set<uint64_t> named;
  std::unordered_map<uint64_t, InternId> aliases;
  std::unordered_map<InternId, std::vector<InternId>> stars;
  // The id is 0 when no "*" was interned; the test in the loop then skips star handling, so that
  // an item with name id 0 is not taken for a star import.
  const InternId star = interner.intern_find("*");
  for (const auto& item : imports) {
    if (star != 0 && item.name_id == star && item.qualifier_id != 0) stars[item.path_id].push_back(item.qualifier_id);
    named.insert(binding_key(item.path_id, item.alias_id != 0 ? item.alias_id : item.name_id));
    // Recording the qualifier lets candidate_eligible accept an unqualified enum member whose
    // owner the file imports.
    if (item.qualifier_id != 0) named.insert(binding_key(item.path_id, item.qualifier_id));
    if (item.alias_id != 0) aliases[binding_key(item.path_id, item.alias_id)] = item.name_id;
  }
  table.imported_names = std::move(named);
  table.import_aliases = std::move(aliases);
  table.star_imports = std::move(stars);
  return Unit{};
}

}  // namespace tembic
