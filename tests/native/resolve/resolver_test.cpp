/*
 * Checks which definition a single reference resolves to, and with what reason, grade, total and
 * alternates. A shared fixture builds one table of files, definitions, bindings, bases and return
 * types, and a long list of cases sends references through resolve_item against it. Smaller tests
 * then build their own tables for path lookup with include roots, for the limit on alternates and
 * for visibility between files. Append order matters throughout, because the first candidate of a
 * tie becomes the target and the rest its alternates.
 */
#include "resolve/resolver.h"

#include <gtest/gtest.h>

#include <map>

#include "resolve_fixtures.h"

namespace tembic {
namespace {

using testing::kClass;
using testing::kEnumMember;
using testing::kField;
using testing::kMacro;
using testing::kMethod;
using testing::kModule;
using testing::kProperty;
using testing::kVariable;
using testing::TableFixture;

// One table holding every situation the cases below refer to; nodes are
// named so the expectations can say which one wins.
class ResolverTable : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"src/main.c", "src/util.h", "src/util.c", "x/a/b.h", "y/z/a/b.h", "x/src/main.c",
                          "m/c/d.h", "n/c/d.h", "/abs/x.h", "src/sub/k.c"}) {
      node[p] = f.file(p);
    }
    node["visible1"] = f.def("visible1", "src/util.c", {}, true);
    // Both are exported and neither is in src/main.c, so a call from there ties; the one appended
    // first wins and the other is listed as alternate.
    node["twice1"] = f.def("twice", "src/util.c", {}, true);
    node["twice2"] = f.def("twice", "x/a/b.h", {}, true);
    // The exported definition comes first on purpose: the unexported one in the calling file must
    // win by place, not by order or export.
    node["local_far"] = f.def("local", "src/util.c", {}, true);
    node["local_here"] = f.def("local", "src/main.c");
    // With no exported definition, a call from a third file sees two candidates and may take
    // neither.
    node["hidden1"] = f.def("hidden", "src/util.c");
    node["hidden2"] = f.def("hidden", "x/a/b.h");
    node["shadow_here"] = f.def("shadow", "src/main.c");
    // Exported macros still need an include. src/main.c reaches src/util.h in the graph below but
    // not x/a/b.h, so MAC has one usable definition and MAC2 none.
    node["mac_included"] = f.def("MAC", "src/util.h", {}, true, kMacro);
    node["mac_far"] = f.def("MAC", "x/a/b.h", {}, true, kMacro);
    node["mac2"] = f.def("MAC2", "x/a/b.h", {}, true, kMacro);
    // Appended before run_w1, so this is the target when the two Widget methods tie.
    node["run_w2"] = f.def("run", "src/util.h", "Widget", false, kMethod);
    node["run_w1"] = f.def("run", "src/util.c", "Widget", false, kMethod);
    node["run_g"] = f.def("run", "src/main.c", "Gadget", false, kMethod);
    // The other three are in C files. A Python caller therefore counts one candidate, and a C
    // caller counts three.
    node["run_py"] = f.def("run", "app/gadget.py", "Gadget", false, kMethod);
    // The owner separates these two: qualifier Cls picks the one in another file, and Other the
    // one in the calling file.
    node["meth_cls"] = f.def("meth", "src/util.c", "Cls", true, kMethod);
    node["meth_other"] = f.def("meth", "src/main.c", "Other", false, kMethod);
    // Same name and same owner in two files, so even a matching qualifier leaves a tie.
    node["dup1"] = f.def("dup", "src/util.c", "Cls", true, kMethod);
    node["dup2"] = f.def("dup", "x/a/b.h", "Cls", true, kMethod);
    // Here the qualifier can name a file instead of an owner: tools picks pkg/tools.py by its
    // stem, and pkg picks the package's __init__.py.
    node["helper_tools"] = f.def("helper", "pkg/tools.py", {}, true);
    node["helper_other"] = f.def("helper", "pkg/other.py", {}, true);
    node["helper_init"] = f.def("helper", "pkg/__init__.py", {}, true);
    // Unexported, yet visible to files under src/foo/; a sibling such as src/baz.rs gets nothing.
    node["priv"] = f.def("priv", "src/foo.rs");
    // A lib.rs inside a folder shares its private names with that folder, while the one at the
    // root on the next line keeps them to itself.
    node["privlib"] = f.def("privlib", "src/lib.rs");
    node["rootpriv"] = f.def("rootpriv", "lib.rs");
    node["jpriv"] = f.def("jpriv", "pkg/A.java");
    // A definition whose name is the text of an include. Two files end in c/d.h at equal depth, so
    // the path search gives up and the name search finds this.
    node["cd_name"] = f.def("c/d.h", "src/util.c", {}, true);
    // C calls must not reach it, though it is the sole definition of the name; Lua calls do.
    node["lua_printf"] = f.def("printf", "tools/fmt.lua", {}, true);
    // A field can be neither called nor used as a type, even from its own file.
    node["free_field"] = f.def("free", "src/main.c", "allocator", false, kField);
    // A JSON key is no call target; the binding added below points at it to show that bindings
    // pass the same filter.
    node["send_key"] = f.def("send", "web/package.json", "scripts", true, kProperty);
    // Shares its name with the class below. Calls and type uses skip the heading, but an import is
    // not filtered and so ties between the two.
    node["widget_heading"] = f.def("Widget", "docs/README.md", {}, true, kModule);
    node["widget_js"] = f.def("Widget", "web/widget.ts", {}, true, kClass);
    // A bare Ok in Rust is not taken for this variant, not even in its own file, unless the file
    // imports the variant or its enum, or the call is qualified.
    node["ok_variant"] = f.def("Ok", "src/outcome.rs", "Outcome", true, kEnumMember);
    node["red_c"] = f.def("RED", "src/main.c", "Color", false, kEnumMember);
    // Both are exported methods with an owner. A bare call reaches the Java one, since it may be
    // inherited, but not the Python one, which needs a receiver.
    node["greet"] = f.def("greet", "py/base.py", "Base", true, kMethod);
    node["show"] = f.def("show", "java/Base.java", "Base", true, kMethod);
    // A call through a receiver skips the free function even in its own file, unless the receiver
    // names the package that holds it.
    node["url_for_free"] = f.def("url_for", "flaskish/helpers.py", {}, true);
    node["url_for_method"] = f.def("url_for", "flaskish/app.py", "Flask", true, kMethod);
    // With no known language for this extension, callers of other languages are not kept away.
    node["odd"] = f.def("odd", "x/script.unknownext", {}, true);
    // A variable may serve as a base class; the function below may not, though an ordinary call
    // does find it.
    node["model_var"] = f.def("Model", "py/db.py", {}, true, kVariable);
    node["tuple_fn"] = f.def("namedtuple", "py/compat.py", {}, true);
    // Builtin names redefined in a compatibility file. Another Python file gets them only after
    // importing or binding them, and otherwise the call stays unresolved with a total of 1.
    node["str_compat"] = f.def("str", "py/compat.py", {}, true, kVariable);
    node["len_compat"] = f.def("len", "py/compat.py", {}, true, kVariable);
    // Not exported, but in the calling file, which is enough to beat both the builtin and the
    // exported variable.
    node["len_here"] = f.def("len", "py/local.py");
    // Grouping has to happen before the cases run, because lookups read the finished slots.
    f.finalize();
    // These two numbers belong to no definition, so a result of 77 or 78 can have come from a
    // binding alone.
    node["bound"] = 77;
    node["shadow_bound"] = 78;
    f.table.import_bindings[binding_key(f.id("src/main.c"), f.id("bound"))] = 77;
    // src/main.c also defines shadow, and that local definition must win over the binding.
    f.table.import_bindings[binding_key(f.id("src/main.c"), f.id("shadow"))] = 78;
    f.table.include_roots[*f.in.intern_text(f.id("y/z/a/b.h"))] = 0;  // keep the map non-empty
    f.table.import_bindings[binding_key(f.id("web/server.js"), f.id("send"))] = node["send_key"];
    // One file imports the enum and the other the variant itself; either import makes a bare Ok
    // resolve.
    f.table.imported_names.insert(binding_key(f.id("src/uses.rs"), f.id("Outcome")));
    f.table.imported_names.insert(binding_key(f.id("src/only.rs"), f.id("Ok")));
    // In app/z.py the receiver h stands for this module, so h.helper means the one in
    // pkg/tools.py, while an unknown receiver g finds nothing.
    f.table.import_aliases[binding_key(f.id("app/z.py"), f.id("h"))] = f.id("./pkg/tools.py");
    // An imported name without a binding resolves as the single visible definition, with reason 6;
    // the binding below gives reason 8 for the same target.
    f.table.imported_names.insert(binding_key(f.id("py/explicit.py"), f.id("str")));
    f.table.import_bindings[binding_key(f.id("py/bound.py"), f.id("str"))] = node["str_compat"];
    // greet belongs to Base, the second entry, so the search must go past a first base that does
    // not have it.
    f.table.type_bases[binding_key(f.id("py/derived.py"), f.id("Derived"))] = {f.id("Other"), f.id("Base")};
    returns[f.id("make_gadget")] = f.id("Gadget");
    // A 0 marks a function whose return types conflict; a receiver made by it leaves the call
    // unresolved.
    returns[f.id("ambiguous")] = 0;
    // The single include edge. Files that it does not connect count as not included, and their
    // macros are dropped.
    auto r = tarjan_scc(std::vector<IncludePair>{{f.id("src/main.c"), f.id("src/util.h")}});
    // A failure here ends SetUp, and the framework then skips the test body.
    ASSERT_TRUE(r);
    reach = std::move(*r);
  }

  TableFixture f;
  // Maps the labels used in the cases to node numbers, so a row can name its winner before any
  // number is known.
  std::map<std::string, uint64_t> node;
  ReturnTypeMap returns;
  IncludeReach reach;
};

