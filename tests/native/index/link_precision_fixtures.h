// Small trees whose call edges show what calls may link to: across
// languages and to things that cannot be called, enum variants out of scope,
// receivers against free functions, modules and base classes. Each case lists
// every call edge a build must store; `callers` are the files whose links the
// scoped link must reproduce.
#pragma once

#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tembic {

using Files = std::vector<std::pair<std::string, std::string>>;

struct PrecisionCase {
  const char* name;
  Files files;
  // Every call edge, as "caller file:caller -> target file:target".
  std::set<std::string> calls;
  std::vector<std::string> callers;
};

// Test names print the case's name.
inline void PrintTo(const PrecisionCase& c, std::ostream* os) { *os << c.name; }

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
};

}  // namespace tembic
