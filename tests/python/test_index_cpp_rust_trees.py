"""A built index of C++ headers named .h and of Rust code with macro calls:
the nodes and callers a user of either language meets first."""

import pytest

from tembic_py import Index, index_graph

from conftest import build_dated_index

FILES = {
    "include/widget.h": "#pragma once\n"
                        "namespace ui {\n"
                        "class WIDGET_API Widget : public Base {\n"
                        " public:\n"
                        "  size_t size() const { return count(size_); }\n"
                        " private:\n"
                        "  size_t size_;\n"
                        "};\n"
                        "}\n",
    "include/count.h": "#pragma once\nsize_t count(size_t n);\n",
    "src/count.c": "#include \"count.h\"\nsize_t count(size_t n) { return n; }\n",
    "include/plain.h": "#ifdef __cplusplus\nextern \"C\" {\n#endif\n"
                       "struct point { int x; };\nint api(struct point *p);\n"
                       "#ifdef __cplusplus\n}\n#endif\n",
    "rt/src/lib.rs": "macro_rules! cfg_rt { ($($i:item)*) => { $($i)* } }\n"
                     "cfg_rt! {\n    pub fn spawn_blocking() -> u32 { 1 }\n}\n"
                     "pub fn parse(s: &str) -> u32 { s.len() as u32 }\n",
    "rt/tests/parse.rs": "#[test]\nfn parses() {\n    assert_eq!(parse(\"ab\"), 2);\n}\n"
                         "#[test]\nfn spawns() {\n    assert!(matches!(spawn_blocking(), 1));\n}\n",
    # Methods written directly in an impl or trait, and inside item macros
    # there (one nested in another), called by receiver.
    "rt/src/metrics.rs": "pub struct Metrics { n: usize }\n"
                         "impl Metrics {\n"
                         "    pub fn workers(&self) -> usize { self.n }\n"
                         "    cfg_rt! {\n"
                         "        pub fn blocking(&self) -> usize { self.workers() }\n"
                         "        cfg_rt! { fn queued(&self) -> usize { self.n } }\n"
                         "    }\n"
                         "}\n"
                         "pub trait Shape {\n"
                         "    fn area(&self) -> u32;\n"
                         "    cfg_rt! { fn sides(&self) -> u32; }\n"
                         "}\n"
                         "impl Shape for Metrics {\n"
                         "    fn area(&self) -> u32 { 1 }\n"
                         "    cfg_rt! { fn sides(&self) -> u32 { 4 } }\n"
                         "}\n"
                         "pub fn report(m: &Metrics) -> usize { m.blocking() + m.queued() }\n",
}


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    return build_dated_index(tmp_path_factory, "cpp_rust", FILES)


NODES = [
    ("Widget", "Class", "include/widget.h"),
    ("size", "Method", "include/widget.h"),
    ("ui", "Module", "include/widget.h"),
    ("point", "Struct", "include/plain.h"),
    ("spawn_blocking", "Function", "rt/src/lib.rs"),
    ("workers", "Method", "rt/src/metrics.rs"),
    ("blocking", "Method", "rt/src/metrics.rs"),
    ("queued", "Method", "rt/src/metrics.rs"),
]


@pytest.mark.parametrize("name,kind,path", NODES)
def test_definitions_are_nodes(index, name, kind, path):
    rows = Index.open(index).nodes(name)
    assert [(r["kind"], r["path"].endswith(path)) for r in rows] == [(kind, True)]


CALLERS = [
    ("count", "src/count.c", ["size"]),
    ("parse", "rt/src/lib.rs", ["parses"]),
    ("spawn_blocking", "rt/src/lib.rs", ["spawns"]),
    ("workers", "rt/src/metrics.rs", ["blocking"]),
    ("blocking", "rt/src/metrics.rs", ["report"]),
    ("queued", "rt/src/metrics.rs", ["report"]),
]


@pytest.mark.parametrize("name,path,callers", CALLERS)
def test_callers(index, name, path, callers):
    text = index_graph(index, "callers", name, path=path)
    assert [line.split(" [", 1)[0] for line in text.splitlines()] == callers


# The methods of each impl and trait, through their has_method edges: those
# written in an item macro inside the body are there as the direct ones are.
METHODS = [
    ("Metrics", "impl Metrics", ["blocking", "queued", "workers"]),
    ("Shape", "pub trait Shape", ["area", "sides"]),
    ("Metrics", "impl Shape for Metrics", ["area", "sides"]),
]


@pytest.mark.parametrize("name,signature,methods", METHODS)
def test_methods_of_impls_and_traits(index, name, signature, methods):
    ix = Index.open(index)
    [owner] = [r for r in ix.nodes(name, path="rt/src/metrics.rs") if r["signature"] == signature]
    steps = ix.reachable(name, "out", relations=["has_method"], max_depth=1, id=owner["id"])["records"]
    assert sorted((s["name"], s["kind"]) for s in steps if s["depth"] == 1) == [(m, "Method") for m in methods]


# The language filter goes by the language a file was read as: a .h header of
# C++ is C++, one of plain C stays C.
LANG_FILTER = [
    ("Widget", "cpp", True),
    ("Widget", "c", False),
    ("point", "c", True),
    ("point", "cpp", False),
]


@pytest.mark.parametrize("name,lang,found", LANG_FILTER)
def test_search_language_is_the_one_read_as(index, name, lang, found):
    hits = Index.open(index).search(name, lang=lang)
    assert (name in [h["name"] for h in hits]) == found
