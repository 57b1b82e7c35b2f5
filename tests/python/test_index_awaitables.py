"""The awaitable methods of Index on a real event loop: each against its
synchronous twin, value checks that fail the future with the twin's
message, argument errors raised at the call, and jobs that outlive the
Index object."""

import asyncio
import inspect

import pytest

from tembic_py import Index

from conftest import check_raises, shape, sweep_record_failures
from test_async_bridge import run_child
from test_awaitables import outcome, run
from test_index_session import built, ids_of, session  # noqa: F401 (fixtures)

DIRECTION_MESSAGE = "direction must be \"in\" or \"out\", got 'IN'"
WHY_MESSAGE = "pass to_id (edge evidence) or name (absence evidence)"


def gather_calls(*calls):
    """Makes each awaitable call inside a running loop and awaits them together."""
    async def main():
        return await asyncio.gather(*[call() for call in calls])

    return run(main())


def await_method(session, method, args, kwargs):
    async def main():
        return await getattr(session, method + "_async")(*args, **kwargs)

    return run(main())


def test_node_async_gives_none_past_the_last_node_and_the_twins_shape(session):
    helper = session.nodes("helper", path="a.py")[0]["id"]
    missing, node = gather_calls(lambda: session.node_async(10**6), lambda: session.node_async(helper))
    assert missing is None
    assert list(node) == ["id", "external_id", "name", "kind", "path", "exported", "span", "signature", "class"]
    assert type(node["span"]) is tuple
    assert shape(node) == shape(session.node(helper))


# (method, args, kwargs) over the session's tree; "helper" and "run" in an id
# slot stand for the first node of that name.
TWIN_CASES = [
    ("node", (0,), {}),
    ("node", ("helper",), {}),
    ("nodes", ("helper",), {}),
    ("nodes", ("helper",), {"path": "b.py"}),
    ("nodes", ("run",), {"kind": "FUNCTION", "all": True}),
    ("nodes", ("",), {"id": "run"}),
    ("nodes", ("nothing_here",), {}),
    ("related", ("callers", "helper"), {}),
    ("related", ("callers", "helper"), {"all": True}),
    ("related", ("callers", "helper", "b.py"), {}),
    ("related", ("callers", "nothing_here"), {}),
    ("related", ("references", "run"), {}),
    ("reachable", ("other", "out"), {}),
    ("reachable", ("other", "out"), {"max_depth": 1}),
    ("reachable", ("helper", "in"), {"path": "a.py"}),
    ("reachable", ("helper", "in"), {}),
    ("reachable", ("helper", "in"), {"all": True, "min_grade": "heuristic"}),
    ("reachable", ("other", "out"), {"relations": ["references"]}),
    ("reachable", ("nothing_here", "in"), {}),
    ("why", ("run",), {"to_id": "helper"}),
    ("why", ("run",), {"name": "helper"}),
    ("why", ("run",), {"name": "nothing_here"}),
    ("why", (10**6,), {"to_id": "helper"}),
    ("search", ("helper",), {}),
    ("search", ("helper",), {"k": 1}),
    ("search", ("helper",), {"path": "b.py", "kind": "function"}),
    ("search", ("helper",), {"exported": True, "exclude_tests": True, "lang": "python"}),
    ("search", ("helper",), {"prefix": "zzz"}),
]


@pytest.mark.parametrize("method, args, kwargs", TWIN_CASES)
def test_every_awaitable_gives_its_twins_value(session, method, args, kwargs):
    ids = {name: ids_of(session, name)[0] for name in ("helper", "run")}
    id_slots = {"node": [0], "why": [0]}.get(method, [])
    args = tuple(ids.get(a, a) if i in id_slots else a for i, a in enumerate(args))
    kwargs = {k: ids.get(v, v) if k in ("id", "to_id") else v for k, v in kwargs.items()}
    got = await_method(session, method, args, kwargs)
    assert shape(got) == shape(getattr(session, method)(*args, **kwargs))


