"""index_search latency on real source trees, against `rg -w` asking the same
name question of the same tree.

For each tree (a source directory) the bench builds an index under --work
(kept for later runs), then times index_search at k=10 over a fixed set of
name queries: identifiers taken from the index's own nodes at evenly spaced
ids. Each query runs --repeat times after one warm-up search that opens the
generation. The index variants, each a hard-linked copy of the build:

- bare: the generation as a build leaves it (no postings: BM25 would score
  node names; the vector channel scans every node);
- warm: warmed by `python -m tembic_warm` (postings, the graph-tier vector
  index and its companions), then tuned with apply=True on the queries
  themselves (each expects the node it was named after), which switches BM25
  on where it helps;
- carried: the warm copy without "postings.bin", "ann.stamp" and
  "ann.calib", as a rebuild leaves it: each query opens the carried vector
  index through its file table and remaps its ids. carried − warm is the
  remap's cost per query (and BM25 back on names).

With --recall BIN (the vector_recall program of a -DTEMBIC_BENCH=ON build) it
also prints, for the warm and carried copies, how far the vector channel's
list of a k = 10 search overlaps the exhaustive scan's and the time of each.

`rg -w -n NAME TREE` runs once per query and repeat, as a child process whose
output is read in full. The table shows p50 and p99 in milliseconds and the
ratios index_search / rg (below 1: the search is faster).

    apt-get install ripgrep
    PYTHONPATH=build/py python3 bench/python/search_bench.py --work /work/cache/y1-bench TREE...
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time

import tembic_py

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]{3,}$")


def percentile(samples, p):
    s = sorted(samples)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def name_queries(index_dir, nodes, count):
    names = []
    seen = set()
    step = max(1, nodes // (count * 4))
    for node_id in range(1, nodes, step):
        try:
            name = tembic_py.index_node(index_dir, node_id).name
        except RuntimeError:
            continue
        if IDENT.match(name) and name not in seen:
            seen.add(name)
            names.append(name)
        if len(names) == count:
            break
    return names


def time_search(index_dir, queries, repeat):
    tembic_py.index_search(index_dir, queries[0], 10)  # opens the generation
    samples, exact = [], 0
    for q in queries:
        for r in range(repeat):
            t = time.perf_counter()
            text = tembic_py.index_search(index_dir, q, 10)
            samples.append(time.perf_counter() - t)
            if r == 0 and text.split("  ", 1)[-1].startswith(q + " ["):
                exact += 1
    return samples, exact


def time_rg(src, queries, repeat):
    samples = []
    for q in queries:
        for _ in range(repeat):
            t = time.perf_counter()
            subprocess.run(["rg", "-w", "-n", q, src], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            samples.append(time.perf_counter() - t)
    return samples


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("trees", nargs="+")
    ap.add_argument("--work", required=True, help="where the indexes go (outside any work tree)")
    ap.add_argument("--queries", type=int, default=40)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--recall", help="the vector_recall program of a bench build")
    args = ap.parse_args()
    if shutil.which("rg") is None:
        sys.exit("rg not found: apt-get install ripgrep")
    os.makedirs(args.work, exist_ok=True)

    rows, recall = [], []
    for src in args.trees:
        src = os.path.abspath(src)
        label = os.path.basename(src.rstrip("/"))
        bare = os.path.join(args.work, label + "-index")
        report = tembic_py.index_build_report(src, bare)
        queries = name_queries(bare, report.nodes, args.queries)
        warm = os.path.join(args.work, label + "-index-warm")
        shutil.rmtree(warm, ignore_errors=True)
        shutil.copytree(bare, warm, copy_function=os.link)
        subprocess.run([sys.executable, "-m", "tembic_warm", warm], check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, TEMBIC_PROGRESS="0"))
        tembic_py.index_tune(warm, [(q, q) for q in queries], k=10, apply=True)
        carried = os.path.join(args.work, label + "-index-carried")
        shutil.rmtree(carried, ignore_errors=True)
        shutil.copytree(warm, carried, copy_function=os.link)
        gen = os.path.join(carried, open(os.path.join(carried, "CURRENT")).read().strip())
        for name in ("postings.bin", "ann.stamp", "ann.calib"):
            os.remove(os.path.join(gen, name))
        variants = [("bare", bare), ("warm", warm), ("carried", carried)]
        rg = time_rg(src, queries, args.repeat)
        if args.recall:
            for variant, index_dir in variants[1:]:
                out = subprocess.run([args.recall, index_dir, str(args.queries)], check=True,
                                     stdout=subprocess.PIPE, text=True).stdout
                recall.append(f"{label} {variant}: {out.strip()}")
        for variant, index_dir in variants:
            samples, exact = time_search(index_dir, queries, args.repeat)
            rows.append((label, report.nodes, variant, len(queries), exact, samples, rg))

    print(f"{'tree':<14}{'nodes':>9}  {'variant':<9}{'q':>4}{'top1':>5}"
          f"{'p50 ms':>9}{'p99 ms':>9}{'rg p50':>9}{'rg p99':>9}{'p50/rg':>8}{'p99/rg':>8}")
    for label, nodes, variant, nq, exact, s, rg in rows:
        p50, p99, r50, r99 = (1000 * x for x in (percentile(s, 50), percentile(s, 99),
                                                 percentile(rg, 50), percentile(rg, 99)))
        print(f"{label:<14}{nodes:>9}  {variant:<9}{nq:>4}{exact:>5}"
              f"{p50:>9.2f}{p99:>9.2f}{r50:>9.2f}{r99:>9.2f}{p50 / r50:>8.3f}{p99 / r99:>8.3f}")
    for line in recall:
        print(line)


if __name__ == "__main__":
    main()
