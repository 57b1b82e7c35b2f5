"""Reading rule records from Python values: the value reader, buffered
values, rules, relations, the multi-form fields, ranges, configurations and
transformations.

The records reach Python only through the rule methods; these tests read them
through the module's internal `_de_read(value, form)`, which returns the
record as JSON text (absent rule fields are left out) or raises the reader's
exception.
"""

import collections.abc
import dataclasses
import json
import sys
import typing

import pytest

import tembic_py
from conftest import check_raises

RULE_KEYS = ("one of `pattern`, `kind`, `regex`, `nthChild`, `range`, `inside`, `has`, "
             "`precedes`, `follows`, `all`, `any`, `not`, `matches`")
MAYBE_NULL = "Maybe field cannot be null."
STOP_BY = "`neighbor`, `end` or a rule object"


def read(value, form="rule"):
    return json.loads(tembic_py._de_read(value, form))


def rel(rule, stop_by="neighbor", field=None):
    return {"rule": rule, "stopBy": stop_by, "field": field}


def untagged(name):
    return f"data did not match any variant of untagged enum {name}"


# ---- shapes the tables use ------------------------------------------------


@dataclasses.dataclass
class PatternKind:
    pattern: str
    kind: str


@dataclasses.dataclass(slots=True)
class SlotsPatternKind:
    pattern: str
    kind: str


@dataclasses.dataclass(frozen=True)
class FrozenKind:
    kind: str


@dataclasses.dataclass
class KindNone:
    kind: object = None


@dataclasses.dataclass
class Foreign:
    foo: int = 1


@dataclasses.dataclass
class WithClassVar:
    kind: str = "k"
    pattern: typing.ClassVar[str] = "p"


@dataclasses.dataclass
class KindStopBy:
    kind: str
    stopBy: str


@dataclasses.dataclass
class LineColumn:
    line: int
    column: object = None


class FieldsNotDict:
    __dataclass_fields__ = ["kind"]


class DictNotDict:
    __dataclass_fields__ = {"kind": None}
    __dict__ = property(lambda self: [1])


class ValuesOnlyMapping(collections.abc.Mapping):
    """A mapping that fails if it is ever indexed."""

    def __init__(self, data):
        self.data = data

    def __getitem__(self, key):
        raise AssertionError("indexed with []")

    def __len__(self):
        return len(self.data)

    def __iter__(self):
        return iter(self.data)

    def keys(self):
        return list(self.data)

    def values(self):
        return list(self.data.values())


class PairsMapping(collections.abc.Mapping):
    """A mapping whose keys() may repeat a key, as no dict can."""

    def __init__(self, *pairs):
        self.pairs = pairs

    def __getitem__(self, key):
        raise AssertionError("indexed with []")

    def __len__(self):
        return len(self.pairs)

    def __iter__(self):
        return iter(k for k, _ in self.pairs)

    def keys(self):
        return [k for k, _ in self.pairs]

    def values(self):
        return [v for _, v in self.pairs]


class ShortKeys(ValuesOnlyMapping):
    def __len__(self):
        return len(self.data) + 1


class RaisingKeys(dict):
    def keys(self):
        raise LookupError("keys() failed")


class Outer:
    class Foo:
        pass


class Weird:
    """An object whose isinstance test raises."""

    @property
    def __class__(self):
        raise RuntimeError("boom")


# ---- the value reader: every refusal with its class and text ---------------

