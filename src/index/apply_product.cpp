/*
 * Turns one file's product into graph nodes, structural edges and the rows the link reads. Two
 * adapters, one over an owned product and one over a decoded view, offer the same member functions
 * to the template apply_source, so both forms pass through identical steps. Node ids are made
 * first, because the later rows find their node by an index into that result. The public functions
 * differ in where the product comes from and which outputs they keep; a null `others` leaves just
 * nodes, edges and references.
 */
#include "index/apply_product.h"

#include <string>

#include "language/qz_lang.h"

namespace tembic {

namespace {

// An absent text becomes id 0 without a call to the interner, so 0 in a reference row stands for
// "no text". A text that is present but empty still goes through the interner.
Result<uint32_t> intern_optional(ShardedInterner& interner, const std::optional<std::string_view>& s) {
  if (!s) return uint32_t{0};
  auto id = interner.intern_name(*s);
  if (!id) return fail(std::move(id).error());
  return uint32_t{*id};
}

// The owned and the in-place forms of a product, seen through one interface.
struct OwnedSource {
  // Borrowed: the product has to stay alive and unchanged while the source is in use.
  const FileProduct& p;

  std::span<const OutlineItem> items() const { return p.items; }
  template <class F>
  void each_return(F f) const {
    for (const auto& [a, b] : p.returns) f(std::string_view(a), std::string_view(b));
  }
  bool has_param_lists() const { return !p.entity_params.empty(); }
  template <class F>
  void each_param_list(F f) const {
    for (const ProductEntityParams& e : p.entity_params) {
      std::vector<std::string> names;
      names.reserve(e.params.size());
      // Just the first half of each parameter pair is kept; the second plays no part in the row.
      for (const auto& pr : e.params) names.push_back(pr.first);
      f(e.definition_index, std::move(names));
    }
  }
  std::span<const SketchRecord> sketches() const { return p.sketches; }
  template <class F>
  void each_request(F f) const {
    for (const ProductRequest& r : p.requests) f(std::string_view(r.method), std::string_view(r.target), r.scope, r.start, r.end);
  }
  size_t row_count() const { return p.rows.size(); }
  RowFields row(size_t i) const { return row_fields(p.rows[i]); }
  template <class F>
  void each_argument(size_t i, F f) const {
    for (const CallArgument& a : p.rows[i].arguments) f(a);
  }
};

struct ViewSource {
  const ProductView& v;
  // Built once at construction, because items() returns a span and needs storage that lives as
  // long as the source. It must stay declared after `v`, which its initializer reads.
  std::vector<OutlineItem> owned = owned_items(v);

