"""tembic-warm: writes the warm-up files of an index's live generation.

A build leaves its generation cold: a search then embeds every node's surface
on each query and the BM25 channel sees only node names. Warming writes the
lexical postings (one document per node: its name, signature, file name and
the source text of its span), the vector index with its file table, stamp,
tier record and calibration, and, when an encoder serves the index, the dense
rows. Run it again after a rebuild: the postings and the dense rows belong to
one generation, while the vector index is carried and remapped until too much
of the tree has changed.

    tembic-warm INDEX_DIR [--force]
    python -m tembic_warm INDEX_DIR [--force]
"""

import argparse
import os
import sys

import tembic_py


def summary(report):
    """The lines the command prints for a warm-up report."""
    gen = report["generation"]
    if not report["written"]:
        return [f"{gen}: warm already, nothing written (--force writes its files again)"]
    lines = [
        f"warmed {gen} ({report['nodes']} nodes) in {report['seconds']:.2f} s: {', '.join(report['files'])}",
        f"  postings: {report['terms']} terms over {report['documents']} documents, "
        f"{report['bodies']} with the source text of their span",
    ]
    if report["files_unread"]:
        lines.append(f"  {report['files_unread']} files changed since the build or unreadable: "
                     "their nodes' documents hold no source text (rebuild, then warm again)")
    lines.append(f"  vector index: {report['rows']} rows, {report['edges']} edges, "
                 f"row scan from pools of {report['crossover']}")
    if report["dense_rows"] is not None:
        lines.append(f"  dense rows: {report['dense_rows']}")
    elif report["encoder_status"]:
        lines.append(f"  no dense rows: {report['encoder_status']}")
    return lines


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="tembic-warm",
        description="Write the postings and vector-index files of an index's live generation.")
    parser.add_argument("index_dir", metavar="INDEX_DIR", help="the index directory (default of a build: SRC/.tembic/index)")
    parser.add_argument("--force", action="store_true", help="write the files even when the generation is warm already")
    args = parser.parse_args(argv)
    try:
        args.index_dir.encode("utf-8")
    except UnicodeEncodeError:
        shown = os.fsencode(args.index_dir).decode("utf-8", "backslashreplace")
        print(f"tembic-warm: not an index: {shown} (the path is not UTF-8)", file=sys.stderr)
        return 1
    try:
        # A warm that completes reports success even when Ctrl-C came late.
        report = tembic_py._warm_index(args.index_dir, force=args.force)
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
