// Calls (qualifiers, receivers, classified arguments), the text rules that
// turn calls into imports or hide definitions, and the imports stage.
#include <algorithm>
#include <array>
#include <limits>

#include "base/unicode_text.h"
#include "ingest/refs/internal/walk_context.h"
#include "ingest/refs/type_text.h"

namespace tembic::walk {

namespace {

constexpr std::array<std::string_view, 3> kArgumentListKinds = {"argument_list", "call_suffix", "arguments"};
constexpr std::array<std::string_view, 5> kReceiverFields = {"value", "object", "operand", "argument", "expression"};
constexpr std::array<std::string_view, 6> kLiteralWords = {"nil", "true", "none", "float", "false", "integer"};
// Positions are 16-bit: a longer argument list is cut here.
constexpr std::size_t kMaxArguments = std::numeric_limits<uint16_t>::max();
constexpr std::size_t kMaxArgumentText = 64;
constexpr std::size_t kMaxModulePathText = 256;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view s) {
  for (std::string_view e : table)
    if (e == s) return true;
  return false;
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The first calls entry of a node kind, or null.
const CallEntry* call_entry_of_kind(const WalkContext& cx, const NodeRef& n) {
  const KindSlot slot = cx.compiled.slot(n.kind_id());
  if (slot.tag == KindSlot::Call && slot.index < cx.ref_table.calls.size()) return &cx.ref_table.calls[slot.index];
  if (slot.tag == KindSlot::None) return nullptr;
  // A kind listed in a later section as well lost its call index: look it up by name.
  const std::string_view kind = node_kind_name(n);
  for (const CallEntry& e : cx.ref_table.calls)
    if (e.kind == kind) return &e;
  return nullptr;
}

std::optional<NodeRef> argument_list(const NodeRef& n) {
  if (auto a = field_child(n, "arguments")) return a;
  const uint32_t count = ts_node_child_count(n.node);
  for (uint32_t i = 0; i < count; ++i) {
    NodeRef c = n.with(ts_node_child(n.node, i));
    if (listed(kArgumentListKinds, node_kind_name(c))) return c;
  }
  return std::nullopt;
}

ArgumentClass argument_class(std::string_view kind) {
  if (is_identifier_kind(kind)) return ArgumentClass::Identifier;
  if (is_path_kind(kind)) return ArgumentClass::Member;
  if (has(kind, "field") || has(kind, "member") || kind == "attribute") return ArgumentClass::Member;
  if (has(kind, "call") || has(kind, "invocation") || kind == "application_expression") return ArgumentClass::Call;
  if (has(kind, "literal") || has(kind, "string") || has(kind, "number") || listed(kLiteralWords, kind))
    return ArgumentClass::Literal;
  return ArgumentClass::Other;
}

std::vector<CallArgument> call_arguments(const NodeRef& n) {
  std::vector<CallArgument> out;
  auto list = argument_list(n);
  if (!list) return out;
  for_each_child_node(list->node, [&](TSNode child) {
    const NodeRef c = n.with(child);
    if (!c.is_named() || out.size() >= kMaxArguments) return;
    CallArgument arg;
    arg.position = static_cast<uint16_t>(out.size());
    NodeRef classified = c;
    const std::string_view kind = node_kind_name(c);
    if (kind == "named_argument" || kind == "keyword_argument") {
      if (auto value = field_child(c, "value")) {
        if (auto name = field_child(c, "name")) arg.keyword = std::string(name->text());
        classified = *value;
      }
    }
    arg.cls = argument_class(node_kind_name(classified));
    if (arg.cls == ArgumentClass::Identifier || arg.cls == ArgumentClass::Member) {
      const std::string_view text = classified.text();
      if (text.size() <= kMaxArgumentText) arg.text = std::string(text);
    }
    out.push_back(std::move(arg));
  });
  return out;
}

void import_first_arg(WalkContext& cx, const NodeRef& n) {
  std::optional<NodeRef> arg;
  if (auto list = argument_list(n); list && ts_node_named_child_count(list->node) > 0)
    arg = n.with(ts_node_named_child(list->node, 0));
  else
    arg = field_child(n, "argument");
  if (!arg) return;
  std::optional<std::string_view> text = leaf_name(*arg);
  if (!text) text = literal_text(*arg);
  if (!text || cx.spans.empty()) return;
  const DefinitionSpan* scope = import_range_at(cx.spans, n.start_byte());
  if (scope == nullptr) return;
  ReferenceRow row;
  row.name = std::string(*text);
  row.scope = scope->id;
  row.start = n.start_byte();
  row.end = n.end_byte();
  row.category = kCategoryImport;
  push_reference_row(cx.rows.pending, std::move(row));
}

void skip_definition(WalkContext& cx, const NodeRef& n) {
  const uint32_t count = ts_node_child_count(n.node);
  for (uint32_t i = 0; i < count; ++i) {
    NodeRef c = n.with(ts_node_child(n.node, i));
    if (node_kind_name(c) != "arguments") continue;
    if (ts_node_named_child_count(c.node) == 0) return;
    NodeRef first = n.with(ts_node_named_child(c.node, 0));
    if (call_entry_of_kind(cx, first) != nullptr) cx.consumed.push_back(first.node.id);
    return;
  }
}

// Whether a receiver's text is a dotted chain of plain names not led by a
// self word (pkg.helpers): the path of a module.
bool dotted_module_text(std::string_view text, std::span<const std::string> self_receivers) {
  if (text.size() > kMaxModulePathText || text.find('.') == std::string_view::npos) return false;
  const std::string_view head = text.substr(0, text.find('.'));
  if (head == "Self" || std::find(self_receivers.begin(), self_receivers.end(), head) != self_receivers.end())
    return false;
  for (std::string_view rest = text;;) {
    const size_t dot = rest.find('.');
    if (!is_identifier_text(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

// The qualifier of a receiver node R: its class, its text and its plain name.
// A Python attribute chain of plain names keeps its text as a receiver
// qualifier, so that the linker can take it for a module path.
void qualify_by_receiver(WalkContext& cx, const NodeRef& r, uint64_t scope, ReferenceRow& row) {
  ScopeClass sc = classify_scope_text(r, cx.ref_table.self_receivers, cx.owner_type, scope);
  if (sc.qualifier_kind == 2 && !sc.qualifier && node_kind_name(r) == "attribute") {
    const std::string_view text = r.text();
    if (dotted_module_text(text, cx.ref_table.self_receivers)) sc = ScopeClass{3, std::string(text)};
  }
  row.qualifier_kind = sc.qualifier_kind;
  row.qualifier = std::move(sc.qualifier);
  if (auto plain = identifier_leaf_text(r)) row.receiver_name = std::string(*plain);
}

// Whether a function definition declares a function: its declarator leads
// to a function declarator (through pointers and the like). C reads
// `namespace n {` or `class A {` of C++ in a header as a function definition
// without one.
bool declares_function(const NodeRef& def) {
  auto d = field_child(def, "declarator");
  for (int depth = 0; d && depth < 16; ++depth) {
    if (node_kind_name(*d) == "function_declarator") return true;
    d = field_child(*d, "declarator");
  }
  return false;
}

// Whether a node lies in code that runs: inside a function, or in the value
// of an initialised declarator or an initializer list. What else C holds at
// file scope is declarations (a prototype, a macro declaring something, C++
// misparsed in a header), which call nothing.
bool in_code_or_initializer(const WalkContext& cx, const NodeRef& n) {
  for (std::size_t i = cx.ancestors.size(); i-- > 0;) {
    const NodeRef& a = cx.ancestors[i];
    const std::string_view kind = node_kind_name(a);
    if (kind == "function_definition" && declares_function(a)) return true;
    if (kind == "initializer_list") return true;
    if (kind == "init_declarator") {
      const NodeRef& below = i + 1 < cx.ancestors.size() ? cx.ancestors[i + 1] : n;
      auto value = field_child(a, "value");
      if (value && *value == below) return true;
    }
  }
  return false;
}

}  // namespace

void calls_stage(WalkContext& cx, const NodeRef& n, uint16_t entry) {
  if (entry >= cx.ref_table.calls.size()) return;
  if (auto it = std::find(cx.consumed.begin(), cx.consumed.end(), n.node.id); it != cx.consumed.end()) {
    cx.consumed.erase(it);
    return;
  }
  const CallEntry& e = cx.ref_table.calls[entry];
  // The inner call of a chain f()() is covered by the outer call's row.
  if (auto p = cx.named_ancestor(); p && node_kind_name(*p) == node_kind_name(n)) {
    const std::string_view kind = node_kind_name(n);
    for (const CallEntry& pe : cx.ref_table.calls) {
      if (pe.kind != kind) continue;
      if (auto pc = select_node(*p, pe.callee); pc && *pc == n) return;
      break;
    }
  }
  auto callee = select_node(n, e.callee);
  if (!callee) return;
  while (const CallEntry* inner = call_entry_of_kind(cx, *callee)) {
    auto next = select_node(*callee, inner->callee);
    if (!next) break;
    callee = next;
  }
  auto name = leaf_name(*callee);
  if (!name) return;
  for (const TextRule& rule : cx.ref_table.text_rules) {
    if (rule.callee != *name) continue;
    if (rule.action == TextAction::ImportFirstArg)
      import_first_arg(cx, n);
    else
      skip_definition(cx, n);
    return;
  }
  if (cx.calls_need_code && !in_code_or_initializer(cx, n)) return;
  auto scope = cx.enclosing(n.start_byte());
  if (!scope) return;

  ReferenceRow row;
  row.name = std::string(*name);
  std::optional<NodeRef> scope_child;
  if (e.scope_field) scope_child = field_child(n, *e.scope_field);
  if (scope_child) {
    row.qualifier_kind = 1;
    row.qualifier = receiver_type_name(*scope_child, cx.ref_table.self_receivers, cx.owner_type, *scope);
  } else if (!e.receiver_field) {
    const std::string_view k = node_kind_name(*callee);
    if (contains(cx.ref_table.static_callee_kinds, k)) {
      row.qualifier_kind = 1;
      auto path = field_child(*callee, "path");
      if (!path) path = field_child(*callee, "scope");
      if (path) row.qualifier = receiver_type_name(*path, cx.ref_table.self_receivers, cx.owner_type, *scope);
    } else if (contains(cx.ref_table.method_callee_kinds, k)) {
      std::optional<NodeRef> r;
      for (std::string_view f : kReceiverFields)
        if ((r = field_child(*callee, f))) break;
      if (r)
        qualify_by_receiver(cx, *r, *scope, row);
      else
        row.qualifier_kind = 2;
    }
  } else if (auto r = field_child(n, *e.receiver_field)) {
    qualify_by_receiver(cx, *r, *scope, row);
  }
  if (cx.decl_kinds != nullptr) row.arguments = call_arguments(n);
  row.scope = *scope;
  row.start = n.start_byte();
  row.end = n.end_byte();
  row.category = kCategoryCall;
  push_reference_row(cx.rows.pending, std::move(row));
}

namespace {

// Python's "from m import *": one import row named "*" whose qualifier is
// the module's last dotted piece, so the link knows which module's names the
// file takes in.
void star_import(WalkContext& cx, const NodeRef& n, const DefinitionSpan& scope) {
  if (node_kind_name(n) != "import_from_statement") return;
  bool star = false;
  const uint32_t count = ts_node_named_child_count(n.node);
  for (uint32_t i = 0; i < count && !star; ++i)
    star = node_kind_name(n.with(ts_node_named_child(n.node, i))) == "wildcard_import";
  if (!star) return;
  auto module = field_child(n, "module_name");
  if (!module) return;
  std::string_view text = trim_white_space(module->text());
  text = text.substr(text.rfind('.') == std::string_view::npos ? 0 : text.rfind('.') + 1);
  if (text.empty() || contains_white_space(text)) return;
  ReferenceRow row;
  row.name = "*";
  row.qualifier = std::string(text);
  row.scope = scope.id;
  row.start = n.start_byte();
  row.end = n.end_byte();
  row.qualifier_kind = 1;
  row.category = kCategoryImport;
  push_reference_row(cx.rows.pending, std::move(row));
}

}  // namespace

void imports_stage(WalkContext& cx, const NodeRef& n) {
  if (cx.spans.empty()) return;
  const uint16_t kind = n.kind_id();
  const std::size_t count = std::min(cx.ref_table.imports.size(), cx.compiled.import_kinds.size());
  const DefinitionSpan* scope = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    if (cx.compiled.import_kinds[i] != kind) continue;
    if (scope == nullptr) scope = import_range_at(cx.spans, n.start_byte());
    if (scope == nullptr) return;
    const ImportEntry& e = cx.ref_table.imports[i];
    for (const NodeRef& t : select_nodes(n, e.target)) {
      auto name = e.string_target ? literal_text(t) : leaf_name(t);
      if (!name) continue;
      ReferenceRow row;
      row.name = std::string(*name);
      switch (e.qualifier.kind) {
        case QualSource::Kind::None: break;
        case QualSource::Kind::NodeField:
          if (auto f = field_child(n, e.qualifier.field)) {
            std::string_view text = trim_white_space(f->text());
            text = trim_white_space(text.substr(0, text.find('.')));
            if (!text.empty() && !contains_white_space(text)) row.qualifier = std::string(text);
          }
          break;
        case QualSource::Kind::TargetPath: {
          auto x = field_child(t, "name") ? std::optional<NodeRef>(t) : field_child(t, "path");
          if (!x) break;
          auto q = field_child(*x, "path");
          if (!q) q = field_child(*x, "scope");
          if (!q) break;
          if (auto leaf = leaf_name(*q); leaf && *leaf != "crate" && *leaf != "self" && *leaf != "super")
            row.qualifier = std::string(*leaf);
          break;
        }
      }
      if (auto a = field_child(t, "alias")) {
        std::string_view text = trim_white_space(a->text());
        if (!text.empty() && !contains_white_space(text)) row.alias = std::string(text);
      }
      row.scope = scope->id;
      row.start = n.start_byte();
      row.end = n.end_byte();
      row.qualifier_kind = row.qualifier ? 1 : 0;
      row.category = kCategoryImport;
      push_reference_row(cx.rows.pending, std::move(row));
    }
  }
  if (scope != nullptr) star_import(cx, n, *scope);
}

}  // namespace tembic::walk
