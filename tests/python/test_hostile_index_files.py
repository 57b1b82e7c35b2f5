"""Index files of a cloned repository that lie or are blown up: each case is
an index whose postings, node table of contents, graph cache or CURRENT was
damaged or padded with gigabytes that cost nothing on disk. Every query runs
in a child interpreter under a 3 GiB address-space limit and a watchdog: it
must answer as the intact index, or as the index without the damaged
feature, or raise a clear error. The files are written here from their
formats."""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import textwrap

import pytest

import tembic_py
from tembic_py import Index

from conftest import build_dated_index, memory_cap_line

WATCHDOG_SECONDS = 120
ADDRESS_SPACE = 3 << 30
GiB = 1 << 30

FILES = {f"mod{f}.py": "".join(f"def handle_request_{f}{chr(97 + i)}(value):\n"
                               f"    return parse_value(value) + {i}\n\n" for i in range(8))
         for f in range(4)}
FILES["util.py"] = "def parse_value(value):\n    return int(value)\n"
# The file's name is a term of the postings' documents, not of the names the
# search falls back to without them.
QUERY = "handle request mod1"


def run_child(code):
    """Runs `code` with `index` bound in a child under the address-space
    limit; gives what it printed as JSON."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(tembic_py.__file__), env.get("PYTHONPATH", "")])
    prelude = textwrap.dedent(f"""\
        import json, resource, sys
        {memory_cap_line(env, ADDRESS_SPACE)}
        import tembic_py
        index = sys.argv[1]
        def attempt(call):
            try:
                return ["ok", call()]
            except Exception as e:
                return [type(e).__name__, str(e)]
        """)
    return lambda index: _run(prelude + textwrap.dedent(code), index, env)


def _run(source, index, env):
    done = subprocess.run([sys.executable, "-c", source, index], env=env, capture_output=True, text=True,
                          timeout=WATCHDOG_SECONDS)
    assert done.returncode == 0, f"child died ({done.returncode}): {done.stderr[-2000:]}"
    return json.loads(done.stdout)


SEARCH = run_child(f"""
    print(json.dumps([attempt(lambda: tembic_py.index_search(index, {QUERY!r}, k=10)),
                      attempt(lambda: tembic_py.index_graph(index, "callers", "parse_value"))]))
    """)


# ---- writers of the formats --------------------------------------------------

def generation_dir(index):
    return os.path.join(index, open(os.path.join(index, "CURRENT")).read().strip())


def tokens(text):
    """The search side's terms of an ASCII identifier: lower-case runs of
    letters and digits, split before an upper-case letter that follows a
    lower-case one or a digit."""
    out = []
    for word in re.findall(r"[A-Za-z0-9]+", text):
        out += [t.lower() for t in re.findall(r"[A-Z]*[a-z0-9]*", re.sub(r"(?<=[a-z0-9])(?=[A-Z])", " ", word))
                if t]
    return out


def postings_bytes(stamp, node_count, documents):
    """"postings.bin" for `documents` (node id -> terms): one table byte per
    node, terms in byte order, each listing its nodes in ascending order."""
    freq, lengths = {}, {}
    for node, terms in documents.items():
        for t in terms:
            freq.setdefault(t.encode(), {}).setdefault(node, 0)
            freq[t.encode()][node] += 1
        lengths[node] = min(len(terms), 255)
    table = bytearray(node_count)
    for node, n in lengths.items():
        table[node] = n
    docs = [n for n in table if n]
    avg = sum(docs) / len(docs) if docs else 0.0
    entries, records, first = b"", b"", 0
    for term in sorted(freq):
        nodes = sorted(freq[term])
        entries += struct.pack("<H", len(term)) + term + struct.pack("<QQ", first, len(nodes))
        records += b"".join(struct.pack("<IB", n, min(freq[term][n], 255)) for n in nodes)
        first += len(nodes)
    head = b"TPST" + struct.pack("<IQQQdQ", 2, stamp, node_count, len(docs), avg, len(freq))
    return head + bytes(table) + entries + records


def tier_record(bm25):
    return json.dumps({"model_id": "lexical-hash", "dim": 256, "normalization": "l2", "version": 2,
                       "learned": False, "tier": "lexical", "weights_hash": None, "retrofit": "none",
                       "train_kinds": "all", "bm25": bm25, "bm25_gate": "test"}, separators=(",", ":")) + "\n"


def node_documents(index):
    """Node id -> the terms of its name and file name, for every node of the
    index; and the node count."""
    session, docs, node = Index.open(index), {}, 0
    while (view := session.node(node)) is not None:
        terms = tokens(view["name"]) + tokens(os.path.basename(view["path"]))
        if terms:
            docs[node] = terms
        node += 1
    return node, docs


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    index = build_dated_index(tmp_path_factory, "hostile", FILES)
    gen = generation_dir(index)
    with open(os.path.join(gen, "ann.model.json"), "w") as f:
        f.write(tier_record(True))
    count, docs = node_documents(index)
    return {"index": index, "stamp": tembic_py._generation_stamp(index), "nodes": count, "docs": docs}


def variant(built, tmp_path, change):
    """A copy of the built index with `change(generation dir)` applied."""
    index = str(tmp_path / "index")
    shutil.copytree(built["index"], index, symlinks=True)
    change(generation_dir(index), built)
    return index


def with_postings(data):
    def change(gen, built):
        with open(os.path.join(gen, "postings.bin"), "wb") as f:
            f.write(data(built))
    return change


def sound_postings(built):
    return postings_bytes(built["stamp"], built["nodes"], built["docs"])


def sparse_tail(rel, extra):
    def change(gen, built):
        path = os.path.join(gen, rel)
        os.truncate(path, os.path.getsize(path) + extra)
    return change


def postings_then(edit):
    def change(gen, built):
        data = bytearray(sound_postings(built))
        edit(data)
        with open(os.path.join(gen, "postings.bin"), "wb") as f:
            f.write(bytes(data))
    return change


def patch_u64(offset, delta):
    def edit(data):
        data[offset:offset + 8] = struct.pack("<Q", struct.unpack_from("<Q", data, offset)[0] + delta)
    return edit


def list_records(data, term):
    """The offsets of the records of `term`'s list in "postings.bin" bytes."""
    table_len, term_count = struct.unpack_from("<Q", data, 16)[0], struct.unpack_from("<Q", data, 40)[0]
    at, found = 48 + table_len, None
    for _ in range(term_count):
        (length,) = struct.unpack_from("<H", data, at)
        first, count = struct.unpack_from("<QQ", data, at + 2 + length)
        if data[at + 2:at + 2 + length] == term.encode():
            found = (first, count)
        at += 18 + length
    first, count = found
    return [at + 5 * (first + i) for i in range(count)]


