#!/usr/bin/env python3
"""Type-checks the README's Python examples, the programs of examples/ and the
warm-up package (python/tembic_warm) with `mypy --strict` against the
installed tembic_py module and its stubs.

The files are checked from a temporary directory, so only what is installed
(the module and its `tembic_py-stubs` package) can satisfy the import of
tembic_py; the warm-up package is checked as copied from this checkout.
"""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BLOCK_RE = re.compile(r"^```python\n(.*?)^```", re.DOTALL | re.MULTILINE)


def main() -> int:
    blocks = BLOCK_RE.findall((REPO / "README.md").read_text(encoding="utf-8"))
    if not blocks:
        print("check_types: README.md has no python example", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="tembic-types.") as tmp:
        files = []
        for i, block in enumerate(blocks):
            path = Path(tmp) / f"readme_example_{i}.py"
            path.write_text(block, encoding="utf-8")
            files.append(str(path))
        for program in sorted((REPO / "examples").glob("*.py")):
            copy = Path(tmp) / program.name
            shutil.copyfile(program, copy)
            files.append(str(copy))
        warm = shutil.copytree(REPO / "python" / "tembic_warm", Path(tmp) / "tembic_warm")
        files.extend(str(p) for p in sorted(Path(warm).glob("*.py")))
        cmd = [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
               "--cache-dir", str(Path(tmp) / ".mypy_cache"), *files]
        return subprocess.run(cmd, cwd=tmp, stdin=subprocess.DEVNULL).returncode


if __name__ == "__main__":
    sys.exit(main())
