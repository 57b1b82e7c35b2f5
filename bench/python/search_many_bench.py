"""search_many throughput against the pool's worker count, and against a
thread pool of the same size calling index_search.

For each worker count w from 1 to the number of logical processors, a fresh
interpreter (TEMBIC_ASYNC_WORKERS=w, read once per process) opens the index
with one warm-up batch, then awaits --rounds batches of the query set and
reports queries per second; a second fresh interpreter runs the same queries
through a ThreadPoolExecutor of w threads calling index_search (which gives
the interpreter lock back while it searches). The table shows both rates and
their ratio (above 1: search_many is faster), and the processor time per
query of each (user and system, milliseconds), which a busy machine changes
far less than the rates.

Without --index, a synthetic tree of --files Python files is built under
--work (kept for later runs).

    PYTHONPATH=build/py python3 bench/python/search_many_bench.py --work /work/cache/y3-bench
"""

import argparse
import json
import os
import subprocess
import sys
import textwrap
import time

CHILD = textwrap.dedent("""\
    import asyncio, json, resource, sys, time
    from concurrent.futures import ThreadPoolExecutor
    import tembic_py

    mode, index_dir, workers, rounds, k = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    queries = json.loads(sys.stdin.read())

    def cpu():
        u = resource.getrusage(resource.RUSAGE_SELF)
        return u.ru_utime + u.ru_stime

    if mode == "async":
        async def main():
            await tembic_py.search_many(index_dir, queries, k)
            start, cpu0 = time.perf_counter(), cpu()
            for _ in range(rounds):
                await tembic_py.search_many(index_dir, queries, k)
            return time.perf_counter() - start, cpu() - cpu0
        elapsed, used = asyncio.run(main())
    else:
        with ThreadPoolExecutor(workers) as pool:
            list(pool.map(lambda q: tembic_py.index_search(index_dir, q, k), queries))
            start, cpu0 = time.perf_counter(), cpu()
            for _ in range(rounds):
                list(pool.map(lambda q: tembic_py.index_search(index_dir, q, k), queries))
            elapsed, used = time.perf_counter() - start, cpu() - cpu0
    n = len(queries) * rounds
    print(json.dumps([n / elapsed, 1000 * used / n]))
""")


def build_tree(work, files):
    src = os.path.join(work, f"tree-{files}")
    index_dir = os.path.join(work, f"index-{files}")
    if not os.path.isdir(index_dir):
        os.makedirs(src, exist_ok=True)
        for f in range(files):
            with open(os.path.join(src, f"mod{f}.py"), "w") as out:
                for i in range(20):
                    out.write(f"def handle_request_{f}_{i}(value):\n    return helper_{i % 7}(value) + {i}\n\n")
        import tembic_py
        tembic_py.index_build(src, index_dir)
    return index_dir


def rate(mode, index_dir, workers, rounds, k, queries):
    env = dict(os.environ, TEMBIC_ASYNC_WORKERS=str(workers))
    proc = subprocess.run([sys.executable, "-c", CHILD, mode, index_dir, str(workers), str(rounds), str(k)],
                          input=json.dumps(queries), env=env, capture_output=True, text=True, check=True)
    return json.loads(proc.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--index", help="an existing index directory")
    ap.add_argument("--work", default="/work/cache/y3-bench")
    ap.add_argument("--files", type=int, default=500)
    ap.add_argument("--queries", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("-k", type=int, default=10)
    args = ap.parse_args()
    index_dir = args.index or build_tree(args.work, args.files)
    queries = [f"handle request {i % 20} helper" if i % 2 else f"handle_request_{i % args.files}_{i % 20}"
               for i in range(args.queries)]
    cores = os.cpu_count() or 1
    print(f"{len(queries)} queries x {args.rounds} rounds, k={args.k}, index {index_dir}")
    print(f"{'workers':>7}  {'search_many q/s':>15}  {'thread pool q/s':>15}  {'ratio':>6}"
          f"  {'cpu ms/q many':>13}  {'cpu ms/q pool':>13}")
    for w in range(1, cores + 1):
        a, a_cpu = rate("async", index_dir, w, args.rounds, args.k, queries)
        t, t_cpu = rate("threads", index_dir, w, args.rounds, args.k, queries)
        print(f"{w:>7}  {a:>15.0f}  {t:>15.0f}  {a / t:>6.2f}  {a_cpu:>13.2f}  {t_cpu:>13.2f}", flush=True)


if __name__ == "__main__":
    main()