// One reference and its expected outcome. Rows are filled by position, so a new field must go at
// the end or every row changes meaning; fields left out keep the defaults for a plain unresolved
// call.
struct Case {
  const char* what;
  const char* name;
  const char* path;
  uint8_t mode = 0;
  uint8_t kind = kRefCall;
  const char* qualifier = nullptr;
  const char* receiver = nullptr;
  uint8_t origin = kNoReceiverOrigin;
  // Expected: target key (nullptr = unresolved), reason, grade, total, alternates.
  const char* target = nullptr;
  uint8_t reason = 0;
  uint8_t grade = 0;
  uint64_t total = 0;
  std::vector<const char*> alternates = {};
};

TEST_F(ResolverTable, Cases) {
  // In these rows a tie grades 40. Total counts the candidates left after filtering by language
  // and kind, not all definitions of the name: run has four, but a C caller gets 3 and a Python
  // caller 1. It may be above zero for an unresolved name, which tells a hidden definition from
  // one that does not exist. Where modes differ, mode 0 and 3 go on after a failed qualifier,
  // while 1 and 2 stop.
  const std::vector<Case> cases = {
      {"one exported elsewhere", "visible1", "src/main.c", 0, kRefCall, nullptr, nullptr, 255, "visible1", 6, 90, 1},
      {"two exported, mode 0 tie", "twice", "src/main.c", 0, kRefCall, nullptr, nullptr, 255, "twice1", 7, 40, 2, {"twice2"}},
      {"two exported, mode 1 tie", "twice", "src/main.c", 1, kRefCall, nullptr, nullptr, 255, "twice1", 7, 40, 2, {"twice2"}},
      // A receiver never means a free function: two of them leave the name external.
      {"two free functions, mode 2 external", "twice", "src/main.c", 2, kRefCall, nullptr, nullptr, 255, nullptr, 0, 0, 0},
      {"two free functions, mode 3 external", "twice", "src/main.c", 3, kRefCall, nullptr, nullptr, 255, nullptr, 0, 0, 0},
      {"same file wins", "local", "src/main.c", 0, kRefCall, nullptr, nullptr, 255, "local_here", 4, 100, 2},
      {"invisible elsewhere is masked", "hidden", "src/main.c", 0, kRefCall, nullptr, nullptr, 255, nullptr, 0, 0, 2},
      {"no definition is external", "nowhere", "src/main.c", 0, kRefCall, nullptr, nullptr, 255, nullptr, 0, 0, 0},
      {"import binding without candidates", "bound", "src/main.c", 0, kRefCall, nullptr, nullptr, 255, "bound", 8, 90, 0},
      {"bindings only in mode 0", "bound", "src/main.c", 3, kRefCall, nullptr, nullptr, 255, nullptr, 0, 0, 0},
      {"binding of another file", "bound", "src/util.c", 0, kRefCall, nullptr, nullptr, 255, nullptr, 0, 0, 0},
      {"local definition shadows binding", "shadow", "src/main.c", 0, kRefCall, nullptr, nullptr, 255, "shadow_here", 4, 100, 1},
      {"macro of an included file", "MAC", "src/main.c", 0, kRefCall, nullptr, nullptr, 255, "mac_included", 6, 90, 1},
      {"macro of a file not included", "MAC2", "src/main.c", 0, kRefCall, nullptr, nullptr, 255, nullptr, 0, 0, 1},
      {"receiver type owns two", "run", "src/other.c", 2, kRefCall, nullptr, "Widget", 0, "run_w2", 13, 40, 3, {"run_w1"}},
      {"annotated receiver, same file", "run", "src/main.c", 2, kRefCall, nullptr, "Gadget", 0, "run_g", 9, 100, 3},
      {"annotated receiver, other file", "run", "src/other.c", 3, kRefCall, nullptr, "Gadget", 0, "run_g", 9, 90, 3},
      {"constructed receiver", "run", "src/main.c", 2, kRefCall, nullptr, "Gadget", 1, "run_g", 10, 85, 3},
      {"parameter receiver", "run", "src/main.c", 2, kRefCall, nullptr, "Gadget", 2, "run_g", 11, 85, 3},
      {"field receiver", "run", "src/main.c", 2, kRefCall, nullptr, "Gadget", 3, "run_g", 12, 85, 3},
      {"unknown origin", "run", "src/main.c", 2, kRefCall, nullptr, "Gadget", 255, "run_g", 9, 85, 3},
      // Python files see only the Python definition of the name.
      {"annotated receiver in python", "run", "app/models.py", 2, kRefCall, nullptr, "Gadget", 0, "run_py", 9, 85, 1},
      {"annotated receiver in a stub", "run", "app/models.pyi", 2, kRefCall, nullptr, "Gadget", 0, "run_py", 9, 85, 1},
      {"receiver chained through a return type", "run", "src/other.c", 2, kRefCall, nullptr, "make_gadget", 0, "run_g", 14, 85, 3},
      {"conflicting return type", "run", "src/other.c", 2, kRefCall, nullptr, "ambiguous", 0, nullptr, 0, 0, 3},
      {"receiver step off in mode 0", "run", "src/main.c", 0, kRefCall, nullptr, "Widget", 0, "run_g", 4, 100, 3},
      {"qualifier match elsewhere", "meth", "src/main.c", 0, kRefCall, "Cls", nullptr, 255, "meth_cls", 2, 90, 2},
      {"qualifier match same file", "meth", "src/main.c", 2, kRefCall, "Other", nullptr, 255, "meth_other", 2, 100, 2},
      {"qualifier tie in any mode", "dup", "src/main.c", 2, kRefCall, "Cls", nullptr, 255, "dup1", 3, 40, 2, {"dup2"}},
      {"no qualifier match, mode 0 continues", "meth", "src/main.c", 0, kRefCall, "Nope", nullptr, 255, "meth_other", 4, 100, 2},
      {"no qualifier match, mode 1 stops", "meth", "src/main.c", 1, kRefCall, "Nope", nullptr, 255, nullptr, 0, 0, 2},
      {"no qualifier match, mode 2 stops", "meth", "src/main.c", 2, kRefCall, "Nope", nullptr, 255, nullptr, 0, 0, 2},
      {"no qualifier match, mode 3 continues", "meth", "src/main.c", 3, kRefCall, "Nope", nullptr, 255, "meth_other", 4, 100, 2},
      {"mode 1 qualifier names a file stem", "helper", "app/x.py", 1, kRefCall, "tools", nullptr, 255, "helper_tools", 2, 90, 3},
      {"mode 1 qualifier names a package dir", "helper", "app/x.py", 1, kRefCall, "pkg", nullptr, 255, "helper_init", 2, 90, 3},
      {"file stems only in mode 1", "helper", "app/x.py", 2, kRefCall, "tools", nullptr, 255, nullptr, 0, 0, 3},
      {"rust module dir sees its module", "priv", "src/foo/bar.rs", 0, kRefCall, nullptr, nullptr, 255, "priv", 6, 90, 1},
      {"rust sibling does not", "priv", "src/baz.rs", 0, kRefCall, nullptr, nullptr, 255, nullptr, 0, 0, 1},
      {"rust lib.rs seen from its dir", "privlib", "src/baz.rs", 0, kRefCall, nullptr, nullptr, 255, "privlib", 6, 90, 1},
      {"root lib.rs private to itself", "rootpriv", "src/baz.rs", 0, kRefCall, nullptr, nullptr, 255, nullptr, 0, 0, 1},
      {"java same package", "jpriv", "pkg/B.java", 0, kRefCall, nullptr, nullptr, 255, "jpriv", 6, 90, 1},
      {"java other package", "jpriv", "other/C.java", 0, kRefCall, nullptr, nullptr, 255, nullptr, 0, 0, 1},
      {"include ./util.h", "./util.h", "src/main.c", 0, kRefImport, nullptr, nullptr, 255, "src/util.h", 1, 90, 1},
      {"include ./util by extension", "./util", "src/main.c", 0, kRefImport, nullptr, nullptr, 255, "src/util.c", 1, 90, 1},
      {"include util.h relative", "util.h", "src/main.c", 0, kRefImport, nullptr, nullptr, 255, "src/util.h", 1, 90, 1},
      {"include util.h from the root", "util.h", "top.c", 0, kRefImport, nullptr, nullptr, 255, nullptr, 0, 0, 0},
      {"include ../util.h", "../util.h", "src/sub/k.c", 0, kRefImport, nullptr, nullptr, 255, "src/util.h", 1, 90, 1},
      {"absolute include", "/abs/../abs/x.h", "src/main.c", 0, kRefImport, nullptr, nullptr, 255, "/abs/x.h", 1, 90, 1},
      {"no dot, no slash: never a path", "util", "src/main.c", 0, kRefImport, nullptr, nullptr, 255, nullptr, 0, 0, 0},
      {"suffix by depth", "a/b.h", "x/src/main.c", 0, kRefImport, nullptr, nullptr, 255, "x/a/b.h", 1, 90, 1},
      {"suffix tie falls back to names", "c/d.h", "q/main.c", 0, kRefImport, nullptr, nullptr, 255, "cd_name", 6, 90, 1},
      {"c call to a lua function", "printf", "src/main.c", 0, kRefCall, nullptr, nullptr, 255, nullptr, 0, 0, 0},
      {"lua call to a lua function", "printf", "tools/run.lua", 0, kRefCall, nullptr, nullptr, 255, "lua_printf", 6, 90, 1},
      {"call to a struct field", "free", "src/main.c", 0, kRefCall, nullptr, nullptr, 255, nullptr, 0, 0, 0},
      {"js receiver call to a json key", "send", "web/server.js", 3, kRefCall, "res", nullptr, 255, nullptr, 0, 0, 0},
      {"binding to a json key", "send", "web/server.js", 0, kRefCall, nullptr, nullptr, 255, nullptr, 0, 0, 0},
      {"python call to a heading", "Widget", "py/app.py", 0, kRefCall, nullptr, nullptr, 255, nullptr, 0, 0, 0},
      {"script of a vue file", "Widget", "web/App.vue", 0, kRefCall, nullptr, nullptr, 255, "widget_js", 6, 90, 1},
      {"type use of a class", "Widget", "web/main.tsx", 0, kRefOfType, nullptr, nullptr, 255, "widget_js", 6, 90, 1},
      {"type use of a field", "free", "src/main.c", 0, kRefOfType, nullptr, nullptr, 255, nullptr, 0, 0, 0},
      {"base class held by a variable", "Model", "py/models.py", 0, kRefImplements, nullptr, nullptr, 255, "model_var", 6, 90, 1},
      {"base class made by a function", "namedtuple", "py/models.py", 0, kRefImplements, nullptr, nullptr, 255, nullptr, 0, 0, 0},
      {"imports are not filtered", "Widget", "docs/other.md", 0, kRefImport, nullptr, nullptr, 255, "widget_heading", 7, 40, 2, {"widget_js"}},
      {"unknown language reaches all", "odd", "src/main.c", 0, kRefCall, nullptr, nullptr, 255, "odd", 6, 90, 1},
      {"rust prelude name elsewhere", "Ok", "src/lib.rs", 0, kRefCall, nullptr, nullptr, 255, nullptr, 0, 0, 0},
      {"rust prelude name beside its enum", "Ok", "src/outcome.rs", 0, kRefCall, nullptr, nullptr, 255, nullptr, 0, 0, 0},
      {"rust variant, enum imported", "Ok", "src/uses.rs", 0, kRefCall, nullptr, nullptr, 255, "ok_variant", 6, 90, 1},
      {"rust variant imported", "Ok", "src/only.rs", 0, kRefCall, nullptr, nullptr, 255, "ok_variant", 6, 90, 1},
      {"rust variant qualified", "Ok", "src/lib.rs", 1, kRefCall, "Outcome", nullptr, 255, "ok_variant", 2, 90, 1},
      {"c enumerator in its own file", "RED", "src/main.c", 0, kRefCall, nullptr, nullptr, 255, "red_c", 4, 100, 1},
      {"python method called bare", "greet", "py/other.py", 0, kRefCall, nullptr, nullptr, 255, nullptr, 0, 0, 0},
      {"java method called bare", "show", "java/Derived.java", 0, kRefCall, nullptr, nullptr, 255, "show", 6, 90, 1},
      {"self call to a base method", "greet", "py/derived.py", 2, kRefCall, "Derived", nullptr, 255, "greet", 2, 90, 1},
      {"self call without the base", "greet", "py/lone.py", 2, kRefCall, "Derived", nullptr, 255, nullptr, 0, 0, 1},
      {"receiver skips the free function", "url_for", "flaskish/helpers.py", 3, kRefCall, "current_app", nullptr, 255, "url_for_method", 6, 90, 1},
      {"receiver names the package", "url_for", "client.py", 3, kRefCall, "flaskish", nullptr, 255, "url_for_free", 2, 90, 2},
      {"receiver names a module by its alias", "helper", "app/z.py", 3, kRefCall, "h", nullptr, 255, "helper_tools", 2, 90, 3},
      {"receiver names nothing", "helper", "app/z.py", 3, kRefCall, "g", nullptr, 255, nullptr, 0, 0, 0},
      // A builtin name that a Python file neither defines nor imports is the builtin.
      {"python builtin unbound", "str", "py/plain.py", 0, kRefCall, nullptr, nullptr, 255, nullptr, 0, 0, 1},
      {"python builtin imported", "str", "py/explicit.py", 0, kRefCall, nullptr, nullptr, 255, "str_compat", 6, 90, 1},
      {"python builtin bound", "str", "py/bound.py", 0, kRefCall, nullptr, nullptr, 255, "str_compat", 8, 90, 1},
      {"python builtin defined in the file", "len", "py/local.py", 0, kRefCall, nullptr, nullptr, 255, "len_here", 4, 100, 2},
      {"python name no builtin has", "namedtuple", "py/models.py", 0, kRefCall, nullptr, nullptr, 255, "tuple_fn", 6, 90, 1},
  };
  // One scratch serves all cases, as in a longer run, so anything a case leaves behind would show
  // up in the next.
  ResolveScratch scratch;
  for (const auto& c : cases) {
    ReferenceItem r = f.ref(c.name, c.path, c.mode, c.kind);
    // Left unset when the row has none, because an interned text would count as a qualifier.
    if (c.qualifier) r.qualifier_id = f.id(c.qualifier);
    if (c.receiver) r.receiver_id = f.id(c.receiver);
    r.receiver_origin = c.origin;
    auto o = resolve_item(f.in, f.table, r, scratch, &returns, &reach);
    // Ends the whole table at the first error, since the outcome cannot be read; the text names
    // the row.
    ASSERT_TRUE(o) << c.what;
    EXPECT_EQ(o->resolved, c.target ? 1u : 0u) << c.what;
    if (c.target) {
      // Using at() makes a misspelt label throw, where operator[] would quietly add a node 0.
      EXPECT_EQ(o->target, node.at(c.target)) << c.what;
    }
    EXPECT_EQ(o->reason, c.reason) << c.what;
    EXPECT_EQ(o->grade, c.grade) << c.what;
    EXPECT_EQ(o->total, c.total) << c.what;
    EXPECT_EQ(o->relation, relation_of_kind(c.kind)) << c.what;
    // Must stop on a mismatch, as the loop below indexes both lists with one count.
    ASSERT_EQ(o->alternate_count, c.alternates.size()) << c.what;
    for (size_t i = 0; i < c.alternates.size(); ++i) EXPECT_EQ(o->alternates[i], node.at(c.alternates[i])) << c.what;
  }
}

