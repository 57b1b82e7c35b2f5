// RefSpec: one language's reference table in runtime form, and
// CompiledRefSpec, the same resolved against the language's grammar so that
// the reference walk decides what a node is with one lookup by kind id.
//
// A RefSpec is immutable once built and shared by reference count; every
// CompiledRefSpec holds one reference. Both are safe to read from any
// thread. Kind id 0 means "no such named kind" and is never entered in the
// per-kind tables; a list entry whose kind resolved to 0 never applies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/yaml/reference_enums.h"
#include "language/qz_lang.h"

namespace tembic {

// Where the walk finds a target node relative to a matched node.
struct Sel {
  enum class Kind : uint8_t { Field, FieldLast, FirstNamedChild, ChildOfKind };
  Kind kind = Kind::FirstNamedChild;
  std::string field;               // Field, FieldLast
  std::vector<std::string> kinds;  // ChildOfKind: node-kind names

  static Sel first_named_child() { return Sel{}; }
  static Sel of_field(std::string f) { return Sel{Kind::Field, std::move(f), {}}; }
  static Sel of_field_last(std::string f) { return Sel{Kind::FieldLast, std::move(f), {}}; }
  static Sel child_of_kind(std::vector<std::string> k) { return Sel{Kind::ChildOfKind, {}, std::move(k)}; }
  bool operator==(const Sel&) const = default;
};

struct CallEntry {
  Sel callee;
  std::string kind;
  std::optional<std::string> receiver_field;
  std::optional<std::string> scope_field;
  bool operator==(const CallEntry&) const = default;
};

// Where an import's qualifier comes from.
struct QualSource {
  enum class Kind : uint8_t { None, NodeField, TargetPath };
  Kind kind = Kind::None;
  std::string field;  // NodeField
  bool operator==(const QualSource&) const = default;
};

struct ImportEntry {
  Sel target;
  std::string kind;
  QualSource qualifier;
  bool string_target = false;
  bool operator==(const ImportEntry&) const = default;
};

enum class TextAction : uint8_t { SkipDefinition = 0, ImportFirstArg = 1 };

struct TextRule {
  std::string callee;
  TextAction action = TextAction::SkipDefinition;
  bool operator==(const TextRule&) const = default;
};

struct ImplEntry {
  std::optional<Sel> target;  // none: the matched node itself
  std::string kind;
  bool operator==(const ImplEntry&) const = default;
};

// Where a route's handler is found.
struct HandlerAt {
  enum class Kind : uint8_t { LastArgument, UnwrappedArgument, DecoratedDefinition, NextSibling };
  Kind kind = Kind::LastArgument;
  uint8_t argument = 0;            // UnwrappedArgument
  std::vector<std::string> kinds;  // DecoratedDefinition: ancestors; NextSibling: sibling kinds
  std::optional<std::string> via;  // DecoratedDefinition
  bool operator==(const HandlerAt&) const = default;
};

struct RouteEntry {
  std::string kind;
  std::vector<Sel> name;  // selector chain; empty: the matched node
  std::vector<std::string> names;
  std::vector<Sel> args;
  bool path_any = false;
  HandlerAt handler;
  bool operator==(const RouteEntry&) const = default;
};

struct RequestEntry {
  std::string kind;
  std::vector<Sel> name;
  std::vector<std::string> verb_names;
  std::vector<std::string> get_names;
  std::vector<std::string> event_names;
  std::vector<std::string> receivers;
  std::vector<Sel> args;
  std::optional<uint8_t> method_from_arg;
  bool operator==(const RequestEntry&) const = default;
};

// The thirteen sections, in order.
struct RefSpec {
  std::vector<CallEntry> calls;
  std::vector<ImportEntry> imports;
  std::vector<TextRule> text_rules;
  std::vector<std::string> types;
  std::vector<ImplEntry> implements;
  std::vector<std::string> type_params;
  std::vector<std::string> type_placeholders;
  std::vector<std::string> static_callee_kinds;
  std::vector<std::string> method_callee_kinds;
  std::vector<std::string> self_receivers;
  std::vector<RouteEntry> routes;
  std::vector<RequestEntry> requests;
  std::vector<std::string> type_ref_wrappers;
  bool operator==(const RefSpec&) const = default;
};

// What a node of one kind is. `index` means something only for Impl and Call.
struct KindSlot {
  enum Tag : uint16_t { None = 0, Import = 1, Type = 2, Impl = 3, Call = 4 };
  uint16_t tag = None;
  uint16_t index = 0;
  bool operator==(const KindSlot&) const = default;
};

struct CompiledRefSpec {
  std::vector<KindSlot> slots;            // by kind id
  std::vector<uint8_t> type_param_kinds;  // by kind id, same length as slots
  std::vector<uint16_t> import_kinds;     // one per imports entry
  std::vector<uint16_t> route_kinds;      // one per routes entry
  std::vector<uint16_t> request_kinds;    // one per requests entry
  std::shared_ptr<const RefSpec> ref_table;

  // The slot of a kind id; the empty slot beyond the table.
  KindSlot slot(uint16_t kind_id) const { return kind_id < slots.size() ? slots[kind_id] : KindSlot{}; }
  bool opens_type_params(uint16_t kind_id) const {
    return kind_id < type_param_kinds.size() && type_param_kinds[kind_id] != 0;
  }
};

// Resolves every kind name of `ref_table` with kind_id_for_name of `lang` and
// builds the per-kind tables (a kind in several sections keeps the tag of
// the latest: import over type over implementation over call; the first
// call or implementation entry of a kind wins). Never fails: names that do
// not resolve are left out of the tables.
CompiledRefSpec compile_ref_spec_kinds(QzLang lang, std::shared_ptr<const RefSpec> ref_table);

// A document selector in runtime form, variant by variant.
Sel convert_selector(const SerializableSel& sel);
std::vector<Sel> convert_selectors(const std::vector<SerializableSel>& sels);

}  // namespace tembic
