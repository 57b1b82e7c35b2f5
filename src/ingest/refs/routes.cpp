// Routes (handler references of request and event registrations) and
// outgoing requests (HTTP calls and event emissions).
#include <array>

#include "base/unicode_text.h"
#include "ingest/refs/internal/walk_context.h"
#include "ingest/refs/type_text.h"

namespace tembic::walk {

namespace {

// Recognises calls that register a handler and calls that send a request or emit an event. Both
// stages work alike: a selector chain leads to the name node, its leaf name is checked against the
// table entry, a second chain finds the arguments, and a search through their strings yields the
// path or target. Any step that fails ends the stage without output. route_stage then has
// route_handler locate the handler and adds a pending row, while request_stage writes to the
// context's requests.
constexpr std::array<std::string_view, 5> kQualifierFields = {"object", "operand", "value", "scope", "path"};
constexpr std::size_t kMaxEventTarget = 256;

// The suffix test covers kinds such as raw_string_literal.
bool is_string_kind(std::string_view kind) { return kind == "string" || kind.ends_with("string_literal"); }

// Visits the string values below `arg` (itself first) in pre-order until
// `take(value)` returns true.
template <class Take>
void search_strings(const NodeRef& arg, Take&& take) {
  walk_pre_order(arg, [&](const NodeRef& n) {
    // Returning false lets the walk go on below this node, so strings nested in other arguments
    // are found too.
    if (!is_string_kind(node_kind_name(n))) return false;
    return take(trim_quotes(n.text()));
  });
}

// A text of the form "VERB /rest": upper-case ASCII letters, one space, '/'.
bool has_verb_prefix(std::string_view path) {
  std::size_t i = 0;
  while (i < path.size() && path[i] >= 'A' && path[i] <= 'Z') ++i;
  // For "GET /users" the loop stops at i = 3, with the space at 3 and the slash at 4. The bound on
  // i + 1 covers both reads; a second space makes the test fail.
  return i > 0 && i + 1 < path.size() && path[i] == ' ' && path[i + 1] == '/';
}

// The trimmed text of a node's first child among the qualifier fields, when
// it is non-empty and free of white space.
std::optional<std::string> qualifier_text(const NodeRef& n) {
  for (std::string_view f : kQualifierFields) {
    auto c = field_child(n, f);
    if (!c) continue;
    std::string_view t = trim_white_space(c->text());
    // The first field that is present decides. If its text is unusable, the later fields are not
    // tried.
    if (t.empty() || contains_white_space(t)) return std::nullopt;
    return std::string(t);
  }
  return std::nullopt;
}

std::optional<NodeRef> nth_named_child(const NodeRef& n, std::size_t skip) {
  // Compared at full width before the cast below, so a large `skip` cannot be narrowed into a
  // valid index.
  if (skip >= ts_node_named_child_count(n.node)) return std::nullopt;
  return n.with(ts_node_named_child(n.node, static_cast<uint32_t>(skip)));
}

std::optional<NodeRef> route_handler(const WalkContext& cx, const NodeRef& n, const NodeRef& args,
                                     const HandlerAt& h) {
  switch (h.kind) {
    case HandlerAt::Kind::LastArgument: {
      std::optional<NodeRef> last;
      const uint32_t count = ts_node_named_child_count(args.node);
      for (uint32_t i = 0; i < count; ++i) {
        NodeRef c = args.with(ts_node_named_child(args.node, i));
        const std::string_view kind = node_kind_name(c);
        if (is_identifier_kind(kind) || contains(cx.ref_table.method_callee_kinds, kind) ||
            contains(cx.ref_table.static_callee_kinds, kind))
          last = c;
      }
      return last;
    }
    case HandlerAt::Kind::UnwrappedArgument: {
      auto c = nth_named_child(args, h.argument);
      if (!c) return std::nullopt;
      // Takes off one wrapping call: `wrap(h)` gives `h`, while `a(b(h))` gives `b(h)`. An
      // argument that is no call is the handler itself.
      if (!node_kind_name(*c).ends_with("call_expression")) return c;
      auto inner = field_child(*c, "arguments");
      if (!inner) return std::nullopt;
      return nth_named_child(*inner, 0);
    }
    case HandlerAt::Kind::DecoratedDefinition: {
      // Climbs from the parent, so `n` itself is not tested. The nearest ancestor of a listed kind
      // decides, even when it turns out to have no name.
      for (TSNode a = ts_node_parent(n.node); !ts_node_is_null(a); a = ts_node_parent(a)) {
        NodeRef d = n.with(a);
        if (!contains(h.kinds, node_kind_name(d))) continue;
        // `via` names the field that leads from the enclosing node to the definition inside it,
        // whose name is wanted.
        if (h.via) {
          auto v = field_child(d, *h.via);
          if (!v) return std::nullopt;
          d = *v;
        }
        return field_child(d, "name");
      }
      return std::nullopt;
    }
    case HandlerAt::Kind::NextSibling: {
      TSNode parent = ts_node_parent(n.node);
      // Without a parent the node's own children stand in for its siblings.
      TSNode s = ts_node_is_null(parent) ? ts_node_named_child(n.node, 0) : ts_node_next_named_sibling(n.node);
      // Siblings of other kinds in between are skipped, so the definition need not follow
      // directly.
      for (; !ts_node_is_null(s); s = ts_node_next_named_sibling(s)) {
        NodeRef c = n.with(s);
        if (contains(h.kinds, node_kind_name(c))) return field_child(c, "name");
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

void route_stage(WalkContext& cx, const NodeRef& n, const RouteEntry& r) {
  auto name_node = select_chain(n, r.name);
  if (!name_node) return;
  auto name = leaf_name(*name_node);
  if (!name || !contains(r.names, *name)) return;
  auto args = select_chain(n, r.args);
  if (!args) return;
  std::optional<std::string_view> path;
  search_strings(*args, [&](std::string_view value) {
    path = value;
    // Stops at the first string whatever it holds, so an empty first string ends the stage below
    // even if a path follows.
    return true;
  });
  if (!path || path->empty()) return;
  // Unless the entry accepts any path, only forms such as "/users" or "GET /users" count.
  if (!r.path_any && !path->starts_with('/') && !has_verb_prefix(*path)) return;
  auto h = route_handler(cx, n, *args, r.handler);
  if (!h) return;
  auto handler = leaf_name(*h);
  if (!handler || handler->empty()) return;
  // The scope is that of the registering node, while the row's start and end are those of the
  // handler, which may lie elsewhere.
  auto scope = cx.enclosing(n.start_byte());
  if (!scope) return;
  ReferenceRow row;
  row.name = std::string(*handler);
  row.qualifier = qualifier_text(*h);
  row.qualifier_kind = row.qualifier ? 3 : 0;
  row.scope = *scope;
  row.start = h->start_byte();
  row.end = h->end_byte();
  row.category = kCategoryCall;
  push_reference_row(cx.rows.pending, std::move(row));
}

void request_stage(WalkContext& cx, const NodeRef& n, const RequestEntry& q) {
  auto name_node = select_chain(n, q.name);
  if (!name_node) return;
  auto name = leaf_name(*name_node);
  if (!name) return;
  std::string method;
  if (contains(q.verb_names, *name)) {
    method = std::string(*name);
    // Changes ASCII letters only, so "post" becomes "POST" without regard to the locale.
    for (char& c : method)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  } else if (contains(q.get_names, *name)) {
    method = "GET";
  } else if (contains(q.event_names, *name)) {
    method = "EVENT";
  } else {
    return;
  }
  const bool event = contains(q.event_names, *name);
  // An empty receiver list accepts any receiver, or none at all.
  if (!q.receivers.empty()) {
    auto receiver = qualifier_text(*name_node);
    if (!receiver || !contains(q.receivers, *receiver)) return;
  }
  auto args = select_chain(n, q.args);
  if (!args) return;
  if (q.method_from_arg) {
    auto c = nth_named_child(*args, *q.method_from_arg);
    if (!c) return;
    std::string_view verb = trim_quotes(c->text());
    if (verb.empty()) return;
    // Unlike the names above, this text is not converted: "post", or a variable holding the verb,
    // drops the request.
    for (char ch : verb)
      if (ch < 'A' || ch > 'Z') return;
    method = std::string(verb);
  }
  std::optional<std::string_view> target;
  search_strings(*args, [&](std::string_view value) {
    // An event takes a name of 1 to 256 bytes without white space, any other request a rooted path
    // or an HTTP URL.
    const bool ok = event ? (!value.empty() && value.size() <= kMaxEventTarget && !contains_white_space(value))
                          : (value.starts_with('/') || value.starts_with("http://") || value.starts_with("https://"));
    if (ok) target = value;
    // A string that does not fit is passed over and the search continues: for the arguments
    // `("GET", "/x")` of a request the target is "/x".
    return ok;
  });
  if (!target) return;
  auto scope = cx.enclosing(n.start_byte());
  if (!scope) return;
  cx.requests.push_back(RequestRow{std::move(method), std::string(*target), *scope, n.start_byte(), n.end_byte()});
}

}  // namespace tembic::walk
