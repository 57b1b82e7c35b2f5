"""The rule methods of QzNode: where the rule comes from, which nodes are
tried in which order, and what each method answers."""

import pytest

from conftest import check_raises, walk
from tembic_py import QzNode, QzRoot
from test_register_dynamic_language import grammar_lib, run_child  # noqa: F401 (a fixture)

RULE_KEYS = ("one of `pattern`, `kind`, `regex`, `nthChild`, `range`, `inside`, `has`, `precedes`, "
             "`follows`, `all`, `any`, `not`, `matches`")
PREDICATES = ["matches", "inside", "has", "precedes", "follows"]
SEARCHES = ["find", "find_all"]

SOURCE = """\
def outer(a):
    print(f(g(a)), 1)

def other():
    return h(2)

print(x)
"""


@pytest.fixture
def root():
    return QzRoot(SOURCE, "python").root()


def texts(nodes):
    return [n.text() for n in nodes]


def node(root, text, kind=None):
    for n in walk(root):
        if n.text() == text and (kind is None or n.kind() == kind):
            return n
    raise AssertionError(f"no node {text!r}")


# ---- where the rule comes from ----------------------------------------------


@pytest.mark.parametrize("method", PREDICATES + SEARCHES)
def test_no_rule_is_a_value_error(root, method):
    check_raises(lambda: getattr(root, method)(), ValueError, "rule must not be empty")
    check_raises(lambda: getattr(root, method)(**{}), ValueError, "rule must not be empty")


@pytest.mark.parametrize("method", SEARCHES)
def test_config_none_is_no_rule(root, method):
    check_raises(lambda: getattr(root, method)(None), ValueError, "rule must not be empty")
    check_raises(lambda: getattr(root, method)(config=None), ValueError, "rule must not be empty")


def test_config_wins_over_rule_keywords(root):
    found = root.find({"rule": {"kind": "return_statement"}}, kind="call")
    assert found.kind() == "return_statement"
    # the keywords are not even read
    assert root.find({"rule": {"kind": "integer"}}, bogus=object()).text() == "1"


@pytest.mark.parametrize("method, keyword", [(m, k) for m in SEARCHES for k in
                                             ["rule", "constraints", "utils", "transform", "stopBy", "field"]]
                         + [(m, k) for m in PREDICATES for k in ["config", "rule", "stopBy", "field"]])
def test_keywords_that_are_not_rule_fields_are_refused(root, method, keyword):
    check_raises(lambda: getattr(root, method)(**{keyword: {"kind": "call"}}), Exception,
                 f"unknown field `{keyword}`, expected {RULE_KEYS}")


CONFIG_READ_FAILURES = [
    ({"kind": "call"}, Exception, "missing field `rule`"),
    ({}, Exception, "missing field `rule`"),
    ({1: {"kind": "call"}}, TypeError, "dict keys must have type str"),
    ({"rule": {"kind": "call", "nope": 1}}, Exception, f"unknown field `nope`, expected {RULE_KEYS}"),
    ({"rule": None}, TypeError, "unexpected type: 'None' is not an instance of 'Mapping'"),
    ({"rule": {"kind": 1}}, TypeError, "unexpected type: 'int' object is not an instance of 'str'"),
    ({"rule": {"inside": {"kind": "call", "stopBy": 1}}}, Exception,
     "invalid type: integer `1`, expected `neighbor`, `end` or a rule object"),
    ({"rule": {"kind": "call"}, "transform": {"T": 5}}, Exception,
     "data did not match any variant of untagged enum Transformation"),
]


@pytest.mark.parametrize("config, exc, message", CONFIG_READ_FAILURES)
def test_config_read_failures(root, config, exc, message):
    check_raises(lambda: root.find(config), exc, message)


@pytest.mark.parametrize("config, shown", [([], "'list' object is not an instance of 'dict'"),
                                           ("kind", "'str' object is not an instance of 'dict'"),
                                           (1, "'int' object is not an instance of 'dict'")])
