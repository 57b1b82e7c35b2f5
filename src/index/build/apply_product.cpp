/*
 * Applies one file's product to a graph writer and collects the rows for the link. OwnedSource and
 * ViewSource hide whether the product is held in memory or read from a record, and apply_source
 * does the work once for both. It makes the nodes first, then uses their positions to attach
 * parameters, sketches, requests and references. The meaning of reference and argument fields is
 * left to the shared helpers of the resolve code, so this code decides only order, ownership and
 * what is skipped. The remaining functions are thin entry points over that path.
 */
#include "index/build/apply_product.h"

#include <string>

#include "language/qz_lang.h"
#include "resolve/reference_rows.h"

namespace tembic {

namespace {

// The owned and the in-place forms of a product, seen through one interface.
struct OwnedSource {
  // Refers to the caller's product and copies nothing; apply_product keeps that product in a local
  // for the whole call.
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
      for (const auto& pr : e.params) names.push_back(pr.first);
      // The list is built afresh for each entity and handed over, so the receiver may keep it
      // without another copy.
      f(e.definition_index, std::move(names));
    }
  }
  std::span<const SketchRecord> sketches() const { return p.sketches; }
  template <class F>
  void each_request(F f) const {
    for (const ProductRequest& r : p.requests) f(std::string_view(r.method), std::string_view(r.target), r.scope, r.start, r.end);
  }
  size_t row_count() const { return p.rows.size(); }
  // Lets the caller test the owner before it asks for the full fields of the row.
  uint32_t row_scope(size_t i) const { return p.rows[i].scope; }
  ReferenceRowFields row_fields_at(size_t i) const { return reference_row_fields(p.rows[i]); }
  template <class F>
  void each_argument(size_t i, F f) const {
    for (const CallArgument& a : p.rows[i].arguments) f(a);
  }
};

struct ViewSource {
  const ProductView& v;
  // The view's items are converted up front so that items() can hand out a span; the span is valid
  // only while this source lives. The member depends on `v` being initialized first.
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
      // Constructs a string of its own for each name, so the list does not depend on the view once
      // it is passed on.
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
  uint32_t row_scope(size_t i) const { return v.rows[i].scope; }
  // Goes through the same named helper as the owned form, which gives both forms one field type
  // for the steps that follow.
  ReferenceRowFields row_fields_at(size_t i) const { return reference_row_fields(v.rows[i]); }
  template <class F>
  void each_argument(size_t i, F f) const {
    ProductEntryReader reader(v, v.rows[i]);
    while (auto a = reader.next()) f(*a);
  }
};