REFUSALS = [
    # records
    ([], "rule", TypeError, "unexpected type: 'list' object is not an instance of 'Mapping'"),
    (None, "rule", TypeError, "unexpected type: 'None' is not an instance of 'Mapping'"),
    ("kind", "rule", TypeError, "unexpected type: 'str' object is not an instance of 'Mapping'"),
    ({1: "x"}, "rule", TypeError, "dict keys must have type str"),
    ({"pattern": None}, "rule", Exception, MAYBE_NULL),
    ({"Pattern": "x"}, "rule", Exception, f"unknown field `Pattern`, expected {RULE_KEYS}"),
    (FieldsNotDict(), "rule", TypeError, "unexpected type: 'list' object is not an instance of 'dict'"),
    (DictNotDict(), "rule", TypeError, "unexpected type: 'list' object is not an instance of 'dict'"),
    (ShortKeys({"kind": "x"}), "rule", IndexError, "list index out of range"),
    (RaisingKeys(kind="x"), "rule", LookupError, "keys() failed"),
    (WithClassVar(), "rule", KeyError, "'pattern'"),
    # texts and lists read directly
    ({"kind": b"x"}, "rule", TypeError, "unexpected type: 'bytes' object is not an instance of 'str'"),
    ({"kind": 5}, "rule", TypeError, "unexpected type: 'int' object is not an instance of 'str'"),
    ({"all": 5}, "rule", TypeError, "unexpected type: 'int' object is not an instance of 'Sequence'"),
    ({"all": (x for x in [])}, "rule", TypeError,
     "unexpected type: 'generator' object is not an instance of 'Sequence'"),
    # name-to-value maps read their keys as texts
    ({"rule": {}, "constraints": {1: {}}}, "config", TypeError,
     "unexpected type: 'int' object is not an instance of 'str'"),
    ({"rule": {}, "constraints": {"A": None}}, "config", TypeError,
     "unexpected type: 'None' is not an instance of 'Mapping'"),
    # buffering
    ({"pattern": object()}, "rule", TypeError, "unsupported type object"),
    ({"pattern": Outer.Foo()}, "rule", TypeError, "unsupported type Outer.Foo"),
    ({"pattern": 2**64}, "rule", Exception,
     "invalid type: integer `18446744073709551616` as u128, expected any value"),
    ({"pattern": -2**63 - 1}, "rule", Exception,
     "invalid type: integer `-9223372036854775809` as i128, expected any value"),
    (2**200, "content", OverflowError, "int too big to convert"),
    (2**128, "content", OverflowError, "int too big to convert"),
    (-2**127 - 1, "content", OverflowError, "int too big to convert"),
]


@pytest.mark.parametrize("value, form, exc, message", REFUSALS)
def test_refusals(value, form, exc, message):
    check_raises(lambda: tembic_py._de_read(value, form), exc, message)


@pytest.mark.parametrize("value", [{"kind": "\ud800"}, {"\ud800": "x"}, {"pattern": "\ud800"}])
def test_lone_surrogate_fails_with_the_encoders_error(value):
    with pytest.raises(UnicodeEncodeError):
        tembic_py._de_read(value, "rule")


def test_isinstance_that_raises_goes_to_the_unraisable_hook(monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))
    check_raises(lambda: tembic_py._de_read(Weird(), "rule"), TypeError,
                 "unexpected type: 'Weird' object is not an instance of 'Mapping'")
    assert [type(e) for e in reported] == [RuntimeError]


@pytest.mark.parametrize(
    "value",
    [
        {"pattern": "a", "kind": "b"},
        PatternKind("a", "b"),
        SlotsPatternKind("a", "b"),
        ValuesOnlyMapping({"pattern": "a", "kind": "b"}),
    ],
    ids=["dict", "dataclass", "slots-dataclass", "mapping"],
)
def test_records_read_alike_from_dicts_dataclasses_and_mappings(value):
    assert read(value) == {"pattern": "a", "kind": "b"}


def test_dataclass_field_errors_name_the_field():
    check_raises(lambda: read(KindNone()), Exception, MAYBE_NULL)
    check_raises(lambda: read(Foreign()), Exception, f"unknown field `foo`, expected {RULE_KEYS}")


# ---- buffered values ------------------------------------------------------

