"""Opening a warmed generation for search: how long the open takes, the
first search after it and the searches after that, each in a fresh
interpreter (no open-index cache), and the answers they give.

For each index and each run: `Index.open` (the generation loaded, its warm
files opened), then `index_search_ranked` of each query in order, twice over
(the first query's first search is the one that pays for whatever the open
left to the first use). Wall times in milliseconds, the median over --runs
fresh processes. The answers (ids, scores, channel ranks) of every search are
hashed, so two builds of the module can be compared on the same index: equal
hashes, equal answers.

    PYTHONPATH=build/rel:python python3 bench/python/warm_open_bench.py INDEX [INDEX ...] \\
        [--queries "parse config" "open file" ...] [--runs 5]
"""

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent("""\
    import hashlib, json, resource, sys, time
    import tembic_py

    def cpu():
        u = resource.getrusage(resource.RUSAGE_SELF)
        return u.ru_utime + u.ru_stime

    index_dir = sys.argv[1]
    queries = json.loads(sys.argv[2])
    t, c = time.perf_counter(), cpu()
    session = tembic_py.Index.open(index_dir)
    opened, opened_cpu = time.perf_counter() - t, cpu() - c
    times, cpus, answers = [], [], []
    for _ in range(2):
        for q in queries:
            t, c = time.perf_counter(), cpu()
            r = tembic_py.index_search_ranked(index_dir, q, 10)
            times.append(time.perf_counter() - t)
            cpus.append(cpu() - c)
            answers.append([[h["id"], h["score"], [[c["channel"], c["rank"]] for c in h["channels"]]]
                            for h in r["fused"]])
    digest = hashlib.sha256(json.dumps(answers).encode()).hexdigest()[:16]
    print(json.dumps({"open": opened, "open_cpu": opened_cpu, "times": times, "cpus": cpus, "answers": digest,
                      "status": session.warm_status, "generation": session.generation}))
""")

DEFAULT_QUERIES = ["parse config", "read file", "open", "error message", "hash map insert"]


def run_once(index_dir, queries):
    env = dict(os.environ, TEMBIC_PROGRESS="0")
    proc = subprocess.run([sys.executable, "-c", CHILD, index_dir, json.dumps(queries)], capture_output=True,
                          text=True, check=True, env=env)
    return json.loads(proc.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("index", nargs="+")
    ap.add_argument("--queries", nargs="+", default=DEFAULT_QUERIES)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    n = len(args.queries)
    for index_dir in args.index:
        runs = [run_once(index_dir, args.queries) for _ in range(args.runs)]
        hashes = {r["answers"] for r in runs}
        med = lambda xs: 1000 * statistics.median(xs)
        opened = med([r["open"] for r in runs])
        first = med([r["times"][0] for r in runs])
        # The first query searched again, then every later search of the run.
        again = med([r["times"][n] for r in runs])
        rest = med([t for r in runs for t in r["times"][1:]])
        print(f"{index_dir}: open {opened:.0f} ms, first search {first:.0f} ms, the same search again "
              f"{again:.0f} ms, later searches (median) {rest:.0f} ms; first / again {first / again:.2f}; "
              f"answers {','.join(sorted(hashes))}; warm status {runs[0]['status']}", flush=True)
        print(f"  processor time (ms, all threads): open {med([r['open_cpu'] for r in runs]):.0f}, first search "
              f"{med([r['cpus'][0] for r in runs]):.0f}, the same search again {med([r['cpus'][n] for r in runs]):.0f}")
        per_query = [med([r["times"][i] for r in runs]) for i in range(2 * n)]
        print("  per search (ms): " + ", ".join(f"{q!r} {per_query[i]:.0f}/{per_query[n + i]:.0f}"
                                                for i, q in enumerate(args.queries)))


if __name__ == "__main__":
    main()