// Works in a fixed order: the identity index is cleared before ids are computed, and ids exist
// before anything asks for a node. There is no rollback, so after an error the caller has to treat
// the writer and lists as partly filled.
template <class Source>
Result<std::vector<CanonicalRow>> apply_source(ShardedInterner& interner, std::string_view path, const Source& src,
                                               GraphWriter& w, std::vector<RefRow>& refs, PendingRows* others) {
  // 1. File-level return-type pairs.
  if (others != nullptr) src.each_return([&](std::string_view a, std::string_view b) {
      // Makes strings of its own, because the row stays in the list after the product or view is
      // gone.
      others->rets.push_back(RetRow{std::string(a), std::string(b)});
    });

  // 2-4. Nodes and structural edges; identities are unique within the file.
  w.clear_identity_index();
  auto rows_made = compute_canonical_ids(w, path, src.items());
  if (!rows_made) return rows_made;
  // A reference into the result that is returned at the end; the lookup below reads through it, so
  // the result must not be moved earlier.
  const std::vector<CanonicalRow>& rows = *rows_made;
  auto node_of = [&](uint32_t index) -> std::optional<uint64_t> {
    // An index equal to the row count is already out of range: with 5 rows, 4 is the last that
    // finds a node.
    if (index >= rows.size()) return std::nullopt;
    return rows[index].node;
  };
  // Interned once per file and reused for each reference row; it happens even when the file has no
  // references.
  auto path_id = interner.intern_name(path);
  if (!path_id) return fail(std::move(path_id).error());

  // 5. Parameter lists (Python only), signatures, request sites.
  if (others != nullptr) {
    // Both conditions must hold; the path decides the language, so a Python product under another
    // kind of path gives no parameter rows.
    if (src.has_param_lists() && lang_of_path(path) == QzLang::builtin(SupportLang::Python)) {
      src.each_param_list([&](uint32_t index, std::vector<std::string> names) {
        auto node = node_of(index);
        // The names are moved only after both tests pass; an unknown definition or an empty list
        // leaves nothing behind.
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
    auto owner = node_of(src.row_scope(i));
    // Drops the reference together with its arguments, and none of its texts reach the interner.
    if (!owner) continue;
    const ReferenceRowFields fields = src.row_fields_at(i);
    // Arguments are read only when someone collects them and the category passes them; the
    // reference row itself is made in either case.
    if (others != nullptr && reference_passes_arguments(fields.category)) {
      src.each_argument(i, [&](const CallArgument& a) {
        // The helper may decline an argument; that one is left out and the loop goes on with the
        // next.
        if (auto row = argument_row_of(fields, a, *owner)) others->args.push_back(std::move(*row));
      });
    }
    auto r = reference_row_of(interner, fields, *owner, *path_id);
    // A failure here ends the file, with the rows of earlier references still in the list.
    if (!r) return fail(std::move(r).error());
    refs.push_back(*r);
  }
  // Given back whole, so callers can pair each item's position with its node.
  return rows_made;
}

}  // namespace

Result<std::vector<CanonicalRow>> apply_product(ShardedInterner& interner, std::string_view path, FileProduct&& product,
                                                GraphWriter& w, std::vector<RefRow>& refs, PendingRows* others) {
  // The move empties the caller's product whether or not the application succeeds.
  const FileProduct p = std::move(product);
  return apply_source(interner, path, OwnedSource{p}, w, refs, others);
}

Result<std::vector<CanonicalRow>> apply_decoded_product(ShardedInterner& interner, std::string_view path,
                                                        const ProductView& product, GraphWriter& w,
                                                        std::vector<RefRow>& refs, PendingRows* others) {
  // The view stays the caller's and must remain valid, with the record behind it, until this
  // returns.
  return apply_source(interner, path, ViewSource{product}, w, refs, others);
}

Status<> apply_product_once(ShardedInterner& interner, std::string_view path, std::optional<FileProduct>& slot,
                            GraphWriter& w, PendingRows& rows) {
  if (!slot) return fail_msg("applied once");
  FileProduct p = std::move(*slot);
  // Emptied before applying: after a failure the slot is also empty, and another call gives the
  // error above.
  slot.reset();
  auto made = apply_product(interner, path, std::move(p), w, rows.refs, &rows);
  if (!made) return fail(std::move(made).error());
  return Unit{};
}

Result<std::vector<CanonicalRow>> apply_parsed_encoded(ShardedInterner& interner, std::string_view path,
                                                       std::span<const uint8_t> record, GraphWriter& w,
                                                       PendingRows& rows) {
  auto view = decode_product(record);
  if (!view) return fail(std::move(view).error());
  // The view lives only in this function, which suffices because applying finishes before it
  // returns.
  return apply_decoded_product(interner, path, *view, w, rows.refs, &rows);
}

Status<> apply_product_discard(ShardedInterner& interner, std::string_view path, FileProduct&& product,
                               GraphWriter& w) {
  std::vector<RefRow> refs;
  // The null argument turns off the other link inputs; nodes, edges and interned names are still
  // produced.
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
  // Reduces each row to its node id without filtering, so the result has as many entries as there
  // are rows.
  for (const CanonicalRow& r : *made) ids.push_back(r.node);
  return ids;
}

}  // namespace tembic