def test_config_must_be_a_dict(root, config, shown):
    check_raises(lambda: root.find(config), TypeError, shown, "while processing 'config'")
    check_raises(lambda: root.find_all(config=config), TypeError, shown, "while processing 'config'")


def test_config_may_be_a_dict_subclass_and_carry_other_keys(root):
    class Config(dict):
        pass

    cfg = Config(id="x", fix="y", message=object(), rule={"kind": "return_statement"})
    assert root.find(cfg).kind() == "return_statement"


@pytest.mark.parametrize("key", ["constraints", "utils", "transform"])
def test_none_map_is_absent(root, key):
    assert texts(root.find_all({"rule": {"kind": "integer"}, key: None})) == ["1", "2"]


def test_constraints_utils_and_transform_take_part(root):
    constrained = {"rule": {"pattern": "print($A)"}, "constraints": {"A": {"kind": "identifier"}}}
    assert texts(root.find_all(constrained)) == ["print(x)"]
    util = {"rule": {"matches": "small-call"}, "utils": {"small-call": {"pattern": "$F($X)"}}}
    assert texts(root.find_all(util)) == ["f(g(a))", "g(a)", "h(2)", "print(x)"]


def test_calling_conventions(root):
    check_raises(lambda: root.find({"rule": {"kind": "call"}}, {}), TypeError,
                 "QzNode.find() takes from 0 to 1 positional arguments but 2 were given")
    check_raises(lambda: root.find({}, config={}), TypeError, "QzNode.find() got multiple values for argument 'config'")
    check_raises(lambda: root.matches({"kind": "call"}), TypeError,
                 "QzNode.matches() takes 0 positional arguments but 1 was given")


def test_methods_sit_in_the_class_in_order_with_their_signatures():
    names = [n for n, v in vars(QzNode).items() if callable(v) and not n.startswith("__")]
    assert names == ["range", "is_leaf", "is_named", "is_named_leaf", "kind", "text", "matches", "inside", "has",
                     "precedes", "follows", "get_match", "get_multiple_matches", "get_transformed", "get_root",
                     "find", "find_all", "field", "field_children", "parent", "child", "ancestors", "children",
                     "next", "next_all", "prev", "prev_all", "replace", "commit_edits"]
    assert QzNode.find.__text_signature__ == "($self, config=None, **rule)"
    assert QzNode.find_all.__text_signature__ == "($self, config=None, **rule)"
    for name in PREDICATES:
        assert getattr(QzNode, name).__text_signature__ == "($self, **kwargs)"


# ---- candidates and their order --------------------------------------------


def test_find_all_is_pre_order_outer_before_inner(root):
    assert texts(root.find_all(kind="call")) == ["print(f(g(a)), 1)", "f(g(a))", "g(a)", "h(2)", "print(x)"]
    assert root.find(kind="call").text() == "print(f(g(a)), 1)"


KIND_SEARCHES = [
    ("python", "@d\nclass A:\n    def m(self, *a):  # c\n        return [f(x) for x in a if g(x)]\n", [
        {"kind": "call"}, {"kind": "identifier, comment"}, {"any": [{"kind": "call"}, {"kind": "identifier"}]},
        {"all": [{"kind": "call"}, {"any": [{"kind": "call"}, {"kind": "list"}]}]}, {"all": []}, {"any": []},
        {"kind": "identifier", "inside": {"kind": "class_definition", "stopBy": "end"}},
        {"kind": "identifier", "inside": {"any": [{"kind": "call"}, {"kind": "decorator"}], "stopBy": "end"}},
    ]),
    ("javascript", "class A { m(a) { return this.x /* c */ + `t${a}`; } }\nf( { [1, 2", [
        {"kind": "property_identifier"}, {"kind": "ERROR"}, {"kind": "comment"}, {"kind": "template_string"},
        {"all": [{"kind": "identifier"}, {"inside": {"kind": "template_substitution", "stopBy": "end"}}]},
    ]),
]


