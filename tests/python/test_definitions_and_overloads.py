"""Definitions of one file whose default keys are equal are nodes of their
own, and a call of an overloaded name reaches the overload it calls."""

import os

import pytest

from tembic_py import Index, index_build_report

from conftest import write_dated_tree


def build(root, files, out="index"):
    write_dated_tree(root / "src", files)
    report = index_build_report(str(root / "src"), str(root / out))
    return report, Index.open(str(root / out))


def all_nodes(session, report):
    return [n for n in (session.node(i) for i in range(report.nodes)) if n is not None and n["kind"] != "File"]


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def call_targets(session, src, caller_id, name):
    """(line of the call, line where its target starts) for each call of
    `name` that the definition `caller_id` makes and that resolved."""
    text = open(session.node(caller_id)["path"]).read()
    out = []
    for e in session.why(caller_id, name=name):
        if e["to"] is None:
            continue
        target = session.node(e["to"])
        out.append((line_of(text, e["span"][0]), line_of(open(target["path"]).read(), target["span"][0])))
    return sorted(out)


def only(nodes, name, line, text):
    found = [n for n in nodes if n["name"] == name and line_of(text, n["span"][0]) == line]
    assert len(found) == 1, (name, line, found)
    return found[0]


JAVA_NESTED = """package p;

public class Outer {
  static class First {
    static class Factory {
      Object make() { return null; }
    }
  }
  static class Second {
    static class Factory {
      Object make() { return helper(); }
    }
  }
  static Object helper() { return null; }

  public static Object newFactory(
      Class<?> type, Object adapter) {
    return helper();
  }

  public static Object newFactory(
      Class<?> unboxed, Class<?> boxed, Object adapter) {
    return null;
  }
}
"""

CSHARP_NESTED = """namespace P {
  public class First {
    public class Factory {
      public object Make() { return null; }
    }
  }
  public class Second {
    public class Factory {
      public object Make() { return Outer.Helper(); }
    }
  }
  public static class Outer {
    public static object Helper() { return null; }
    public static object NewFactory(
        object type, object adapter) {
      return Helper();
    }
    public static object NewFactory(
        object unboxed, object boxed, object adapter) {
      return null;
    }
  }
}
"""

KOTLIN_NESTED = """package p

class First {
    class Factory {
        fun make(): Any? = null
    }
}

class Second {
    class Factory {
        fun make(): Any? = helper()
    }
}

fun helper(): Any? = null

fun newFactory(
    type: String, adapter: Any): Any? = helper()

fun newFactory(
    unboxed: String, boxed: String, adapter: Any): Any? = null
"""

PYTHON_ALTERNATIVES = """import sys

class Article:
    class Meta:
        ordering = 1

class Author:
    class Meta:
        ordering = 2

if sys.version_info >= (3, 8):
    def f(x):
        return one(x)
else:
    def f(x):
        return two(x)

try:
    from fast import g
except ImportError:
    def g(x):
        return x

    def g(x):
        return two(x)

def one(x):
    return x

def two(x):
    return x
"""

TS_NESTED = """export namespace First {
  export class Factory {
    make(): number { return 1; }
  }
}
export namespace Second {
  export class Factory {
    make(): number { return helper(); }
  }
}
export function helper(): number { return 0; }

export function parse(
  text: string): number;
export function parse(
  text: string, radix: number): number;
export function parse(text: string, radix?: number): number {
  return 0;
}
"""

# (file, text, definitions by (name, line) that must each be one node)
DISTINCT = [
    ("Outer.java", JAVA_NESTED,
     [("Factory", 5), ("Factory", 10), ("make", 6), ("make", 11), ("newFactory", 16), ("newFactory", 21)]),
    ("Outer.cs", CSHARP_NESTED,
     [("Factory", 3), ("Factory", 8), ("Make", 4), ("Make", 9), ("NewFactory", 14), ("NewFactory", 18)]),
    ("Outer.kt", KOTLIN_NESTED,
     [("Factory", 4), ("Factory", 10), ("make", 5), ("make", 11), ("newFactory", 17), ("newFactory", 20)]),
    ("models.py", PYTHON_ALTERNATIVES,
     [("Meta", 4), ("Meta", 8), ("ordering", 5), ("ordering", 9), ("f", 12), ("f", 15), ("g", 21), ("g", 24)]),
    ("m.ts", TS_NESTED,
     [("Factory", 2), ("Factory", 7), ("make", 3), ("make", 8), ("parse", 13), ("parse", 15), ("parse", 17)]),
]


@pytest.mark.parametrize("name,text,defs", DISTINCT, ids=[c[0] for c in DISTINCT])
def test_every_definition_is_its_own_node(tmp_path, name, text, defs):
    report, session = build(tmp_path, {name: text})
    nodes = all_nodes(session, report)
    found = [only(nodes, n, line, text) for n, line in defs]
    assert len({n["external_id"] for n in found}) == len(found)
    for n in found:
        assert n["id"] in [r["id"] for r in session.nodes(n["name"])]


