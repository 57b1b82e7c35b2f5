"""The module awaitables on a real event loop: each against its synchronous
twin, the search_many batch, argument errors raised at the call and failures
set on the future."""

import asyncio
import inspect

import pytest

import tembic_py
from tembic_py import (build, build_report, graph, index_build, index_build_report, index_node, index_search,
                       index_search_ranked, node, search, search_many, search_ranked, tune)

from conftest import build_dated_index, check_raises, handler_tree, shape, write_dated_tree

FILES = {
    "app.py": "def greet(name):\n    return 'hi ' + name\n\n\ndef main():\n    return greet('x')\n",
    "main.go": "package main\n\nfunc main() {}\n\nfunc greetAll(x int) int { return x }\n",
}


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    return build_dated_index(tmp_path_factory, "awaitables", FILES)


@pytest.fixture(scope="module")
def big_index(tmp_path_factory):
    """6000 nodes: broad queries there take far longer than narrow ones."""
    files = handler_tree(300, 20)
    return build_dated_index(tmp_path_factory, "awaitables-big", files)


# A future that never settles fails the test here instead of hanging the run.
HANG_WATCHDOG_SECONDS = 300


def run(coro):
    # Debug mode makes the loop refuse any future operation off its thread.
    return asyncio.run(asyncio.wait_for(coro, HANG_WATCHDOG_SECONDS), debug=True)


def await_call(call):
    """Runs `call()`, an awaitable call, inside a running loop and awaits it."""
    async def main():
        return await call()

    return run(main())


async def outcome(fut):
    """The future's result, or the exception it failed with."""
    try:
        return await fut
    except BaseException as e:  # the fault exception is not an Exception
        return e


def test_registration_order_and_signatures():
    names = tembic_py.__all__
    start = names.index("index_node") + 1
    assert names[start:start + 10] == [
        "build", "build_report", "search", "search_many", "node", "graph", "search_ranked", "tune",
        "install", "enable"]
    signatures = {
        build: "(src, out=None)", build_report: "(src, out=None)",
        search: "(index_dir, query, k=10, explain=False)", search_many: "(index_dir, queries, k=10)",
        node: "(index_dir, id)",
        graph: "(index_dir, verb, name, path=None, kind=None, id=None, all=False, ids=False)",
        search_ranked: "(index_dir, query, k=10)", tune: "(index_dir, queries, k=10, apply=False)",
        tembic_py.install: "(variant, root=None)", tembic_py.enable: "(variant, root=None)",
    }
    for fn, text in signatures.items():
        assert str(inspect.signature(fn)) == text
    assert search.__doc__ == "`await tembic.search(index_dir, query, k=10, explain=False)`."
    assert search_ranked.__doc__.splitlines()[1] == (
        '(`{"fused": [...], "reranked": [...] | None, "encoderStatus": str | None, "warmStatus": [str]}`).')


def test_hundred_concurrent_awaitables_settle_with_their_twins_values(index):
    calls = []
    for i in range(100):
        q = ["greet", "main", "greetAll", "nothing_here"][i % 4]
        match i % 5:
            case 0:
                calls.append((lambda q=q: search(index, q, 3), lambda q=q: index_search(index, q, 3)))
            case 1:
                calls.append((lambda q=q: search(index, q, explain=True),
                              lambda q=q: index_search(index, q, explain=True)))
            case 2:
                calls.append((lambda i=i: node(index, i % 4), lambda i=i: index_node(index, i % 4)))
            case 3:
                calls.append((lambda q=q: search_many(index, [q, "greet"]),
                              lambda q=q: [index_search(index, q), index_search(index, "greet")]))
            case 4:
                calls.append((lambda q=q: graph(index, "callers", q), None))

    async def main():
        return await asyncio.gather(*[call() for call, _ in calls])

    results = run(main())
    for (_, twin), got in zip(calls, results):
        if twin is None:
            continue
        want = twin()
        if isinstance(want, tembic_py.NodeInfo):
            assert [got.id, got.name, got.kind, got.path, got.signature, got.exported, got.span] == [
                want.id, want.name, want.kind, want.path, want.signature, want.exported, want.span]
        else:
            assert got == want