@pytest.mark.parametrize("method, args, kwargs, message", [
    ("reachable", ("other", "IN"), {}, DIRECTION_MESSAGE),
    ("reachable", ("other", "IN"), {"relations": ["unknown"]}, DIRECTION_MESSAGE),
    ("reachable", ("other", ""), {"min_grade": "bogus"}, "direction must be \"in\" or \"out\", got ''"),
    ("reachable", ("other", "out"), {"relations": ["calls", "Bogus"]}, "unknown relation 'Bogus'"),
    ("reachable", ("other", "out"), {"relations": ["bogus"], "min_grade": "bogus"}, "unknown relation 'bogus'"),
    ("reachable", ("other", "out"), {"min_grade": "Bogus"},
     "unknown grade 'bogus' (exact | constrained | heuristic)"),
    ("reachable", ("run", "out"), {"kind": "fn"}, "unknown symbol kind 'fn'"),
    ("why", (1,), {}, WHY_MESSAGE),
    ("why", (1, None, None), {}, WHY_MESSAGE),
    ("related", ("Callers", "nothing_here"), {}, "unknown graph verb 'Callers'"),
    ("related", ("node", "helper"), {}, "unknown graph verb 'node'"),
    ("related", ("callers", "helper"), {"kind": "fn"}, "unknown symbol kind 'fn'"),
    ("nodes", ("eid:xyz",), {}, "malformed external id 'xyz'"),
    ("search", ("helper",), {"lang": "no-such-language"}, "unknown language 'no-such-language'"),
])
def test_value_checks_fail_the_future_with_the_twins_message(session, method, args, kwargs, message):
    check_raises(lambda: getattr(session, method)(*args, **kwargs), RuntimeError, message)

    async def main():
        fut = getattr(session, method + "_async")(*args, **kwargs)  # does not raise
        assert isinstance(fut, asyncio.Future)
        return await outcome(fut)

    err = run(main())
    assert type(err) is RuntimeError and str(err) == message


@pytest.mark.parametrize("kwargs", [
    {"relations": None}, {"relations": []}, {"relations": ()}, {"relations": ["calls"]}, {"relations": ["CALLS"]},
    {"max_depth": 0}, {"max_depth": None}, {"min_grade": ""}, {"max_depth": 2**32 - 1},
])
def test_reachable_async_defaults_traverse_calls_without_a_limit(session, kwargs):
    got, default = gather_calls(lambda: session.reachable_async("other", "out", **kwargs),
                                lambda: session.reachable_async("other", "out"))
    assert got == default
    assert [(s["name"], s["depth"], s["relation"]) for s in got["records"]] == [("run", 1, "calls"),
                                                                                   ("helper", 2, "calls")]


@pytest.mark.parametrize("call, exc, message, note", [
    (lambda s: s.reachable_async("other", "out", max_depth=2**32), OverflowError,
     "out of range integral type conversion attempted", "while processing 'max_depth'"),
    # Conversions come before the value checks, which the call never makes.
    (lambda s: s.reachable_async("other", "IN", max_depth=2**32), OverflowError,
     "out of range integral type conversion attempted", "while processing 'max_depth'"),
    (lambda s: s.reachable_async("other", "out", relations="calls"), TypeError,
     "a str cannot be read as a sequence of str", "while processing 'relations'"),
    (lambda s: s.reachable_async("other", "out", max_depth=-1), OverflowError,
     "can't convert negative int to unsigned", "while processing 'max_depth'"),
    (lambda s: s.search_async("helper", k=None), TypeError, "'NoneType' object cannot be interpreted as an integer",
     "while processing 'k'"),
    (lambda s: s.search_async("helper", exported=None), TypeError, "'None' is not an instance of 'bool'",
     "while processing 'exported'"),
    (lambda s: s.search_async("helper", exclude_tests=None), TypeError, "'None' is not an instance of 'bool'",
     "while processing 'exclude_tests'"),
    (lambda s: s.nodes_async("helper", all=None), TypeError, "'None' is not an instance of 'bool'",
     "while processing 'all'"),
    (lambda s: s.related_async("callers", "helper", all=None), TypeError, "'None' is not an instance of 'bool'",
     "while processing 'all'"),
    (lambda s: s.node_async(-1), OverflowError, "can't convert negative int to unsigned", "while processing 'id'"),
    (lambda s: s.why_async(1, name=b"x"), TypeError, "'bytes' object is not an instance of 'str'",
     "while processing 'name'"),
    (lambda s: s.node_async(), TypeError, "Index.node_async() missing 1 required positional argument: 'id'", None),
    (lambda s: s.reachable_async(), TypeError,
     "Index.reachable_async() missing 2 required positional arguments: 'name' and 'direction'", None),
    (lambda s: s.search_async("a", 1, None, None, None, None, False, False, 1), TypeError,
     "Index.search_async() takes from 1 to 8 positional arguments but 9 were given", None),
    (lambda s: s.why_async(1, to=2), TypeError, "Index.why_async() got an unexpected keyword argument 'to'", None),
])
def test_argument_errors_raise_at_the_call(session, call, exc, message, note):
    async def main():
        check_raises(lambda: call(session), exc, message, note)

    run(main())