CONTENT = [
    (0, ["u8", 0]), (255, ["u8", 255]), (256, ["u16", 256]), (65535, ["u16", 65535]),
    (65536, ["u32", 65536]), (2**32 - 1, ["u32", 2**32 - 1]), (2**32, ["u64", 2**32]),
    (2**64 - 1, ["u64", 2**64 - 1]), (-1, ["i8", -1]), (-128, ["i8", -128]), (-129, ["i16", -129]),
    (-2**15 - 1, ["i32", -2**15 - 1]), (-2**31 - 1, ["i64", -2**31 - 1]), (-2**63, ["i64", -2**63]),
    (True, ["bool", True]), (None, ["unit"]), (1.5, ["f64", 1.5]), ("é", ["str", "é"]),
    (b"\xff", ["bytes", [255]]), (bytearray(b"\xff"), ["bytes", [255]]),
    ((1, [2]), ["seq", [["u8", 1], ["seq", [["u8", 2]]]]]),
    (frozenset([7]), ["seq", [["u8", 7]]]),
    (range(2), ["seq", [["u8", 0], ["u8", 1]]]),
    ({1: None, "k": b"v"}, ["map", [[["u8", 1], ["unit"]], [["str", "k"], ["bytes", [118]]]]]),
    (ValuesOnlyMapping({"a": 1}), ["map", [[["str", "a"], ["u8", 1]]]]),
    (LineColumn(1, 2), ["map", [[["str", "line"], ["u8", 1]], [["str", "column"], ["u8", 2]]]]),
]


@pytest.mark.parametrize("value, expected", CONTENT)
def test_buffering_classifies_and_narrows(value, expected):
    assert read(value, "content") == expected


# The description of a value in "invalid type" messages, seen through an
# unsigned size read from the buffered value.
DESCRIPTIONS = [
    (True, "invalid type: boolean `true`, expected usize"),
    (1.0, "invalid type: floating point `1.0`, expected usize"),
    (1e20, "invalid type: floating point `100000000000000000000.0`, expected usize"),
    (1e-7, "invalid type: floating point `0.0000001`, expected usize"),
    (0.1, "invalid type: floating point `0.1`, expected usize"),
    (float("inf"), "invalid type: floating point `inf`, expected usize"),
    (float("nan"), "invalid type: floating point `NaN`, expected usize"),
    ('a"b\\', 'invalid type: string "a\\"b\\\\", expected usize'),
    (b"x", "invalid type: byte array, expected usize"),
    (None, "invalid type: unit value, expected usize"),
    ([1], "invalid type: sequence, expected usize"),
    ({}, "invalid type: map, expected usize"),
    (-1, "invalid value: integer `-1`, expected usize"),
]


@pytest.mark.parametrize("value, message", DESCRIPTIONS)
def test_value_descriptions(value, message):
    check_raises(lambda: read(value, "usize"), Exception, message)


def test_usize_from_buffered_integers():
    assert read(2**64 - 1, "usize") == 2**64 - 1
    assert read(0, "usize") == 0


# ---- rules read straight from Python --------------------------------------

RULES = [
    ({}, {}),
    ({"pattern": "a", "kind": "k", "regex": "r"}, {"pattern": "a", "kind": "k", "regex": "r"}),
    ({"all": []}, {"all": []}),
    ({"all": ""}, {"all": []}),
    ({"any": [{"kind": "a"}, {"kind": "b"}]}, {"any": [{"kind": "a"}, {"kind": "b"}]}),
    ({"not": {"not": {"kind": "x"}}}, {"not": {"not": {"kind": "x"}}}),
    ({"matches": "util"}, {"matches": "util"}),
    ({"matches": {"u": {"a": {"kind": "x"}}}}, {"matches": {"u": {"a": {"kind": "x"}}}}),
    ({"matches": {}}, {"matches": {}}),
]

