"""The encoder's matrix products beside numpy's f32 matrix product.

Times ``x @ w.T`` in numpy (f32) on the shapes of ``encoder_gemm_bench``
(768 x 3072 and 3072 x 768 as k x n, m = 1, 16 and 128), once with its BLAS
thread pool as installed and once on one BLAS thread (each in a child
process, since the pool size is read at import), runs the bench with a JSON
copy of its results, and prints each path's GFLOPS with its ratio to the
better of numpy's two (above 1: faster than numpy). On a busy machine the
pool's spinning threads can fall far behind one thread, hence both.

    pip install -r bench/python/requirements.txt
    python3 bench/python/encoder_gemm_compare.py --bench build/bench/encoder_gemm_bench
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

SHAPES = [(768, 3072), (3072, 768)]
ROWS = [1, 16, 128]


def case(k, n, m):
    return f"k{k}_n{n}/m{m}"


def numpy_gflops(k, n, m, min_seconds):
    rng = np.random.default_rng(k * 7 + n)
    x = rng.uniform(-1, 1, (m, k)).astype(np.float32)
    w = rng.uniform(-1, 1, (n, k)).astype(np.float32)
    y = x @ w.T  # warm-up
    runs, start = 0, time.perf_counter()
    while True:
        y = x @ w.T
        runs += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds:
            break
    assert y.dtype == np.float32
    return 2.0 * m * n * k * runs / elapsed / 1e9


def bench_gflops(binary, min_seconds):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "gemm.json")
        subprocess.run(
            [binary, f"--benchmark_min_time={min_seconds}", f"--benchmark_out={out}", "--benchmark_out_format=json"],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        with open(out) as f:
            runs = json.load(f)["benchmarks"]
    table = {}
    for run in runs:
        if "GFLOPS" not in run or run.get("error_occurred"):
            continue
        path, rest = run["name"].split("/", 1)
        table.setdefault(path, {})[rest.rsplit("/", 1)[0]] = run["GFLOPS"]
    return table


def numpy_in_child(threads, min_seconds):
    env = dict(os.environ)
    if threads is not None:
        env["OPENBLAS_NUM_THREADS"] = str(threads)
    out = subprocess.run(
        [sys.executable, __file__, "--numpy-only", f"--min-seconds={min_seconds}"],
        env=env,
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return json.loads(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default="build/bench/encoder_gemm_bench")
    ap.add_argument("--min-seconds", type=float, default=0.3)
    ap.add_argument("--numpy-only", action="store_true")
    args = ap.parse_args()
    if args.numpy_only:
        print(json.dumps({case(k, n, m): numpy_gflops(k, n, m, args.min_seconds) for k, n in SHAPES for m in ROWS}))
        return
    pool = numpy_in_child(None, args.min_seconds)
    one = numpy_in_child(1, args.min_seconds)
    ours = bench_gflops(args.bench, args.min_seconds)
    cases = [case(k, n, m) for k, n in SHAPES for m in ROWS]
    ref = {c: max(pool[c], one[c]) for c in cases}
    print(f"GFLOPS (ratio to the better numpy {np.__version__} f32 x @ w.T)")
    print(f"{'path':30}" + "".join(f" {c:>18}" for c in cases))
    for name, row in (("numpy, BLAS pool", pool), ("numpy, one BLAS thread", one)):
        print(f"{name:30}" + "".join(f" {row[c]:9.1f} ({row[c] / ref[c]:5.2f}x)" for c in cases))
    for path, row in ours.items():
        cells = []
        for c in cases:
            cells.append(f" {row[c]:9.1f} ({row[c] / ref[c]:5.2f}x)" if c in row else f" {'-':>18}")
        print(f"{path:30}" + "".join(cells))


if __name__ == "__main__":
    main()
