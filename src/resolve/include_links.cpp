// Include-roots learning and reach serialisation.
#include "resolve/include_links.h"

#include <algorithm>
#include <unordered_map>

#include "base/seeded_hash.h"
#include "resolve/include_reach.h"
#include "resolve/resolve_drivers.h"

namespace tembic {

Status<> learn_include_roots(const ShardedInterner& interner, ResolutionTable& table,
                             std::span<const ReferenceItem> imports) {
  table.include_roots.clear();
  for (const auto& item : imports) {
    auto text = interner.intern_text(item.name_id);
    if (!text) return fail(text.error());
    const std::string_view t = *text;
    const size_t slash = t.rfind('/');
    // A text without a directory part says too little about where a root lies, so it is passed
    // over.
    if (slash == std::string_view::npos || slash == 0 || table.basenames.empty()) continue;
    const auto* list = table.files_named(t.substr(slash + 1));
    if (list == nullptr) continue;
    const size_t len = t.size();
    for (const auto& nf : *list) {
      const std::string_view p = nf.path;
      // For text "a/b.h" and path "src/a/b.h" the byte at index 3 must be '/', and the root is
      // "src". The length test has to come first, since the index would wrap below zero on a
      // shorter path. A path equal to the text has no root and is skipped.
      if (p.size() < len + 1 || p[p.size() - len - 1] != '/' || p.substr(p.size() - len) != t) continue;
      uint32_t& count = table.include_roots[p.substr(0, p.size() - len - 1)];
      if (count != 0xFFFFFFFFu) ++count;
    }
  }
  return Unit{};
}

// The first step that fails ends the run with its error. The table is not rolled back, so include
// roots learned by then stay in it.
Result<IncludeLinks> prepare_include_links(const ShardedInterner& interner, ResolutionTable& table,
                                           std::span<const ReferenceItem> imports,
                                           const std::function<void(std::string_view)>& trace) {
  auto note = [&](std::string_view m) {
    if (trace) trace(m);
  };
  note("link: include-roots learn");
  auto roots = learn_include_roots(interner, table, imports);
  if (!roots) return fail(roots.error());
  note("link: import-binding seed");
  auto seeded = seed_import_bindings(interner, table, imports);
  if (!seeded) return fail(seeded.error());
  note("link: include-reach build");
  IncludeLinks out;
  auto pairs = resolve_include_edges(interner, table, imports);
  if (!pairs) return fail(pairs.error());
  // The pairs move into the result first and the components are built from there; `pairs` must not
  // be read after this.
  out.pairs = std::move(*pairs);
  auto reach = tarjan_scc(out.pairs);
  if (!reach) return fail(reach.error());
  out.reach = std::move(*reach);
  note("link: include-reach done");
  return out;
}

// Nodes are numbered by the rank of their text, so the image depends neither on the interner's ids
// nor on the order of the pairs.
Result<std::vector<uint8_t>> serialize_include_reach(const ShardedInterner& interner,
                                                     std::span<const IncludePair> pairs) {
  std::vector<std::string_view> texts;
  texts.reserve(pairs.size() * 2);
  // Remembers which texts belong together, because sorting `texts` loses the pairing.
  std::vector<std::pair<std::string_view, std::string_view>> ends;
  ends.reserve(pairs.size());
  for (const auto& p : pairs) {
    auto s = interner.intern_text(p.source);
    if (!s) return fail(s.error());
    auto t = interner.intern_text(p.target);
    if (!t) return fail(t.error());
    texts.push_back(*s);
    texts.push_back(*t);
    ends.emplace_back(*s, *t);
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  std::unordered_map<std::string_view, uint32_t, SeededTextHash, std::equal_to<>> index;
  index.reserve(texts.size());
  // The list is sorted and unique here, so a position is the node number: with texts "a.h" and
  // "b.c", the pair from "b.c" to "a.h" becomes edge (1, 0).
  for (uint32_t i = 0; i < texts.size(); ++i) index.emplace(texts[i], i);

  std::vector<std::pair<uint32_t, uint32_t>> edges;
  edges.reserve(ends.size());
  for (const auto& [s, t] : ends) {
    auto si = index.find(s);
    auto ti = index.find(t);
    // Both ends of every pair went into `texts`, so a miss means a broken invariant and is
    // reported instead of reading past the index.
    if (si == index.end() || ti == index.end()) return fail_msg("no entry found for key");
    edges.emplace_back(si->second, ti->second);
  }
  // encode_reach_file counts its offsets in one pass and needs the edges ordered by source; the
  // order also brings duplicates together for the erase.
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  return encode_reach_file(texts, edges);
}

}  // namespace tembic