RULE_FAILURES = [
    ({"pattern": "a", "kind": None}, MAYBE_NULL),
    ({"all": None}, MAYBE_NULL),
    ({"matches": None}, MAYBE_NULL),
    ({"all": [{"kind": None}], "bogus": 1}, MAYBE_NULL),
    ({"bogus": 1, "all": [{"kind": None}]}, f"unknown field `bogus`, expected {RULE_KEYS}"),
    ({"patterns": "a"}, f"unknown field `patterns`, expected {RULE_KEYS}"),
    (PairsMapping(("kind", "a"), ("kind", object())), "duplicate field `kind`"),
]


@pytest.mark.parametrize("value, expected", RULES)
def test_rules(value, expected):
    assert read(value) == expected


@pytest.mark.parametrize("value, message", RULE_FAILURES)
def test_rule_failures(value, message):
    check_raises(lambda: read(value), Exception, message)


def test_rule_list_forms():
    check_raises(lambda: read({"all": "ab"}), TypeError,
                 "unexpected type: 'str' object is not an instance of 'Mapping'")
    check_raises(lambda: read({"not": [{"kind": "x"}]}), TypeError,
                 "unexpected type: 'list' object is not an instance of 'Mapping'")
    items = frozenset([FrozenKind("a"), FrozenKind("b")])
    assert read({"any": items}) == {"any": [{"kind": k.kind} for k in items]}


# ---- relations ------------------------------------------------------------

RELATIONS = [
    ({"kind": "a"}, rel({"kind": "a"})),
    ({}, rel({})),
    ({"kind": "a", "stopBy": "end", "field": "body"}, rel({"kind": "a"}, "end", "body")),
    ({"field": None}, rel({})),
    ({"field": ""}, rel({}, field="")),
    ({"stopBy": {"kind": "s"}}, rel({}, {"kind": "s"})),
    ({"kind": "a", "junk": 1}, rel({"kind": "a"})),
    ({"kind": b"kw"}, rel({"kind": "kw"})),
    ({"range": [[1, 2], [3, 4]]},
     rel({"range": {"start": {"line": 1, "column": 2}, "end": {"line": 3, "column": 4}}})),
    (KindStopBy("a", "end"), rel({"kind": "a"}, "end")),
    ({"kind": "a", "stopBy": "end", "inside": {"kind": "b"}},
     rel({"kind": "a", "inside": rel({"kind": "b"})}, "end")),
    # inside a relation's rule part every value is buffered
    ({"not": ["pat"]}, rel({"not": {"pattern": "pat"}})),
    ({"not": []}, rel({"not": {}})),
    ({"not": {0: "pat"}}, rel({"not": {"pattern": "pat"}})),
    ({"has": {7: 1, "kind": "a"}}, rel({"has": rel({"kind": "a"})})),
    ({"has": {b"stopBy": "end"}}, rel({"has": rel({}, "end")})),
]

