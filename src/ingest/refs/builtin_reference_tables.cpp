// The built-in reference tables and declaration kinds.
#include "ingest/refs/builtin_reference_tables.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "base/fork_child.h"

namespace tembic {

namespace {

using Texts = std::vector<std::string>;
using L = SupportLang;

// These short constructors keep the tables below readable. Their arguments are field names and
// node kinds of the language's grammar and must be spelled exactly as the grammar has them.
Sel F(std::string f) { return Sel::of_field(std::move(f)); }
Sel FL(std::string f) { return Sel::of_field_last(std::move(f)); }
Sel FNC() { return Sel::first_named_child(); }
Sel COK(Texts kinds) { return Sel::child_of_kind(std::move(kinds)); }

// The node kind comes first here, although CallEntry stores the callee first. `receiver` and
// `scope` are field names, given only where the grammar keeps that part in a field of the call
// node, beside the callee.
CallEntry call(std::string kind, Sel callee, std::optional<std::string> receiver = std::nullopt,
               std::optional<std::string> scope = std::nullopt) {
  return CallEntry{std::move(callee), std::move(kind), std::move(receiver), std::move(scope)};
}

QualSource no_qual() { return QualSource{}; }
QualSource node_field(std::string f) { return QualSource{QualSource::Kind::NodeField, std::move(f)}; }
// Needs no field name, as the qualifier is taken from the path of the import target itself.
QualSource target_path() { return QualSource{QualSource::Kind::TargetPath, {}}; }

// `string_target` is true where the grammar gives the target as a quoted string, as in Go's
// `import "fmt"`, and false where it is a name, as in Java's `import a.B`.
ImportEntry import(std::string kind, Sel target, bool string_target, QualSource q = no_qual()) {
  return ImportEntry{std::move(target), std::move(kind), std::move(q), string_target};
}

// One text rule per callee, all with one action.
void text_rules(RefSpec& s, std::initializer_list<const char*> callees, TextAction action) {
  // Rules are appended, so a table may call this several times with different actions, as elixir()
  // does.
  for (const char* c : callees) s.text_rules.push_back(TextRule{c, action});
}

// Without a target the entry names only the node kind, which suits nodes that exist just to list
// supertypes, such as `base_list`. With a target it picks out one part of a larger node.
ImplEntry impl(std::string kind, std::optional<Sel> target = std::nullopt) {
  return ImplEntry{std::move(target), std::move(kind)};
}

// Relies on a default HandlerAt standing for the last argument. In `router.get("/users", auth,
// show)` the handler is then `show`.
HandlerAt last_argument() { return HandlerAt{}; }
// `n` counts from 0. In Rust's `.route("/users", get(show))` argument 1 is `get(show)`, and
// unwrapping that call leaves `show`.
HandlerAt unwrapped_argument(uint8_t n) { return HandlerAt{HandlerAt::Kind::UnwrappedArgument, n, {}, {}}; }
// For a decorator that lies inside a larger node: `ancestors` are the kinds to look for above it.
// `via` names the field of that ancestor which holds the definition, and is left out where the
// ancestor is the definition itself.
HandlerAt decorated_definition(Texts ancestors, std::optional<std::string> via = std::nullopt) {
  return HandlerAt{HandlerAt::Kind::DecoratedDefinition, 0, std::move(ancestors), std::move(via)};
}
// For a decorator that stands before its definition as a separate node, so that going up would not
// reach the function.
HandlerAt next_sibling(Texts kinds) { return HandlerAt{HandlerAt::Kind::NextSibling, 0, std::move(kinds), {}}; }

// `name` and `args` are lists of steps followed from the matched node. For a JavaScript decorator,
// `name` goes to its `call_expression` child and then to that call's `function` field.
RouteEntry route(std::string kind, std::vector<Sel> name, Texts names, std::vector<Sel> args, bool path_any,
                 HandlerAt handler) {
  return RouteEntry{std::move(kind), std::move(name), std::move(names), std::move(args), path_any,
                    std::move(handler)};
}

// Lets an entry fill only the lists it needs, by name. Designated initializers must follow the
// order of these fields, so `verb` comes before `receivers` in the tables.
struct RequestNames {
  Texts verb = {};
  Texts get = {};
  Texts event = {};
  Texts receivers = {};
};
RequestEntry request(std::string kind, std::vector<Sel> name, RequestNames n, std::vector<Sel> args,
                     std::optional<uint8_t> method_from_arg = std::nullopt) {
  return RequestEntry{std::move(kind), std::move(name), std::move(n.verb), std::move(n.get),
                      std::move(n.event), std::move(n.receivers), std::move(args), method_from_arg};
}

// Filled during this file's static initialisation. The tables that copy it are built on first use,
// so they must not be asked for from another file's static initialiser.
const Texts kHttpVerbsLower = {"get", "post", "put", "delete", "patch", "head", "options"};

RefSpec bash() {
  RefSpec s;
  s.calls = {call("command", F("name"))};
  // Sourcing a script is an ordinary command in the grammar, so it is told apart by its text:
  // `source lib.sh` is an import of `lib.sh`.
  text_rules(s, {"source", "."}, TextAction::ImportFirstArg);
  return s;
}

// Shared by C and C++, so it also lists kinds that only C++ code produces, such as
// `template_parameter_list`.
RefSpec c_family() {
  RefSpec s;
  s.calls = {call("call_expression", F("function"))};
  s.imports = {import("preproc_include", F("path"), true)};
  s.types = {"type_identifier"};
  s.type_params = {"template_parameter_list"};
  s.static_callee_kinds = {"qualified_identifier"};
  s.method_callee_kinds = {"field_expression"};
  s.self_receivers = {"this"};
  // In `struct node *next` the type name sits inside one of these specifier nodes.
  s.type_ref_wrappers = {"struct_specifier", "union_specifier", "enum_specifier"};
  return s;
}

RefSpec erlang() {
  RefSpec s;
  s.calls = {call("call", F("expr"))};
  s.imports = {import("import_attribute", F("module"), false)};
  // A module's behaviour is treated like an implemented interface.
  s.implements = {impl("behaviour_attribute", F("name"))};
  return s;
}

RefSpec c_sharp() {
  RefSpec s;
  s.calls = {call("invocation_expression", F("function"))};
  s.imports = {import("using_directive", F("name"), false)};
  s.implements = {impl("base_list")};
  s.type_params = {"type_parameter_list"};
  s.method_callee_kinds = {"member_access_expression"};
  s.self_receivers = {"this"};
  // The attribute in `[HttpGet("users")]` lies within the method it marks, so the handler is found
  // by going up to the enclosing method or local function.
  s.routes = {route("attribute", {F("name")},
                    {"HttpGet", "HttpPost", "HttpPut", "HttpDelete", "HttpPatch", "HttpHead", "HttpOptions"},
                    {COK({"attribute_argument_list"})}, true,
                    decorated_definition({"method_declaration", "local_function_statement"}))};
  return s;
}

RefSpec dart() {
  RefSpec s;
  s.calls = {call("call_expression", F("function")), call("constructor_invocation", F("constructor"))};
  s.imports = {import("import_specification", F("uri"), true)};
  s.self_receivers = {"this"};
  return s;
}

RefSpec elixir() {
  RefSpec s;
  s.calls = {call("call", F("target"))};
  // Elixir's definitions are macro calls, so `def run(x)` parses as a `call` whose target is
  // `def`. Without these rules each definition would also be taken for a call.
  text_rules(s,
             {"def", "defp", "defmodule", "defmacro", "defmacrop", "defimpl", "defprotocol", "defstruct",
              "defdelegate", "defguard", "defguardp", "defexception"},
             TextAction::SkipDefinition);
  text_rules(s, {"import", "alias", "require", "use"}, TextAction::ImportFirstArg);
  return s;
}

RefSpec go() {
  RefSpec s;
  s.calls = {call("call_expression", F("function"))};
  s.imports = {import("import_spec", F("path"), true)};
  s.types = {"type_identifier"};
  s.type_params = {"type_parameter_list"};
  s.method_callee_kinds = {"selector_expression"};
  // Two entries, because one entry has a single flag for all its names and `Subscribe` needs it
  // set. The method names are listed in both spellings, `GET` and `Get`, since the text is matched
  // as written in the code.
  s.routes = {
      route("call_expression", {F("function")}, {"Subscribe"}, {F("arguments")}, true, last_argument()),
      route("call_expression", {F("function")},
            {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "Get", "Post", "Put", "Delete", "Patch",
             "Head", "Options", "Any", "HandleFunc", "Handle"},
            {F("arguments")}, false, last_argument()),
  };
  // Some names here, such as `Get` and `Post`, are route names above as well. The receiver lists
  // hold names usual for HTTP clients, as in `http.Get(url)`.
  s.requests = {
      request("call_expression", {F("function")}, {.event = {"Publish"}}, {F("arguments")}),
      request("call_expression", {F("function")},
              {.verb = {"Get", "Post", "Head", "PostForm"}, .receivers = {"http", "client", "resty"}},
              {F("arguments")}),
      request("call_expression", {F("function")},
              {.verb = {"NewRequest", "NewRequestWithContext"}, .receivers = {"http"}}, {F("arguments")}, 0),
  };
  return s;
}

RefSpec haskell() {
  RefSpec s;
  s.calls = {call("apply", F("function"))};
  s.imports = {import("import", F("module"), false)};
  return s;
}

RefSpec hcl() {
  RefSpec s;
  // The function's name is taken by position, as the first named child, rather than through a
  // field.
  s.calls = {call("function_call", FNC())};
  return s;
}

RefSpec java() {
  RefSpec s;
  // The name and the object are separate fields of one node: `repo.save(x)` has the callee `save`
  // and the receiver `repo`.
  s.calls = {call("method_invocation", F("name"), "object")};
  s.imports = {import("import_declaration", COK({"scoped_identifier", "identifier"}), false)};
  // A class's `extends`, a class's `implements` and an interface's `extends` are three different
  // node kinds.
  s.implements = {impl("superclass"), impl("super_interfaces"), impl("extends_interfaces")};
  s.types = {"type_identifier"};
  s.type_params = {"type_parameters"};
  // `var` stands where a type would but names none, so it must not be taken for a reference to a
  // type called `var`.
  s.type_placeholders = {"var"};
  s.self_receivers = {"this"};
  // The annotation sits among the method's modifiers, inside `method_declaration`, so the handler
  // is the enclosing method.
  s.routes = {route("annotation", {F("name")},
                    {"GetMapping", "PostMapping", "PutMapping", "DeleteMapping", "PatchMapping", "RequestMapping"},
                    {F("arguments")}, true, decorated_definition({"method_declaration"}))};
  return s;
}

RefSpec javascript_family() {
  RefSpec s;
  s.calls = {call("call_expression", F("function"))};
  s.imports = {import("import_statement", F("source"), true)};
  // `require("x")` is an ordinary call to the grammar, so it is recognised by its text, while
  // `import` statements have a node kind of their own.
  text_rules(s, {"require"}, TextAction::ImportFirstArg);
  s.implements = {impl("class_heritage")};
  s.types = {"type_identifier"};
  s.type_params = {"type_parameters"};
  s.method_callee_kinds = {"member_expression"};
  s.self_receivers = {"this"};
  // Three forms: a router call such as `app.get("/x", show)`, a decorator on a class method, and a
  // subscription to an event. The decorator is a sibling placed before the method, so its handler
  // is the next `method_definition`.
  s.routes = {
      route("call_expression", {F("function")}, {"get", "post", "put", "delete", "patch", "head", "options", "all"},
            {F("arguments")}, false, last_argument()),
      route("decorator", {COK({"call_expression"}), F("function")},
            {"Get", "Post", "Put", "Delete", "Patch", "Head", "Options", "All"},
            {COK({"call_expression"}), F("arguments")}, true, next_sibling({"method_definition"})),
      route("call_expression", {F("function")}, {"on", "once", "addListener", "subscribe"}, {F("arguments")}, true,
            last_argument()),
  };
  // `fetch` goes in the `get` list because its name is not an HTTP method. The verbs are shared
  // with the routes above, and the receivers are what mark `axios.get(url)` as a client call.
  s.requests = {
      request("call_expression", {F("function")}, {.get = {"fetch"}}, {F("arguments")}),
      request("call_expression", {F("function")},
              {.verb = kHttpVerbsLower,
               .receivers = {"axios", "http", "https", "client", "api", "ky", "got", "superagent", "agent"}},
              {F("arguments")}),
      request("call_expression", {F("function")},
              {.event = {"emit", "publish", "dispatch", "trigger", "broadcast"}}, {F("arguments")}),
  };
  return s;
}

RefSpec julia() {
  RefSpec s;
  s.calls = {call("call_expression", FNC())};
  // Used by both import forms, so each entry receives its own copy.
  const Texts targets = {"identifier", "scoped_identifier", "import_path"};
  s.imports = {import("import_statement", COK(targets), false), import("using_statement", COK(targets), false)};
  return s;
}

RefSpec kotlin() {
  RefSpec s;
  s.calls = {call("call_expression", FNC())};
  s.imports = {import("import_header", COK({"identifier"}), false)};
  s.types = {"type_identifier"};
  s.type_params = {"type_parameters"};
  s.method_callee_kinds = {"navigation_expression"};
  s.self_receivers = {"this"};
  return s;
}

RefSpec lua() {
  RefSpec s;
  s.calls = {call("function_call", F("name"))};
  text_rules(s, {"require"}, TextAction::ImportFirstArg);
  s.self_receivers = {"self"};
  return s;
}

RefSpec objc() {
  RefSpec s;
  // A message such as `[view reload]` has its own node kind, with the receiver in a field beside
  // the method.
  s.calls = {call("call_expression", F("function")), call("message_expression", F("method"), "receiver")};
  s.imports = {import("preproc_include", F("path"), true)};
  s.implements = {impl("class_interface", F("superclass")), impl("class_implementation", F("superclass"))};
  s.types = {"type_identifier"};
  s.self_receivers = {"self"};
  return s;
}

RefSpec ocaml() {
  RefSpec s;
  s.calls = {call("application_expression", F("function"))};
  s.imports = {import("open_module", F("module"), false), import("include_module", F("module"), false)};
  return s;
}

RefSpec nix() {
  RefSpec s;
  s.calls = {call("apply_expression", F("function"))};
  // `import ./lib.nix` is a plain function application in Nix, so only its text marks it as an
  // import.
  text_rules(s, {"import"}, TextAction::ImportFirstArg);
  return s;
}

RefSpec php() {
  RefSpec s;
  // The forms are `f()`, `$a->f()`, `$a?->f()` and `A::f()`. The last names a class rather than an
  // object, so it fills `scope` and leaves `receiver` unset.
  s.calls = {
      call("function_call_expression", F("function")),
      call("member_call_expression", F("name"), "object"),
      call("nullsafe_member_call_expression", F("name"), "object"),
      call("scoped_call_expression", F("name"), std::nullopt, "scope"),
  };
  s.imports = {import("namespace_use_declaration", COK({"namespace_name", "name"}), false)};
  // The variable is listed with its `$`, as it appears in the source; `self` and `static` are
  // written without one.
  s.self_receivers = {"$this", "self", "static"};
  return s;
}

RefSpec perl() {
  RefSpec s;
  s.calls = {
      call("call_expression_with_bareword", FNC()),
      call("call_expression_with_args_with_brackets", FNC()),
      call("call_expression_with_spaced_args", FNC()),
      call("method_invocation", F("function_name"), "object"),
  };
  s.imports = {import("use_no_statement", F("package_name"), false),
               import("require_statement", F("package_name"), false)};
  return s;
}

RefSpec powershell() {
  RefSpec s;
  s.calls = {call("command", F("command_name"))};
  return s;
}

RefSpec python() {
  RefSpec s;
  s.calls = {call("call", F("function"))};
  // In `from a.b import c` the target is only `c`, so the qualifier `a.b` has to come from the
  // statement's `module_name` field. A plain `import a.b` already holds the full name.
  s.imports = {import("import_from_statement", F("name"), false, node_field("module_name")),
               import("import_statement", COK({"dotted_name", "aliased_import"}), false)};
  s.implements = {impl("class_definition", F("superclasses"))};
  s.method_callee_kinds = {"attribute"};
  s.self_receivers = {"self", "cls"};
  // A Python decorator and its function are both children of a `decorated_definition` node. The
  // handler is found by going up to that node and then through its `definition` field.
  s.routes = {
      route("decorator", {COK({"call"}), F("function")},
            {"get", "post", "put", "delete", "patch", "head", "options", "route", "api_route", "websocket"},
            {COK({"call"}), F("arguments")}, false, decorated_definition({"decorated_definition"}, "definition")),
      route("call", {F("function")}, {"path"}, {F("arguments")}, true, last_argument()),
      route("call", {F("function")}, {"subscribe", "on"}, {F("arguments")}, true, last_argument()),
  };
  // A copy, because the shared list is constant and JavaScript's table uses it without `request`.
  Texts verbs = kHttpVerbsLower;
  verbs.push_back("request");
  s.requests = {
      request("call", {F("function")},
              {.verb = verbs, .receivers = {"requests", "httpx", "client", "session", "http", "api"}},
              {F("arguments")}),
      request("call", {F("function")}, {.event = {"emit", "publish", "dispatch"}}, {F("arguments")}),
  };
  return s;
}

RefSpec r() {
  RefSpec s;
  s.calls = {call("call", F("function"))};
  text_rules(s, {"library", "require", "requireNamespace"}, TextAction::ImportFirstArg);
  return s;
}

RefSpec ruby() {
  RefSpec s;
  s.calls = {call("call", F("method"), "receiver")};
  text_rules(s, {"require", "require_relative"}, TextAction::ImportFirstArg);
  s.self_receivers = {"self"};
  return s;
}

RefSpec rust() {
  RefSpec s;
  s.calls = {call("call_expression", F("function"))};
  // In `use std::fs::File` the qualifier is part of the argument, so it is taken from the target's
  // own path.
  s.imports = {import("use_declaration", F("argument"), false, target_path())};
  // `impl Display for Point` gives `Display`. An inherent `impl Point` has no `trait` field and so
  // names nothing that is implemented.
  s.implements = {impl("impl_item", F("trait"))};
  s.types = {"type_identifier"};
  s.type_params = {"type_parameters"};
  // `Self` and `_` appear in type position without naming a declared type.
  s.type_placeholders = {"Self", "_"};
  // `Point::new()` has a `scoped_identifier` as its callee, `p.len()` a `field_expression`; the
  // two lists keep these forms apart.
  s.static_callee_kinds = {"scoped_identifier"};
  s.method_callee_kinds = {"field_expression"};
  s.self_receivers = {"self"};
  // In the first form the handler is wrapped in a method call, as in `get(show)`. In the second an
  // attribute such as `#[get("/users")]` stands before the function as its own item, so the
  // handler is the next sibling.
  s.routes = {
      route("call_expression", {F("function")}, {"route"}, {F("arguments")}, false, unwrapped_argument(1)),
      route("attribute_item", {COK({"attribute"}), COK({"identifier", "scoped_identifier"})},
            {"get", "post", "put", "delete", "patch", "head", "options", "route"},
            {COK({"attribute"}), F("arguments")}, false, next_sibling({"function_item"})),
  };
  s.requests = {request("call_expression", {F("function")},
                        {.verb = {"get", "post", "put", "delete", "patch", "head"},
                         .receivers = {"client", "reqwest", "http_client"}},
                        {F("arguments")})};
  return s;
}

RefSpec scala() {
  RefSpec s;
  s.calls = {call("call_expression", F("function"))};
  // Takes the last child in the `path` field, not the first: where each segment of `a.b.C` has
  // that field, this is `C`.
  s.imports = {import("import_declaration", FL("path"), false)};
  s.self_receivers = {"this"};
  return s;
}

RefSpec sql() {
  RefSpec s;
  s.calls = {call("invocation", FNC())};
  return s;
}

RefSpec solidity() {
  RefSpec s;
  s.calls = {call("call_expression", FNC())};
  // One directive can match both entries: the first reads the imported names, the second the
  // quoted file.
  s.imports = {import("import_directive", F("import_name"), false), import("import_directive", F("source"), true)};
  return s;
}

RefSpec swift() {
  RefSpec s;
  s.calls = {call("call_expression", FNC())};
  s.imports = {import("import_declaration", COK({"identifier"}), false)};
  s.types = {"type_identifier"};
  s.type_params = {"type_parameters"};
  s.type_placeholders = {"Self"};
  s.method_callee_kinds = {"navigation_expression"};
  s.self_receivers = {"self"};
  return s;
}

RefSpec zig() {
  RefSpec s;
  // Builtins have a node kind of their own and their names include the `@`, which is why the text
  // rule below is spelled `@import`.
  s.calls = {call("call_expression", F("function")), call("builtin_function", COK({"builtin_identifier"}))};
  text_rules(s, {"@import"}, TextAction::ImportFirstArg);
  return s;
}

// The constant reference tables, one object per distinct reference table.
struct StaticTables {
  // Indexed by the language's SupportLang value; languages without a table keep a null pointer.
  // The pointers refer to objects in `owned`, whose addresses stay the same when that vector
  // grows.
  std::array<const RefSpec*, kReferenceTableArrayLength> by_lang{};
  std::vector<std::unique_ptr<const RefSpec>> owned;

