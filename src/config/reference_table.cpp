// Compiling reference tables against a grammar.
#include "config/reference_table.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace tembic {

namespace {

// Entry positions are 16-bit; entries past that cannot be named by a slot.
constexpr std::size_t kMaxSlotIndex = 0xFFFF;

}  // namespace

// Reads through `ref_table` at once, so the pointer must not be null.
CompiledRefSpec compile_ref_spec_kinds(QzLang lang, std::shared_ptr<const RefSpec> ref_table) {
  CompiledRefSpec out;
  const RefSpec& s = *ref_table;
  auto id = [&](const std::string& kind) { return kind_id_for_name(lang, kind); };

  // Unresolved kinds are stored here as 0 rather than skipped, which keeps position i of each id
  // list paired with entry i of its section.
  out.import_kinds.reserve(s.imports.size());
  for (const ImportEntry& e : s.imports) out.import_kinds.push_back(id(e.kind));
  out.route_kinds.reserve(s.routes.size());
  for (const RouteEntry& e : s.routes) out.route_kinds.push_back(id(e.kind));
  out.request_kinds.reserve(s.requests.size());
  for (const RequestEntry& e : s.requests) out.request_kinds.push_back(id(e.kind));

  std::vector<uint16_t> call_ids, impl_ids, type_ids, param_ids;
  for (const CallEntry& e : s.calls) call_ids.push_back(id(e.kind));
  for (const ImplEntry& e : s.implements) impl_ids.push_back(id(e.kind));
  for (const std::string& k : s.types) type_ids.push_back(id(k));
  for (const std::string& k : s.type_params) param_ids.push_back(id(k));

  // Route and request ids take no part, since they get no slot. With a highest id of 212 the
  // tables have 213 places; with nothing resolved they have one, the unused place 0.
  uint16_t highest = 0;
  for (const auto* ids : {&call_ids, &out.import_kinds, &impl_ids, &type_ids, &param_ids})
    for (uint16_t k : *ids) highest = std::max(highest, k);
  const std::size_t length = static_cast<std::size_t>(highest) + 1;
  out.slots.assign(length, KindSlot{});
  out.type_param_kinds.assign(length, 0);

  // Backwards, so the first entry of a kind is the one left in its slot.
  for (std::size_t i = std::min(call_ids.size(), kMaxSlotIndex + 1); i-- > 0;)
    if (call_ids[i] != 0) out.slots[call_ids[i]] = KindSlot{KindSlot::Call, static_cast<uint16_t>(i)};
  // Running after the calls, this overwrites the whole slot, index included, so the index matches
  // the Impl tag.
  for (std::size_t i = std::min(impl_ids.size(), kMaxSlotIndex + 1); i-- > 0;)
    if (impl_ids[i] != 0) out.slots[impl_ids[i]] = KindSlot{KindSlot::Impl, static_cast<uint16_t>(i)};
  // Only the tag changes from here on; an index left by a call or implementation stays behind and
  // no longer means anything.
  for (uint16_t k : type_ids)
    if (k != 0) out.slots[k].tag = KindSlot::Type;
  for (uint16_t k : out.import_kinds)
    if (k != 0) out.slots[k].tag = KindSlot::Import;
  for (uint16_t k : param_ids)
    if (k != 0) out.type_param_kinds[k] = 1;

  // The slot indexes point into this table's entries, so the two must stay together.
  out.ref_table = std::move(ref_table);
  return out;
}

// The cases follow the order of the variant's alternatives. If that order changed, std::get would
// throw std::bad_variant_access on a mismatch.
Sel convert_selector(const SerializableSel& sel) {
  switch (sel.index()) {
    case 0: return Sel::first_named_child();
    case 1: return Sel::of_field(std::get<SelField>(sel).field);
    case 2: return Sel::of_field_last(std::get<SelFieldLast>(sel).field);
    default: return Sel::child_of_kind(std::get<SelChildOfKind>(sel).kinds);
  }
}

// Keeps order and length: a name chain is ordered, and an empty one stands for the matched node.
std::vector<Sel> convert_selectors(const std::vector<SerializableSel>& sels) {
  std::vector<Sel> out;
  out.reserve(sels.size());
  for (const SerializableSel& s : sels) out.push_back(convert_selector(s));
  return out;
}

}  // namespace tembic