ASYNC_CALLS = [
    lambda s: s.node_async(0),
    lambda s: s.nodes_async("helper"),
    lambda s: s.related_async("callers", "helper"),
    lambda s: s.reachable_async("other", "IN"),
    lambda s: s.why_async(0),
    lambda s: s.search_async("helper"),
]


@pytest.mark.parametrize("call", ASYNC_CALLS)
def test_outside_a_running_loop_every_awaitable_raises(session, call):
    check_raises(lambda: call(session), RuntimeError, "no running event loop")


def test_a_failed_conversion_fails_the_future_and_the_session_lives_on(session):
    async def reach():
        return await session.reachable_async("other", "out")

    expected = run(reach())
    got, n = sweep_record_failures(lambda: run(reach()))
    assert got == expected and n > 20
    assert run(reach()) == expected


def test_hundred_awaitables_settle_while_the_loop_thread_calls_the_twins(session):
    helper, run_id = ids_of(session, "helper")[0], ids_of(session, "run")[0]
    calls = [
        ("node", (run_id,), {}), ("nodes", ("helper",), {}), ("related", ("callers", "helper"), {"all": True}),
        ("reachable", ("other", "out"), {}), ("why", (run_id,), {"to_id": helper}), ("search", ("helper",), {}),
    ]
    wanted = [getattr(session, m)(*a, **k) for m, a, k in calls]

    async def main():
        futures = [getattr(session, m + "_async")(*a, **k) for m, a, k in (calls[i % 6] for i in range(100))]
        # Synchronous queries on the loop's thread until every future is done,
        # with a turn of the loop after each so that the settles get in.
        for i in range(100000):
            if all(f.done() for f in futures):
                break
            m, a, k = calls[i % 6]
            assert getattr(session, m)(*a, **k) == wanted[i % 6]
            await asyncio.sleep(0)
        return await asyncio.gather(*futures)

    results = run(main())
    assert [shape(r) for r in results] == [shape(wanted[i % 6]) for i in range(100)]


def test_freeing_the_index_while_its_jobs_wait_changes_no_answer(built):
    # One worker, held by a probe: the six jobs run only after the Index
    # object is gone, on its graph that their own counts keep.
    out = run_child(f"""
        import gc

        async def main():
            t._set_async_probe_gate(False)
            held = await start_held("hold")
            session = t.Index.open({str(built)!r})
            run, helper = session.nodes("run")[0]["id"], session.nodes("helper")[0]["id"]
            futures = [session.node_async(run), session.nodes_async("helper"),
                       session.related_async("callers", "helper", all=True),
                       session.reachable_async("other", "out"), session.why_async(run, to_id=helper),
                       session.search_async("helper")]
            del session
            gc.collect()
            t._set_async_probe_gate(True)
            await held
            got = await asyncio.gather(*futures)
            fresh = t.Index.open({str(built)!r})
            want = [fresh.node(run), fresh.nodes("helper"), fresh.related("callers", "helper", all=True),
                    fresh.reachable("other", "out"), fresh.why(run, to_id=helper), fresh.search("helper")]
            print(json.dumps([got, want]))
        asyncio.run(main())
    """, "1")
    got, want = out
    assert got == want and all(got)


METHOD_DOCS = [
    ("node_async", "(self, /, id)", "`node`, as an awaitable."),
    ("nodes_async", "(self, /, name, path=None, kind=None, id=None, all=False)", "`nodes`, as an awaitable."),
    ("related_async", "(self, /, verb, name, path=None, kind=None, id=None, all=False)",
     "`related`, as an awaitable."),
    ("reachable_async", "(self, /, name, direction, relations=None, max_depth=None, min_grade=None, path=None, "
     "kind=None, id=None, all=False)",
     "`reachable`, as an awaitable \u2014 the traversal most worth taking off the loop."),
    ("why_async", "(self, /, from_id, to_id=None, name=None)", "`why`, as an awaitable."),
    ("search_async", "(self, /, query, k=10, path=None, prefix=None, kind=None, lang=None, exported=False, "
     "exclude_tests=False)", "`search`, as an awaitable."),
]


@pytest.mark.parametrize("method, signature, doc", METHOD_DOCS)
def test_method_signatures_and_docs(method, signature, doc):
    member = getattr(Index, method)
    assert str(inspect.signature(member)) == signature
    assert member.__doc__ == doc
    # Same parameters as the twin.
    twin = getattr(Index, method.removesuffix("_async"))
    assert inspect.signature(member) == inspect.signature(twin)
