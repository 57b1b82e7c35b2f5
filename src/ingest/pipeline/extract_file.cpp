#include "ingest/pipeline/extract_file.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <tuple>

#include "base/static_text.h"
#include "base/utf8.h"
#include "base/xxh3.h"
#include "canonical/distinct_keys.h"
#include "core/node_ref.h"
#include "core/parsed_root.h"
#include "ingest/refs/embedded_regions.h"
#include "ingest/refs/macro_regions.h"
#include "ingest/pipeline/extraction_key.h"
#include "ingest/refs/definition_table.h"
#include "ingest/refs/derived_lists.h"
#include "ingest/pipeline/extraction_settings.h"
#include "ingest/refs/builtin_reference_tables.h"
#include "ingest/refs/reference_walk.h"
#include "ingest/refs/token_sketch.h"
#include "ingest/pipeline/walk_reuse.h"
#include "ingest/refs/span_lookup.h"
#include "ingest/pipeline/tree_cache.h"
#include "language/grammar_digest.h"
#include "language/header_language.h"
#include "outline/outline_walk.h"

namespace tembic {
namespace {

// One parsed region of a markup file: its own copy of the whole text, the
// region's language, and a tree whose positions are positions in the file.
struct EmbeddedRoot {
  ParsedRoot root;
};

// The language's outline extractor and reference table under the build's
// rules (a user reference table replaces the built-in one).
const CombinedExtractor* extractor_of(const CompiledRules& rules, QzLang lang) {
  return rules.outline_rules ? rules.outline_rules->extractor_for_language(lang) : nullptr;
}

const CompiledRefSpec* reference_table_of(const CompiledRules& rules, QzLang lang) {
  return reference_table_for_file(rules.ref_specs, lang);
}

// Parses the region with a parser of its own whose only included ranges are
// the region's, so the tree's positions are positions in the whole text.
std::optional<EmbeddedRoot> parse_region(const EmbeddedRegion& region, std::string_view text) {
  auto lang = lang_from_name(region.language);
  if (!lang.ok()) return std::nullopt;
  std::vector<TSRange> ranges;
  for (const Range48& r : region.ranges) {
    if (r.start_byte > UINT32_MAX || r.end_byte > UINT32_MAX || r.start_row > UINT32_MAX ||
        r.end_row > UINT32_MAX || r.start_column > UINT32_MAX || r.end_column > UINT32_MAX)
      return std::nullopt;
    ranges.push_back(TSRange{{static_cast<uint32_t>(r.start_row), static_cast<uint32_t>(r.start_column)},
                             {static_cast<uint32_t>(r.end_row), static_cast<uint32_t>(r.end_column)},
                             static_cast<uint32_t>(r.start_byte), static_cast<uint32_t>(r.end_byte)});
  }
  const TSLanguage* grammar = ts_language_of(*lang);
  if (grammar == nullptr || text.size() > UINT32_MAX) return std::nullopt;
  TSParser* parser = ts_parser_new();
  std::optional<EmbeddedRoot> out;
  uint32_t abi = ts_language_abi_version(grammar);
  if (ts_parser_set_included_ranges(parser, ranges.data(), static_cast<uint32_t>(ranges.size())) && abi >= 13 &&
      abi <= 15 && ts_parser_set_language(parser, grammar)) {
    TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
    if (tree != nullptr) out = EmbeddedRoot{ParsedRoot{std::string(text), *lang, TreePtr(tree)}};
  }
  ts_parser_delete(parser);
  return out;
}

void collect_error_spans(const ParsedRoot& root, std::vector<U32Pair>& spans) {
  ErrorNodeWalk walk(NodeRef{&root, root.root_node()});
  while (auto n = walk.next_error_node()) spans.emplace_back(n->start_byte(), n->end_byte());
}

// Error node count, merged spans and their byte total.
void account_errors(const ParsedRoot& root, const std::vector<EmbeddedRoot>& embedded, FileProduct& x) {
  bool any = ts_node_has_error(root.root_node());
  for (const EmbeddedRoot& e : embedded) any = any || ts_node_has_error(e.root.root_node());
  if (!any) return;
  std::vector<U32Pair> spans;
  collect_error_spans(root, spans);
  for (const EmbeddedRoot& e : embedded) collect_error_spans(e.root, spans);
  x.error_count = static_cast<uint32_t>(std::min<size_t>(spans.size(), UINT32_MAX));
  std::sort(spans.begin(), spans.end());
  for (const U32Pair& s : spans) {
    if (!x.error_spans.empty() && s.first <= x.error_spans.back().second)
      x.error_spans.back().second = std::max(x.error_spans.back().second, s.second);
    else
      x.error_spans.push_back(s);
  }
  for (const U32Pair& s : x.error_spans) x.error_bytes += s.second - s.first;
}

// Feeds every node of a tree to the sketches, for a language without a
// reference table.
void sign_only_walk(const ParsedRoot& root, SketchSet& sketches) {
  walk_pre_order(NodeRef{&root, root.root_node()}, [&](const NodeRef& n, uint16_t kind) {
    sign_tokens(sketches, n, kind);
    return false;
  });
}

// The nested pass of an outline extractor, fed by a reference walk.
struct NestedPass final : NodeObserver {
  NestedPass(const CombinedExtractor& extractor, const ParsedRoot& root) : collector(extractor, root) {}
  void observe(const NodeRef& node, uint16_t kind) override { collector.visit(node, kind); }
  NestedItemCollector collector;
};

uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto d = std::chrono::steady_clock::now() - since;
  return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Orders rows by span, equal spans in their order: the spans are sorted
// with the row index as the last key, and each row is moved once.
void sort_rows_by_span(std::vector<ReferenceRow>& rows) {
  auto span = [](const ReferenceRow& r) { return std::pair(r.start, r.end); };
  if (std::is_sorted(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return span(a) < span(b); }))
    return;
  std::vector<std::tuple<uint32_t, uint32_t, size_t>> keys;
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) keys.emplace_back(rows[i].start, rows[i].end, i);
  std::sort(keys.begin(), keys.end());
  std::vector<ReferenceRow> sorted;
  sorted.reserve(rows.size());
  for (const auto& key : keys) sorted.push_back(std::move(rows[std::get<2>(key)]));
  rows = std::move(sorted);
}

