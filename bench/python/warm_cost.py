"""What a warm-up costs beside the cold build it follows, on real trees.

Per round and tree: a cold `index_build_report` of the tree into a fresh
index directory (a child interpreter), then `python -m tembic_warm` on that
index (another child). Wall time, processor time (user + system) and peak
resident set of each child come from `wait4`; the load average is kept at the
start and end of each round. Trees alternate within a round, so two builds of
the module compare best by running this once per build, one after the other,
round by round. Prints each round and the medians of warm ÷ cold, and writes
every run to --json.

    PYTHONPATH=build/rel:python python3 bench/python/warm_cost.py --work /tmp/wc --rounds 3 \\
        c=/work/cache/p4/c-git/vendor/libgit2-sys-0.18.2+1.9.1/libgit2 rust=/work/cache/p4/rs/vendor
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

BUILD_CHILD = "import sys, tembic_py; tembic_py.index_build_report(sys.argv[1], sys.argv[2])"


def child(cmd, env):
    """Runs `cmd`: its wall time, processor time and peak RSS (MiB)."""
    t = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - t
    if status != 0:
        sys.exit(f"{cmd[:3]} failed: {err.decode(errors='replace')[-2000:]}")
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "rss_mib": usage.ru_maxrss / 1024}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--json")
    ap.add_argument("trees", nargs="+", help="label=path")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    env = dict(os.environ, TEMBIC_PROGRESS="0")
    runs = []
    for r in range(args.rounds):
        for spec in args.trees:
            label, tree = spec.split("=", 1)
            index = os.path.join(args.work, label + "-index")
            shutil.rmtree(index, ignore_errors=True)
            load0 = os.getloadavg()[0]
            cold = child([sys.executable, "-c", BUILD_CHILD, tree, index], env)
            warm = child([sys.executable, "-m", "tembic_warm", index], env)
            load1 = os.getloadavg()[0]
            runs.append({"tree": label, "round": r, "load": [load0, load1], "cold": cold, "warm": warm})
            print(f"{label} round {r} load {load0:.1f}-{load1:.1f}: cold {cold['wall']:.2f} s wall "
                  f"{cold['cpu']:.2f} s cpu {cold['rss_mib']:.0f} MiB, warm {warm['wall']:.2f} s wall "
                  f"{warm['cpu']:.2f} s cpu {warm['rss_mib']:.0f} MiB", flush=True)
    print()
    print("| tree | warm ÷ cold, wall | warm ÷ cold, CPU | warm CPU | cold CPU | warm ÷ cold, peak RSS | load |")
    print("|---|---|---|---|---|---|---|")
    for spec in args.trees:
        label = spec.split("=", 1)[0]
        mine = [x for x in runs if x["tree"] == label]
        med = lambda f: statistics.median(f(x) for x in mine)
        loads = [v for x in mine for v in x["load"]]
        print(f"| {label} | {med(lambda x: x['warm']['wall'] / x['cold']['wall']):.2f} | "
              f"{med(lambda x: x['warm']['cpu'] / x['cold']['cpu']):.2f} | {med(lambda x: x['warm']['cpu']):.1f} s | "
              f"{med(lambda x: x['cold']['cpu']):.1f} s | {med(lambda x: x['warm']['rss_mib'] / x['cold']['rss_mib']):.2f} | "
              f"{min(loads):.0f}–{max(loads):.0f} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(runs, f, indent=1)


if __name__ == "__main__":
    main()