  std::span<const OutlineItem> items() const { return owned; }
  template <class F>
  void each_return(F f) const {
    for (const auto& [a, b] : v.returns) f(a, b);
  }
  bool has_param_lists() const { return !v.entity_params.empty(); }
  template <class F>
  void each_param_list(F f) const {
    for (const EntityParamsView& e : v.entity_params) {
      std::vector<std::string> names;
      names.reserve(e.params.size());
      for (const auto& pr : e.params) names.emplace_back(pr.first);
      f(e.definition_index, std::move(names));
    }
  }
  std::span<const SketchRecord> sketches() const { return v.sketches; }
  template <class F>
  void each_request(F f) const {
    for (const RequestView& r : v.requests) f(r.method, r.target, r.scope, r.start, r.end);
  }
  size_t row_count() const { return v.rows.size(); }
  RowFields row(size_t i) const {
    // Copied field by field; a field that apply_source starts to read has to be added here too, or
    // the decoded form would give other rows than the owned one.
    const ProductRowView& r = v.rows[i];
    RowFields f;
    f.scope = r.scope;
    f.name = r.name;
    f.category = r.category;
    f.start = r.start;
    f.end = r.end;
    f.qualifier_kind = r.qualifier_kind;
    f.qualifier = r.qualifier;
    f.alias = r.alias;
    f.receiver_name = r.receiver_name;
    f.receiver_type = r.receiver_type;
    f.receiver_type_role = r.receiver_type_role;
    return f;
  }
  template <class F>
  void each_argument(size_t i, F f) const {
    // Each call starts a new reader for its row, and the loop ends at the first empty result.
    ProductEntryReader reader(v, v.rows[i]);
    while (auto a = reader.next()) f(*a);
  }
};

// Runs the numbered steps for either source. A failure returns at once and undoes nothing, so the
// writer and the lists may then hold part of the file. With `others` null, steps 1 and 5 and the
// call arguments are skipped.
template <class Source>
Result<std::vector<CanonicalRow>> apply_source(ShardedInterner& interner, std::string_view path, const Source& src,
                                               GraphWriter& w, std::vector<RefRow>& refs, PendingRows* others) {
  // 1. File-level return-type pairs.
  if (others != nullptr) src.each_return([&](std::string_view a, std::string_view b) {
      others->rets.push_back(RetRow{std::string(a), std::string(b)});
    });

  // 2-4. Nodes and structural edges; identities are unique within the file.
  w.clear_identity_index();
  // A position in these rows is what the product's scopes and definition indices refer to, so the
  // order must not change before the last lookup.
  auto rows_made = compute_canonical_ids(w, path, src.items());
  if (!rows_made) return rows_made;
  const std::vector<CanonicalRow>& rows = *rows_made;
  auto node_of = [&](uint32_t index) -> std::optional<uint64_t> {
    // With 3 rows, indices 0 to 2 give a node and 3 gives none; callers then drop the entry
    // instead of failing the file.
    if (index >= rows.size()) return std::nullopt;
    return rows[index].node;
  };
  auto path_id = interner.intern_name(path);
  if (!path_id) return fail(std::move(path_id).error());

  // 5. Parameter lists (Python only), signatures, request sites.
  if (others != nullptr) {
    // The language is judged from the path alone; for other languages, lists present in the
    // product are ignored.
    if (src.has_param_lists() && lang_of_path(path) == QzLang::builtin(SupportLang::Python)) {
      src.each_param_list([&](uint32_t index, std::vector<std::string> names) {
        auto node = node_of(index);
        // A definition without parameters gives no row.
        if (node && !names.empty()) others->params.push_back(ParamRow{std::move(names), *node});
      });
    }
    for (const SketchRecord& s : src.sketches())
      if (auto node = node_of(s.definition)) others->sigs.push_back(SigRow{s.sketch, *node, s.shingles});
    src.each_request([&](std::string_view method, std::string_view target, uint32_t scope, uint32_t start, uint32_t end) {
      if (auto node = node_of(scope))
        others->reqs.push_back(RequestSiteRow{std::string(method), std::string(target), *node, start, end});
    });
  }

  // 6. References in row order.
  for (size_t i = 0, n = src.row_count(); i < n; ++i) {
    const RowFields f = src.row(i);
    auto owner = node_of(f.scope);
    // Skipped before any interning, so a row without an owner adds neither arguments nor names.
    if (!owner) continue;
    // These are exactly the categories that end up with kind 0 below. Category 0 or 7 collects
    // arguments, while 1 to 4 do not.
    if (others != nullptr && (f.category == 0 || f.category >= 5)) {
      // Records just whether a receiver name is present, not the name; the value is the same for
      // all arguments of this row.
      const uint8_t flag = f.receiver_name ? 1 : 0;
      src.each_argument(i, [&](const CallArgument& a) {
        const uint8_t kind = static_cast<uint8_t>(a.cls);
        // A skipped argument does not renumber the others, since each row carries the argument's
        // own position.
        if (kind > 2) return;
        others->args.push_back(ArgRow{a.text, a.keyword, *owner, f.start, f.end, a.position, kind, flag});
      });
    }
    auto name_id = interner.intern_name(f.name);
    // One failed text ends the whole file, not just this row; rows already appended stay in
    // `refs`.
    if (!name_id) return fail(std::move(name_id).error());
    auto qualifier_id = intern_optional(interner, f.qualifier);
    if (!qualifier_id) return fail(std::move(qualifier_id).error());
    auto alias_id = intern_optional(interner, f.alias);
    if (!alias_id) return fail(std::move(alias_id).error());
    auto receiver_id = intern_optional(interner, f.receiver_type);
    if (!receiver_id) return fail(std::move(receiver_id).error());
    RefRow r;
    r.owner = *owner;
    r.pos1 = f.start;
    r.pos2 = f.end;
    // The link reads the qualifier (the record's first optional text) from
    // the second text id and the alias (its second) from the first.
    r.second_text_id = *qualifier_id;
    r.first_text_id = *alias_id;
    r.fourth_text_id = *receiver_id;
    r.path_id = *path_id;
    r.name_id = *name_id;
    // The role has meaning only beside a receiver type; without one the tag is 0xFF, whatever the
    // role field holds.
    r.tag = f.receiver_type ? f.receiver_type_role : uint8_t{0xFF};
    // Categories above 4 fold to 0: 4 stays 4, 5 becomes 0.
    r.kind = f.category <= 4 ? f.category : uint8_t{0};
    // The same folding with a limit of 3: a qualifier kind of 3 is kept, 4 becomes 0.
    r.flag = f.qualifier_kind <= 3 ? f.qualifier_kind : uint8_t{0};
    refs.push_back(r);
  }
  return rows_made;
}

}  // namespace

Result<std::vector<CanonicalRow>> apply_product(ShardedInterner& interner, std::string_view path, FileProduct&& product,
                                                GraphWriter& w, std::vector<RefRow>& refs, PendingRows* others) {
  // Takes the product over, so it is consumed even when applying fails, and the local outlives the
  // source that refers to it.
  const FileProduct p = std::move(product);
  return apply_source(interner, path, OwnedSource{p}, w, refs, others);
}

Result<std::vector<CanonicalRow>> apply_decoded_product(ShardedInterner& interner, std::string_view path,
                                                        const ProductView& product, GraphWriter& w,
                                                        std::vector<RefRow>& refs, PendingRows* others) {
  return apply_source(interner, path, ViewSource{product}, w, refs, others);
}

Status<> apply_product_once(ShardedInterner& interner, std::string_view path, std::optional<FileProduct>& slot,
                            GraphWriter& w, PendingRows& rows) {
  if (!slot) return fail_msg("applied once");
  FileProduct p = std::move(*slot);
  // Moving out of an optional leaves it engaged, so the reset is what makes a second call fail. It
  // comes before the work, so a failed application cannot be repeated either.
  slot.reset();
  auto made = apply_product(interner, path, std::move(p), w, rows.refs, &rows);
  if (!made) return fail(std::move(made).error());
  return Unit{};
}

Result<std::vector<CanonicalRow>> apply_parsed_encoded(ShardedInterner& interner, std::string_view path,
                                                       std::span<const uint8_t> record, GraphWriter& w,
                                                       PendingRows& rows) {
  auto view = decode_product(record);
  // A record that does not decode fails here, before the writer or the pending rows are touched.
  if (!view) return fail(std::move(view).error());
  return apply_decoded_product(interner, path, *view, w, rows.refs, &rows);
}

Status<> apply_product_discard(ShardedInterner& interner, std::string_view path, FileProduct&& product,
                               GraphWriter& w) {
  // Needed as a target although it is dropped; the reference texts are still interned and the
  // writer still gets the nodes.
  std::vector<RefRow> refs;
  auto made = apply_product(interner, path, std::move(product), w, refs, nullptr);
  if (!made) return fail(std::move(made).error());
  return Unit{};
}

Result<std::vector<uint64_t>> apply_product_ids(ShardedInterner& interner, std::string_view path,
                                                FileProduct&& product, GraphWriter& w) {
  std::vector<RefRow> refs;
  auto made = apply_product(interner, path, std::move(product), w, refs, nullptr);
  if (!made) return fail(std::move(made).error());
  std::vector<uint64_t> ids;
  ids.reserve(made->size());
  // Keeps the row order, so position i is the node of row i.
  for (const CanonicalRow& r : *made) ids.push_back(r.node);
  return ids;
}

}  // namespace tembic
