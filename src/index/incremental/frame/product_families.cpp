/*
 * Compares two decoded products of a file, one family at a time, and names the first family that
 * differs. `first_moved_family` walks a caller's ordered list and asks `family_agrees`, which
 * compares header fields, sizes or whole lists. List elements are paired by position, so the same
 * elements in another order count as a change. No state is kept, and the names returned are string
 * literals that outlive both products.
 */
#include "index/incremental/frame/product_families.h"

#include <algorithm>

namespace tembic {

namespace {

// The sizes are compared first because this form of `std::equal` takes its length from `a` alone:
// with 3 elements against 2 it would read past the end of `b`.
template <class T, class Eq>
bool lists_agree(const std::vector<T>& a, const std::vector<T>& b, Eq eq) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), eq);
}

bool entries_agree_outline(const EntryView& a, const EntryView& b) {
  return a.role == b.role && a.symbol_type == b.symbol_type && a.name == b.name && a.signature == b.signature &&
         a.key == b.key && a.kind == b.kind;
}

// Members are matched in order and with their visibility, so making one member private is enough
// to make the items differ.
bool items_agree_outline(const ItemView& a, const ItemView& b) {
  return entries_agree_outline(a.entry, b.entry) && a.is_import == b.is_import && a.is_exported == b.is_exported &&
         lists_agree(a.members, b.members, [](const MemberView& x, const MemberView& y) {
           return entries_agree_outline(x.entry, y.entry) && x.is_public == y.is_public;
         });
}

// The definition set leaves out the role tag and the third text (the kind).
bool entries_agree_definition(const EntryView& a, const EntryView& b) {
  return a.name == b.name && a.signature == b.signature && a.key == b.key && a.symbol_type == b.symbol_type;
}

// Tests a subset of what `items_agree_outline` tests. A change only in role or kind passes here
// and fails there, so a list holding the outline family need not hold this one.
bool items_agree_definition(const ItemView& a, const ItemView& b) {
  return entries_agree_definition(a.entry, b.entry) && a.is_import == b.is_import &&
         a.is_exported == b.is_exported &&
         lists_agree(a.members, b.members, [](const MemberView& x, const MemberView& y) {
           return entries_agree_definition(x.entry, y.entry) && x.is_public == y.is_public;
         });
}

// Walks both argument lists in step, each reader over its own product and row.
bool arguments_agree(const ProductView& pa, const ProductRowView& a, const ProductView& pb,
                     const ProductRowView& b) {
  if (a.argument_count != b.argument_count) return false;
  ProductEntryReader ra(pa, a), rb(pb, b);
  for (;;) {
    std::optional<CallArgument> x = ra.next(), y = rb.next();
    // Comparing the optionals also catches a list that ends early: a value never equals an empty
    // optional.
    if (x != y) return false;
    // Both are equal at this point, so an empty `x` means both lists ended together.
    if (!x) return true;
  }
}

bool reference_fields_agree(const ProductView& pa, const ProductView& pb) {
  if (pa.rows.size() != pb.rows.size()) return false;
  for (size_t i = 0; i < pa.rows.size(); ++i) {
    const ProductRowView& a = pa.rows[i];
    const ProductRowView& b = pb.rows[i];
    // The rows' `start` and `end` are left out, so a reference that only moved still agrees. The
    // argument walk comes last and is skipped once a plain field differs.
    if (a.scope != b.scope || a.name != b.name || a.category != b.category || a.qualifier_kind != b.qualifier_kind ||
        a.receiver_type_role != b.receiver_type_role || a.qualifier != b.qualifier || a.alias != b.alias ||
        a.receiver_name != b.receiver_name || a.receiver_type != b.receiver_type ||
        !arguments_agree(pa, a, pb, b))
      return false;
  }
  return true;
}

}  // namespace

std::string_view product_family_name(ProductFamily f) {
  switch (f) {
    case ProductFamily::GrammarDigest: return "grammar digest";
    case ProductFamily::ErrorAccounting: return "error accounting";
    case ProductFamily::ErrorSpanCount: return "error span count";
    case ProductFamily::SwallowRecoveries: return "swallow recoveries";
    case ProductFamily::EntityParams: return "entity params";
    case ProductFamily::Returns: return "returns";
    case ProductFamily::NearCloneSketches: return "near-clone sketches";
    case ProductFamily::RequestSites: return "request sites";
    case ProductFamily::OutlineItems: return "outline items";
    case ProductFamily::DefinitionSet: return "definition set";
    case ProductFamily::ReferenceCount: return "reference count";
    case ProductFamily::ReferenceFields: return "reference fields";
  }
  // Reached only by a value that is no enumerator, as each of them returns above.
  return "";
}

bool family_agrees(ProductFamily f, const ProductView& a, const ProductView& b) {
  switch (f) {
    case ProductFamily::GrammarDigest: return a.header.extraction_key == b.header.extraction_key;
    case ProductFamily::ErrorAccounting:
      return a.header.error_count == b.header.error_count && a.header.error_bytes == b.header.error_bytes;
    // Only the number counts, so error spans may move freely.
    case ProductFamily::ErrorSpanCount: return a.error_spans.size() == b.error_spans.size();
    // Only the second half of each pair is compared: (10, 2) and (14, 2) agree, (10, 2) and (10,
    // 3) do not.
    case ProductFamily::SwallowRecoveries:
      return lists_agree(a.swallow_recoveries, b.swallow_recoveries,
                         [](const U32Pair& x, const U32Pair& y) { return x.second == y.second; });
    case ProductFamily::EntityParams:
      return lists_agree(a.entity_params, b.entity_params, [](const EntityParamsView& x, const EntityParamsView& y) {
        return x.definition_index == y.definition_index && x.params == y.params;
      });
    case ProductFamily::Returns: return a.returns == b.returns;
    case ProductFamily::NearCloneSketches:
      return lists_agree(a.sketches, b.sketches, [](const SketchRecord& x, const SketchRecord& y) {
        return x.definition == y.definition && x.shingles == y.shingles && x.sketch == y.sketch;
      });
    // `start` and `end` take part here, so two sites with the same method, target and scope still
    // differ when either has changed.
    case ProductFamily::RequestSites:
      return lists_agree(a.requests, b.requests, [](const RequestView& x, const RequestView& y) {
        return x.method == y.method && x.target == y.target && x.scope == y.scope && x.start == y.start &&
               x.end == y.end;
      });
    case ProductFamily::OutlineItems: return lists_agree(a.items, b.items, items_agree_outline);
    case ProductFamily::DefinitionSet: return lists_agree(a.items, b.items, items_agree_definition);
    case ProductFamily::ReferenceCount: return a.rows.size() == b.rows.size();
    case ProductFamily::ReferenceFields: return reference_fields_agree(a, b);
  }
  // An unknown family counts as moved, which makes the caller decline the fast path.
  return false;
}

// The order decides which name is reported: under `kRespanFamilies`, a file whose returns and
// outline items both changed reports "returns". An empty order finds nothing moved.
std::optional<std::string_view> first_moved_family(std::span<const ProductFamily> order, const ProductView& prior,
                                                   const ProductView& fresh) {
  for (ProductFamily f : order)
    if (!family_agrees(f, prior, fresh)) return product_family_name(f);
  return std::nullopt;
}

// An empty result also means equal reference counts and fields, which is what lets the respan plan
// pair reference rows by index.
std::optional<std::string_view> moved_product_family(const ProductView& prior, const ProductView& fresh) {
  return first_moved_family(kRespanFamilies, prior, fresh);
}

}  // namespace tembic