void intern_kinds(std::vector<OutlineItem>& items) {
  for (OutlineItem& item : items) {
    item.entry.kind = intern_static_text(item.entry.kind);
    for (OutlineMember& m : item.members) m.entry.kind = intern_static_text(m.entry.kind);
  }
}

}  // namespace

std::optional<FileProduct> extract_file(const CompiledRules& rules, std::string_view path, std::string_view text) {
  // The walks read node texts as UTF-8: other text gives no product.
  if (!is_valid_utf8(text)) return std::nullopt;
  // 1-2. Language (a header's from its text), extractor, reference table.
  auto lang = lang_of_source(path, text);
  if (!lang) return std::nullopt;
  const QzLang L = *lang;
  const CombinedExtractor* X = extractor_of(rules, L);
  const CompiledRefSpec* S = reference_table_of(rules, L);
  if (X == nullptr && S == nullptr) return std::nullopt;

  // 3-4. Grammar digest and parse. A grammar that yields no tree gives no
  // product for this file.
  const uint64_t G = grammar_digest(L);
  // A Rust file with macro calls is parsed once with their contents read
  // apart; one the tree cache may hold is parsed through it, with those
  // contents blanked.
  const TreeCacheSettings& cache = tree_cache_settings();
  WholeTextParse cached;
  if (cache.on && text.size() >= cache.min_size)
    cached = [&](std::string_view blanked) { return parse_with_tree_cache(L, path, blanked); };
  std::optional<RustFileParse> rust = parse_rust_file(text, L, cached);
  Result<ParsedRoot> parsed = rust ? Result<ParsedRoot>(std::move(rust->root)) : parse_with_tree_cache(L, path, text);
  if (!parsed.ok()) {
    (void)take_last_tree_for_path(path);
    return std::nullopt;
  }
  const ParsedRoot& R = *parsed;
  const NodeRef root{&R, R.root_node()};

  // 5. Embedded regions of markup files.
  std::vector<EmbeddedRoot> embedded;
  if (auto injectable = injectable_languages(L); injectable && !injectable->empty() && L.is_builtin()) {
    for (const EmbeddedRegion& region : embedded_regions(root, L.support_lang()))
      if (auto e = parse_region(region, text)) embedded.push_back(std::move(*e));
  }

  // Rust macro calls whose token trees read as items or expressions.
  const MacroRoots macros = rust ? std::move(rust->macros) : rust_macro_roots(R);

  FileProduct x;
  // 6. Error accounting.
  account_errors(R, embedded, x);

  // 7. The previous walk of this path; dropped unless walk reuse takes it.
  std::optional<ReuseBundle> previous = take_last_tree_for_path(path);

  // 8. Walk-reuse eligibility; only cache-held files are captured.
  const bool trace = walk_reuse_trace_on();
  const bool eligible = walk_reuse_setting() && L == QzLang::builtin(SupportLang::C) && embedded.empty() &&
                        decl_kinds_for_language(L) == nullptr && X != nullptr &&
                        !CombinedExtractor::any_rules(X->nested_rules) && S != nullptr && S->ref_table != nullptr &&
                        S->ref_table->requests.empty();
  const bool cache_held = eligible && cache.on && text.size() >= cache.min_size && tree_cache_contains(path);

  // 9. Extraction key.
  const uint64_t K = extraction_key(G, rules.digest);

  // 10. Outline of the file's own tree: spliced from the previous walk when
  // it can be, else walked in full.
  std::vector<RecoveryEvent> events;
  std::optional<std::vector<CapturedMatch>> captured_matches;
  std::optional<DirtyRegion> region;
  if (eligible && previous && previous->capture && previous->capture->reuse_key == K)
    region = compute_dirty_region(previous->capture->matches, *previous);
  // The nested pass of the file's own tree rides on its reference walk,
  // which visits every node anyway. Most trees hold no nested item, and then
  // the walk's rows stand; when it finds some, the definitions change and
  // the reference walks run again with them.
  const bool nested_in_reference_walk = X != nullptr && S != nullptr && embedded.empty() &&
                                        CombinedExtractor::any_rules(X->nested_rules);
  bool outline_spliced = false;
  if (region) {
    if (auto splice = splice_outline(*X, root, text, *previous->capture, *region, events, path, trace)) {
      if (cache_held) captured_matches = capture_matches(splice->matches);
      x.items = assemble_outline_items(std::move(splice->matches));
      outline_spliced = true;
    }
  }
  if (!outline_spliced && X != nullptr) {
    if (cache_held) {
      std::vector<OutlineMatch> matches = collect_outline_matches(*X, root, events);
      if (events.empty()) captured_matches = capture_matches(matches);
      x.items = assemble_outline_items(std::move(matches));
    } else if (nested_in_reference_walk) {
      x.items = assemble_outline_items(collect_outline_matches(*X, root, events));
    } else {
      x.items = run_outline_extractor(*X, root, events);
    }
  }
  for (const RecoveryEvent& e : events) x.swallow_recoveries.emplace_back(e.start_byte, e.lifted_items);

  // 11. Outline of the embedded roots, merged into document order.
  for (const EmbeddedRoot& e : embedded) {
    const CombinedExtractor* EX = extractor_of(rules, e.root.language);
    if (EX == nullptr) continue;
    std::vector<RecoveryEvent> scratch;
    auto more = run_outline_extractor(*EX, NodeRef{&e.root, e.root.root_node()}, scratch);
    for (OutlineItem& item : more) x.items.push_back(std::move(item));
  }
  if (X != nullptr) {
    for (const MacroRoot& m : macros.items) {
      for (const TSNode& n : m.outlined) {
        std::vector<RecoveryEvent> scratch;
        for (OutlineItem& item : run_outline_extractor(*X, NodeRef{&m.root, n}, scratch))
          x.items.push_back(std::move(item));
      }
      for (const TSNode& n : m.bodies) {
        std::vector<RecoveryEvent> scratch;
        // The impl or trait itself is the file's own: it lends its members
        // to that one. Where the file gives none (an impl inside a function
        // body), its items are no definitions either.
        for (OutlineItem& item : run_outline_extractor(*X, NodeRef{&m.root, n}, scratch)) {
          if (item.entry.start_byte == ts_node_start_byte(n) && item.entry.kind == ts_node_type(n))
            (void)join_members_of_same_item(x.items, item);
          else
            x.items.push_back(std::move(item));
        }
      }
    }
  }
  if (!embedded.empty() || !macros.items.empty())
    std::stable_sort(x.items.begin(), x.items.end(), [](const OutlineItem& a, const OutlineItem& b) {
      return std::pair(a.entry.start_byte, a.entry.end_byte) < std::pair(b.entry.start_byte, b.entry.end_byte);
    });
  intern_kinds(x.items);

  // 12-13. Definition tables and the callables to sketch.
  DefinitionTables tables = build_definition_tables(x.items);
  std::vector<DefinitionSpan> targets = sketch_targets(tables.spans, definition_kinds(x.items));

  // 14. Reference walks: the file's own tree (spliced when the outline was),
  // then each embedded root.
  std::vector<ReferenceRow> rows;
  std::vector<DeclFact> facts;
  std::vector<RequestRow> requests;
  std::optional<ReferenceSplice> ref_splice;
  std::unique_ptr<WalkCapture> pending_capture;
  uint64_t capture_ms = 0, finalize_ms = 0;
  if (outline_spliced)
    ref_splice = splice_references(root, text, *previous->capture, *region, *S, tables, targets, G, path, trace);
  // Without the splice every target is sketched by the full walk.
  std::optional<SketchSet> sketches;
  if (!ref_splice && !targets.empty()) sketches = new_token_sketches(std::move(targets), G);
  if (sketches) splice_token_sketches(*sketches, macros.tokens, text);
  SketchSet* sketch_ptr = sketches ? &*sketches : nullptr;
  if (S != nullptr) {
    WalkRows out;
    if (ref_splice) {
      out.pending = std::move(ref_splice->pending);
      out.locals = std::move(ref_splice->locals);
      x.sketches = std::move(ref_splice->sketches);
    } else if (nested_in_reference_walk) {
      NestedPass nested(*X, R);
      extract_references(root, std::nullopt, *S, decl_kinds_for_language(L), tables.spans, tables.records, out,
                         facts, requests, sketch_ptr, &nested);
      if (std::vector<OutlineItem> found = nested.collector.take(); !found.empty()) {
        intern_kinds(found);
        for (OutlineItem& item : found) x.items.push_back(std::move(item));
        tables = build_definition_tables(x.items);
        targets = sketch_targets(tables.spans, definition_kinds(x.items));
        sketches.reset();
        if (!targets.empty()) sketches = new_token_sketches(std::move(targets), G);
        if (sketches) splice_token_sketches(*sketches, macros.tokens, text);
        sketch_ptr = sketches ? &*sketches : nullptr;
        out = WalkRows{};
        facts.clear();
        requests.clear();
        extract_references(root, std::nullopt, *S, decl_kinds_for_language(L), tables.spans, tables.records, out,
                           facts, requests, sketch_ptr);
      }
    } else {
      extract_references(root, std::nullopt, *S, decl_kinds_for_language(L), tables.spans, tables.records, out,
                         facts, requests, sketch_ptr);
    }
    // Capture the raw walk before the merge consumes it.
    auto capture_started = std::chrono::steady_clock::now();
    bool local_fit = std::all_of(out.locals.begin(), out.locals.end(),
                                 [](const LocalName& l) { return l.start <= UINT32_MAX && l.end <= UINT32_MAX; });
    if (cache_held && captured_matches && local_fit) {
      auto capture = std::make_unique<WalkCapture>();
      capture->matches = std::move(*captured_matches);
      capture->refs = capture_refs(out.pending);
      capture->local_names = capture_local_names(out.locals);
      // Sketches of the full walk are finished below; the splice's are final.
      if (ref_splice) capture->sketches = x.sketches;
      capture->definition_spans = captured_definition_spans(tables.spans);
      capture->source_digest = xxh3_64(text);
      capture->reuse_key = K;
      pending_capture = std::move(capture);
    }
    if (trace) capture_ms = elapsed_ms(capture_started);
    auto finalize_started = std::chrono::steady_clock::now();
    append_unique_rows(std::move(out.pending), std::move(out.locals), rows);
    if (trace) finalize_ms = elapsed_ms(finalize_started);
  } else if (sketch_ptr != nullptr) {
    sign_only_walk(R, *sketch_ptr);
  }
  for (const EmbeddedRoot& e : embedded) {
    const QzLang E = e.root.language;
    if (sketch_ptr != nullptr) restart_token_sketches(*sketch_ptr, grammar_digest(E));
    const CompiledRefSpec* SE = reference_table_of(rules, E);
    if (SE != nullptr) {
      WalkRows out;
      extract_references(NodeRef{&e.root, e.root.root_node()}, std::nullopt, *SE, decl_kinds_for_language(E),
                         tables.spans, tables.records, out, facts, requests, sketch_ptr);
      append_unique_rows(std::move(out.pending), std::move(out.locals), rows);
    } else if (sketch_ptr != nullptr) {
      sign_only_walk(e.root, *sketch_ptr);
    }
  }
  // The main walk has signed the tokens of the macro calls already.
  if (S != nullptr) {
    WalkRows out;
    for (const std::vector<MacroRoot>* group : {&macros.items, &macros.expressions})
      for (const MacroRoot& m : *group)
        for (const TSNode& n : m.nodes)
          extract_references(NodeRef{&m.root, n}, std::nullopt, *S, decl_kinds_for_language(L), tables.spans,
                             tables.records, out, facts, requests, nullptr);
    append_unique_rows(std::move(out.pending), std::move(out.locals), rows);
  }
  if (sketches) x.sketches = finish_token_sketches(std::move(*sketches));
  if (pending_capture) {
    auto store_started = std::chrono::steady_clock::now();
    if (!ref_splice) pending_capture->sketches = x.sketches;
    tree_cache_store(path, std::move(pending_capture));
    if (trace) capture_ms += elapsed_ms(store_started);
  }
  if (trace && S != nullptr) {
    walk_reuse_trace(path, "capture+store " + std::to_string(capture_ms) + " ms");
    walk_reuse_trace(path, "finalize " + std::to_string(finalize_ms) + " ms");
  }
  if (!embedded.empty() || !macros.empty()) sort_rows_by_span(rows);

  // 15. Derived lists.
  std::vector<RowReceiverType> receivers = join_receiver_types(rows, build_receiver_types(facts));
  x.rows.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    ReferenceRow& r = rows[i];
    ProductRow& out = x.rows.emplace_back();
    out.name = std::move(r.name);
    out.arguments = std::move(r.arguments);
    out.alias = std::move(r.alias);
    out.qualifier = std::move(r.qualifier);
    out.receiver_name = std::move(r.receiver_name);
    out.receiver_type = std::move(receivers[i].type);
    out.scope = static_cast<uint32_t>(r.scope);
    out.start = r.start;
    out.end = r.end;
    out.category = r.category;
    out.qualifier_kind = r.qualifier_kind;
    out.receiver_type_role = out.receiver_type ? receivers[i].role : 255;
  }
  for (auto& [index, params] : collect_entity_params(facts, tables.spans)) {
    ProductEntityParams g;
    g.definition_index = index;
    for (EntityParam& p : params) g.params.emplace_back(std::move(p.name), std::move(p.type));
    x.entity_params.push_back(std::move(g));
  }
  for (ReturnType& r : collect_returns(facts)) x.returns.emplace_back(std::move(r.name), std::move(r.type));
  for (RequestRow& r : requests)
    x.requests.push_back(ProductRequest{std::move(r.method), std::move(r.target), static_cast<uint32_t>(r.scope),
                                        r.start, r.end});

  // Keys of definitions that would repeat an earlier one's. In C, two
  // definitions of one key in one file are the preprocessor's alternatives
  // of one definition (the branches of an `#if`): they stay one node, so a
  // tree of C keeps the nodes and edges it had.
  if (L != QzLang::builtin(SupportLang::C))
    assign_distinct_keys(x.items, text, HeaderSyntax{.hash_comments = L == QzLang::builtin(SupportLang::Python)});

  // Digests.
  x.content_digest = content_digest(text);
  x.extraction_key = K;
  return x;
}

}  // namespace tembic
