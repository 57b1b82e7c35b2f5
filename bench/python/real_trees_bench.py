"""Side-by-side timings on real source trees: the syntax-tree API against the
parser runtime's Python bindings with the same grammar versions.

Each tree is given as LANG=DIR; every file of that language under DIR (by
extension, valid UTF-8) is read once. Per language the table shows, summed over
the files (best pass of --repeat):

- parse: QzRoot(src, lang) against Parser.parse(bytes);
- kind: find_all(kind=K) against the captures of the query "(K) @c";
- inside: find_all(kind=K, inside={"kind": A, "stopBy": "end"}) against the
  captures of K, each walked up through .parent in Python to an A;

with the ratio of the two (below 1: this module is faster). Both sides are
checked to return the same nodes before anything is timed. Then the inside
search over nested lists of doubling depth, which must cost the same per node
at every depth.

    pip install -r bench/python/requirements.txt
    PYTHONPATH=build/<dir> python3 bench/python/real_trees_bench.py \\
        python=<flask and requests sources> go=<gin sources> ...
"""

import argparse
import importlib
import os
import sys
import time

import tree_sitter

import tembic_py

# language: (file extensions, bindings module, K, A)
LANGUAGES = {
    "python": ((".py",), "tree_sitter_python", "call", "function_definition"),
    "javascript": ((".js", ".mjs", ".cjs"), "tree_sitter_javascript", "call_expression", "function_declaration"),
    "go": ((".go",), "tree_sitter_go", "call_expression", "function_declaration"),
    "rust": ((".rs",), "tree_sitter_rust", "call_expression", "function_item"),
    "java": ((".java",), "tree_sitter_java", "method_invocation", "method_declaration"),
    "c": ((".c", ".h"), "tree_sitter_c", "call_expression", "function_definition"),
}


def read_files(top, extensions):
    texts = []
    for folder, dirs, names in os.walk(top):
        dirs.sort()
        for name in sorted(names):
            if name.endswith(extensions):
                try:
                    with open(os.path.join(folder, name), encoding="utf-8") as f:
                        texts.append(f.read())
                except (UnicodeDecodeError, OSError):
                    pass
    return texts


def best(repeat, fn):
    t_min, result = None, None
    for _ in range(repeat):
        result = None  # the last pass's results are freed outside the timing
        t0 = time.perf_counter()
        result = fn()
        t = time.perf_counter() - t0
        t_min = t if t_min is None else min(t_min, t)
    return t_min, result


def char_offsets(src, data):
    """Byte offset to character offset, for a text that is not ASCII."""
    table = [0] * (len(data) + 1)
    b = 0
    for i, ch in enumerate(src):
        n = len(ch.encode())
        table[b:b + n] = [i] * n
        b += n
    table[b] = len(src)
    return table


def spans_qz(found):
    return [(n.range().start.index, n.range().end.index) for n in found]


def spans_ts(nodes, table):
    if table is None:
        return [(n.start_byte, n.end_byte) for n in nodes]
    return [(table[n.start_byte], table[n.end_byte]) for n in nodes]


def qz_walk(node):
    stack = [node]
    while stack:
        n = stack.pop()
        yield n
        stack.extend(n.children())


def enclosed(nodes, ancestor):
    out = []
    for n in nodes:
        p = n.parent
        while p is not None and p.type != ancestor:
            p = p.parent
        if p is not None:
            out.append(n)
    return out


