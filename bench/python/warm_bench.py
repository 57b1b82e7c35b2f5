"""The warm-up on a large real tree: how long `tembic-warm` takes, and
index_search and search_many before and after it, against `rg -w` asking the
same name questions of the same tree in the same run.

The tree's index is built under --work (kept for later runs) and copied twice
by hard links: "cold" as the build leaves it, "warm" warmed by `python -m
tembic_warm` in a child process (its wall time and processor time are the
warm-up's). The warm copy is then tuned with apply=True on labelled queries
(each query's expected hit is the node it was named after), as the README's
flow does. Queries are identifiers taken from the index's own nodes at
evenly spaced ids.

For each copy a fresh interpreter times index_search at k=10, --repeat times
per query after one search that opens the generation: p50 and p99 in
milliseconds, and processor time per query (user and system of the whole
process, pool threads included). Then, in a fresh interpreter per worker
count (TEMBIC_ASYNC_WORKERS, read once per process), search_many over the
query set: queries per second at 1, 2, 4 and 8 workers and the ratio 8 / 1.

`rg -w -n NAME TREE` runs through hyperfine over the same queries (--repeat
runs each, one warm-up run): p50 and p99 over all runs and processor time per
query. Ratios below 1 mean index_search is faster than rg.

    apt-get install ripgrep hyperfine
    PYTHONPATH=build/py:python python3 bench/python/warm_bench.py --work /work/cache/w1b-bench \\
        [--index /work/cache/w1-bench/vendor-index] /work/cache/bench-inputs/b1-tree/vendor
"""

import argparse
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

import tembic_py

HERE = os.path.dirname(os.path.abspath(__file__))
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]{3,}$")

SEARCH_CHILD = textwrap.dedent("""\
    import json, resource, sys, time
    import tembic_py

    index_dir, repeat = sys.argv[1], int(sys.argv[2])
    queries = json.loads(sys.stdin.read())

    def cpu():
        u = resource.getrusage(resource.RUSAGE_SELF)
        return u.ru_utime + u.ru_stime

    t = time.perf_counter()
    tembic_py.index_search(index_dir, queries[0], 10)  # opens the generation
    opened = time.perf_counter() - t
    samples, cpu0 = [], cpu()
    for q in queries:
        for _ in range(repeat):
            t = time.perf_counter()
            tembic_py.index_search(index_dir, q, 10)
            samples.append(time.perf_counter() - t)
    print(json.dumps({"samples": samples, "cpu": (cpu() - cpu0) / len(samples), "open": opened}))
""")

MANY_CHILD = textwrap.dedent("""\
    import asyncio, json, sys, time
    import tembic_py

    index_dir, rounds = sys.argv[1], int(sys.argv[2])
    queries = json.loads(sys.stdin.read())

    async def main():
        await tembic_py.search_many(index_dir, queries, 10)
        start = time.perf_counter()
        for _ in range(rounds):
            await tembic_py.search_many(index_dir, queries, 10)
        return time.perf_counter() - start

    print(json.dumps(len(queries) * rounds / asyncio.run(main())))
""")


