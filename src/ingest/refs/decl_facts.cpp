// Declaration facts, type-parameter spans, type uses and implementations.
#include <array>

#include "base/unicode_text.h"
#include "ingest/refs/internal/walk_context.h"
#include "ingest/refs/type_text.h"

namespace tembic::walk {

namespace {

constexpr std::array<std::string_view, 3> kTypeParamNameKinds = {"identifier", "simple_identifier", "type_identifier"};
constexpr std::array<std::string_view, 4> kImplNameKinds = {"type_identifier", "identifier", "constant", "alias"};
// The limit counts bytes, not characters, so a name written with multi-byte characters reaches it
// sooner.
constexpr std::size_t kMaxDeclaredName = 64;

bool valid_declared_name(std::string_view text) {
  return !text.empty() && text.size() <= kMaxDeclaredName && is_identifier_text(text);
}

std::optional<std::string> type_of_field(const NodeRef& n, std::optional<std::string_view> field) {
  if (!field) return std::nullopt;
  auto c = field_child(n, *field);
  if (!c) return std::nullopt;
  return normalize_type_text(c->text());
}

// Infers a type from the expression in a value field. Callers turn to it only when no declared
// type was found, and store the result with role 1.
std::optional<std::string> constructed_of_field(const NodeRef& n, std::optional<std::string_view> field) {
  if (!field) return std::nullopt;
  auto c = field_child(n, *field);
  if (!c) return std::nullopt;
  return constructed_type_of(*c);
}

void add_fact(WalkContext& cx, std::string_view name, std::optional<std::string> type, uint32_t start, uint8_t role) {
  cx.facts.push_back(DeclFact{std::string(name), std::move(type), start, role});
}

// Records at most one fact for a node that declares a single name. An empty name_field in the
// table means the name is the node's first named child; a node without a usable name gives
// nothing.
void name_field_fact(WalkContext& cx, const NodeRef& n, const DeclKind& d) {
  std::optional<NodeRef> name_node;
  if (d.name_field.empty()) {
    if (ts_node_named_child_count(n.node) > 0) name_node = n.with(ts_node_named_child(n.node, 0));
  } else {
    name_node = field_child(n, d.name_field);
  }
  if (!name_node) return;
  const std::string_view name = name_node->text();
  if (!valid_declared_name(name)) return;
  // The order sets the priority: a declared type wins and keeps the table's role, and the value is
  // examined only when there is none.
  if (auto type = type_of_field(n, d.type_field)) return add_fact(cx, name, std::move(type), n.start_byte(), d.role);
  if (auto type = constructed_of_field(n, d.value_field)) return add_fact(cx, name, std::move(type), n.start_byte(), 1);
  // A parameter is kept even without a type, because collect_entity_params lists parameters by
  // name. Other untyped declarations are dropped.
  if (d.role == DeclKind::Parameter) add_fact(cx, name, std::nullopt, n.start_byte(), DeclKind::Parameter);
}

// Reads each named child of a parameter list as one parameter. Where the name sits depends on the
// child's kind: the child itself, its first named child, or its "name" field.
void parameter_list_facts(WalkContext& cx, const NodeRef& n) {
  const uint32_t count = ts_node_named_child_count(n.node);
  for (uint32_t i = 0; i < count; ++i) {
    const NodeRef c = n.with(ts_node_named_child(n.node, i));
    const std::string_view kind = node_kind_name(c);
    std::optional<std::string_view> text;
    std::optional<std::string> type;
    if (kind == "identifier" || kind == "list_splat_pattern" || kind == "dictionary_splat_pattern") {
      text = c.text();
    } else if (kind == "typed_parameter") {
      if (ts_node_named_child_count(c.node) > 0) text = c.with(ts_node_named_child(c.node, 0)).text();
      type = type_of_field(c, "type");
    } else if (kind == "default_parameter" || kind == "typed_default_parameter") {
      if (auto name = field_child(c, "name")) text = name->text();
      if (kind == "typed_default_parameter") type = type_of_field(c, "type");
    }
    // Child kinds not handled above leave text unset and are skipped here. The length includes
    // leading stars, so "**" plus a 62-byte name just fits.
    if (!text || text->size() > kMaxDeclaredName) continue;
    std::string_view bare = *text;
    if (bare.starts_with("**"))
      bare.remove_prefix(2);
    else if (bare.starts_with("*"))
      bare.remove_prefix(1);
    if (bare.empty() || !is_identifier_text(bare)) continue;
    // The stars are stripped only for the identifier check. The fact keeps the text as written, so
    // "*args" is tested as "args" but stored as "*args".
    add_fact(cx, *text, std::move(type), c.start_byte(), DeclKind::Parameter);
  }
}

// Handles a declaration whose one type applies to several declarators: "Foo a, b" gives two facts
// of type Foo, each starting at its own declarator.
void declarator_facts(WalkContext& cx, const NodeRef& n, const DeclKind& d) {
  std::optional<std::string> declared = type_of_field(n, d.type_field);
  // "var" names no type, so it is cleared and each declarator is typed from its own value instead.
  if (declared && *declared == "var") declared.reset();
  const uint32_t count = ts_node_named_child_count(n.node);
  for (uint32_t i = 0; i < count; ++i) {
    const NodeRef c = n.with(ts_node_named_child(n.node, i));
    if (node_kind_name(c) != "variable_declarator") continue;
    auto name = field_child(c, "name");
    if (!name || !valid_declared_name(name->text())) continue;
    if (declared)
      add_fact(cx, name->text(), declared, c.start_byte(), d.role);
    else if (auto type = constructed_of_field(c, "value"))
      add_fact(cx, name->text(), std::move(type), c.start_byte(), 1);
  }
}

// Records a function's declared result under the function's name. Results of "void" or "None", and
// types whose normalized text is not a plain identifier, give no fact, so a FunctionResult fact
// from here has a type.
void function_fact(WalkContext& cx, const NodeRef& n, const DeclKind& d) {
  auto name = field_child(n, d.name_field);
  if (!name || !valid_declared_name(name->text())) return;
  auto type = type_of_field(n, d.type_field);
  if (!type || *type == "void" || *type == "None" || !is_identifier_text(*type)) return;
  add_fact(cx, name->text(), std::move(type), n.start_byte(), DeclKind::FunctionResult);
}

bool is_type_param_name_kind(const NodeRef& n) {
  const std::string_view kind = node_kind_name(n);
  for (std::string_view k : kTypeParamNameKinds)
    if (k == kind) return true;
  return false;
}

bool is_impl_kind(const WalkContext& cx, std::string_view kind) {
  for (const ImplEntry& e : cx.ref_table.implements)
    if (e.kind == kind) return true;
  return false;
}

}  // namespace

void decl_facts_stage(WalkContext& cx, const NodeRef& n, const DeclKind& d) {
  switch (d.name_mode) {
    case DeclKind::NameField: name_field_fact(cx, n, d); break;
    case DeclKind::ParameterList: parameter_list_facts(cx, n); break;
    case DeclKind::Declarators: declarator_facts(cx, n, d); break;
    case DeclKind::Function: function_fact(cx, n, d); break;
    default: break;
  }
}

// Registers type parameter names as locals over the whole span of the nearest named ancestor, not
// just the parameter list, so they also cover the rest of that declaration. A node with no named
// ancestor uses its own span.
void type_params_stage(WalkContext& cx, const NodeRef& n) {
  const NodeRef scope = cx.named_ancestor().value_or(n);
  const uint32_t count = ts_node_named_child_count(n.node);
  for (uint32_t i = 0; i < count; ++i) {
    const NodeRef c = n.with(ts_node_named_child(n.node, i));
    std::optional<NodeRef> name_node;
    if (is_type_param_name_kind(c)) {
      name_node = c;
    } else {
      // A child that is not itself a name may wrap one, for instance with a bound or default;
      // "name" is tried before "left", and what is found must still be of a name kind.
      auto inner = field_child(c, "name");
      if (!inner) inner = field_child(c, "left");
      if (inner && is_type_param_name_kind(*inner)) name_node = inner;
    }
    if (!name_node) continue;
    cx.rows.locals.push_back(LocalName{scope.start_byte(), scope.end_byte(), trim_to_owned(name_node->text())});
  }
}

// Queues a pending row for a type name that is used rather than declared. The filters run from the
// node's position in the tree to its text, and failing one drops the node.
void type_use_stage(WalkContext& cx, const NodeRef& n) {
  auto p = cx.named_ancestor();
  if (!p) return;
  if (auto declared = field_child(*p, "name"); declared && *declared == n) {
    // A name in its parent's "name" field normally is the declaration itself. The exception is a
    // wrapper kind without a body, which only refers to a type defined elsewhere.
    const bool wrapper_use = contains(cx.ref_table.type_ref_wrappers, node_kind_name(*p)) && !field_child(*p, "body");
    if (!wrapper_use) return;
  }
  // Names directly under an implements node, or one named level deeper, are left to
  // implements_stage; queuing them here too would report the same name twice.
  if (is_impl_kind(cx, node_kind_name(*p))) return;
  if (auto p2 = cx.named_ancestor(1); p2 && is_impl_kind(cx, node_kind_name(*p2))) return;
  auto name = leaf_name(n);
  if (!name) return;
  auto scope = cx.enclosing(n.start_byte());
  if (!scope) return;
  if (contains(cx.ref_table.type_placeholders, *name)) return;
  cx.rows.pending.emplace_back(PendingTypeUse{std::string(*name), *scope, n.start_byte(), n.end_byte()});
}

// Queues one pending row for each type name found in an implements clause. An entry index beyond
// the table is ignored, and an entry without a target selector treats the node itself as the
// target.
void implements_stage(WalkContext& cx, const NodeRef& n, uint16_t entry) {
  if (entry >= cx.ref_table.implements.size()) return;
  const ImplEntry& e = cx.ref_table.implements[entry];
  auto scope = cx.enclosing(n.start_byte());
  if (!scope) return;
  std::vector<NodeRef> targets;
  if (e.target)
    targets = select_nodes(n, *e.target);
  else
    targets.push_back(n);
  static const std::vector<std::string> kNameKinds(kImplNameKinds.begin(), kImplNameKinds.end());
  auto add = [&](std::string_view name) {
    if (contains(cx.ref_table.type_placeholders, name)) return;
    // Rows carry the span of the whole node n, not of the single name, so two names in one clause
    // share the same start and end.
    cx.rows.pending.emplace_back(PendingImpl{std::string(name), *scope, n.start_byte(), n.end_byte()});
  };
  for (const NodeRef& t : targets) {
    if (auto name = leaf_name(t)) {
      add(*name);
      continue;
    }
    // A target that is not a plain name is searched for names inside it. One target can therefore
    // give several rows, and nothing here removes repeats.
    for (const NodeRef& d : descendants_of_kinds(t, kNameKinds))
      if (auto name = leaf_name(d)) add(*name);
  }
}

}  // namespace tembic::walk