RELATION_FAILURES = [
    ({"stopBy": "Neighbor"}, Exception, f"unknown variant `Neighbor`, expected {STOP_BY}"),
    ({"stopBy": None}, Exception, f"invalid type: unit value, expected {STOP_BY}"),
    ({"stopBy": True}, Exception, f"invalid type: boolean `true`, expected {STOP_BY}"),
    ({"stopBy": 3}, Exception, f"invalid type: integer `3`, expected {STOP_BY}"),
    ({"stopBy": 2**64}, Exception, f"invalid type: integer `18446744073709551616` as u128, expected {STOP_BY}"),
    ({"stopBy": 1.5}, Exception, f"invalid type: floating point `1.5`, expected {STOP_BY}"),
    ({"stopBy": b"end"}, Exception, f"invalid type: byte array, expected {STOP_BY}"),
    ({"stopBy": ["end"]}, Exception, f"invalid type: sequence, expected {STOP_BY}"),
    ({"stopBy": {"end"}}, Exception, f"invalid type: sequence, expected {STOP_BY}"),
    ({"stopBy": object()}, TypeError, "unsupported type object"),
    ({"stopBy": {"kind": "a", "x": 1}}, Exception, f"unknown field `x`, expected {RULE_KEYS}"),
    ({"stopBy": "end", "stopBy2": 1, "kind": None}, Exception, MAYBE_NULL),
    ({"kind": "a", "junk": object()}, TypeError, "unsupported type object"),
    ({"kind": None}, Exception, MAYBE_NULL),
    (PairsMapping(("stopBy", "end"), ("stopBy", object())), Exception, "duplicate field `stopBy`"),
    (PairsMapping(("field", "a"), ("field", 5)), Exception, "duplicate field `field`"),
    ({"field": 5}, TypeError, "unexpected type: 'int' object is not an instance of 'str'"),
    ({1: "x"}, TypeError, "dict keys must have type str"),
    ("kind", TypeError, "unexpected type: 'str' object is not an instance of 'Mapping'"),
    # the rule part is read after the last key: stopBy is reported first
    ({"kind": 5, "stopBy": "bogus"}, Exception, f"unknown variant `bogus`, expected {STOP_BY}"),
    ({"kind": 5}, Exception, "invalid type: integer `5`, expected a string"),
    ({"not": {20: "pat"}}, Exception, "invalid value: integer `20`, expected field index 0 <= i < 13"),
    ({"not": {300: "pat"}}, Exception, "invalid type: integer `300`, expected field identifier"),
    ({"not": {"zz": 1}}, Exception, f"unknown field `zz`, expected {RULE_KEYS}"),
    ({"not": "pat"}, Exception, 'invalid type: string "pat", expected struct SerializableRule'),
    ({"not": ["p", "k", "r", 1, [[1, 2], [3, 4]], {}, {}, {}, {}, [], [], {}, "m", "extra"]},
     Exception, "invalid length 14, expected 13 elements in sequence"),
    ({"not": ["p", None]}, Exception, MAYBE_NULL),
    ({"not": ["p", 5] + [None] * 12}, Exception, "invalid type: integer `5`, expected a string"),
    ({"not": {"kind": "a", b"kind": "b"}}, Exception, "duplicate field `kind`"),
    ({"not": {"pattern": "a", 0: "b"}}, Exception, "duplicate field `pattern`"),
    ({"all": [None]}, Exception, "invalid type: unit value, expected struct SerializableRule"),
    ({"all": "x"}, Exception, 'invalid type: string "x", expected a sequence'),
    ({"inside": [1]}, Exception, "invalid type: sequence, expected struct Relation"),
    ({"has": {300: 1}}, Exception, "invalid type: integer `300`, expected field identifier"),
    ({"has": {b"stopBy": "end", "stopBy": "end"}}, Exception, "duplicate field `stopBy`"),
]


@pytest.mark.parametrize("value, expected", RELATIONS)
def test_relations(value, expected):
    assert read({"has": value}) == {"has": expected}


@pytest.mark.parametrize("value, exc, message", RELATION_FAILURES)
def test_relation_failures(value, exc, message):
    check_raises(lambda: read({"has": value}), exc, message)


def test_each_relational_key():
    for key in ["inside", "has", "precedes", "follows"]:
        assert read({key: {"kind": "a"}}) == {key: rel({"kind": "a"})}


# ---- nthChild, pattern, matches and range ---------------------------------

NTH_CHILD = [
    (3, 3),
    ("2n+1", "2n+1"),
    ({"position": 2}, {"position": 2, "ofRule": None, "reverse": False}),
    ({"position": 2, "ofRule": None}, {"position": 2, "ofRule": None, "reverse": False}),
    ({"position": 2, "extra": 1}, {"position": 2, "ofRule": None, "reverse": False}),
    ({"position": "n", "ofRule": {"kind": "a"}, "reverse": True},
     {"position": "n", "ofRule": {"kind": "a"}, "reverse": True}),
]

NTH_CHILD_FAILURES = [
    {"position": 1, "reverse": 1},
    {"position": 1, "reverse": None},
    {"reverse": True},
    -1,
    2.5,
    True,
    [1],
    {"position": 1, "ofRule": {"zz": 1}},
]

