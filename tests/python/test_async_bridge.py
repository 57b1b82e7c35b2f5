"""The asynchronous bridge: the pool's size and workers as the operating
system shows them (each case in a fresh interpreter, since the size is read
once per process), and the settle protocol on a real event loop, driven by
the internal probe awaitable."""

import asyncio
import gc
import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import tembic_py

# A child that hangs is killed and fails the test instead of stalling the run.
CHILD_WATCHDOG_SECONDS = 120

CHILD_PRELUDE = textwrap.dedent("""\
    import asyncio, json, os, sys
    import tembic_py as t

    def worker_names():
        names = []
        for task in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{task}/comm") as f:
                    name = f.read().strip()
            except FileNotFoundError:
                continue
            if name.startswith("tembic-async-"):
                names.append(name)
        return sorted(names)

    async def until(cond):
        for _ in range(100000):
            if cond():
                return
            await asyncio.sleep(0.001)
        raise AssertionError("condition never held")

    async def start_held(tag):
        # Each held probe runs before the next is sent, so a submission never
        # meets a worker that is about to take a job.
        before = (t._async_pool_counts() or (0, 0, 0, 0))[3]
        fut = t._async_probe(tag, hold=True)
        await until(lambda: t._async_pool_counts()[3] == before + 1)
        return fut
""")


def run_child(body, workers=None):
    env = dict(os.environ)
    env.pop("TEMBIC_ASYNC_WORKERS", None)
    if workers is not None:
        env["TEMBIC_ASYNC_WORKERS"] = workers
    proc = subprocess.run([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(body)], env=env,
                          capture_output=True, text=True, timeout=CHILD_WATCHDOG_SECONDS)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


DEFAULT_SIZE = 8 * os.cpu_count()


@pytest.mark.parametrize("value, size", [
    ("4", 4), ("+4", 4), ("0", DEFAULT_SIZE), ("", DEFAULT_SIZE), ("+", DEFAULT_SIZE),
    ("-4", DEFAULT_SIZE), (" 4", DEFAULT_SIZE), ("4x", DEFAULT_SIZE), (str(2**64), DEFAULT_SIZE),
    (None, DEFAULT_SIZE), ("100000", 4096), ("4097", 4096), ("4096", 4096),
])
def test_pool_size_from_the_environment(value, size):
    out = run_child("""
        async def main():
            before = t._async_pool_counts()
            await t._async_probe("a")
            print(json.dumps([before, t._async_pool_counts()[0]]))
        asyncio.run(main())
    """, value)
    assert out == [None, size]


@pytest.mark.parametrize("value", ["4", "+4"])
def test_no_more_workers_than_the_size(value):
    out = run_child("""
        async def main():
            t._set_async_probe_gate(False)
            futs = [await start_held(str(i)) for i in range(4)]
            futs += [t._async_probe(str(i), hold=True) for i in range(4, 10)]
            names = worker_names()
            counts = t._async_pool_counts()
            t._set_async_probe_gate(True)
            done = await asyncio.gather(*futs)
            print(json.dumps([names, counts, sorted(r[0] for r in done)]))
        asyncio.run(main())
    """, value)
    names, counts, tags = out
    assert names == [f"tembic-async-{i}" for i in range(4)]
    assert counts == [4, 4, 0, 4]
    assert tags == sorted(str(i) for i in range(10))


def test_one_worker_runs_jobs_in_submission_order():
    out = run_child("""
        async def main():
            first, second = t._async_probe("first"), t._async_probe("second")
            print(json.dumps([await second, await first, worker_names()]))
        asyncio.run(main())
    """, "1")
    second, first, names = out
    assert first[:3] == ["first", 0, "tembic-async-0"]
    assert second[:3] == ["second", 1, "tembic-async-0"]
    assert names == ["tembic-async-0"]
    assert first[3] == 2 << 20