def test_build_with_src_alone_writes_under_src_and_yields_the_twins_line(tmp_path):
    write_dated_tree(tmp_path / "a", FILES)
    write_dated_tree(tmp_path / "b", FILES)
    line = await_call(lambda: build(str(tmp_path / "a")))
    assert (tmp_path / "a" / ".tembic" / "index" / "CURRENT").is_file()
    assert line == index_build(str(tmp_path / "b"))
    report = await_call(lambda: build_report(str(tmp_path / "a"), None))
    twin = index_build_report(str(tmp_path / "b"))
    assert type(report) is tembic_py.BuildReport
    assert [report.indexed, report.nodes, report.reused] == [twin.indexed, twin.nodes, twin.reused] == [0, 6, True]


def test_failures_are_set_on_the_future_as_the_twins_raise(index, tmp_path):
    missing = str(tmp_path / "none")
    with pytest.raises(RuntimeError) as twin:
        index_search(missing, "greet")
    with pytest.raises(RuntimeError) as build_twin:
        index_build(str(tmp_path / "no-src"))
    cases = [
        (lambda: node(index, 1000000000000), "no node with id 1000000000000"),
        (lambda: search(missing, "greet"), str(twin.value)),
        (lambda: search_ranked(missing, "greet"), str(twin.value)),
        (lambda: search_many(missing, ["greet"]), str(twin.value)),
        (lambda: build(str(tmp_path / "no-src")), str(build_twin.value)),
    ]

    async def main():
        futures = [call() for call, _ in cases]  # none of them raises at the call
        return [await outcome(f) for f in futures]

    for (_, message), err in zip(cases, run(main())):
        assert type(err) is RuntimeError
        assert str(err) == message


def test_search_ranked_is_the_twins_dictionary(index):
    got = await_call(lambda: search_ranked(index, "greet", 5))
    want = index_search_ranked(index, "greet", 5)
    assert list(got) == ["fused", "reranked", "encoderStatus", "warmStatus"]
    assert got["reranked"] is None and got["encoderStatus"] is None
    assert got["warmStatus"] == [f"not warmed: run tembic-warm {index}"]
    assert len(got["fused"]) > 0
    assert all(type(hit["span"]) is tuple for hit in got["fused"])
    assert shape(got) == shape(want)


def test_graph_with_id_none_is_graph_without_id(index):
    async def main():
        return await asyncio.gather(graph(index, "callers", "greet", id=None), graph(index, "callers", "greet"),
                                    graph(index, "callers", "greet", None, None, None, False, True))

    with_none, without, with_ids = run(main())
    assert with_none == without
    assert "(id " in with_ids and "(id " not in without


def test_tune_yields_the_report_dictionary_of_index_tune(index):
    queries = [("greet", "app.py"), ("main", None)]
    got = await_call(lambda: tune(index, queries, k=5))
    assert got["labelled"] == 1
    assert not got["encoderPresent"]
    # The same dictionary as the synchronous twin, keys in their documented order.
    want = tembic_py.index_tune(index, queries, k=5)
    assert got == want
    assert list(got) == list(want) == ["labelled", "encoderPresent", "reranker", "bm25", "dense", "densePresent",
                                       "wroteEncoder", "wroteBm25", "wroteDense"]


# ---- search_many ---------------------------------------------------------------

def test_empty_batch_is_an_empty_list_without_opening_anything(tmp_path):
    async def main():
        fut = search_many(str(tmp_path / "missing"), [])
        done = fut.done()
        return done, await fut

    assert run(main()) == (True, [])


def test_batch_over_a_directory_without_index_fails_at_the_await(tmp_path):
    async def main():
        fut = search_many(str(tmp_path), ["greet", "main"])
        return fut.done(), await outcome(fut)

    done, err = run(main())
    assert done
    assert type(err) is RuntimeError and str(err) == f"{tmp_path}/nodes.tseg: No such file or directory"


def test_batch_results_keep_query_order_across_very_different_durations(big_index):
    broad = "handle request value"
    queries = [broad if i % 3 == 0 else f"handle_request_{i}_{i % 20}" for i in range(30)] + ["nothing", "", "a"]
    got = await_call(lambda: search_many(big_index, queries, k=200))
    assert got == [index_search(big_index, q, 200) for q in queries]


TOO_MANY_PHRASES = " AND ".join(f'"p{i}"' for i in range(65))