@pytest.mark.parametrize("lang, source, rule", [(lang, source, rule) for lang, source, rs in KIND_SEARCHES
                                                  for rule in rs])
def test_find_all_gives_every_node_that_matches_in_pre_order(lang, source, rule):
    # Aliased kinds, comments, error nodes and hidden rules, searched by kind
    # alone and with a relation, against each node of a walk over children.
    root = QzRoot(source, lang).root()
    assert root.find_all(**rule) == [n for n in walk(root) if n.matches(**rule)]


def test_search_starts_at_the_node_itself_and_stays_in_its_subtree(root):
    call = node(root, "f(g(a))")
    found = call.find(kind="call")
    assert found == call and found is not call
    assert texts(call.find_all(kind="call")) == ["f(g(a))", "g(a)"]
    assert root.find(kind="module") == root


def test_a_leaf_tries_only_itself(root):
    leaf = node(root, "x", "identifier")
    assert leaf.find(kind="identifier") == leaf
    assert leaf.find(kind="call") is None
    assert leaf.find_all(kind="call") == []
    assert leaf.has(kind="identifier") is False


def test_matches(root):
    call = node(root, "g(a)")
    cases = [({"kind": "call"}, True), ({"kind": "identifier"}, False), ({"pattern": "g($X)"}, True),
             ({"regex": "^g"}, True), ({"inside": {"kind": "argument_list"}}, True),
             ({"inside": {"kind": "call"}}, False), ({"inside": {"kind": "call", "stopBy": "end"}}, True),
             ({"has": {"kind": "integer"}}, False)]
    assert [call.matches(**rule) for rule, _ in cases] == [want for _, want in cases]


def test_inside_tries_every_ancestor_up_to_the_root(root):
    a = node(root, "a", "identifier")
    inner = [n for n in walk(root) if n.text() == "a" and n.kind() == "identifier"][-1]
    assert a.inside(kind="parameters") and not inner.inside(kind="parameters")
    assert inner.inside(kind="function_definition")
    assert inner.inside(kind="module")  # no stop: the root too
    assert not inner.inside(kind="return_statement")
    assert root.inside(kind="module") is False
    assert root.inside(regex="") is False


def test_has_tries_every_descendant_but_not_the_node(root):
    func = node(root, "def other():\n    return h(2)")
    assert func.has(kind="integer")  # several levels down
    assert func.has(regex="^return$")  # an anonymous keyword
    assert not func.has(kind="function_definition")
    assert root.has(kind="function_definition")


def test_precedes_and_follows_see_anonymous_siblings(root):
    first = node(root, "f(g(a))")  # in "(f(g(a)), 1)"
    assert first.precedes(regex="^,$") and first.precedes(kind="integer")
    assert first.follows(regex=r"^\($")
    assert not first.follows(kind="integer")
    one = node(root, "1", "integer")
    assert one.follows(kind="call") and one.precedes(regex=r"^\)$") and not one.precedes(kind="call")


def test_the_root_has_no_siblings(root):
    # Its children are not its siblings, whatever the rule.
    assert root.children()
    assert root.precedes(kind="function_definition") is False
    assert root.follows(kind="expression_statement") is False
    assert root.precedes(regex="") is False and root.follows(regex="") is False
    assert root.next_all() == [] and root.prev_all() == []


def test_a_lone_relational_rule_returns_the_related_node(root):
    # One enclosing function per candidate that lies inside one.
    found = root.find_all(inside={"kind": "function_definition", "stopBy": "end"})
    assert {n.kind() for n in found} == {"function_definition"}
    assert len(found) == sum(1 for n in walk(root) if n.inside(kind="function_definition"))
    calls = root.find_all(kind="call", inside={"kind": "function_definition", "stopBy": "end"})
    assert texts(calls) == ["print(f(g(a)), 1)", "f(g(a))", "g(a)", "h(2)"]


def test_search_results_carry_captures_and_the_root():
    tree = QzRoot("print(x)", "python")
    found = tree.root().find(pattern="print($A)")
    assert found.get_root() is tree
    assert found.get_match("A").text() == "x"
    # a node that carries captures searches with a fresh environment
    assert found.find(pattern="print($B)").get_match("A") is None