def test_a_waiting_worker_takes_the_next_job_without_a_new_thread():
    out = run_child("""
        async def main():
            await t._async_probe("a")
            await until(lambda: t._async_pool_counts()[2] == 1)
            b = await t._async_probe("b")
            print(json.dumps([b, t._async_pool_counts()[1], worker_names()]))
        asyncio.run(main())
    """)
    b, started, names = out
    assert b[:3] == ["b", 1, "tembic-async-0"]
    assert started == 1
    assert names == ["tembic-async-0"]


def test_worker_names_are_cut_to_the_system_limit():
    # 101 workers at once: number 100 does not fit the 15 bytes a Linux
    # thread name holds, and shows cut instead of failing its start.
    out = run_child("""
        async def main():
            t._set_async_probe_gate(False)
            futs = [await start_held(str(i)) for i in range(101)]
            names = worker_names()
            t._set_async_probe_gate(True)
            done = await asyncio.gather(*futs)
            print(json.dumps([names, sorted({r[2] for r in done})]))
        asyncio.run(main())
    """, "101")
    names, seen = out
    expected = sorted([f"tembic-async-{i}" for i in range(100)] + ["tembic-async-10"])
    assert names == expected
    assert seen == sorted(set(expected))


def test_a_faulting_job_fails_its_future_and_the_worker_lives_on():
    out = run_child("""
        async def main():
            try:
                await t._async_probe("x", fault=True)
                outcome = None
            except Exception as e:
                outcome = ["Exception", str(e)]
            except BaseException as e:
                outcome = [type(e).__name__, str(e)]
            after = await t._async_probe("after")
            print(json.dumps([outcome, after, t._async_pool_counts()[1], worker_names()]))
        asyncio.run(main())
    """, "1")
    outcome, after, started, names = out
    assert outcome == ["NativeFault", "probe fault in x"]
    assert after[:3] == ["after", 1, "tembic-async-0"]
    assert started == 1
    assert names == ["tembic-async-0"]


def test_a_failed_worker_start_gives_its_place_back():
    out = run_child("""
        async def main():
            t._fail_async_worker_starts(1)
            try:
                t._async_probe("queued")
                raised = None
            except BaseException as e:
                raised = [type(e).__name__, str(e)]
            after = await t._async_probe("after")
            print(json.dumps([raised, after, t._async_pool_counts()[1], worker_names()]))
        asyncio.run(main())
    """, "1")
    raised, after, started, names = out
    assert raised == ["NativeFault", "spawn tembic async worker: Resource temporarily unavailable (os error 11)"]
    # The job of the failed call stayed queued and ran first on the worker
    # that the next submission could still start.
    assert after[:3] == ["after", 1, "tembic-async-0"]
    assert started == 1
    assert names == ["tembic-async-0"]


def test_the_interpreter_may_exit_while_jobs_are_about_to_settle():
    # The jobs end while the interpreter exits: their outcomes are dropped
    # without the lock, and the process still exits cleanly.
    out = run_child("""
        t._set_async_probe_gate(False)
        async def main():
            return [t._async_probe(str(i), hold=True) for i in range(64)]
        futs = asyncio.run(main())
        t._set_async_probe_gate(True)
        print(json.dumps(len(futs)))
    """)
    assert out == 64


# ---- the settle protocol on a loop of this process -------------------------

async def until(cond):
    for _ in range(100000):
        if cond():
            return
        await asyncio.sleep(0.001)
    raise AssertionError("condition never held")


def all_workers_idle():
    size, started, idle, probes = tembic_py._async_pool_counts()
    return started == idle


# A future that never settles fails the test here instead of hanging the run.
HANG_WATCHDOG_SECONDS = 300


def run_debug(coro):
    # Debug mode makes the loop refuse any future operation off its thread.
    return asyncio.run(asyncio.wait_for(coro, HANG_WATCHDOG_SECONDS), debug=True)


@pytest.fixture
def loop_reports(monkeypatch):
    """Everything the loop reported and every unraisable error meanwhile."""
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(("unraisable", u.exc_value)))
    monkeypatch.setattr(threading, "excepthook", lambda a: reports.append(("thread", a.exc_value)))
    yield reports
    tembic_py._set_async_probe_gate(True)