// Without an include graph no other file counts as included, so both exported macros are dropped.
// The total still reports the two that were there.
TEST_F(ResolverTable, MacroFilterWithoutReachDropsOtherFiles) {
  ResolveScratch scratch;
  auto o = resolve_item(f.in, f.table, f.ref("MAC", "src/main.c"), scratch, nullptr, nullptr);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->resolved, 0u);
  EXPECT_EQ(o->total, 2u);
}

// Both files end in a/b.h and share no folder with q/main.c, so depth cannot choose between them.
// The folder left of the suffix, x or y/z, is then weighed by its support.
TEST(Resolver, SuffixStepWeighsIncludeRoots) {
  struct Roots {
    uint32_t x, yz;
    const char* want;  // nullptr: tie, no target
  };
  // Support of 1 against 2 picks y/z, 3 against 2 picks x, and 2 against 2 picks neither.
  for (const Roots& rc : {Roots{1, 2, "y/z/a/b.h"}, Roots{3, 2, "x/a/b.h"}, Roots{2, 2, nullptr}}) {
    // Built anew for each row, so that no root support carries over.
    TableFixture f;
    std::map<std::string, uint64_t> node;
    node["x/a/b.h"] = f.file("x/a/b.h");
    node["y/z/a/b.h"] = f.file("y/z/a/b.h");
    f.finalize();
    f.table.include_roots["x"] = rc.x;
    f.table.include_roots["y/z"] = rc.yz;
    std::string buffer;
    auto hit = resolve_path_key(f.in, f.table, f.id("q/main.c"), f.id("a/b.h"), buffer);
    ASSERT_TRUE(hit);
    if (rc.want) {
      EXPECT_EQ(hit->node, node[rc.want]);
      EXPECT_EQ(f.text(hit->path), rc.want);
    } else {
      // Path id 0 reports that nothing was found; it is a normal result and not an error.
      EXPECT_EQ(hit->path, 0u);
    }
  }
}