def test_a_bad_rule_fails_before_any_candidate(root):
    leaf = node(root, "x", "identifier")
    for method in PREDICATES + SEARCHES:
        with pytest.raises(RuntimeError):
            getattr(leaf, method)(kind="no_such_kind")


# ---- languages --------------------------------------------------------------

SNIPPETS = {
    "Bash": "echo hi\n", "C": "int main(void) { return 0; }\n", "CMake": "project(demo)\n",
    "Erlang": "-module(m).\n", "Cpp": "int f() { return 1; }\n", "CSharp": "class A { }\n",
    "Css": "a { color: red; }\n", "Dart": "void main() {}\n", "Dockerfile": "FROM alpine\n",
    "Elixir": "IO.puts(1)\n", "Go": "package main\n", "GraphQL": "query { a }\n", "Haskell": "main = print 1\n",
    "Hcl": "a = 1\n", "Html": "<p>hi</p>\n", "Ini": "[s]\nk = v\n", "Java": "class A {}\n",
    "JavaScript": "let a = 1;\n", "Julia": "x = 1\n", "JsDoc": "/**\n * @param x\n */", "Json": '{"a": 1}',
    "Kotlin": "fun main() {}\n", "Lua": "local a = 1\n", "Make": "all:\n\techo hi\n", "Markdown": "# Title\n",
    "Astro": "<p>hi</p>\n", "ObjectiveC": "int x = 1;\n", "OCaml": "let x = 1\n", "Nix": "{ a = 1; }\n",
    "Php": "$a = 1;\n", "Proto": 'syntax = "proto3";\n', "Perl": "print 1;\n", "PowerShell": "Write-Host hi\n",
    "Python": "x = 1\n", "R": "x <- 1\n", "Ruby": "puts 1\n", "Rust": "fn main() {}\n", "Scala": "object A\n",
    "Svelte": "<p>hi</p>\n", "Sql": "SELECT 1;\n", "Solidity": "contract A {}\n", "Swift": "let x = 1\n",
    "Toml": "a = 1\n", "Tsx": "let a = <b/>;\n", "TypeScript": "let a: number = 1;\n", "Xml": "<a/>\n",
    "Zig": "const a = 1;\n", "Vue": "<template><p/></template>\n", "Yaml": "a: 1\n",
}


def test_snippets_cover_every_built_in_language():
    assert len(SNIPPETS) == 49


@pytest.mark.parametrize("lang", sorted(SNIPPETS))
def test_every_language_finds_its_root_by_kind(lang):
    root = QzRoot(SNIPPETS[lang], lang).root()
    assert root.find(kind="ERROR") is None
    found = root.find_all(kind=root.kind())
    assert found and found[0] == root


def test_a_registered_dynamic_language_searches_like_a_built_in(grammar_lib):
    out = run_child(f"""
        tembic_py.register_dynamic_language({{"mylang": {{"library_path": {grammar_lib!r}, "extensions": ["myl"]}}}})
        root = tembic_py.QzRoot('{{"a": [1, 2, {{"b": 1}}]}}', "mylang").root()
        print(json.dumps([
            [n.text() for n in root.find_all(kind="number")],
            [n.range().start.index for n in root.find_all(pattern="1")],
            [n.text() for n in root.find_all({{"rule": {{"kind": "pair", "has": {{"kind": "array"}}}}}})],
            root.find(kind="object").has(kind="pair"),
            attempt(lambda: root.find(kind="call")),
        ]))
        """)
    assert out == [["1", "2", "1"], [7, 19], ['"a": [1, 2, {"b": 1}]'], True,
                   ["RuntimeError", "cannot get matcher\n\nCaused by:\n    0: `rule` is not configured correctly.\n"
                    "    1: Rule contains invalid kind matcher.\n    2: Invalid Kind\n"
                    "    3: Kind `call` is invalid."]]
