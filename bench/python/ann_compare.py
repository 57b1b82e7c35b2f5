"""The graph tier of the vector index beside hnswlib at matched recall.

Runs ``ann_index_bench`` once per beam factor (the factor is read once per
process), reads the rows, queries and tenth exact distances it leaves in the
scratch directory, builds an hnswlib index of the same rows and sweeps its
``ef`` on one thread. For each factor it prints the graph tier's recall@10
and queries per second, the hnswlib point of the smallest ``ef`` that
reaches at least that recall, and the ratio of the two rates. Recall counts a
returned row when its exact distance is at most the query's tenth exact
distance, for both sides. Both graphs are built on every core (hnswlib
with ``num_threads`` = the processor count, ours on the data-parallel pool)
and both build times are printed; ``--rows`` runs the whole comparison for
each row count in turn.

    pip install -r bench/python/requirements.txt
    python3 bench/python/ann_compare.py --bench build/bench/ann_index_bench
"""

import argparse
import json
import os
import subprocess
import time

import hnswlib
import numpy as np

EFS = [10, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96, 128, 160, 192, 256, 384, 512]
K = 10


def run_bench(binary, factor, env):
    env = dict(env, TEMBIC_ANN_BEAM=str(factor))
    out = subprocess.run([binary], env=env, check=True, capture_output=True, text=True).stdout
    print(out.strip().splitlines()[0])
    return json.loads(out.strip().splitlines()[-1])


def recall(rows, queries, tenth, labels):
    hits = 0
    for q, t, found in zip(queries, tenth, labels):
        d = ((rows[found] - q) ** 2).sum(axis=1, dtype=np.float32)
        hits += int((d <= t * (1 + 1e-5) + 1e-7).sum())
    return hits / (K * len(queries))


def best_qps(index, queries):
    best, labels = 0.0, None
    for _ in range(3):
        t0 = time.perf_counter()
        labels, _ = index.knn_query(queries, k=K, num_threads=1)
        best = max(best, len(queries) / (time.perf_counter() - t0))
    return best, labels


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default="build/bench/ann_index_bench")
    ap.add_argument("--scratch", default=os.environ.get("TEMBIC_BENCH_SCRATCH", "/work/cache/v2-annindex/bench"))
    ap.add_argument("--factors", default="2,8")
    ap.add_argument("--rows", default="100000")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--m", type=int, default=16)
    ap.add_argument("--ef-construction", type=int, default=200)
    args = ap.parse_args()

    for rows in args.rows.split(","):
        env = dict(os.environ, TEMBIC_BENCH_SCRATCH=args.scratch, TEMBIC_BENCH_ANN_ROWS=rows,
                   TEMBIC_BENCH_ANN_QUERIES=str(args.queries))
        compare(args, env)


def compare(args, env):
    ours = [run_bench(args.bench, int(f), env) for f in args.factors.split(",")]
    tag, dim = ours[0]["tag"], ours[0]["dim"]
    rows = np.fromfile(os.path.join(args.scratch, f"rows-{tag}.f32"), dtype=np.float32).reshape(-1, dim)
    queries = np.fromfile(os.path.join(args.scratch, f"queries-{tag}.f32"), dtype=np.float32).reshape(-1, dim)
    tenth = np.fromfile(os.path.join(args.scratch, f"tenth-{tag}.f32"), dtype=np.float32)

    index = hnswlib.Index(space="l2", dim=dim)
    index.init_index(max_elements=len(rows), M=args.m, ef_construction=args.ef_construction, random_seed=1)
    t0 = time.perf_counter()
    index.add_items(rows, np.arange(len(rows)), num_threads=os.cpu_count())
    hnsw_build = time.perf_counter() - t0
    print(f"{len(rows)} rows: hnswlib M={args.m} ef_construction={args.ef_construction}: built in {hnsw_build:.1f} s; "
          f"ours in {ours[0]['build_seconds']:.1f} s (entry degree {ours[0]['entry_degree']}, "
          f"widest list {ours[0]['widest']}, {ours[0]['edges']} edges)")

    sweep = []
    for ef in EFS:
        index.set_ef(max(ef, K))
        qps, labels = best_qps(index, queries)
        sweep.append((ef, recall(rows, queries, tenth, labels), qps))
        print(f"  ef {ef:4d}: recall@10 {sweep[-1][1]:.4f}, {qps:.0f} q/s")

    print()
    print("| beam factor | recall@10 | graph tier q/s | exact tier q/s | hnswlib ef | hnswlib recall@10 | hnswlib q/s | ratio |")
    print("|---|---|---|---|---|---|---|---|")
    for o in ours:
        match = next((s for s in sweep if s[1] >= o["recall"]), None)
        if match is None:
            print(f"| {o['factor']} | {o['recall']:.4f} | {o['qps_vamana']:.0f} | {o['qps_exact']:.1f} | - | "
                  f"below {o['recall']:.4f} at every ef | - | - |")
            continue
        ef, r, qps = match
        print(f"| {o['factor']} | {o['recall']:.4f} | {o['qps_vamana']:.0f} | {o['qps_exact']:.1f} | {ef} | {r:.4f} | "
              f"{qps:.0f} | {o['qps_vamana'] / qps:.2f} |")


if __name__ == "__main__":
    main()