  StaticTables() {
    // Languages listed together share one object: C and C++ get the same pointer. The array access
    // is unchecked, so a language added here must have a value below kReferenceTableArrayLength.
    auto add = [&](RefSpec s, std::initializer_list<L> langs) {
      owned.push_back(std::make_unique<const RefSpec>(std::move(s)));
      for (L l : langs) by_lang[static_cast<std::size_t>(l)] = owned.back().get();
    };
    add(bash(), {L::Bash});
    add(c_family(), {L::C, L::Cpp});
    add(erlang(), {L::Erlang});
    add(c_sharp(), {L::CSharp});
    add(dart(), {L::Dart});
    add(elixir(), {L::Elixir});
    add(go(), {L::Go});
    add(haskell(), {L::Haskell});
    add(hcl(), {L::Hcl});
    add(java(), {L::Java});
    add(javascript_family(), {L::JavaScript, L::TypeScript, L::Tsx});
    add(julia(), {L::Julia});
    add(kotlin(), {L::Kotlin});
    add(lua(), {L::Lua});
    add(objc(), {L::ObjectiveC});
    add(ocaml(), {L::OCaml});
    add(nix(), {L::Nix});
    add(php(), {L::Php});
    add(perl(), {L::Perl});
    add(powershell(), {L::PowerShell});
    add(python(), {L::Python});
    add(r(), {L::R});
    add(ruby(), {L::Ruby});
    add(rust(), {L::Rust});
    add(scala(), {L::Scala});
    add(sql(), {L::Sql});
    add(solidity(), {L::Solidity});
    add(swift(), {L::Swift});
    add(zig(), {L::Zig});
  }
};

// Made once per process, on first use; a child of fork makes its own, as a
// thread of the parent may have been making it.
ForkFresh<StaticTables> g_static_tables;

const StaticTables& static_tables() { return g_static_tables.get(); }

// The languages of the compiled table, in the order they are compiled.
constexpr std::array<L, 32> kBuiltinTableOrder = {
    L::Rust,  L::Python, L::Go,       L::JavaScript, L::TypeScript, L::Tsx,    L::C,     L::Cpp,
    L::Java,  L::CSharp, L::Kotlin,   L::Swift,      L::Ruby,       L::Php,    L::Dart,  L::Scala,
    L::Lua,   L::Bash,   L::Elixir,   L::Haskell,    L::Solidity,   L::Nix,    L::Hcl,   L::Sql,
    L::ObjectiveC, L::Perl, L::Zig,   L::Erlang,     L::OCaml,      L::R,      L::Julia, L::PowerShell,
};

// The range is tested before the shift. Since lookups ask this first, a new language needs its bit
// in the mask as well as an add() call above, or its table is not returned.
bool has_table_bit(std::size_t id) {
  return id < kReferenceTableArrayLength && ((kReferenceTablePresenceMask >> id) & 1) != 0;
}

struct CompiledBuiltins {
  std::array<std::optional<CompiledRefSpec>, kBuiltinLanguageCount> by_lang;