@pytest.mark.parametrize("name,text,caller,callee", [
    ("Outer.java", JAVA_NESTED, ("make", 11), "helper"),
    ("Outer.java", JAVA_NESTED, ("newFactory", 16), "helper"),
    ("Outer.kt", KOTLIN_NESTED, ("make", 11), "helper"),
    ("models.py", PYTHON_ALTERNATIVES, ("f", 15), "two"),
    ("models.py", PYTHON_ALTERNATIVES, ("g", 24), "two"),
    ("m.ts", TS_NESTED, ("make", 8), "helper"),
], ids=["java-nested", "java-overload", "kotlin-nested", "python-else", "python-except", "ts-namespace"])
def test_a_call_belongs_to_the_innermost_definition_holding_it(tmp_path, name, text, caller, callee):
    report, session = build(tmp_path, {name: text})
    nodes = all_nodes(session, report)
    holder = only(nodes, *caller, text)
    answer = session.related("callers", callee)
    assert answer["outcome"] == "hits"
    assert holder["id"] in [r["id"] for r in answer["records"]]
    assert session.why(holder["id"], name=callee)[0]["outcome"] == "edge"


def test_keys_unique_before_keep_their_external_ids(tmp_path):
    # Without the second Factory and the second newFactory every key is unique.
    second_factory = "  static class Second {\n    static class Factory {\n      Object make() { return helper(); }\n    }\n  }\n"
    second_overload = ("\n  public static Object newFactory(\n      Class<?> unboxed, Class<?> boxed, Object adapter) {\n"
                       "    return null;\n  }\n")
    unique = JAVA_NESTED.replace(second_factory, "").replace(second_overload, "")
    assert unique.count("class Factory") == 1 and unique.count("newFactory(") == 1
    report, session = build(tmp_path, {"Outer.java": unique}, out="before")
    before = {(n["name"], n["kind"], n["signature"]): n["external_id"] for n in all_nodes(session, report)}
    report, session = build(tmp_path, {"Outer.java": JAVA_NESTED}, out="after")
    after = {}
    for n in all_nodes(session, report):
        after.setdefault((n["name"], n["kind"], n["signature"]), []).append(n["external_id"])
    for key, eid in before.items():
        assert after[key][0] == eid, key
    assert sum(len(v) for v in after.values()) == len(before) + 4


JAVA_OVERLOADS = {
    "p/Json.java": """package p;

public class Json {
  public String toJson(Object src) {
    return toJson(src, src.getClass());
  }

  public String toJson(Object src, Class<?> type) {
    StringBuilder out = new StringBuilder();
    toJson(src, type, out);
    return out.toString();
  }

  public void toJson(Object src, Class<?> type, Appendable out) {
    toJson(src, type, new Writer(out));
  }

  public void toJson(Object src, Class<?> type, Writer writer) {
    writer.flush();
  }

  public String join(String first, String... rest) {
    return first;
  }

  public String join(String only) {
    return join(only, "");
  }
}
""",
    "p/User.java": """package p;

class User {
  String one(Json json, Object value) {
    return json.toJson(value);
  }

  String two(Json json, Object value) {
    return json.toJson(value, Object.class);
  }

  String many(Json json) {
    return json.join("a", "b", "c");
  }
}
""",
}


def test_a_java_call_reaches_the_overload_of_its_argument_count(tmp_path):
    report, session = build(tmp_path, JAVA_OVERLOADS)
    json_text = JAVA_OVERLOADS["p/Json.java"]
    nodes = all_nodes(session, report)
    by_line = {line_of(json_text, n["span"][0]): n for n in nodes if n["path"].endswith("Json.java")}
    user = {n["name"]: n for n in nodes if n["path"].endswith("User.java")}
    # Each overload's callers, by the line each caller starts on.
    assert call_targets(session, tmp_path, by_line[4]["id"], "toJson") == [(5, 8)]
    assert call_targets(session, tmp_path, by_line[8]["id"], "toJson") == [(10, 14)]
    # Three arguments tie between the Appendable and the Writer overload; the
    # one holding the call is not its own target.
    assert call_targets(session, tmp_path, by_line[14]["id"], "toJson") == [(15, 18)]
    assert call_targets(session, tmp_path, user["one"]["id"], "toJson") == [(5, 4)]
    assert call_targets(session, tmp_path, user["two"]["id"], "toJson") == [(9, 8)]
    # A variadic parameter takes any number of further arguments.
    assert call_targets(session, tmp_path, user["many"]["id"], "join") == [(13, 22)]
    assert call_targets(session, tmp_path, by_line[26]["id"], "join") == [(27, 22)]
    evidence = session.why(user["one"]["id"], name="toJson")
    assert [(e["reason"], e["candidates"]) for e in evidence] == [("receiver-param-typed", 4)]


