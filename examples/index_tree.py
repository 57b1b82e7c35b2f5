"""Indexes a source tree and prints the build report, then a few of its nodes.

Usage: python3 examples/index_tree.py [SRC] [OUT]
SRC defaults to this repository's own sources, OUT to a fresh temporary
directory (pass one to see the second build reuse the first).
"""

import os
import sys
import tempfile

import tembic_py

here = os.path.dirname(os.path.abspath(__file__))
src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src")
out = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="tembic-index-")

print(tembic_py.index_build(src, out))
report = tembic_py.index_build_report(src, out)
print(f"second build: reused={report.reused} nodes={report.nodes}")
for node_id in range(min(report.nodes, 5)):
    node = tembic_py.index_node(out, node_id)
    print(f"  {node.id}: {node.kind} {node.name!r} {os.path.basename(node.path)} {node.span}")