def percentile(samples, p):
    s = sorted(samples)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def name_queries(index_dir, nodes, count):
    """(name, node id) of identifiers at evenly spaced node ids, each name once."""
    out, seen = [], set()
    step = max(1, nodes // (count * 4))
    for node_id in range(1, nodes, step):
        try:
            node = tembic_py.index_node(index_dir, node_id)
        except RuntimeError:
            continue
        if node.kind != "Import" and IDENT.match(node.name) and node.name not in seen:
            seen.add(node.name)
            out.append(node.name)
        if len(out) == count:
            break
    return out


def node_count(index_dir):
    """The node count of an index: the first id index_node refuses."""
    low, high = 0, 1
    while has_node(index_dir, high):
        low, high = high, 2 * high
    while high - low > 1:
        mid = (low + high) // 2
        low, high = (mid, high) if has_node(index_dir, mid) else (low, mid)
    return high


def has_node(index_dir, node_id):
    try:
        tembic_py.index_node(index_dir, node_id)
        return True
    except RuntimeError:
        return False


def hardlink_copy(src, dst):
    shutil.rmtree(dst, ignore_errors=True)
    shutil.copytree(src, dst, copy_function=os.link)


def child_rusage(cmd, env=None):
    """Runs `cmd`; its wall time and the processor time of it and its children."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.perf_counter()
    proc = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, text=True, check=True)
    wall = time.perf_counter() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, proc.stdout


def time_search(index_dir, queries, repeat):
    proc = subprocess.run([sys.executable, "-c", SEARCH_CHILD, index_dir, str(repeat)], input=json.dumps(queries),
                          capture_output=True, text=True, check=True)
    return json.loads(proc.stdout)


def many_rate(index_dir, queries, workers, rounds):
    env = dict(os.environ, TEMBIC_ASYNC_WORKERS=str(workers))
    proc = subprocess.run([sys.executable, "-c", MANY_CHILD, index_dir, str(rounds)], input=json.dumps(queries),
                          env=env, capture_output=True, text=True, check=True)
    return json.loads(proc.stdout)


def time_rg(src, queries, repeat):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run(["hyperfine", "--style", "none", "--warmup", "1", "--runs", str(repeat), "--export-json",
                        out.name, "-L", "q", ",".join(queries), f"rg -w -n {{q}} {src}"],
                       stdout=subprocess.DEVNULL, check=True)
        results = json.load(open(out.name))["results"]
    samples = [t for r in results for t in r["times"]]
    cpu = sum((r["user"] + r["system"]) for r in results) / len(results)
    return {"samples": samples, "cpu": cpu}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("tree")
    ap.add_argument("--work", required=True, help="where the indexes go (outside any work tree)")
    ap.add_argument("--queries", type=int, default=40)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3, help="search_many batches per worker count")
    ap.add_argument("--index", help="an index of the tree built before: copied by hard links instead of building")
    args = ap.parse_args()
    for tool in ("rg", "hyperfine"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} not found: apt-get install ripgrep hyperfine")
    os.makedirs(args.work, exist_ok=True)
    src = os.path.abspath(args.tree)
    label = os.path.basename(src.rstrip("/"))
    built = os.path.join(args.work, label + "-index")
    t = time.perf_counter()
    if args.index:
        hardlink_copy(args.index, built)
        nodes = node_count(built)
    else:
        nodes = tembic_py.index_build_report(src, built).nodes
    print(f"{label}: {nodes} nodes, index built or copied in {time.perf_counter() - t:.1f} s", flush=True)

    cold = os.path.join(args.work, label + "-cold")
    warm = os.path.join(args.work, label + "-warm")
    hardlink_copy(built, cold)
    hardlink_copy(built, warm)
    env = dict(os.environ, TEMBIC_PROGRESS="0")
    wall, cpu, out = child_rusage([sys.executable, "-m", "tembic_warm", warm], env=env)
    print(out, end="")
    print(f"warm-up: {wall:.1f} s wall, {cpu:.1f} s processor", flush=True)

    queries = name_queries(built, nodes, args.queries)
    tuned = tembic_py.index_tune(warm, [(q, q) for q in queries], k=10, apply=True)
    print(f"tune: bm25 {tuned['bm25']['meanOff']:.3f} -> {tuned['bm25']['meanOn']:.3f} "
          f"({tuned['bm25']['wins']}W/{tuned['bm25']['losses']}L), wrote bm25 {tuned['wroteBm25']}", flush=True)

    rg = time_rg(src, queries, args.repeat)
    rows = []
    for variant, index_dir in (("cold", cold), ("warm", warm)):
        timed = time_search(index_dir, queries, args.repeat)
        rates = {w: many_rate(index_dir, queries, w, args.rounds) for w in (1, 2, 4, 8)}
        rows.append((variant, timed, rates))

    r50, r99 = percentile(rg["samples"], 50), percentile(rg["samples"], 99)
    print(f"\n{len(queries)} queries x {args.repeat}, k=10; rg -w: p50 {1000 * r50:.2f} ms, p99 {1000 * r99:.2f} ms, "
          f"cpu {1000 * rg['cpu']:.2f} ms/query")
    print(f"{'variant':<8}{'open s':>8}{'p50 ms':>9}{'p99 ms':>9}{'p50/rg':>8}{'p99/rg':>8}{'cpu ms/q':>10}"
          f"{'cpu/rg':>8}  {'search_many q/s at 1, 2, 4, 8 workers':<40}{'8/1':>6}")
    for variant, timed, rates in rows:
        p50, p99 = percentile(timed["samples"], 50), percentile(timed["samples"], 99)
        many = ", ".join(f"{rates[w]:.3g}" for w in (1, 2, 4, 8))
        print(f"{variant:<8}{timed['open']:>8.2f}{1000 * p50:>9.2f}{1000 * p99:>9.2f}{p50 / r50:>8.3f}{p99 / r99:>8.3f}"
              f"{1000 * timed['cpu']:>10.2f}{timed['cpu'] / rg['cpu']:>8.3f}  {many:<40}{rates[8] / rates[1]:>6.2f}")
    (_, cold_t, cold_r), (_, warm_t, warm_r) = rows
    print(f"warm / cold: p50 {percentile(warm_t['samples'], 50) / percentile(cold_t['samples'], 50):.3f}, "
          f"cpu {warm_t['cpu'] / cold_t['cpu']:.3f}, search_many at 8 workers {warm_r[8] / cold_r[8]:.2f}x")


if __name__ == "__main__":
    main()