// A bare include that neither the exact nor the relative steps find is
// looked for at the tree's root and under the include roots the tree's
// includes support: the most leading pieces shared with the including file
// first, then the most support; a tie, an unsupported folder or a file
// outside the C family finds nothing. Paths are absolute, as a build
// registers them.
TEST(Resolver, BareIncludesLookUnderTheTreeRootAndSupportedRoots) {
  struct Bare {
    const char* name;
    const char* from;
    const char* with_roots;     // target with the roots below learned; nullptr: none
    const char* without_roots;  // target when no include taught a root
  };
  // Shared pieces come before support: from /t/vendor/z/src/a.c the root /t/vendor/z shares three
  // pieces and beats /t with one, despite support of 2 against 5. From /t/x/main.c, /t/lib and
  // /t/inc share one piece each and have support 3 each, so conf.h is a tie; from /t/lib/sub/c.c,
  // /t/lib shares two and wins. /t/deep is no supported root, so only.h is not found.
  const std::vector<Bare> cases = {
      {"builtin.h", "/t/builtin/am.c", "/t/builtin.h", "/t/builtin.h"},
      {"local.h", "/t/builtin/am.c", "/t/builtin/local.h", "/t/builtin/local.h"},
      {"zconf.h", "/t/vendor/z/src/a.c", "/t/vendor/z/zconf.h", "/t/zconf.h"},
      {"zconf.h", "/t/builtin/am.c", "/t/zconf.h", "/t/zconf.h"},
      {"conf.h", "/t/x/main.c", nullptr, nullptr},
      {"conf.h", "/t/lib/sub/c.c", "/t/lib/conf.h", nullptr},
      {"only.h", "/t/x/main.c", nullptr, nullptr},
      {"base.css", "/t/style/app.css", nullptr, nullptr},
  };
  // The second pass leaves the roots empty, which shows which hits come from the tree's root or
  // the including folder alone.
  for (bool learned : {true, false}) {
    TableFixture f;
    std::map<std::string, uint64_t> node;
    // local.h exists both beside the including file and at the root, so the relative step must
    // come first. base.css is at the root too, but its including file is outside the C family.
    for (const char* p : {"/t/builtin.h", "/t/builtin/am.c", "/t/builtin/local.h", "/t/local.h", "/t/zconf.h",
                          "/t/vendor/z/zconf.h", "/t/vendor/z/src/a.c", "/t/lib/conf.h", "/t/inc/conf.h",
                          "/t/x/main.c", "/t/lib/sub/c.c", "/t/deep/only.h", "/t/base.css", "/t/style/app.css"}) {
      node[p] = f.file(p);
    }
    f.finalize();
    if (learned) {
      // The highest support goes to the shallowest root, so that ranking by support alone would
      // give wrong targets.
      f.table.include_roots["/t"] = 5;
      f.table.include_roots["/t/vendor/z"] = 2;
      f.table.include_roots["/t/lib"] = 3;
      f.table.include_roots["/t/inc"] = 3;
    }
    for (const Bare& c : cases) {
      const char* want = learned ? c.with_roots : c.without_roots;
      const std::string what = std::string(c.name) + " from " + c.from + (learned ? "" : " without roots");
      std::string buffer;
      auto hit = resolve_path_key(f.in, f.table, f.id(c.from), f.id(c.name), buffer);
      // Finding nothing is still a success here; what was found is judged by the path below.
      ASSERT_TRUE(hit) << what;
      if (want) {
        EXPECT_EQ(f.text(hit->path), want) << what;
        EXPECT_EQ(hit->node, node[want]) << what;
      } else {
        EXPECT_EQ(hit->path, 0u) << what;
      }
    }
  }
}