  // Only languages in kBuiltinTableOrder are compiled; one left out of that array has no compiled
  // table even if it has a reference table.
  CompiledBuiltins() {
    for (L l : kBuiltinTableOrder) {
      const auto id = static_cast<std::size_t>(l);
      const RefSpec* s = static_reference_table(l);
      if (!has_table_bit(id) || s == nullptr) continue;
      // Compiled for each language separately even where the table is shared, because node kind
      // ids belong to a grammar: JavaScript, TypeScript and Tsx each get their own result. Each
      // also holds its own copy of the spec, independent of the static tables.
      by_lang[id] = compile_ref_spec_kinds(QzLang::builtin(l), std::make_shared<const RefSpec>(*s));
    }
  }
};

// Declaration kinds.
using DK = DeclKind;
// Marks a field that the node kind does not have. In the rows below the last three columns name
// the fields for the declared name, its type and its value.
constexpr std::optional<std::string_view> kNone = std::nullopt;

// `x := f()` states no type, so the row for `short_var_declaration` has only the name and value
// sides, `left` and `right`.
constexpr std::array<DeclKind, 6> kGoDecls = {{
    {"var_spec", DK::LocalVariable, DK::NameField, "name", "type", "value"},
    {"short_var_declaration", DK::LocalVariable, DK::NameField, "left", kNone, "right"},
    {"parameter_declaration", DK::Parameter, DK::NameField, "name", "type", kNone},
    {"field_declaration", DK::Field, DK::NameField, "name", "type", kNone},
    {"function_declaration", DK::FunctionResult, DK::Function, "name", "result", kNone},
    {"method_declaration", DK::FunctionResult, DK::Function, "name", "result", kNone},
}};

// Local variables and fields use Declarators because one Java declaration can introduce several
// names with a single type, as in `int a = 1, b;`.
constexpr std::array<DeclKind, 4> kJavaDecls = {{
    {"local_variable_declaration", DK::LocalVariable, DK::Declarators, "", "type", kNone},
    {"formal_parameter", DK::Parameter, DK::NameField, "name", "type", kNone},
    {"field_declaration", DK::Field, DK::Declarators, "", "type", kNone},
    {"method_declaration", DK::FunctionResult, DK::Function, "name", "type", kNone},
}};

// Parameters are handled as a whole list, since a plain Python parameter such as `x` is just an
// identifier with no node kind to mark it.
constexpr std::array<DeclKind, 3> kPythonDecls = {{
    {"assignment", DK::LocalVariable, DK::NameField, "left", "type", "right"},
    {"parameters", DK::Parameter, DK::ParameterList, "", kNone, kNone},
    {"function_definition", DK::FunctionResult, DK::Function, "name", "return_type", kNone},
}};

// `function_signature_item` is a function without a body, such as `fn area(&self) -> f64;` in a
// trait. It needs its own row to have its return type known.
constexpr std::array<DeclKind, 5> kRustDecls = {{
    {"let_declaration", DK::LocalVariable, DK::NameField, "pattern", "type", "value"},
    {"parameter", DK::Parameter, DK::NameField, "pattern", "type", kNone},
    {"field_declaration", DK::Field, DK::NameField, "name", "type", kNone},
    {"function_item", DK::FunctionResult, DK::Function, "name", "return_type", kNone},
    {"function_signature_item", DK::FunctionResult, DK::Function, "name", "return_type", kNone},
}};

// Serves TypeScript and Tsx. Parameters take two rows, because `x: number` and `y?: string` are
// different node kinds.
constexpr std::array<DeclKind, 6> kTypeScriptDecls = {{
    {"variable_declarator", DK::LocalVariable, DK::NameField, "name", "type", "value"},
    {"required_parameter", DK::Parameter, DK::NameField, "pattern", "type", kNone},
    {"optional_parameter", DK::Parameter, DK::NameField, "pattern", "type", kNone},
    {"public_field_definition", DK::Field, DK::NameField, "name", "type", "value"},
    {"function_declaration", DK::FunctionResult, DK::Function, "name", "return_type", kNone},
    {"method_definition", DK::FunctionResult, DK::Function, "name", "return_type", kNone},
}};

// Turns each language's declaration rows into an array indexed by node kind id, so finding the row
// for a node takes one array access instead of comparing kind names.
struct DeclTables {
  std::array<std::optional<DeclKindTable>, kBuiltinLanguageCount> by_lang;

