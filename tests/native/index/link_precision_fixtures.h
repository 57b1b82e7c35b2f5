// Small trees whose call edges show what calls may link to: across
// languages and to things that cannot be called, enum variants out of scope,
// receivers against free functions, modules and base classes, names private
// to a Go package or to the files including a C file, headers at a tree's
// root included from its subfolders, C's file scope (declarations, which
// call nothing), Python packages that re-export and import from below a
// src/ folder. Each case lists
// every call edge a build must store; `callers` are the files whose links the
// scoped link must reproduce.
#pragma once

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tembic {

using Files = std::vector<std::pair<std::string, std::string>>;

// One source tree with the links expected of it. Cases are filled by position, so the order of the
// fields is tied to the initializers below, and a new field belongs at the end with a default, as
// `imports` has. Because `calls` is the full set, a link left out is as much a claim as one
// listed: in the enum case nothing runs from src/lib.rs, though it uses `Ok`, `Err` and `Some`.
// For `imports`, no value means the case makes no claim, while an empty set would claim that there
// are none.
struct PrecisionCase {
  // Points at a string literal, which lives as long as the program, so copying a case copies the
  // pointer and nothing has to be freed. The names below are made of letters alone, which keeps
  // them usable where gtest accepts just letters, digits and underscores.
  const char* name;
  // Pairs of a path below the tree's root and the file's whole text. Folders come from the path,
  // and several cases turn on them: builtin.h has none, while builtin/am.c includes it from a
  // subfolder. An empty text still means a file that exists, as src/pkg/__init__.py, which makes
  // its folder a regular Python package. The sources are there to be parsed and need not compile:
  // one c/main.c calls `stat_info(2)`, a struct tag, to show that no edge results.
  Files files;
  // Every call edge, as "caller file:caller -> target file:target".
  std::set<std::string> calls;
  // Paths that must also occur in `files`. The list holds files without an expected call as well,
  // since a scoped link must not invent one: other/other.go calls `cleanPath` from another
  // package, and c/other.c calls `sdslen` and `twice` without including their files. A header can
  // be listed too, as sel/selector.h, whose declaration of `resolve_selector` must not count as a
  // call.
  std::vector<std::string> callers;
  // Every import edge where the case checks them, in the form of `calls` (a
  // file node as its path alone).
  std::optional<std::set<std::string>> imports = std::nullopt;
};

// Test names print the case's name.
inline void PrintTo(const PrecisionCase& c, std::ostream* os) { *os << c.name; }

// Most cases set a call that must link beside one of the same name that must not. In the first,
// `helper()` reaches c/util.c, while `printf` must not reach the Lua function, `free` the struct
// member, `res.send` the JSON key, nor `Widget()` the Markdown heading. The caller part depends on
// where the call stands: `register_it()` in the initializer of a static object is stored from the
// file sel/main.cpp, but `lookup(1)` from the variable `first` in c/table.c. When adding a case,
// list the unintended edges' files among the callers, or their absence goes untested there.
inline const PrecisionCase kPrecisionCases[] = {
    {"CallsStayInTheirFamilyAndReachOnlyCallables",
     {{"c/main.c",
       "#include <stdio.h>\n#include \"util.h\"\n\nstruct allocator {\n    void (*free)(void *p);\n    int size;\n};\n\n"
       "int main(void) {\n    char *p = 0;\n    printf(\"x\");\n    free(p);\n    helper();\n    return 0;\n}\n"},
      {"c/util.h", "int helper(void);\n"},
      {"c/util.c", "#include \"util.h\"\n\nint helper(void) { return 1; }\n"},
      {"scripts/tool.lua", "function printf(fmt, ...)\n  io.write(string.format(fmt, ...))\nend\n"},
      {"web/server.js", "function handler(req, res) {\n  res.send(\"ok\");\n}\nmodule.exports = handler;\n"},
      {"web/package.json", "{\n  \"name\": \"web\",\n  \"scripts\": {\n    \"send\": \"node server.js\"\n  }\n}\n"},
      {"py/app.py", "def build():\n    return Widget()\n"},
      {"docs/README.md", "# Widget\n\nSome text.\n"}},
     {"c/main.c:main -> c/util.c:helper"},
     {"c/main.c", "web/server.js", "py/app.py"}},
    {"EnumVariantsNeedAnImportOrAQualifier",
     {{"src/lib.rs",
       "pub mod outcome;\npub mod uses;\n\npub fn parse(x: i32) -> Result<i32, String> {\n    if x > 0 {\n        Ok(x)\n"
       "    } else {\n        Err(String::new())\n    }\n}\n\npub fn first(v: &[i32]) -> Option<i32> {\n"
       "    if v.is_empty() {\n        None\n    } else {\n        Some(v[0])\n    }\n}\n"},
      {"src/outcome.rs",
       "pub enum Outcome {\n    Ok(i32),\n    Err(String),\n    Some(i32),\n}\n\npub fn make() -> Outcome {\n"
       "    Outcome::Ok(1)\n}\n\npub fn wrap(x: i32) -> Option<i32> {\n    Some(x)\n}\n"},
      {"src/uses.rs",
       "use crate::outcome::Outcome::Err;\n\npub fn fail() -> crate::outcome::Outcome {\n    Err(String::new())\n}\n"}},
     {"src/outcome.rs:make -> src/outcome.rs:Ok", "src/uses.rs:fail -> src/outcome.rs:Err"},
     {"src/lib.rs", "src/outcome.rs", "src/uses.rs"}},
    {"ReceiversReachMembersModulesAndBaseClasses",
     {{"flaskish/__init__.py", "from .helpers import url_for\n"},
      {"flaskish/helpers.py",
       "from .globals import current_app\n\n\ndef url_for(endpoint):\n    return current_app.url_for(endpoint)\n"},
      {"flaskish/globals.py", "current_app = None\n"},
      {"flaskish/app.py", "class Flask:\n    def url_for(self, endpoint):\n        return endpoint\n"},
      {"client.py", "import flaskish\n\n\ndef link():\n    return flaskish.url_for(\"index\")\n"},
      {"base.py", "class Base:\n    def greet(self):\n        return 1\n"},
      {"derived.py", "from base import Base\n\n\nclass Derived(Base):\n    def run(self):\n        return self.greet()\n"}},
     {"client.py:link -> flaskish/helpers.py:url_for", "derived.py:run -> base.py:greet",
      "flaskish/helpers.py:url_for -> flaskish/app.py:url_for"},
     {"client.py", "derived.py", "flaskish/helpers.py"}},
    {"GoPackageFilesSeeTheirUnexportedNames",
     {{"web/path.go", "package web\n\nfunc cleanPath(p string) string {\n\treturn p\n}\n"},
      {"web/router.go",
       "package web\n\ntype node struct{}\n\nfunc (n *node) insert(p string) {}\n\n"
       "func Handle(p string) string {\n\treturn cleanPath(p)\n}\n"},
      {"web/tree.go", "package web\n\nfunc addRoute(n *node, p string) {\n\tn.insert(cleanPath(p))\n}\n"},
      {"other/other.go", "package other\n\nfunc Use() string {\n\treturn cleanPath(\"x\")\n}\n"}},
     {"web/router.go:Handle -> web/path.go:cleanPath", "web/tree.go:addRoute -> web/path.go:cleanPath",
      "web/tree.go:addRoute -> web/router.go:insert"},
     {"web/router.go", "web/tree.go", "other/other.go"}},
    {"FileLocalCDefinitionsReachTheFilesIncludingThem",
     {{"c/sds.h", "static inline int sdslen(const char *s) {\n    return s[0];\n}\n"},
      {"c/sds.c", "#include \"sds.h\"\n\nint sdsused(const char *s) {\n    return sdslen(s);\n}\n"},
      {"c/wrap.h", "#include \"sds.h\"\n"},
      {"c/client.c", "#include \"wrap.h\"\n\nint client(const char *s) {\n    return sdslen(s);\n}\n"},
      {"c/inner.c", "static int twice(int x) {\n    return 2 * x;\n}\n"},
      {"c/outer.c", "#include \"inner.c\"\n\nint outer(void) {\n    return twice(1);\n}\n"},
      {"c/other.c", "int other(void) {\n    return sdslen(\"x\") + twice(2);\n}\n"}},
     {"c/sds.c:sdsused -> c/sds.h:sdslen", "c/client.c:client -> c/sds.h:sdslen", "c/outer.c:outer -> c/inner.c:twice"},
     {"c/sds.c", "c/client.c", "c/outer.c", "c/other.c"}},
    {"RootHeadersReachTheSubfoldersIncludingThem",
     {{"builtin.h", "static inline int builtin_len(const char *s) {\n    return s[0];\n}\n"},
      {"compat/util.h", "int compat_util(void);\n"},
      {"builtin/am.c",
       "#include \"builtin.h\"\n#include \"compat/util.h\"\n\nint cmd_am(const char *s) {\n    return builtin_len(s);\n}\n"},
      {"other/x.c", "int other(const char *s) {\n    return builtin_len(s);\n}\n"}},
     {"builtin/am.c:cmd_am -> builtin.h:builtin_len"},
     {"builtin/am.c", "other/x.c"},
     std::set<std::string>{"builtin/am.c -> builtin.h", "builtin/am.c -> compat/util.h"}},
    {"FileScopeInCCallsNothing",
     {{"sel/selector.h", "namespace sel {\nResult<Hit> resolve_selector(const Sel& s);\n}\n"},
      {"sel/selector.cpp", "#include \"selector.h\"\n\nHit resolve_selector(const Sel& s) {\n    return Hit();\n}\n"},
      {"sel/main.cpp",
       "#include \"selector.h\"\n\nint run(void) {\n    resolve_selector(Sel());\n    return 0;\n}\n\n"
       "static Registrar r = register_it();\n"},
      {"sel/reg.cpp", "int register_it() {\n    return 1;\n}\n"},
      {"c/table.h", "#define DEFINE_TABLE(n) int n##_table\nDEFINE_TABLE(names);\n"},
      {"c/table.c", "#include \"table.h\"\n\nint lookup(int k) {\n    return k;\n}\n\nint first = lookup(1);\n"}},
     {"sel/main.cpp:run -> sel/selector.cpp:resolve_selector", "sel/main.cpp -> sel/reg.cpp:register_it",
      "c/table.c:first -> c/table.c:lookup"},
     {"sel/selector.h", "sel/main.cpp", "c/table.h", "c/table.c"}},
    {"CallsNeverReachVariablesOrTags",
     {{"t/lib.sh", "git=\"/usr/bin/git\"\ntest=$(pwd)\n\nsay() {\n  echo \"$1\"\n}\n"},
      {"t/run.sh", "check() {\n  git status\n  test -f x\n  say hi\n}\n"},
      {"c/repo.h", "struct repo_config {\n    int n;\n};\n\nstruct stat_info {\n    int size;\n};\n\nint counter;\n"},
      {"c/config.c", "#include \"repo.h\"\n\nvoid repo_config(int n) {\n    (void)n;\n}\n"},
      {"c/main.c",
       "#include \"repo.h\"\n\nint main(void) {\n    repo_config(1);\n    stat_info(2);\n    counter();\n"
       "    return 0;\n}\n"}},
     {"t/run.sh:check -> t/lib.sh:say", "c/main.c:main -> c/config.c:repo_config"},
     {"t/run.sh", "c/main.c"}},
    {"PythonCallsThroughPackagesReachTheirModules",
     {{"pkg/__init__.py", "from .json import jsonify as jsonify\nfrom .helpers import make_response\n"},
      {"pkg/json/__init__.py", "def jsonify(*args):\n    return args\n"},
      {"pkg/helpers.py", "def make_response(*args):\n    return args\n"},
      {"pkg/app.py", "class App:\n    def make_response(self, rv):\n        return rv\n"},
      {"client.py",
       "import pkg\nimport pkg.helpers\n\n\ndef view():\n    return pkg.jsonify(1)\n\n\n"
       "def other():\n    return pkg.helpers.make_response(2)\n"}},
     {"client.py:view -> pkg/json/__init__.py:jsonify", "client.py:other -> pkg/helpers.py:make_response"},
     {"client.py"}},
    {"PythonAbsoluteImportsResolveBelowSrc",
     {{"src/pkg/__init__.py", ""},
      {"src/pkg/jar.py", "def make_config():\n    return 1\n"},
      {"tests/test_jar.py", "from pkg.jar import make_config\n\n\ndef test_config():\n    assert make_config() == 1\n"}},
     {"tests/test_jar.py:test_config -> src/pkg/jar.py:make_config"},
     {"tests/test_jar.py"},
     std::set<std::string>{"tests/test_jar.py -> src/pkg/jar.py:make_config"}},
};

}  // namespace tembic