TEST(Resolver, TiesListAtMostEightAlternatesSkippingTheTarget) {
  TableFixture f;
  std::vector<uint64_t> nodes;
  for (int i = 0; i < 12; ++i) nodes.push_back(f.def("many", "f" + std::to_string(i) + ".c", {}, true));
  // Puts the first node in a second time, right behind itself, so that the target also turns up
  // among the other candidates. This has to happen while entries are still pending.
  f.table.pending.insert(f.table.pending.begin() + 1, PendingEntry{f.id("many"), Candidate{nodes[0], 0, f.id("g.c"), 8, true}});
  f.finalize();
  ResolveScratch scratch;
  auto o = resolve_item(f.in, f.table, f.ref("many", "main.c"), scratch, nullptr, nullptr);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->target, nodes[0]);
  // Twelve definitions and the repeated one: the total counts entries, not distinct nodes, and is
  // not cut at eight.
  EXPECT_EQ(o->total, 13u);
  ASSERT_EQ(o->alternate_count, 8);
  // The repeat of nodes[0] is passed over without using up a place, so the list runs from nodes[1]
  // to nodes[8].
  for (int i = 0; i < 8; ++i) EXPECT_EQ(o->alternates[i], nodes[i + 1]);
}

TEST(Resolver, VisibilityRules) {
  // The first path holds the private definition and the second refers to it. In Rust, foo.rs opens
  // to the folder foo, and lib.rs or mod.rs to everything below its own folder, but a root-level
  // lib.rs or main.rs to no other file. Java and Go need the very same folder, so pkg/sub does not
  // see pkg. C has no such sharing, and a file of another language never sees the name, even in
  // the right folder.
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"src/foo.rs", "src/foo/bar.rs", true},   {"src/foo.rs", "src/baz.rs", false},
      {"src/lib.rs", "src/baz.rs", true},       {"src/mod.rs", "src/a/b.rs", true},
      {"lib.rs", "src/baz.rs", false},          {"/main.rs", "/x.rs", false},
      {"foo.rs", "foo/x.rs", true},             {"src/foo.rs", "src/foo/bar.py", false},
      {"pkg/A.java", "pkg/B.java", true},       {"pkg/A.java", "pkg/sub/B.java", false},
      {"A.java", "B.java", true},               {"src/a.c", "src/b.c", false},
      {"web/path.go", "web/tree.go", true},     {"web/path.go", "web/sub/x.go", false},
      {"web/path.go", "other/x.go", false},     {"web/path.go", "web/x.py", false},
  };
  for (const auto& [p, q, want] : cases) EXPECT_EQ(visible_across_files(p, q), want) << p << " from " << q;
}

}  // namespace
}  // namespace tembic