  DeclTables() {
    for (int i = 0; i < kBuiltinLanguageCount; ++i) {
      auto l = static_cast<L>(i);
      std::span<const DeclKind> entries = static_decl_kinds(l);
      if (entries.empty()) continue;
      std::vector<uint16_t> ids;
      uint16_t highest = 0;
      for (const DeclKind& d : entries) {
        // Id 0 means that the grammar does not know the kind; such a row stays in `entries` but
        // gets no index slot.
        ids.push_back(builtin_kind_id(l, d.kind));
        highest = std::max(highest, ids.back());
      }
      DeclKindTable t;
      // Has one slot for each id up to the highest. With ids 12, 0 and 7 there are 13 slots: slot
      // 12 holds 0, slot 7 holds 2 and the others hold kNoEntry.
      t.index.assign(static_cast<std::size_t>(highest) + 1, DeclKindTable::kNoEntry);
      // Runs from the last row to the first, so if two rows have the same id the earlier one is
      // written last and wins.
      for (std::size_t j = ids.size(); j-- > 0;)
        if (ids[j] != 0) t.index[ids[j]] = static_cast<uint16_t>(j);
      // Borrows the constant arrays above, which live as long as the process, so no copy is
      // needed.
      t.entries = entries;
      by_lang[static_cast<std::size_t>(i)] = std::move(t);
    }
  }
};

// Made once per process, on first use, like the static tables.
ForkFresh<CompiledBuiltins> g_compiled_builtins;

}  // namespace

// Returns null for a language without a table. The bit test also bounds the index, so it must come
// before the array access.
const RefSpec* static_reference_table(SupportLang lang) {
  const auto id = static_cast<std::size_t>(lang);
  if (!has_table_bit(id)) return nullptr;
  return static_tables().by_lang[id];
}

// Null for languages that are not built in and for built-in ones without a compiled table. The
// first call compiles the tables of all languages, so it costs far more than later ones.
const CompiledRefSpec* ref_spec_for_language(QzLang lang) {
  if (!lang.is_builtin()) return nullptr;
  const CompiledBuiltins& table = g_compiled_builtins.get();
  const auto id = static_cast<std::size_t>(lang.support_lang());
  if (id >= table.by_lang.size() || !table.by_lang[id]) return nullptr;
  return &*table.by_lang[id];
}

// A user's table replaces the built-in one completely; the two are not merged. The pointer may
// lead into `user`, so it must not be kept longer than that map or its entry.
const CompiledRefSpec* reference_table_for_file(const UserReferenceTables& user, QzLang lang) {
  if (auto it = user.find(lang); it != user.end()) return &it->second;
  return ref_spec_for_language(lang);
}

// An empty span means the language has no declaration rows, and DeclTables then leaves its slot
// unset. JavaScript is such a language, although it shares its reference table with TypeScript.
std::span<const DeclKind> static_decl_kinds(SupportLang lang) {
  switch (lang) {
    case L::Go: return kGoDecls;
    case L::Java: return kJavaDecls;
    case L::Python: return kPythonDecls;
    case L::Rust: return kRustDecls;
    // Both return the same rows; the kind names are resolved to ids for each language separately
    // in DeclTables.
    case L::Tsx:
    case L::TypeScript: return kTypeScriptDecls;
    default: return {};
  }
}

namespace {
// Made once per process, on first use, like the static tables.
ForkFresh<DeclTables> g_decl_tables;
}  // namespace

// Null when the language is not built in or has no declaration rows, so callers must test the
// result. The table belongs to the process-wide object and is not the caller's to free.
const DeclKindTable* decl_kinds_for_language(QzLang lang) {
  if (!lang.is_builtin()) return nullptr;
  const DeclTables& tables = g_decl_tables.get();
  const auto id = static_cast<std::size_t>(lang.support_lang());
  if (id >= tables.by_lang.size() || !tables.by_lang[id]) return nullptr;
  return &*tables.by_lang[id];
}

}  // namespace tembic
