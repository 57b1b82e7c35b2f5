"""Child interpreters ending while the module's work is in flight, at the
counts that find rare failures: every exit mode of tests/python/exit_modes.py
run --runs times, --parallel children at once, all modes interleaved. Prints
one line per mode (runs and failures, the distinct failures with their
counts) and exits 1 when any child failed.

    PYTHONPATH=build/rel:python python3 bench/python/interpreter_exit_bench.py --runs 100 --parallel 8
    # the sanitized module: the children inherit the preloaded runtimes
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \\
        ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc PYTHONPATH=build/py-asan:python \\
        python3 bench/python/interpreter_exit_bench.py --runs 40 --parallel 8

The modes that fork hang at times under the sanitized module for a reason of
the sanitizer's own: its allocator takes no lock around fork, so a child
forked while another thread allocates can wait on the copied lock. Judge
them on the release module.
"""

import argparse
import collections
import os
import pathlib
import re
import shutil
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "python"))

import tembic_py  # noqa: E402

from exit_modes import MODES, run_modes, write_tree  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=100, help="children per mode")
    parser.add_argument("--parallel", type=int, default=8, help="children at once")
    parser.add_argument("--watchdog", type=int, default=120, help="seconds before a child counts as hung")
    parser.add_argument("--mode", action="append", choices=list(MODES), help="only these modes")
    args = parser.parse_args()
    modes = args.mode or list(MODES)
    root = tempfile.mkdtemp(prefix="tembic-exit-")
    try:
        src, index = os.path.join(root, "src"), os.path.join(root, "index")
        write_tree(src)
        tembic_py.index_build(src, index)
        failures = run_modes(modes, args.runs, args.parallel, src, index, os.path.join(root, "scratch"),
                             args.watchdog)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    width = max(len(m) for m in modes)
    total = 0
    for mode in modes:
        failed = failures[mode]
        total += len(failed)
        print(f"{mode:<{width}}  runs {args.runs:4}  failures {len(failed):4}")
        # Addresses and thread ids differ between children: fold them.
        kinds = collections.Counter(re.sub(r"0x[0-9a-f]+|\b\d{3,}\b", "N", f)[:200] for f in failed)
        for text, n in kinds.most_common():
            print(f"    {n:4} x {text}")
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