def list_then(term, edit):
    """Sound postings with `edit(data, record offsets)` applied to `term`'s list."""
    return postings_then(lambda data: edit(data, list_records(data, term)))


def swap_first_two(data, records):
    a, b = records[0], records[1]
    data[a:a + 5], data[b:b + 5] = data[b:b + 5], data[a:a + 5]


def node_past_the_count(data, records):
    data[records[-1]:records[-1] + 4] = struct.pack("<I", 0xFFFFFFF0)


def longer_first_document(data):
    data[48] += 1  # node 0's length in the document table


def graph_edges_minus_one(gen, built):
    path = os.path.join(gen, "graph.bin")
    data = bytearray(open(path, "rb").read())
    data[16:24] = struct.pack("<Q", struct.unpack_from("<Q", data, 16)[0] - 1)
    with open(path, "wb") as f:
        f.write(bytes(data))


# (name, change, the variant it answers as): "intact" is the index with sound
# postings, "no postings" the index without its postings.
CASES = [
    ("postings with 2 GiB of sparse zeros after them",
     lambda g, b: (with_postings(sound_postings)(g, b), sparse_tail("postings.bin", 2 * GiB)(g, b)), "no postings"),
    ("postings cut to half", with_postings(lambda b: sound_postings(b)[:len(sound_postings(b)) // 2]),
     "no postings"),
    ("postings with one document more", postings_then(patch_u64(24, 1)), "no postings"),
    ("postings with a longer document table", postings_then(patch_u64(16, 1)), "no postings"),
    ("postings with one term more", postings_then(patch_u64(40, 1)), "no postings"),
    # A damaged list is found when a query looks its term up: such a query
    # answers as without the postings, one that does not hold it as intact.
    ("postings with a query term's list out of node order", list_then("mod1", swap_first_two), "no postings"),
    ("postings with a node past the node count in a query term's list", list_then("handle", node_past_the_count),
     "no postings"),
    ("postings with another term's list out of node order", list_then("util", swap_first_two), "intact"),
    ("nodes/toc.bin with 1 GiB of sparse zeros after it",
     lambda g, b: (with_postings(sound_postings)(g, b), sparse_tail("nodes/toc.bin", GiB)(g, b)), "intact"),
    ("graph.bin with one edge fewer in its header",
     lambda g, b: (with_postings(sound_postings)(g, b), graph_edges_minus_one(g, b)), "intact"),
]


@pytest.fixture(scope="module")
def references(built, tmp_path_factory):
    intact = variant(built, tmp_path_factory.mktemp("intact"), with_postings(sound_postings))
    bare = variant(built, tmp_path_factory.mktemp("bare"), lambda g, b: None)
    return {"intact": SEARCH(intact), "no postings": SEARCH(bare)}


@pytest.mark.parametrize("name, change, answers_as", CASES, ids=[c[0] for c in CASES])
def test_hostile_files_answer_as_the_index_without_them(built, references, tmp_path, name, change, answers_as):
    assert references["intact"][0][0] == "ok" and references["intact"][1][0] == "ok"
    assert SEARCH(variant(built, tmp_path, change)) == references[answers_as]


def test_the_postings_take_part(references):
    # The reference with postings ranks by them, so a file the reader took
    # whole shows in the answers above.
    assert references["intact"][0] != references["no postings"][0]


RANKED_TWICE = run_child(f"""
    out = []
    for _ in range(2):
        r = tembic_py.index_search_ranked(index, {QUERY!r}, 10)
        out.append([[[h["id"], h["score"]] for h in r["fused"]], r["warmStatus"]])
    print(json.dumps(out))
    """)

def lacking_status(index, postings=True):
    """The lines of a generation that holds the tier record (and the
    postings) alone: every other file a warm-up writes is missing."""
    names = ["ann.bin", "ann.files", "ann.calib", "ann.stamp"]
    return [f"{name}: missing; run tembic-warm {index}" for name in ([] if postings else ["postings.bin"]) + names]


LIST_DAMAGED = "postings.bin: a damaged posting list; the queries that hold its term are answered without the postings"


@pytest.mark.parametrize("name, change, answers_as, status", [
    ("a query term's list out of node order", list_then("mod1", swap_first_two), "no postings", [LIST_DAMAGED]),
    ("another term's list out of node order", list_then("util", swap_first_two), "intact", []),
    ("a document length the statistics do not count", postings_then(longer_first_document), "no postings",
     ["postings.bin: damaged; postings off"]),
])
def test_damage_found_at_lookup_is_told_and_answers_alike_twice(built, ranked_references, tmp_path, name, change,
                                                                answers_as, status):
    # The checks the open leaves to the first lookup: the first search finds
    # the damage, says so, and answers as every later one does.
    index = variant(built, tmp_path, change)
    (first, first_status), (second, second_status) = RANKED_TWICE(index)
    assert first == second == ranked_references[answers_as]
    assert first_status == second_status == lacking_status(index) + status


@pytest.fixture(scope="module")
def ranked_references(built, tmp_path_factory):
    out = {}
    for label, change in (("intact", with_postings(sound_postings)), ("no postings", lambda g, b: None)):
        index = variant(built, tmp_path_factory.mktemp("ranked"), change)
        (first, status), (second, _) = RANKED_TWICE(index)
        assert first == second and status == lacking_status(index, label == "intact")
        out[label] = first
    assert out["intact"] != out["no postings"]
    return out


@pytest.mark.parametrize("text, shown", [
    (b"gen/" + b"0" * 31 + b"\n", '"gen/' + "0" * 31 + '" (not gen/ and a content id)'),
    (b"gen/" + b"c" * 32 + b"\n", '"gen/' + "c" * 32 + '" (no such generation directory)'),
    (b"gen/\xff" + b"c" * 31, '"gen/\\x{ff}' + "c" * 31 + '" (not UTF-8)'),
])
def test_a_damaged_current_names_itself(built, tmp_path, text, shown):
    index = variant(built, tmp_path, lambda g, b: None)
    with open(os.path.join(index, "CURRENT"), "wb") as f:
        f.write(text)
    message = "CURRENT names a generation that cannot be loaded: " + shown
    assert SEARCH(index) == [["RuntimeError", message], ["RuntimeError", message]]
    with pytest.raises(RuntimeError) as err:
        Index.open(index)
    assert str(err.value) == message
