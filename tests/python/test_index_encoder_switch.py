"""The encoder switches an index's searches obey: the index's own
encoder.dir, else the user's, for index_search_ranked, and an Index
session's search answering beside them; a configured encoder that cannot open leaves the index
searchable and says why in encoderStatus, at once even when its files are
special files."""

import os

import pytest

from tembic_py import Index, index_build, index_search, index_search_ranked

from conftest import write_dated_tree
from test_index_search import FILES


def built_index(root):
    write_dated_tree(root / "src", FILES)
    index_build(str(root / "src"), str(root / "index"))
    return root / "index"


def missing_dir_status(model_dir):
    return (f"encoder disabled: config.json: cannot open {model_dir}/config.json: No such file or directory "
            f"({model_dir})")


def fifo_config_status(model_dir):
    return (f"encoder disabled: config.json: refusing to open {model_dir}/config.json: not a regular file "
            f"({model_dir})")


# (index encoder.dir text or None, what the user's file names, the expected status)
CASES = [
    pytest.param(None, "missing", missing_dir_status, id="user-file"),
    pytest.param(" off \n", "missing", None, id="index-off-beats-user"),
    pytest.param(" \n", "missing", missing_dir_status, id="blank-falls-back"),
    pytest.param("{model}\n", None, fifo_config_status, id="index-names-fifo-dir"),
]


@pytest.mark.parametrize("index_text, user_names, status", CASES)
def test_switches_for_search_and_session(tmp_path, monkeypatch, index_text, user_names, status):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("TEMBIC_HOME", str(home))
    model = tmp_path / ("missing" if user_names == "missing" else "model")
    if user_names is None:
        model.mkdir()
        os.mkfifo(model / "config.json")
    if user_names is not None:
        (home / "encoder.dir").write_text(f"{model}\n")
    index = built_index(tmp_path)
    if index_text is not None:
        (index / "encoder.dir").write_text(index_text.replace("{model}", str(model)))
    expected = status(model) if status else None
    result = index_search_ranked(str(index), "greet", k=3)
    assert result["encoderStatus"] == expected
    assert result["fused"] and result["fused"][0]["name"] == "greet"
    assert result["reranked"] is None
    assert "greet" in index_search(str(index), "greet", 3)
    session = Index.open(str(index))
    assert session.search("greet", k=3)[0]["name"] == "greet"
