"""The README's Python examples run as written, in order, against the small
tree it describes (`path/to/project`), each in a fresh interpreter whose
working directory holds that tree, with a watchdog on each."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import tembic_py

from conftest import write_dated_tree

try:
    import tembic_warm
except ImportError:  # a build directory on PYTHONPATH: the package is in the checkout
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
    import tembic_warm

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCK_RE = re.compile(r"^```python\n(.*?)^```", re.DOTALL | re.MULTILINE)
WATCHDOG_SECONDS = 300

# The tree the README's examples describe.
PROJECT = {
    "src/config.py": (
        "class Config:\n"
        "    def __init__(self, values):\n"
        "        self.values = values\n"
        "\n"
        "\n"
        "class FileConfig(Config):\n"
        "    def __init__(self, path):\n"
        "        super().__init__({})\n"
        "        self.path = path\n"
        "\n"
        "\n"
        "def parse_config(text):\n"
        "    \"\"\"Parses the config text into a Config.\"\"\"\n"
        "    values = dict(line.split('=', 1) for line in text.splitlines() if '=' in line)\n"
        "    return Config(values)\n"
    ),
    "src/settings.py": (
        "from config import parse_config\n"
        "\n"
        "\n"
        "def load_settings(path):\n"
        "    with open(path) as f:\n"
        "        return parse_config(f.read())\n"
    ),
    "src/main.py": (
        "from settings import load_settings\n"
        "\n"
        "\n"
        "def main():\n"
        "    settings = load_settings('app.cfg')\n"
        "    print(settings.values)\n"
    ),
}


def blocks():
    return BLOCK_RE.findall(README.read_text(encoding="utf-8"))


def test_the_readme_has_examples():
    assert len(blocks()) >= 5


def test_every_python_block_runs_as_written(tmp_path):
    work = tmp_path / "work"
    write_dated_tree(work / "path" / "to" / "project", PROJECT)
    paths = [os.path.dirname(os.path.dirname(tembic_warm.__file__)), os.path.dirname(tembic_py.__file__)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths), TEMBIC_HOME=str(tmp_path / "home"),
               TEMBIC_MODELS_DIR=str(tmp_path / "models"))
    for name in ("TEMBIC_VERIFY_CACHE", "TEMBIC_FORMAT", "TEMBIC_BACKTRACE"):
        env.pop(name, None)
    for i, block in enumerate(blocks()):
        done = subprocess.run([sys.executable, "-c", block], cwd=work, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=WATCHDOG_SECONDS)
        assert done.returncode == 0, f"block {i}:\n{block}\nstdout:\n{done.stdout}\nstderr:\n{done.stderr}"