PATTERNS = [
    ("x", "x"),
    (b"x", "x"),
    ({"context": "a", "selector": "b"}, {"context": "a", "selector": "b", "strictness": None}),
    ({"context": "a", "strictness": "relaxed"}, {"context": "a", "selector": None, "strictness": "relaxed"}),
    ({"context": "a", "strictness": {"smart": None}}, {"context": "a", "selector": None, "strictness": "smart"}),
    ({"context": "a", "strictness": None}, {"context": "a", "selector": None, "strictness": None}),
]

PATTERN_FAILURES = [
    b"\xff",
    {"context": "a", "strictness": "Smart"},
    {"context": "a", "other": 1},
    {"selector": "b"},
    ["x"],
    1,
]

MATCHES_FAILURES = [{"u": "t"}, {"u": {"a": "t"}}, {"u": [1]}, 1, {"u": {"a": {"zz": 1}}}]


@pytest.mark.parametrize("value, expected", NTH_CHILD)
def test_nth_child_forms(value, expected):
    assert read({"nthChild": value}) == {"nthChild": expected}


@pytest.mark.parametrize("value", NTH_CHILD_FAILURES)
def test_nth_child_failures(value):
    check_raises(lambda: read({"nthChild": value}), Exception, untagged("SerializableNthChild"))


@pytest.mark.parametrize("value, expected", PATTERNS)
def test_pattern_forms(value, expected):
    assert read({"pattern": value}) == {"pattern": expected}


@pytest.mark.parametrize("value", PATTERN_FAILURES)
def test_pattern_failures(value):
    check_raises(lambda: read({"pattern": value}), Exception, untagged("PatternStyle"))


@pytest.mark.parametrize("value", MATCHES_FAILURES)
def test_matches_failures(value):
    check_raises(lambda: read({"matches": value}), Exception, untagged("SerializableMatches"))


def test_multi_form_fields_refuse_none_before_buffering():
    for key in ["pattern", "nthChild", "matches", "range"]:
        check_raises(lambda: read({key: None}), Exception, MAYBE_NULL)


RANGES = [
    ({"start": {"line": 1, "column": 2}, "end": {"line": 3}},
     {"start": {"line": 1, "column": 2}, "end": {"line": 3, "column": None}}),
    ({"start": {"line": 1, "x": 9}, "end": {"line": 2, "column": None}, "y": 0},
     {"start": {"line": 1, "column": None}, "end": {"line": 2, "column": None}}),
    ({"start": LineColumn(1, 2), "end": {"line": True}},
     {"start": {"line": 1, "column": 2}, "end": {"line": 1, "column": None}}),
]

RANGE_FAILURES = [
    ({}, Exception, "missing field `start`"),
    ({"start": {"line": 1}}, Exception, "missing field `end`"),
    ({"start": {"column": 1}, "end": {"line": 1}}, Exception, "missing field `line`"),
    ({1: {}}, TypeError, "dict keys must have type str"),
    ({"start": {1: 1}, "end": {"line": 1}}, TypeError, "dict keys must have type str"),
    ([{"line": 1}, {"line": 2}], TypeError, "unexpected type: 'list' object is not an instance of 'Mapping'"),
    ({"start": [1, 2], "end": {"line": 1}}, TypeError,
     "unexpected type: 'list' object is not an instance of 'Mapping'"),
    ({"start": {"line": -1}, "end": {"line": 1}}, OverflowError, "can't convert negative int to unsigned"),
    ({"start": {"line": "1"}, "end": {"line": 1}}, TypeError,
     "'str' object cannot be interpreted as an integer"),
    (PairsMapping(("start", {"line": 1}), ("start", {"line": 1})), Exception, "duplicate field `start`"),
    ({"start": PairsMapping(("line", 1), ("line", 1)), "end": {}}, Exception, "duplicate field `line`"),
]


@pytest.mark.parametrize("value, expected", RANGES)
def test_range(value, expected):
    assert read({"range": value}) == {"range": expected}


