"""Child interpreters that end while the module's work is in flight, one
program per way of ending, and the runner that starts many of them at once.

Each child gets the source tree, its index and a scratch folder of its own on
its command line, starts work on the module's threads (a daemon thread in a
search, a build or a warm-up, event loops with futures pending, jobs about to
settle) and ends after a short random delay. A child passes when it ends
with the status Python gives that ending and writes nothing but Python's own
text: no abort, no fault, no sanitizer report, no message from the module.
"""

import concurrent.futures
import os
import signal
import subprocess
import sys
import textwrap
import time

# A C tree small enough that every child builds or searches it many times.
C_TREE = {
    "src/parse.c": "#include \"parse.h\"\n\nint parse_value(const char *text) {\n  return text[0] - '0';\n}\n\n"
                   "int parse_pair(const char *a, const char *b) {\n  return parse_value(a) + parse_value(b);\n}\n",
    "src/parse.h": "int parse_value(const char *text);\nint parse_pair(const char *a, const char *b);\n",
    "src/main.c": "#include <stdio.h>\n#include \"parse.h\"\n\nint main(int argc, char **argv) {\n"
                  "  if (argc < 3) return 1;\n  printf(\"%d\\n\", parse_pair(argv[1], argv[2]));\n  return 0;\n}\n",
    "src/table.c": "struct table { int rows; int cols; };\n\nint table_cells(struct table *t) {\n"
                   "  return t->rows * t->cols;\n}\n",
}

PRELUDE = textwrap.dedent("""\
    import asyncio, os, random, shutil, signal, sys, threading, time
    import tembic_py as t
    SRC, INDEX, SCRATCH = sys.argv[1:4]
    QUERIES = ["parse value", "table cells", "main", "pair", "rows cols"]

    def pause():
        time.sleep(random.uniform(0.0, 0.05))

    def forever(step):
        def run():
            while True:
                step()
        threading.Thread(target=run, daemon=True).start()

    def awaitables(n):
        session = t.Index.open(INDEX)
        made = []
        for i in range(n):
            q = QUERIES[i % len(QUERIES)]
            kind = i % 5
            if kind == 0:
                made.append(t.search(INDEX, q, 10))
            elif kind == 1:
                made.append(t.search_many(INDEX, QUERIES, 5))
            elif kind == 2:
                made.append(session.search_async(q))
            elif kind == 3:
                made.append(session.nodes_async("parse_value"))
            else:
                made.append(t.graph(INDEX, "callers", "parse_value"))
        return made

    def serve_awaitables(n):
        async def serve():
            while True:
                await asyncio.gather(*awaitables(n))
        threading.Thread(target=lambda: asyncio.run(serve()), daemon=True).start()
""")