PYTHON_OVERLOADS = {
    "cli.py": """import typing as t


@t.overload
def locate_app(module_name: str, app_name: str | None, raise_if_not_found: t.Literal[True] = True) -> int: ...


@t.overload
def locate_app(
    module_name: str, app_name: str | None, raise_if_not_found: t.Literal[False] = ...
) -> int | None: ...


def locate_app(module_name, app_name, raise_if_not_found=True):
    return module_name


def load():
    return locate_app("a", None), locate_app("a", None, raise_if_not_found=False)


if FAST:
    def fetch(path):
        return path
else:
    def fetch(path, mode, *, encoding="utf-8", **extra):
        return path


def run():
    return fetch("a"), fetch("a", "r"), fetch("a", "r", encoding="x", more=1)


class Store:
    if FAST:
        def get(self, key):
            return key
    else:
        def get(self, key, default):
            return default

    def use(self):
        return self.get(1)
""",
    "app.py": """from cli import locate_app


def main():
    return locate_app("app", None)
""",
}


def test_python_calls_reach_the_implementation_and_the_fitting_alternative(tmp_path):
    report, session = build(tmp_path, PYTHON_OVERLOADS)
    nodes = all_nodes(session, report)
    by_name = {}
    for n in nodes:
        by_name.setdefault(n["name"], []).append(n)
    assert call_targets(session, tmp_path, by_name["load"][0]["id"], "locate_app") == [(19, 14), (19, 14)]
    assert call_targets(session, tmp_path, by_name["main"][0]["id"], "locate_app") == [(5, 14)]
    assert call_targets(session, tmp_path, by_name["run"][0]["id"], "fetch") == [(31, 23), (31, 26), (31, 26)]
    assert call_targets(session, tmp_path, by_name["use"][0]["id"], "get") == [(43, 36)]
    impl = [n for n in by_name["locate_app"] if n["signature"].startswith("def locate_app(module_name, ")]
    assert len(impl) == 1
    callers = session.related("callers", "locate_app", id=impl[0]["id"])
    assert sorted(r["name"] for r in callers["records"]) == ["load", "main"]


TS_OVERLOADS = {
    "pick.ts": """export function pick(a: string): string;
export function pick(a: number, b: number): number;
export function pick(a: any, b?: any): any {
  return a;
}

export class Box {
  put(a: string): void;
  put(a: string, b: number): void;
  put(a: string, b?: number): void {}
}

export function use(box: Box) {
  box.put("x");
  return pick("x") + pick(1, 2);
}
""",
}


def test_typescript_overload_signatures_yield_to_the_implementation(tmp_path):
    report, session = build(tmp_path, TS_OVERLOADS)
    nodes = all_nodes(session, report)
    use = [n for n in nodes if n["name"] == "use"][0]
    assert call_targets(session, tmp_path, use["id"], "pick") == [(15, 3), (15, 3)]


STAR_FILES = {
    "utils.py": "def open(path):\n    return path\n\n\ndef str(x):\n    return x\n",
    "pkg/helpers.py": "def len(x):\n    return 0\n",
    "app.py": "from utils import *\nfrom pkg.helpers import *\n\n\ndef main():\n    return open('x'), str(1), len([])\n",
    "plain.py": "def main():\n    return open('x'), str(1)\n",
}


@pytest.mark.parametrize("caller,name,target", [
    ("app.py", "open", "utils.py"),
    ("app.py", "str", "utils.py"),
    ("app.py", "len", "pkg/helpers.py"),
    ("plain.py", "open", None),
    ("plain.py", "str", None),
])
def test_a_star_import_binds_builtin_names_its_module_defines(tmp_path, caller, name, target):
    report, session = build(tmp_path, STAR_FILES)
    main = [n for n in session.nodes("main") if n["path"].endswith(caller)][0]
    [evidence] = session.why(main["id"], name=name)
    reached = None if evidence["to"] is None else os.path.relpath(session.node(evidence["to"])["path"], tmp_path / "src")
    assert reached == target


@pytest.mark.parametrize("text,signature", [
    ("def g(a,  # don't\n      b):\n    return a\n", "def g(a, b):"),
    ("def g(a,  # b is \"quoted\"\n      b):\n    return a\n", "def g(a, b):"),
    ("def g(a='#',  # c\n      b=\"#\"):\n    return a\n", "def g(a='#', b=\"#\"):"),
    ("def g(\n    a,  # first\n    b,  # second\n):\n    return a\n", "def g(a, b):"),
])
def test_a_comment_at_a_line_break_of_a_python_header_is_dropped(tmp_path, text, signature):
    report, session = build(tmp_path, {"hdr.py": text})
    [g] = session.nodes("g")
    assert g["signature"] == signature
