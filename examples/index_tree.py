"""Indexes a source tree, prints the build report, a few ranked results of a
query with their channel ranks, and the callers of the best-ranked function.

Usage: python3 examples/index_tree.py [SRC] [OUT] [QUERY]
SRC defaults to this repository's own sources, OUT to a fresh temporary
directory (pass one to see a second run reuse the first build), QUERY to
"resolve selector".
"""

import os
import shutil
import sys
import tempfile

import tembic_py

here = os.path.dirname(os.path.abspath(__file__))
src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src")
out = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="tembic-index-")
query = sys.argv[3] if len(sys.argv) > 3 else "resolve selector"

try:
    print(tembic_py.index_build(src, out))

    ranked = tembic_py.index_search_ranked(out, query, k=5)
    print(f"\ntop hits for {query!r}:")
    for hit in ranked["fused"]:
        ranks = ", ".join(f"{c['channel']}#{c['rank']}" for c in hit["channels"])
        print(f"  {hit['score']:.4f}  {hit['name']} [{hit['kind']}] "
              f"{os.path.relpath(hit['path'], src)}  ({ranks})")

    # The callers of the best-ranked function, selected by its node id so a
    # namesake elsewhere in the tree cannot make the answer ambiguous.
    target = next((h for h in ranked["fused"] if h["kind"] in ("Function", "Method")), None)
    if target is not None:
        print(f"\ncallers of {target['name']} (id {target['id']}):")
        answer = tembic_py.index_graph(out, "callers", target["name"], id=target["id"], ids=True)
        print("".join(f"  {line}\n" for line in answer.splitlines()), end="")
finally:
    if len(sys.argv) <= 2:
        shutil.rmtree(out, ignore_errors=True)