@pytest.mark.parametrize("value, exc, message", RANGE_FAILURES)
def test_range_failures(value, exc, message):
    check_raises(lambda: read({"range": value}), exc, message)


BUFFERED_RANGES = [
    ([[1, 2], [3, 4]], {"start": {"line": 1, "column": 2}, "end": {"line": 3, "column": 4}}),
    ({"start": {"line": 1}, "end": {"line": 3, "column": None}},
     {"start": {"line": 1, "column": None}, "end": {"line": 3, "column": None}}),
    ({0: [5, None], 1: {"line": 6}, 7: "skipped", "x": 1},
     {"start": {"line": 5, "column": None}, "end": {"line": 6, "column": None}}),
]

BUFFERED_RANGE_FAILURES = [
    ([[1]], "invalid length 1, expected struct SerializablePosition with 2 elements"),
    ([[1, 2, 3], [1, 2]], "invalid length 3, expected 2 elements in sequence"),
    ([], "invalid length 0, expected struct SerializableRange with 2 elements"),
    ({300: 1}, "invalid type: integer `300`, expected field identifier"),
    ({}, "missing field `start`"),
    ([[-1, 0], [1, 0]], "invalid value: integer `-1`, expected usize"),
    ([[1.5, 0], [1, 0]], "invalid type: floating point `1.5`, expected usize"),
    ([[True, 0], [1, 0]], "invalid type: boolean `true`, expected usize"),
    ("r", 'invalid type: string "r", expected struct SerializableRange'),
]


@pytest.mark.parametrize("value, expected", BUFFERED_RANGES)
def test_buffered_range(value, expected):
    assert read({"has": {"range": value}}) == {"has": rel({"range": expected})}


@pytest.mark.parametrize("value, message", BUFFERED_RANGE_FAILURES)
def test_buffered_range_failures(value, message):
    check_raises(lambda: read({"has": {"range": value}}), Exception, message)


# ---- rule configurations and transformations --------------------------------


def config(rule=None, constraints=None, utils=None, transform=None):
    return {"rule": rule or {}, "constraints": constraints, "utils": utils, "transform": transform}


CONFIGS = [
    ({"rule": {}}, config()),
    ({"rule": {}, "constraints": None, "utils": None, "transform": None}, config()),
    ({"rule": {"kind": "a"}, "constraint": 5, "junk": object()}, config({"kind": "a"})),
    # maps keep the order of first occurrence
    ({"rule": {}, "utils": {"b": {"kind": "b"}, "a": {"kind": "a"}}},
     config(utils=[["b", {"kind": "b"}], ["a", {"kind": "a"}]])),
    ({"rule": {}, "transform": {"T": "substring($A)"}}, config(transform=[["T", "substring($A)"]])),
]

CONFIG_FAILURES = [
    ({}, Exception, "missing field `rule`"),
    ({"rule": None}, TypeError, "unexpected type: 'None' is not an instance of 'Mapping'"),
    ({"rule": {}, 1: 2}, TypeError, "dict keys must have type str"),
    ({"rule": {"rule": {}}}, Exception, f"unknown field `rule`, expected {RULE_KEYS}"),
    (PairsMapping(("rule", {}), ("rule", {})), Exception, "duplicate field `rule`"),
    ({"rule": {}, "transform": {"T": None}}, Exception, untagged("Transformation")),
]


@pytest.mark.parametrize("value, expected", CONFIGS)
def test_configs(value, expected):
    assert read(value, "config") == expected


@pytest.mark.parametrize("value, exc, message", CONFIG_FAILURES)
def test_config_failures(value, exc, message):
    check_raises(lambda: read(value, "config"), exc, message)


def substring(source="$A", start=None, end=None):
    return {"substring": {"source": source, "startChar": start, "endChar": end}}


