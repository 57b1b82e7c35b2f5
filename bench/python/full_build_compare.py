"""A cold full build beside `ctags -R` and beside the parse floor, per tree.

Each tree is copied once into the scratch directory and made a git
repository of one commit (a user's checkout, so the co-change miner runs as
it does for them). Then, round after round (the three alternate, so a change
of machine load meets all of them), on that copy:

  build  a cold `index_build` into a fresh index directory, in a child
         interpreter with TEMBIC_PHASE_TRACE set (stage shares come from it)
  ctags  `ctags -R` writing its tags file into the scratch directory
  floor  `parse_floor`: the files the build lists, read and parsed by the
         same grammars on all cores, nothing else

Wall, CPU (user + sys) and peak RSS of each child come from wait4. Prints a
Markdown table of medians and writes every run to --json.

  PYTHONPATH=build/py python3 bench/python/full_build_compare.py \\
      --floor build/bench/parse_floor --scratch /tmp/fbc \\
      c=/work/cache/trees/c-vendor rust=/work/cache/trees/cargo-vendor
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

BUILD = "import sys, tembic_py; tembic_py.index_build(sys.argv[1], sys.argv[2])"
PHASE = re.compile(r"^\[phase (\d+\.\d+)s\] (.*)$")

# A stage runs from the first marker given to the marker of the next stage.
STAGES = [
    ("start", None),  # interpreter, module import, rule compile
    ("scan", "scan: manifest start"),
    ("stream", "stream: start"),
    ("link", "link: table build start"),
    ("save", "link: seal done"),
    ("commit", "commit: content-id hash start"),
]


def run_child(argv, env=None, stdout=subprocess.DEVNULL):
    """Wall, CPU, peak RSS (MiB), stderr text and stdout of one child."""
    err_path = os.path.join(ARGS.scratch, "child.stderr")
    out_path = os.path.join(ARGS.scratch, "child.stdout")
    with open(err_path, "wb") as err, open(out_path, "wb") as out:
        start = time.time()
        t0 = time.perf_counter()
        proc = subprocess.Popen(argv, env=env, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    text = open(err_path, "rb").read().decode("utf-8", "replace")
    if proc.returncode != 0:
        sys.exit(f"{argv[0]} failed ({proc.returncode}): {text[-2000:]}")
    return {
        "start": start,
        "wall": wall,
        "cpu": usage.ru_utime + usage.ru_stime,
        "rss_mib": usage.ru_maxrss / 1024.0,
        "stderr": text,
        "stdout": open(out_path, "rb").read().decode("utf-8", "replace"),
    }


def stage_seconds(trace, start, end):
    """Seconds per stage from the phase lines of one build."""
    marks = {}
    for line in trace.splitlines():
        m = PHASE.match(line)
        if m and m.group(2) not in marks:
            marks[m.group(2)] = float(m.group(1))
    bounds = [start] + [marks.get(marker) for _, marker in STAGES[1:]] + [end]
    out = {}
    for i, (name, _) in enumerate(STAGES):
        a, b = bounds[i], bounds[i + 1]
        out[name] = (b - a) if a is not None and b is not None else None
    return out


def make_copy(name, tree):
    copy = os.path.join(ARGS.scratch, "trees", name)
    if not os.path.isdir(os.path.join(copy, ".git")):
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(tree, copy, symlinks=True)
        git = ["git", "-C", copy, "-c", "user.name=bench", "-c", "user.email=bench@localhost"]
        subprocess.run(git[:3] + ["init", "-q"], check=True)
        subprocess.run(git + ["add", "-A"], check=True)
        subprocess.run(git + ["commit", "-qm", "tree"], check=True)
    return copy


def one_round(copy):
    out_dir = os.path.join(ARGS.scratch, "index")
    shutil.rmtree(out_dir, ignore_errors=True)
    env = dict(os.environ, TEMBIC_PHASE_TRACE="1")
    build = run_child([sys.executable, "-c", BUILD, copy, out_dir], env=env)
    end = build["start"] + build["wall"]
    build["stages"] = stage_seconds(build.pop("stderr"), build["start"], end)
    build["content_id"] = open(os.path.join(out_dir, "CURRENT")).read().strip()
    shutil.rmtree(out_dir, ignore_errors=True)

    tags = os.path.join(ARGS.scratch, "tags")
    ctags = run_child(["ctags", "-R", "-f", tags, copy])
    ctags.pop("stderr")
    os.remove(tags)

    floor = run_child([ARGS.floor, copy])
    floor.pop("stderr")
    fields = dict(kv.split("=", 1) for kv in floor.pop("stdout").split())
    floor["listed"] = int(fields["listed"])
    floor["parsed"] = int(fields["parsed"])
    floor["parse_wall"] = float(fields["parse_wall_s"])
    for r in (build, ctags):
        r.pop("stdout", None)
    return {"build": build, "ctags": ctags, "floor": floor, "load": os.getloadavg()[0]}


def med(runs, tool, key):
    return statistics.median(r[tool][key] for r in runs)


def table(results):
    lines = [
        "| tree | files | build wall s | build CPU s | build RSS MiB | ctags wall s | ctags CPU s | ctags RSS MiB "
        "| floor wall s | floor CPU s | floor RSS MiB | build/ctags wall | build/floor wall | build/ctags RSS |",
        "|" + "---|" * 14,
    ]
    for name, runs in results.items():
        b = {k: med(runs, "build", k) for k in ("wall", "cpu", "rss_mib")}
        c = {k: med(runs, "ctags", k) for k in ("wall", "cpu", "rss_mib")}
        f = {k: med(runs, "floor", k) for k in ("wall", "cpu", "rss_mib")}
        lines.append(
            f"| {name} | {runs[0]['floor']['listed']} | {b['wall']:.2f} | {b['cpu']:.1f} | {b['rss_mib']:.0f} "
            f"| {c['wall']:.2f} | {c['cpu']:.1f} | {c['rss_mib']:.0f} | {f['wall']:.2f} | {f['cpu']:.1f} "
            f"| {f['rss_mib']:.0f} | {b['wall'] / c['wall']:.2f}x | {b['wall'] / f['wall']:.2f}x "
            f"| {b['rss_mib'] / c['rss_mib']:.1f}x |"
        )
    lines += ["", "| tree | " + " | ".join(n for n, _ in STAGES) + " | content id |", "|" + "---|" * (len(STAGES) + 2)]
    for name, runs in results.items():
        shares = []
        for stage, _ in STAGES:
            vals = [r["build"]["stages"][stage] / r["build"]["wall"] for r in runs if r["build"]["stages"][stage] is not None]
            shares.append(f"{100 * statistics.median(vals):.0f}%" if vals else "-")
        ids = sorted({r["build"]["content_id"] for r in runs})
        lines.append(f"| {name} | " + " | ".join(shares) + f" | {', '.join(ids)} |")
    return "\n".join(lines)


def main():
    global ARGS
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("trees", nargs="+", help="name=path of a source tree")
    p.add_argument("--floor", required=True, help="the parse_floor binary")
    p.add_argument("--scratch", required=True, help="copies, index and tags go here")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--json", help="every run, as JSON")
    ARGS = p.parse_args()
    os.makedirs(ARGS.scratch, exist_ok=True)
    results = {}
    for spec in ARGS.trees:
        name, tree = spec.split("=", 1)
        copy = make_copy(name, tree)
        results[name] = []
        for i in range(ARGS.runs):
            results[name].append(one_round(copy))
            print(f"{name} round {i + 1}: load {results[name][-1]['load']:.1f}", file=sys.stderr, flush=True)
    print(table(results))
    if ARGS.json:
        with open(ARGS.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