def test_values_failures_and_faults_settle_on_the_loop(loop_reports):
    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: loop_reports.append(("loop", ctx)))
        value = await tembic_py._async_probe("v")
        with pytest.raises(RuntimeError) as failed:
            await tembic_py._async_probe("fail")
        with pytest.raises(BaseException) as faulted:
            await tembic_py._async_probe("f", fault=True)
        return value, failed.value, faulted.value

    value, failed, faulted = run_debug(main())
    assert value[0] == "v" and value[2].startswith("tembic-async-")
    assert type(failed) is RuntimeError and str(failed) == "probe failed"
    assert type(faulted).__name__ == "NativeFault"
    assert not isinstance(faulted, Exception) and str(faulted) == "probe fault in f"
    assert loop_reports == []


def test_a_cancelled_future_stays_cancelled_and_its_job_ends(loop_reports):
    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: loop_reports.append(("loop", ctx)))
        tembic_py._set_async_probe_gate(False)
        fut = tembic_py._async_probe("c", hold=True)
        fut.cancel()
        tembic_py._set_async_probe_gate(True)
        await until(all_workers_idle)
        # The settle callback of the ended job runs on the loop, and leaves
        # the future alone.
        for _ in range(10):
            await asyncio.sleep(0)
        return fut

    fut = run_debug(main())
    assert fut.cancelled()
    assert loop_reports == []


def test_a_closed_loop_drops_the_settle_silently(loop_reports):
    loop = asyncio.new_event_loop()
    tembic_py._set_async_probe_gate(False)

    async def submit():
        return tembic_py._async_probe("late", hold=True)

    fut = loop.run_until_complete(submit())
    loop.close()
    tembic_py._set_async_probe_gate(True)

    async def wait_idle():
        await until(all_workers_idle)
        return await tembic_py._async_probe("next")

    assert run_debug(wait_idle())[0] == "next"
    assert not fut.done()
    assert loop_reports == []


async def probe_now(tag):
    return await tembic_py._async_probe(tag)


def test_no_running_loop_raises_and_runs_nothing():
    first = run_debug(probe_now("a"))[1]
    with pytest.raises(RuntimeError) as info:
        tembic_py._async_probe("never")
    assert str(info.value) == "no running event loop"
    # The probe counter counts started jobs: none ran in between.
    assert run_debug(probe_now("b"))[1] == first + 1


def test_loop_and_futures_get_their_references_back():
    # 10,000 awaitables: each job's loop and future references are released
    # (through the deferred list) once the module is next entered.
    async def quiet():
        # Every job ended, its settle ran, and an entry drained the releases.
        await until(all_workers_idle)
        for _ in range(10):
            await asyncio.sleep(0)
        tembic_py._async_pool_counts()
        gc.collect()

    async def main():
        loop = asyncio.get_running_loop()
        await tembic_py._async_probe("warm")
        await quiet()
        loop_refs = sys.getrefcount(loop)
        total = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else None
        futures = []
        for _ in range(20):
            batch = [tembic_py._async_probe("r") for _ in range(500)]
            await asyncio.gather(*batch)
            futures.extend(batch)
        del batch
        await quiet()
        futures.append(loop.create_future())  # settled in Python, for comparison
        futures[-1].set_result(None)
        future_refs = {sys.getrefcount(f) for f in futures}
        del futures
        await quiet()
        after_total = sys.gettotalrefcount() if total is not None else None
        return loop_refs, sys.getrefcount(loop), future_refs, total, after_total

    loop_before, loop_after, future_refs, total_before, total_after = asyncio.run(
        asyncio.wait_for(main(), HANG_WATCHDOG_SECONDS))
    assert loop_after == loop_before
    # Every settled future is held exactly as a future settled in Python.
    assert len(future_refs) == 1
    if total_before is not None:
        assert abs(total_after - total_before) < 100