TRANSFORMS = [
    ("substring", "substring"),
    ("dash", "dash"),
    ({"substring": {"source": "$A", "startChar": 2147483647}}, substring(start=2147483647)),
    ({"substring": {"source": "$A", "startChar": -2147483648}}, substring(start=-2147483648)),
    ({"substring": {"source": "$A", "startChar": -1, "endChar": None}}, substring(start=-1)),
    ({"substring": {"source": "$A", "startchar": 1.0}}, substring()),
    ({"substring": ["$A", 1, None]}, substring(start=1)),
    ({"substring": {0: "$A", "extra": [1]}}, substring()),
    ({1: {"source": "$A", "replace": "a+", "by": "b"}},
     {"replace": {"source": "$A", "replace": "a+", "by": "b"}}),
    ({"replace": {"source": "$A", "replace": b"a+", "by": "b"}},
     {"replace": {"source": "$A", "replace": "a+", "by": "b"}}),
    ({"convert": {"source": "$A", "toCase": "snakeCase", "separatedBy": ["dash", {"dot": None}]}},
     {"convert": {"source": "$A", "toCase": "snakeCase", "separatedBy": ["dash", "dot"]}}),
    ({"rewrite": {"source": "$A", "rewriters": []}},
     {"rewrite": {"source": "$A", "rewriters": [], "joinBy": None}}),
]

TRANSFORM_FAILURES = [
    {"substring": {"source": "$A", "startChar": 2147483648}},
    {"substring": {"source": "$A", "startChar": 1.0}},
    {"substring": {"source": "$A", "startChar": True}},
    {"substring": ["$A", 1]},
    {"substring": ["$A", 1, None, None]},
    {"substring": {"startChar": 1}},
    {"replace": {"source": "$A", "replace": "(", "by": "b"}},
    {"replace": {"source": "$A", "replace": "a{1000}{1000}", "by": "b"}},
    {"convert": {"source": "$A", "toCase": "SnakeCase"}},
    {"convert": {"source": "$A", "toCase": "snakeCase", "separatedBy": "dash"}},
    {"substring": {"source": "$A"}, "replace": {"source": "$A", "replace": "a", "by": "b"}},
    {},
    {"Substring": {"source": "$A"}},
    {4: {"source": "$A"}},
    7,
]


@pytest.mark.parametrize("value, expected", TRANSFORMS)
def test_transforms(value, expected):
    assert read({"rule": {}, "transform": {"T": value}}, "config")["transform"] == [["T", expected]]


@pytest.mark.parametrize("value", TRANSFORM_FAILURES)
def test_transform_failures(value):
    check_raises(lambda: read({"rule": {}, "transform": {"T": value}}, "config"), Exception,
                 untagged("Transformation"))


def test_unbufferable_transform_fails_before_any_form():
    check_raises(lambda: read({"rule": {}, "transform": {"T": object()}}, "config"), TypeError,
                 "unsupported type object")


# ---- depth ----------------------------------------------------------------

RECURSION = "maximum recursion depth exceeded while reading a Python value"


def self_referencing():
    d = {}
    d["not"] = d
    return d


def self_referencing_list():
    lst = []
    lst.append(lst)
    return {"pattern": lst}


def nested(depth):
    value = {"kind": "x"}
    for _ in range(depth):
        value = {"not": value}
    return value


@pytest.mark.parametrize(
    "make", [self_referencing, self_referencing_list, lambda: {"has": {"x": self_referencing()}},
             lambda: nested(10_000)],
    ids=["dict", "list", "buffered-dict", "deep"])
def test_deep_or_self_referencing_values_raise_recursion_error(make):
    check_raises(lambda: read(make()), RecursionError, RECURSION)


def test_depth_is_bounded_whatever_the_recursion_limit():
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        check_raises(lambda: read(nested(100_000)), RecursionError, RECURSION)
    finally:
        sys.setrecursionlimit(old)


def test_moderate_nesting_reads():
    value = read(nested(100))
    for _ in range(100):
        value = value["not"]
    assert value == {"kind": "x"}