# name -> (program after the prelude, the status Python gives its ending).
MODES = {
    "search in a daemon thread": ("""
        forever(lambda: t.index_search(INDEX, random.choice(QUERIES), 10))
        forever(lambda: t.Index.open(INDEX).search(random.choice(QUERIES)))
        pause()
    """, 0),
    "build in a daemon thread": ("""
        forever(lambda: t.index_build(SRC, os.path.join(SCRATCH, "out")))
        pause()
        time.sleep(0.05)
    """, 0),
    "warm-up in a daemon thread": ("""
        warm = os.path.join(SCRATCH, "index")
        shutil.copytree(INDEX, warm, symlinks=True)
        forever(lambda: t._warm_index(warm, force=True))
        pause()
        time.sleep(0.05)
    """, 0),
    "loop in a daemon thread with futures pending": ("""
        serve_awaitables(40)
        pause()
    """, 0),
    "asyncio.run returning with hundreds pending": ("""
        async def main():
            pending = awaitables(300)
            await asyncio.sleep(random.uniform(0.0, 0.02))
            return len(pending)
        asyncio.run(main())
    """, 0),
    "sys.exit inside a coroutine": ("""
        async def main():
            pending = awaitables(200) + [t.build(SRC, os.path.join(SCRATCH, "out"))]
            await asyncio.sleep(random.uniform(0.0, 0.02))
            sys.exit(3)
        asyncio.run(main())
    """, 3),
    "a loop never closed": ("""
        loop = asyncio.new_event_loop()
        async def main():
            pending = awaitables(200)
            await asyncio.sleep(random.uniform(0.0, 0.02))
            return pending
        kept = loop.run_until_complete(main())
    """, 0),
    "futures settling during exit": ("""
        t._set_async_probe_gate(False)
        async def main():
            return [t._async_probe(str(i), hold=True) for i in range(64)] + awaitables(64)
        kept = asyncio.run(main())
        t._set_async_probe_gate(True)
    """, 0),
    "a forked child of a process with workers": ("""
        async def main():
            await asyncio.gather(*awaitables(20))
            pending = awaitables(20)
            pid = os.fork()
            if pid == 0:
                return 0
            return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        sys.exit(asyncio.run(main()))
    """, 0),
    "a forked child that uses the module again": ("""
        # Loops with awaitables in flight, a search and a build on the pools
        # and an open session in the parent, forked from the main thread at
        # a random moment; the child searches, builds, warms and awaits on
        # its own, then exits with a status of its own.
        serve_awaitables(20)
        forever(lambda: t.index_search(INDEX, random.choice(QUERIES), 10))
        forever(lambda: t.index_build(SRC, os.path.join(SCRATCH, "parent")))
        session = t.Index.open(INDEX)
        warm = os.path.join(SCRATCH, "index")
        shutil.copytree(INDEX, warm, symlinks=True)
        expected = t.index_search(INDEX, "parse value", 5)
        pause()
        pid = os.fork()
        if pid == 0:
            assert t.index_search(INDEX, "parse value", 5) == expected
            assert session.search("parse value") == t.Index.open(INDEX).search("parse value")
            t.index_build(SRC, os.path.join(SCRATCH, "child"))
            t._warm_index(warm, force=True)
            async def child():
                assert await t.search(INDEX, "parse value", 5) == expected
                await asyncio.gather(*awaitables(20))
            asyncio.run(child())
            sys.exit(7)
        sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    """, 7),
    "multiprocessing pools of each start method after awaitables": ("""
        import multiprocessing
        serve_awaitables(20)
        forever(lambda: t.index_search(INDEX, random.choice(QUERIES), 10))
        expected = [t.index_search(INDEX, q, 5) for q in QUERIES]
        async def searched():
            await asyncio.gather(*awaitables(10))
        asyncio.run(searched())
        for method in ("fork", "forkserver", "spawn"):
            with multiprocessing.get_context(method).Pool(2) as pool:
                got = pool.starmap(t.index_search, [(INDEX, q, 5) for q in QUERIES])
            assert got == expected, method
    """, 0),
    "Ctrl-C during a build with a search in a daemon thread": ("""
        # A child started from a background job inherits SIGINT ignored, and
        # Python then installs no handler of its own: put Python's back.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        forever(lambda: t.index_search(INDEX, random.choice(QUERIES), 10))
        def interrupt():
            time.sleep(random.uniform(0.0, 0.1))
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt, daemon=True).start()
        while True:
            t.index_build(SRC, os.path.join(SCRATCH, "out"))
    """, -signal.SIGINT),
}

# Texts that only a failure writes: an abort, a fault, a sanitizer report.
FAILURE_MARKS = ("terminate called", "FATAL", "Fatal Python error", "Sanitizer", "runtime error:",
                 "Segmentation fault", "Aborted", "panicked", "NativeFault")


def write_tree(root):
    """The C tree under `root`, dated an hour back so no build meets it within
    the racy window of its manifest."""
    past = time.time() - 3600
    for rel, text in C_TREE.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.utime(path, (past, past))


def judge(mode, returncode, stderr):
    """None when the child ended as Python ends that mode, else what went wrong."""
    expected = MODES[mode][1]
    marks = [m for m in FAILURE_MARKS if m in stderr]
    if returncode == expected and not marks:
        if expected == -signal.SIGINT:
            # Python's own report of the interrupt, and nothing else.
            if stderr.rstrip().endswith("KeyboardInterrupt"):
                return None
        elif stderr == "":
            return None
    tail = stderr.strip().splitlines()[-3:]
    return f"status {returncode} (expected {expected}): " + " | ".join(tail)


def run_one(mode, src, index, scratch, env, watchdog):
    program = PRELUDE + textwrap.dedent(MODES[mode][0])
    try:
        proc = subprocess.run([sys.executable, "-c", program, src, index, scratch], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=watchdog)
    except subprocess.TimeoutExpired as e:
        err = e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
        return f"hung for {watchdog} s (killed): " + " | ".join(err.strip().splitlines()[-3:])
    return judge(mode, proc.returncode, proc.stderr)


def run_modes(modes, runs, parallel, src, index, scratch_root, watchdog=120, env=None):
    """Runs each mode `runs` times, `parallel` children at once, all modes
    interleaved; gives {mode: [failure texts]}."""
    env = dict(os.environ if env is None else env)
    env.pop("TEMBIC_ASYNC_WORKERS", None)
    failures = {mode: [] for mode in modes}
    with concurrent.futures.ThreadPoolExecutor(max_workers=parallel) as pool:
        started = {}
        for n in range(runs):
            for m, mode in enumerate(modes):
                scratch = os.path.join(scratch_root, f"{m}-{n}")
                os.makedirs(scratch, exist_ok=True)
                started[pool.submit(run_one, mode, src, index, scratch, env, watchdog)] = mode
        for fut in concurrent.futures.as_completed(started):
            failure = fut.result()
            if failure is not None:
                failures[started[fut]].append(failure)
    return failures
