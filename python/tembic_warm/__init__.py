"""tembic-warm: writes the warm-up files of an index's live generation.

A build leaves its generation cold: a search then embeds every node's surface
on each query and the BM25 channel sees only node names. Warming writes the
lexical postings (one document per node: its name, signature, file name and
the source text of its span), the vector index with its file table, stamp,
tier record and calibration, and, when an encoder serves the index, the dense
rows. Run it again after a rebuild: the postings and the dense rows belong to
one generation, while the vector index is carried and remapped until too much
of the tree has changed.

    python -m tembic_warm INDEX_DIR [--force]
    tembic-warm INDEX_DIR [--force]       (the same, as an installed script)

From Python, `main([INDEX_DIR])` runs the command and returns its exit
status.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence
from typing import TYPE_CHECKING

import tembic_py

if TYPE_CHECKING:
    from tembic_py import _WarmReport

__all__ = ["main", "summary"]


def _size_text(size: int) -> str:
    """A byte count as the command prints it: bytes, KiB or MiB."""
    if size < 1024:
        return f"{size} bytes"
    if size < 1024 * 1024:
        return f"{size / 1024:.1f} KiB"
    return f"{size / (1024 * 1024):.1f} MiB"


def _file_size(generation: str, name: str) -> int | None:
    try:
        return os.stat(os.path.join(generation, name)).st_size
    except OSError:
        return None


def summary(report: _WarmReport) -> list[str]:
    """The lines the command prints for a warm-up report."""
    gen = report["generation"]
    if not report["written"]:
        return [f"{gen}: warm already, nothing written (--force writes its files again)"]
    lines = [
        f"warmed {gen} ({report['nodes']} nodes) in {report['seconds']:.2f} s: {', '.join(report['files'])}",
        f"  postings: {report['terms']} terms over {report['documents']} nodes, "
        f"{report['bodies']} with the source text of their span",
    ]
    if report["files_unread"]:
        lines.append(f"  {report['files_unread']} files changed since the build or unreadable: "
                     "their nodes' postings hold no source text (rebuild, then warm again)")
    vector_index = f"  vector index: {report['rows']} of the {report['nodes']} nodes"
    size = _file_size(gen, "ann.bin")
    lines.append(vector_index if size is None else f"{vector_index}, {_size_text(size)}")
    if report["dense_rows"] is not None:
        lines.append(f"  dense rows: {report['dense_rows']} nodes")
    elif report["encoder_status"]:
        lines.append(f"  no dense rows: {report['encoder_status']}")
    lines.extend(f"  {note}" for note in report["notes"])
    return lines


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="tembic-warm",
        description="Write the postings and vector-index files of an index's live generation.")
    parser.add_argument("index_dir", metavar="INDEX_DIR", help="the index directory (default of a build: SRC/.tembic/index)")
    parser.add_argument("--force", action="store_true", help="write the files even when the generation is warm already")
    args = parser.parse_args(argv)
    index_dir: str = args.index_dir
    force: bool = args.force
    try:
        index_dir.encode("utf-8")
    except UnicodeEncodeError:
        shown = os.fsencode(index_dir).decode("utf-8", "backslashreplace")
        print(f"tembic-warm: not an index: {shown} (the path is not UTF-8)", file=sys.stderr)
        return 1
    try:
        # A warm that completes reports success even when Ctrl-C came late.
        report = tembic_py._warm_index(index_dir, force=force)
    except (RuntimeError, ValueError, TypeError, OSError) as e:
        message = str(e).encode("utf-8", "backslashreplace").decode("utf-8")
        print(f"tembic-warm: {message}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("tembic-warm: interrupted", file=sys.stderr)
        return 130
    for line in summary(report):
        print(line)
    return 0