@pytest.mark.parametrize("third, fifth, expected", [
    ("phrases", "phrases", (RuntimeError, "conjunction supports at most 64 phrases (support-mask width)")),
    ("phrases", "fault", (RuntimeError, "conjunction supports at most 64 phrases (support-mask width)")),
    ("fault", "phrases", ("NativeFault", f'injected fault in query "p0"')),
])
def test_the_first_failing_query_in_list_order_fails_the_batch(index, third, fifth, expected):
    queries = ["greet", "main", None, "greetAll", None, "greet"]
    for position, kind in ((2, third), (4, fifth)):
        queries[position] = TOO_MANY_PHRASES if kind == "phrases" else '"p0"'
    fault_at = 2 if third == "fault" else 4 if fifth == "fault" else -1

    async def main():
        tembic_py._fault_search_many_query(fault_at)
        try:
            return await outcome(search_many(index, queries))
        finally:
            tembic_py._fault_search_many_query(-1)

    err = run(main())
    kind, message = expected
    assert (type(err) is kind) if isinstance(kind, type) else (type(err).__name__ == kind)
    assert str(err) == message


def test_a_faulting_query_fills_its_slot_and_the_workers_live_on(index):
    async def main():
        tembic_py._fault_search_many_query(1)
        err = await outcome(search_many(index, ["greet", "main", "greetAll"]))
        return err, await search_many(index, ["greet", "main", "greetAll"])

    err, again = run(main())
    assert type(err).__name__ == "NativeFault" and not isinstance(err, Exception)
    assert str(err) == "injected fault in query main"
    assert again == [index_search(index, q) for q in ["greet", "main", "greetAll"]]


# ---- arguments ----------------------------------------------------------------

ARGUMENT_ERRORS = [
    (lambda d: search_many(d, "greet"), TypeError, "a str cannot be read as a sequence of str",
     "while processing 'queries'"),
    (lambda d: search_many(d, ["greet", 3]), TypeError, "'int' object is not an instance of 'str'",
     "while processing 'queries'"),
    (lambda d: search_many(d, {"greet"}), TypeError, "'set' object is not an instance of 'Sequence'",
     "while processing 'queries'"),
    (lambda d: search_many(d, ["a"], k=-1), OverflowError, "can't convert negative int to unsigned",
     "while processing 'k'"),
    (lambda d: tune(d, [["greet", None]]), TypeError, "'list' object is not an instance of 'tuple'",
     "while processing 'queries'"),
    (lambda d: tune(d, "greet"), TypeError, "a str cannot be read as a sequence of (query, expected) pairs",
     "while processing 'queries'"),
    (lambda d: tune(d, [("greet",)]), ValueError, "expected tuple of length 2, but got tuple of length 1",
     "while processing 'queries'"),
    (lambda d: search(d, "greet", explain=1), TypeError, "'int' object is not an instance of 'bool'",
     "while processing 'explain'"),
    (lambda d: node(d, -1), OverflowError, "can't convert negative int to unsigned", "while processing 'id'"),
    (lambda d: graph(d, "callers", "greet", all=0), TypeError, "'int' object is not an instance of 'bool'",
     "while processing 'all'"),
    (lambda d: build(), TypeError, "build() missing 1 required positional argument: 'src'", None),
    (lambda d: search_ranked(d, "q", 1, 2), TypeError,
     "search_ranked() takes from 2 to 3 positional arguments but 4 were given", None),
]


@pytest.mark.parametrize("call, exc_type, message, note", ARGUMENT_ERRORS)
def test_argument_errors_raise_at_the_call(index, call, exc_type, message, note):
    async def main():
        check_raises(lambda: call(index), exc_type, message, note)

    run(main())


AWAITABLE_CALLS = [
    lambda d, src: build(src),
    lambda d, src: build_report(src),
    lambda d, src: search(d, "greet"),
    lambda d, src: search_many(d, ["greet"]),
    lambda d, src: node(d, 0),
    lambda d, src: graph(d, "callers", "greet"),
    lambda d, src: search_ranked(d, "greet"),
    lambda d, src: tune(d, [("greet", None)]),
]


@pytest.mark.parametrize("call", AWAITABLE_CALLS)
def test_outside_a_running_loop_every_awaitable_raises_and_runs_nothing(index, tmp_path, call):
    write_dated_tree(tmp_path / "src", FILES)
    check_raises(lambda: call(index, str(tmp_path / "src")), RuntimeError, "no running event loop")
    assert not (tmp_path / "src" / ".tembic").exists()
