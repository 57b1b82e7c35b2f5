"""Timings of the Python syntax-tree API on a real source file.

- QzRoot construction in MB/s, on the file as it is (ASCII) and on a copy with
  a non-ASCII comment after every line (the character-offset table is built
  for it);
- find_all with a kind rule, a pattern rule and an `inside` rule, each side by
  side with a query of the parser runtime's Python bindings that finds the
  same nodes (checked before timing), and the ratio of the two.

The default file is the Go toolchain's ssa/rewriteAMD64.go (about 2 MB of Go);
give another Go file with --file. Each figure is the best of --repeat runs.

    pip install -r bench/python/requirements.txt
    PYTHONPATH=build/<dir> python3 bench/python/find_all_bench.py
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

import tree_sitter
import tree_sitter_go

import tembic_py


def default_file():
    roots = []
    go = shutil.which("go")
    if go:
        try:
            roots.append(subprocess.run([go, "env", "GOROOT"], capture_output=True, text=True,
                                        check=True).stdout.strip())
        except (OSError, subprocess.CalledProcessError):
            pass
    roots.append("/usr/local/go")
    for root in roots:
        path = os.path.join(root, "src", "cmd", "compile", "internal", "ssa", "rewriteAMD64.go")
        if os.path.isfile(path):
            return path
    return None


def best(repeat, fn):
    times = []
    result = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


def spans_of_qz(nodes):
    return sorted((n.range().start.index, n.range().end.index) for n in nodes)


def spans_of_ts(nodes, char_of_byte):
    return sorted((char_of_byte[n.start_byte], char_of_byte[n.end_byte]) for n in nodes)


CASES = [
    ("kind", {"kind": "call_expression"}, "(call_expression) @c"),
    # A Go call is not a statement on its own: the pattern needs its context.
    ("pattern", {"pattern": {"context": "func _() { v.reset($OP) }", "selector": "call_expression"}},
     """((call_expression function: (selector_expression operand: (identifier) @o field: (field_identifier) @f)
                          arguments: (argument_list . (_) .)) @c
        (#eq? @o "v") (#eq? @f "reset"))"""),
    ("inside", {"kind": "call_expression", "inside": {"kind": "expression_statement"}},
     "(expression_statement (call_expression) @c)"),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--file", default=default_file())
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    if not args.file:
        sys.exit("no Go file found: give one with --file")
    src = open(args.file, encoding="utf-8").read()
    data = src.encode()
    mb = len(data) / 1e6
    print(f"file: {args.file} ({mb:.2f} MB)")

    wide = "\n".join(line + " // größe 中文 😀" for line in src.split("\n"))
    for label, text in [("ascii", src), ("non-ascii", wide)]:
        size = len(text.encode()) / 1e6
        t, _ = best(args.repeat, lambda: tembic_py.QzRoot(text, "go"))
        print(f"QzRoot {label:9} {size:6.2f} MB  {t * 1e3:8.1f} ms  {size / t:7.1f} MB/s")

    lang = tree_sitter.Language(tree_sitter_go.language())
    parser = tree_sitter.Parser(lang)
    t, tree = best(args.repeat, lambda: parser.parse(data))
    print(f"runtime parse (bindings)  {t * 1e3:8.1f} ms  {mb / t:7.1f} MB/s")

    root = tembic_py.QzRoot(src, "go").root()
    char_of_byte = list(range(len(data) + 1))  # ASCII file: bytes are characters
    if len(data) != len(src):
        char_of_byte = [0] * (len(data) + 1)
        b = 0
        for i, ch in enumerate(src):
            for _ in range(len(ch.encode())):
                char_of_byte[b] = i
                b += 1
        char_of_byte[b] = len(src)

    print(f"{'rule':8} {'matches':>8} {'find_all ms':>12} {'query ms':>10} {'ratio':>7}")
    for name, rule, query_text in CASES:
        query = tree_sitter.Query(lang, query_text)

        def run_query():
            return tree_sitter.QueryCursor(query).captures(tree.root_node).get("c", [])

        t_qz, found = best(args.repeat, lambda: root.find_all(**rule))
        t_ts, nodes = best(args.repeat, run_query)
        if spans_of_qz(found) != spans_of_ts(nodes, char_of_byte):
            sys.exit(f"{name}: find_all and the query disagree ({len(found)} vs {len(nodes)} nodes)")
        print(f"{name:8} {len(found):8} {t_qz * 1e3:12.1f} {t_ts * 1e3:10.1f} {t_qz / t_ts:7.2f}")


if __name__ == "__main__":
    main()