def measure(lang, top, repeat):
    extensions, module, kind, ancestor = LANGUAGES[lang]
    texts = read_files(top, extensions)
    if not texts:
        sys.exit(f"{lang}: no {'/'.join(extensions)} file under {top}")
    datas = [t.encode() for t in texts]
    ts_lang = tree_sitter.Language(getattr(importlib.import_module(module), "language")())
    parser = tree_sitter.Parser(ts_lang)

    t_qz_parse, roots = best(repeat, lambda: [tembic_py.QzRoot(t, lang) for t in texts])
    t_ts_parse, trees = best(repeat, lambda: [parser.parse(d) for d in datas])
    qz_nodes = [r.root() for r in roots]
    ts_nodes = [t.root_node for t in trees]

    kind_query = tree_sitter.Query(ts_lang, f"({kind}) @c")

    def ts_kind():
        return [tree_sitter.QueryCursor(kind_query).captures(n).get("c", []) for n in ts_nodes]

    def ts_inside():
        return [enclosed(tree_sitter.QueryCursor(kind_query).captures(n).get("c", []), ancestor) for n in ts_nodes]

    inside_rule = {"kind": kind, "inside": {"kind": ancestor, "stopBy": "end"}}
    searches = [
        ("kind", lambda: [n.find_all(kind=kind) for n in qz_nodes], ts_kind),
        ("inside", lambda: [n.find_all(**inside_rule) for n in qz_nodes], ts_inside),
    ]
    tables = [None if len(d) == len(t) else char_offsets(t, d) for t, d in zip(texts, datas)]
    row = {"lang": lang, "files": len(texts), "mb": sum(map(len, datas)) / 1e6,
           "parse": (t_qz_parse, t_ts_parse)}
    # A C text is parsed with the one-line comments inside preprocessor
    # directives masked (the bindings parse it as it is): files whose trees
    # differ for that are left out of the searches of both sides.
    same = [i for i in range(len(texts)) if lang != "c" or trees[i].root_node.descendant_count ==
            sum(1 for _ in qz_walk(qz_nodes[i]))]
    qz_nodes[:] = [qz_nodes[i] for i in same]
    ts_nodes[:] = [ts_nodes[i] for i in same]
    tables = [tables[i] for i in same]
    row["searched"] = len(same)
    for name, ours, theirs in searches:
        found, peer = ours(), theirs()
        for i, (a, b) in enumerate(zip(found, peer)):
            # Both come in document order, but compared as sets of spans: a
            # query reports a node once per capture.
            if sorted(set(spans_qz(a))) != sorted(set(spans_ts(b, tables[i]))) or len(a) != len(set(spans_qz(a))):
                sys.exit(f"{lang} {name}: the two sides disagree on a file ({len(a)} vs {len(b)} nodes)")
        t_ours, _ = best(repeat, ours)
        t_theirs, _ = best(repeat, theirs)
        row[name] = (t_ours, t_theirs)
        row[name + "_matches"] = sum(map(len, found))
    return row


def depth_series(repeat):
    """The inside search over nested lists: time per node at doubling depths."""
    out = []
    for depth in (1250, 2500, 5000, 10000):
        src = "x = " + "[" * depth + "1" + "]" * depth + "\n"
        root = tembic_py.QzRoot(src, "python").root()
        rule = {"kind": "list", "inside": {"kind": "dictionary", "stopBy": "end"}}
        t, found = best(repeat, lambda: root.find_all(**rule))
        assert found == []
        nodes = 3 * depth + 6  # each list with its two brackets, and the statement around them
        out.append((depth, t, t / nodes))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("trees", nargs="+", metavar="LANG=DIR")
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    rows = []
    for spec in args.trees:
        lang, _, top = spec.partition("=")
        if lang not in LANGUAGES or not top:
            sys.exit(f"expected LANG=DIR with LANG one of {', '.join(LANGUAGES)}: {spec}")
        rows.append(measure(lang, top, args.repeat))

    print("| language | files (searched) | MB | parse ms (bindings) | ratio | kind matches | find_all ms (query) "
          "| ratio | inside matches | find_all ms (query + parents) | ratio |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        cells = [r["lang"], f"{r['files']} ({r['searched']})", f"{r['mb']:.2f}"]
        for name in ("parse", "kind", "inside"):
            ours, theirs = r[name]
            if name != "parse":
                cells.append(str(r[name + "_matches"]))
            cells += [f"{ours * 1e3:.1f} ({theirs * 1e3:.1f})", f"{ours / theirs:.2f}"]
        print("| " + " | ".join(cells) + " |")

    print()
    print("| nesting depth | inside find_all ms | ns per node |")
    print("|---:|---:|---:|")
    for depth, t, per_node in depth_series(args.repeat):
        print(f"| {depth} | {t * 1e3:.2f} | {per_node * 1e9:.0f} |")


if __name__ == "__main__":
    main()
