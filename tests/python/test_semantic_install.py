"""semantic_install, semantic_enable and semantic_disable, and their
awaitable twins install and enable, against an HTTPS server on 127.0.0.1
that serves generated files, trusted through the internal settings hook."""

import asyncio
import faulthandler
import fcntl
import hashlib
import inspect
import json
import os
import signal
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import safetensors.numpy

import tembic_py
from conftest import check_raises
from https_fixture import HttpsFixture

NAMES = ["model.safetensors", "tokenizer.json", "config.json"]
WATCHDOG_SECONDS = 240
# The bound of each wait inside a test (a child, a loop), well inside the
# watchdog, so that a wait that runs out fails its own test.
WAIT_SECONDS = 120
# The stall limit of the stall case; the others keep one no slow machine reaches.
STALL_SECONDS = 1
CALM_SECONDS = 60


@pytest.fixture(scope="module")
def real_stderr(pytestconfig):
    """The process's stderr. While a test runs, pytest points descriptor 2 at
    a capture file, which is lost when the watchdog ends the process: the
    copy is taken with the capture suspended."""
    capman = pytestconfig.pluginmanager.getplugin("capturemanager")
    if capman is None:
        stream = os.fdopen(os.dup(2), "w")
    else:
        with capman.global_and_fixture_disabled():
            stream = os.fdopen(os.dup(2), "w")
    yield stream
    stream.close()


@pytest.fixture(autouse=True)
def watchdog(real_stderr):
    # A hang inside an install is caught from outside Python: the traceback
    # of every thread goes to the real stderr and the run ends.
    faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True, file=real_stderr)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    fx = HttpsFixture(str(tmp_path_factory.mktemp("https")))
    yield fx
    fx.close()
    tembic_py._encoder_install_settings(None)


def safetensors_bytes(tensors, metadata=None):
    """A safetensors file of (name, dtype, shape, raw bytes) tensors in the given order."""
    header, data = {}, b""
    if metadata is not None:
        header["__metadata__"] = metadata
    for name, dtype, shape, raw in tensors:
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    text = json_compact(header)
    text += " " * ((8 - len(text) % 8) % 8)
    return struct.pack("<Q", len(text)) + text.encode() + data


def json_compact(value):
    return json.dumps(value, separators=(",", ":"))


class Site:
    """The files one test serves, their pins and the server's routes."""

    def __init__(self, server, tmp_path, weights=None):
        self.server = server
        self.dir = tmp_path / "served"
        self.dir.mkdir()
        self.bodies = {
            "model.safetensors": weights if weights is not None else safetensors_bytes(
                [("w", "F32", [256, 256], np.linspace(-3, 3, 65536, dtype=np.float32).tobytes())]),
            "tokenizer.json": b'{"model": {"type": "WordPiece"}}\n' * 40,
            "config.json": b'{"n_embd": 8}\n',
        }
        self.modes = {n: "ok" for n in NAMES}
        self.extra = {n: {} for n in NAMES}
        for name, body in self.bodies.items():
            (self.dir / name).write_bytes(body)
        self.pin()
        self.route()
        server.take_log()

    def pin(self, pinned=None, stall_seconds=CALM_SECONDS, rate_floor=None):
        pinned = pinned or {}
        tembic_py._encoder_install_settings(self.rows(pinned), ca_file=self.server.ca_file,
                                            stall_seconds=stall_seconds, rate_floor=rate_floor)

    def rows(self, pinned=None):
        pinned = pinned or {}
        return [(n, self.server.url(n), hashlib.sha256(pinned.get(n, self.bodies[n])).hexdigest(),
                 len(pinned.get(n, self.bodies[n]))) for n in NAMES]

    def route(self):
        self.server.set_routes({n: {"file": str(self.dir / n), "mode": self.modes[n], **self.extra[n]}
                                for n in NAMES})

    def requested(self):
        return [entry["path"] for entry in self.server.take_log()]


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.delenv("TEMBIC_MODELS_DIR", raising=False)
    monkeypatch.setenv("TEMBIC_HOME", str(tmp_path / "home"))
    return tmp_path / "home"


@pytest.fixture
def site(server, tmp_path, home):
    return Site(server, tmp_path)


def notices(capfd):
    return capfd.readouterr().err.splitlines()


def download_lines(name, size):
    return [f"downloading {name} ({size / 1e6:.1f} MB)\u2026", f"{name} verified and installed"]


@pytest.mark.parametrize("old_content", [None, b"an older file"])
def test_good_download_streams_into_part_then_a_repeat_only_verifies(site, home, capfd, old_content):
    variant = home / "models" / "coderankembed-f32"
    final = variant / "model.safetensors"
    if old_content is not None:
        variant.mkdir(parents=True)
        final.write_bytes(old_content)
    site.modes["model.safetensors"] = "observe"
    site.extra["model.safetensors"] = {"part": str(final) + ".part", "final": str(final)}
    site.route()
    capfd.readouterr()
    assert tembic_py.semantic_install("semantic-f32") == str(variant)
    log = site.server.take_log()
    assert [e["path"] for e in log] == NAMES
    body = site.bodies["model.safetensors"]
    assert log[0]["part_size_seen"] >= len(body) // 2 - 8192
    assert log[0]["final_seen"] == (None if old_content is None else hashlib.sha256(old_content).hexdigest())
    assert all(e["accept_encoding"] == "gzip" for e in log)
    for n in NAMES:
        assert (variant / n).read_bytes() == site.bodies[n]
    assert sorted(os.listdir(variant)) == sorted(NAMES)
    expected = []
    for n in NAMES:
        expected += download_lines(n, len(site.bodies[n]))
    assert notices(capfd) == expected
    assert tembic_py.semantic_install("semantic-f32") == str(variant)
    assert site.requested() == []
    assert notices(capfd) == [f"{n} already installed (checksum verified)" for n in NAMES]


FAILURES = [
    # mode, pinned body for model.safetensors (None: the served one), message after "{url}", a ".part" left
    ("ok", "other", "model.safetensors: downloaded artifact does not match the pinned checksum/size "
     "(got {got}, {n} bytes; pinned {pin}, {n} bytes) \u2014 refusing to install", False),
    ("short", None, "stream from {url}: transfer closed with 10 bytes remaining to read", True),
    ("redirect_loop", None, "downloading {url}: Maximum (5) redirects followed", False),
    ("stall", None, f"stream from {{url}}: no data received for {STALL_SECONDS} s", True),
    ("silent", None, f"downloading {{url}}: no data received for {STALL_SECONDS} s", False),
    ("close", None, "downloading {url}: Empty reply from server", False),
    ("404", None, "downloading {url}: The requested URL returned error: 404", False),
]


@pytest.mark.parametrize("mode, pinned, message, part_left", FAILURES)
def test_failed_download_installs_nothing(site, home, mode, pinned, message, part_left):
    body = site.bodies["model.safetensors"]
    pinned_body = bytes(b ^ 0xFF for b in body) if pinned == "other" else None
    site.pin({"model.safetensors": pinned_body or body}, stall_seconds=STALL_SECONDS)
    site.modes["model.safetensors"] = mode
    site.route()
    url = site.server.url("model.safetensors")
    text = message.format(url=url, got=hashlib.sha256(body).hexdigest(), n=len(body),
                          pin=hashlib.sha256(pinned_body or b"").hexdigest())
    check_raises(lambda: tembic_py.semantic_install("semantic-f32"), RuntimeError, text)
    variant = home / "models" / "coderankembed-f32"
    assert not (variant / "model.safetensors").exists()
    assert (variant / "model.safetensors.part").exists() == part_left
    assert not (variant / "tokenizer.json").exists()


PAST_SIZE = "model.safetensors: download runs past the pinned size of {n} bytes \u2014 refusing to install"
BOUNDS = [
    # mode, rate floor, message after "{url}", a ".part" left
    ("trickle", (100, 1), "stream from {url}: Operation too slow. Less than 100 bytes/sec transferred the last 1 "
     "seconds", True),
    ("overlong", None, PAST_SIZE, False),
    ("endless", None, PAST_SIZE, False),
]


@pytest.mark.parametrize("mode, floor, message, part_left", BOUNDS)
def test_downloads_end_at_their_bounds(site, home, mode, floor, message, part_left):
    # A server that keeps sending a trickle, or more than the pinned size.
    site.pin(rate_floor=floor)
    site.modes["model.safetensors"] = mode
    site.route()
    url = site.server.url("model.safetensors")
    check_raises(lambda: tembic_py.semantic_install("semantic-f32"), RuntimeError,
                 message.format(url=url, n=len(site.bodies["model.safetensors"])))
    variant = home / "models" / "coderankembed-f32"
    assert not (variant / "model.safetensors").exists()
    assert (variant / "model.safetensors.part").exists() == part_left


def test_the_install_gives_the_interpreter_lock_back(site, home, tmp_path):
    # The server sends half the weights, then waits for a file that only a
    # thread of this interpreter creates, once it has run while the ".part"
    # file existed: the install cannot finish unless the thread ran meanwhile.
    gate = tmp_path / "gate"
    site.modes["model.safetensors"] = "gate"
    site.extra["model.safetensors"] = {"gate": str(gate)}
    site.route()
    part = home / "models" / "coderankembed-f32" / "model.safetensors.part"
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            if part.exists():
                ticks.append(1)
                if len(ticks) == 20:
                    gate.touch()
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        assert tembic_py.semantic_install("semantic-f32") == str(home / "models" / "coderankembed-f32")
    finally:
        done.set()
        thread.join()
    assert site.server.take_log()[0]["gate_seen"] is True


INTERRUPTED_IN_CHILD = """
import signal, sys, tembic_py
# A job that a shell without job control starts in the background inherits
# SIGINT ignored, and the interpreter keeps that: the handler an interactive
# interpreter has is set here, whatever started the tests.
signal.signal(signal.SIGINT, signal.default_int_handler)
rows = [tuple(r[:3]) + (int(r[3]),) for r in (line.split() for line in sys.argv[2:5])]
tembic_py._encoder_install_settings(rows, ca_file=sys.argv[1])
try:
    tembic_py.semantic_install("semantic-f32", sys.argv[5])
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def interrupt_child_install(site, rows, models, ready, waiting_for):
    """Starts an install of `rows` into `models` in a child interpreter, sends
    it SIGINT once `ready(child)` holds, and returns its stdout and stderr."""
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_IN_CHILD, site.server.ca_file, *rows, str(models)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + WAIT_SECONDS
        while not ready(child):
            if child.poll() is not None:
                pytest.fail(f"the child ended before {waiting_for} (status {child.returncode}): {child.communicate()}")
            assert time.monotonic() < deadline, f"never reached: {waiting_for}"
            time.sleep(0.05)
        child.send_signal(signal.SIGINT)
        try:
            out, err = child.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the child was still running 30 s after SIGINT ({waiting_for})")
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    return out, err


def child_rows(site, urls=None):
    urls = urls or {}
    return [f"{n} {urls.get(n, url)} {sha} {size}" for n, url, sha, size in site.rows()]


def test_ctrl_c_ends_a_download(site, tmp_path):
    # The weights come from a path that only this child requests, and the
    # server never answers it; SIGINT, once that request has come, ends the
    # install with KeyboardInterrupt.
    own = "interrupted/model.safetensors"
    site.server.set_routes({own: {"file": str(site.dir / "model.safetensors"), "mode": "silent"}})
    rows = child_rows(site, {"model.safetensors": site.server.url(own)})
    out, err = interrupt_child_install(site, rows, tmp_path / "models", lambda child: own in site.requested(),
                                       "its request")
    assert out == "interrupted\n", err


def holds_open(pid, path):
    """Whether process `pid` has `path` open."""
    target = os.path.realpath(path)
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                return True
        except OSError:
            pass  # closed meanwhile
    return False


def test_ctrl_c_ends_a_wait_for_the_lock_of_another_install(site, tmp_path):
    # Another install holds the models directory's lock for as long as its
    # download takes; SIGINT, once the child has opened the lock file, ends
    # the child's wait with KeyboardInterrupt, before any request.
    models = tmp_path / "models"
    models.mkdir()
    lock = models / "install.lock"
    with open(lock, "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        out, err = interrupt_child_install(site, child_rows(site), models, lambda child: holds_open(child.pid, lock),
                                           "the lock file")
    assert out == "interrupted\n", err
    assert site.requested() == []


def test_f16_beside_a_verifying_f32_install_converts_from_it(site, home, capfd):
    f32 = home / "models" / "coderankembed-f32"
    f16 = home / "models" / "coderankembed-f16"
    tembic_py.semantic_install("semantic-f32")
    site.requested()
    before = (f32 / "model.safetensors").read_bytes()
    capfd.readouterr()
    assert tembic_py.semantic_install("semantic-f16") == str(f16)
    assert site.requested() == ["tokenizer.json", "config.json"]
    assert notices(capfd) == (download_lines("tokenizer.json", len(site.bodies["tokenizer.json"]))
                              + download_lines("config.json", len(site.bodies["config.json"]))
                              + ["converting from the existing f32 install",
                                 "converting weights to f16 (round-to-nearest-even)\u2026", "f16 weights installed"])
    assert (f32 / "model.safetensors").read_bytes() == before
    assert sorted(os.listdir(f16)) == ["config.json", "model.safetensors", "tokenizer.json"]
    assert tembic_py.semantic_install("semantic-f16") == str(f16)
    assert site.requested() == []
    assert notices(capfd) == ["tokenizer.json already installed (checksum verified)",
                              "config.json already installed (checksum verified)", "f16 weights already installed"]


def test_f16_weights_with_only_metadata_are_converted_again(site, home, capfd):
    f16 = home / "models" / "coderankembed-f16"
    f16.mkdir(parents=True)
    (f16 / "model.safetensors").write_bytes(safetensors_bytes([], metadata={"format": "pt"}))
    capfd.readouterr()
    tembic_py.semantic_install("semantic-f16")
    assert site.requested() == ["tokenizer.json", "config.json", "model.safetensors"]
    lines = notices(capfd)
    assert lines[-3:] == [lines[-3], "converting weights to f16 (round-to-nearest-even)\u2026", "f16 weights installed"]
    assert lines[-3] == "model.safetensors verified and installed"
    header = safetensors.numpy.load_file(str(f16 / "model.safetensors"))
    assert header["w"].dtype == np.float16


def test_f16_values_match_round_to_nearest_even(server, tmp_path, home):
    # A sweep over the binary32 bit patterns (every sign, exponent and a
    # spread of fractions, ties included), then NaNs of both signs.
    finite = np.arange(0, 2**32, 65521, dtype=np.uint64).astype(np.uint32)
    finite = np.concatenate([finite, np.array([0x477FF000, 0x477FE000, 0x33000000, 0x33000001, 0x80000000,
                                               0x3F800000, 0x387FC000, 0x38800000, 0x7F800000, 0xFF800000],
                                              dtype=np.uint32)])
    finite = finite[~np.isnan(finite.view(np.float32))]
    nans = np.array([0x7FC00000, 0x7F800001, 0xFFC00000, 0xFF812345, 0x7FFFFFFF], dtype=np.uint32)
    weights = safetensors_bytes([("values", "F32", [len(finite)], finite.tobytes()),
                                 ("nans", "F32", [len(nans)], nans.tobytes())])
    site = Site(server, tmp_path, weights=weights)
    f16 = home / "models" / "coderankembed-f16"
    tembic_py.semantic_install("semantic-f16")
    assert site.requested() == ["tokenizer.json", "config.json", "model.safetensors"]
    out = safetensors.numpy.load_file(str(f16 / "model.safetensors"))
    with np.errstate(over="ignore"):
        expected = finite.view(np.float32).astype(np.float16).view(np.uint16)
    mismatch = np.nonzero(out["values"].view(np.uint16) != expected)[0]
    assert mismatch.size == 0, [(hex(finite[i]), hex(out["values"].view(np.uint16)[i]), hex(expected[i]))
                                for i in mismatch[:5]]
    assert out["nans"].view(np.uint16).tolist() == [0x7E00, 0x7E00, 0xFE00, 0xFE00, 0x7E00]
    # The downloaded 32-bit copy is gone once converted.
    assert sorted(os.listdir(f16)) == ["config.json", "model.safetensors", "tokenizer.json"]


def test_home_variants(site, tmp_path, monkeypatch):
    d = tmp_path / "d"
    p = tmp_path / "p"
    p.mkdir()
    monkeypatch.setenv("TEMBIC_HOME", str(d))
    assert tembic_py.semantic_enable("semantic-f32") == str(d / "models" / "coderankembed-f32")
    assert (d / "encoder.dir").read_text() == str(d / "models" / "coderankembed-f32") + "\n"
    monkeypatch.delenv("TEMBIC_HOME")
    monkeypatch.setenv("HOME", str(p))
    root = tmp_path / "root"
    assert tembic_py.semantic_enable("semantic-f32", root=str(root)) == str(root / "coderankembed-f32")
    assert (p / ".tembic" / "encoder.dir").read_text() == str(root / "coderankembed-f32") + "\n"
    other = tmp_path / "other"
    tembic_py.semantic_enable("semantic-f32", root=str(other))
    assert (p / ".tembic" / "encoder.dir").read_text() == str(other / "coderankembed-f32") + "\n"
    assert sorted(os.listdir(p / ".tembic")) == ["encoder.dir", "encoder.dir.lock"]
    assert tembic_py.semantic_disable() is True
    assert tembic_py.semantic_disable() is False
    (p / ".tembic" / "encoder.dir").mkdir()
    check_raises(tembic_py.semantic_disable, RuntimeError,
                 f"removing {p / '.tembic' / 'encoder.dir'}: Is a directory")
    monkeypatch.delenv("HOME")
    check_raises(tembic_py.semantic_disable, RuntimeError, "no home directory (set TEMBIC_HOME)")
    check_raises(lambda: tembic_py.semantic_install("semantic-f32"), RuntimeError,
                 "no home directory (set TEMBIC_HOME)")


@pytest.mark.parametrize("variant", ["semantic-f64", "Semantic-F32", " semantic-f32", ""])
@pytest.mark.parametrize("fn", [tembic_py.semantic_install, tembic_py.semantic_enable])
def test_unknown_variant_refused_before_any_request(site, home, fn, variant):
    check_raises(lambda: fn(variant), RuntimeError,
                 f"unknown variant '{variant}': expected semantic-f32 or semantic-f16")
    assert site.requested() == []
    assert not home.exists()


def test_models_directory_rule_and_results(site, home, tmp_path, monkeypatch):
    models = tmp_path / "models-env"
    monkeypatch.setenv("TEMBIC_MODELS_DIR", str(models))
    assert tembic_py.semantic_install("semantic-f32") == str(models / "coderankembed-f32")
    assert tembic_py.semantic_install("semantic-f32", None) == str(models / "coderankembed-f32")
    assert tembic_py.semantic_install("semantic-f32", root=None) == str(models / "coderankembed-f32")
    root = tmp_path / "root"
    assert tembic_py.semantic_install(variant="semantic-f32", root=str(root)) == str(root / "coderankembed-f32")
    assert (tembic_py.semantic_enable("semantic-f32", str(root))
            == tembic_py.semantic_install("semantic-f32", str(root)))
    assert (home / "encoder.dir").read_text() == str(root / "coderankembed-f32") + "\n"
    assert not (home / "models").exists()


def test_dead_proxy_is_ignored_and_gzip_bodies_install(site, home, monkeypatch):
    for var in ["https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"]:
        monkeypatch.setenv(var, "http://127.0.0.1:9")
    site.modes = {n: "gzip" for n in NAMES}
    site.route()
    variant = home / "models" / "coderankembed-f32"
    assert tembic_py.semantic_install("semantic-f32") == str(variant)
    # Each request accepted gzip, so each body came encoded; the digests held for the decoded bytes.
    assert [(e["path"], e["accept_encoding"]) for e in site.server.take_log()] == [(n, "gzip") for n in NAMES]
    for n in NAMES:
        assert (variant / n).read_bytes() == site.bodies[n]


def test_missing_pins_refuse_before_any_request(server, home):
    tembic_py._encoder_install_settings(None, ca_file=server.ca_file)
    server.take_log()
    for fn in [tembic_py.semantic_install, tembic_py.semantic_enable]:
        check_raises(lambda: fn("semantic-f32"), RuntimeError,
                     "the encoder weights are not pinned: this build carries no model hub host")
    assert server.take_log() == []
    assert not home.exists()


@pytest.mark.parametrize("fn, signature, doc", [
    (tembic_py.semantic_install, "(variant, root=None)",
     "Download (or reuse) the pinned weights; returns the installed model directory."),
    (tembic_py.semantic_enable, "(variant, root=None)",
     "Install AND enable globally; returns the installed model directory."),
    (tembic_py.semantic_disable, "()", "Remove the global enable; returns whether anything was enabled."),
])
def test_signatures_and_docs(fn, signature, doc):
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc


def test_argument_errors():
    check_raises(lambda: tembic_py.semantic_install(), TypeError,
                 "semantic_install() missing 1 required positional argument: 'variant'")
    check_raises(lambda: tembic_py.semantic_enable("semantic-f32", 3), TypeError,
                 "'int' object is not an instance of 'str' or 'os.PathLike[str]'", "while processing 'root'")
    check_raises(lambda: tembic_py.semantic_disable(1), TypeError,
                 "tembic_py.semantic_disable() takes no arguments (1 given)")


INSTALL_IN_CHILD = """
import sys, tembic_py
rows = [tuple(r[:3]) + (int(r[3]),) for r in (line.split() for line in sys.argv[3:6])]
tembic_py._encoder_install_settings(rows, ca_file=sys.argv[2])
print(tembic_py.semantic_install(sys.argv[1], sys.argv[6]))
"""


def test_concurrent_installs_into_one_models_directory_both_succeed(site, tmp_path):
    # Two processes install into one models directory at once; the lock file
    # there keeps them out of each other's ".part" files.
    rows = [f"{n} {site.server.url(n)} {hashlib.sha256(site.bodies[n]).hexdigest()} {len(site.bodies[n])}"
            for n in NAMES]
    models = tmp_path / "shared-models"
    env = {k: v for k, v in os.environ.items() if k != "TEMBIC_MODELS_DIR"}
    children = [subprocess.Popen([sys.executable, "-c", INSTALL_IN_CHILD, variant, site.server.ca_file, *rows,
                                  str(models)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                for variant in ["semantic-f32", "semantic-f32", "semantic-f16"]]
    for child in children:
        out, err = child.communicate(timeout=WAIT_SECONDS)
        assert child.returncode == 0, err
        assert out.strip().startswith(str(models / "coderankembed-f"))
    for n in NAMES:
        assert (models / "coderankembed-f32" / n).read_bytes() == site.bodies[n]
    assert holds_only_f16(models / "coderankembed-f16" / "model.safetensors")
    assert sorted(os.listdir(models)) == ["coderankembed-f16", "coderankembed-f32", "install.lock"]


def holds_only_f16(path):
    return all(t.dtype == np.float16 for t in safetensors.numpy.load_file(str(path)).values())


# ---- the awaitables install and enable ------------------------------------------

def run_loop(coro):
    # Debug mode makes the loop refuse any future operation off its thread.
    return asyncio.run(asyncio.wait_for(coro, WAIT_SECONDS), debug=True)


@pytest.mark.parametrize("variant", ["semantic-f64", "Semantic-F32", ""])
@pytest.mark.parametrize("fn", [tembic_py.install, tembic_py.enable])
def test_awaited_unknown_variant_fails_with_the_type_name_in_front(site, home, fn, variant):
    async def main():
        fut = fn(variant)
        assert isinstance(fut, asyncio.Future)
        with pytest.raises(BaseException) as info:
            await fut
        return info.value

    err = run_loop(main())
    assert type(err) is RuntimeError
    assert str(err) == f"RuntimeError: unknown variant '{variant}': expected semantic-f32 or semantic-f16"
    assert site.requested() == []
    assert not home.exists()


@pytest.mark.parametrize("variant", ["semantic-f32", "semantic-f16"])
def test_awaited_install_and_enable_give_the_twins_directories(site, home, tmp_path, variant):
    root = tmp_path / "root"

    async def main():
        return await tembic_py.install(variant), await tembic_py.enable(variant, root=str(root))

    installed, enabled = run_loop(main())
    assert (home / "encoder.dir").read_text() == enabled + "\n"
    assert sorted(os.listdir(installed)) == sorted(os.listdir(enabled)) == sorted(NAMES)
    assert site.requested()  # the awaitables downloaded; the twins below only verify
    assert tembic_py.semantic_install(variant) == installed
    assert tembic_py.semantic_enable(variant, str(root)) == enabled
    assert site.requested() == []
    assert (home / "encoder.dir").read_text() == enabled + "\n"


def test_awaited_failure_is_the_installers_message(site, home):
    site.modes["model.safetensors"] = "404"
    site.route()

    async def main():
        with pytest.raises(BaseException) as info:
            await tembic_py.enable("semantic-f32")
        return info.value

    err = run_loop(main())
    assert type(err) is RuntimeError
    assert str(err) == (f"downloading {site.server.url('model.safetensors')}: "
                        "The requested URL returned error: 404")
    assert not (home / "encoder.dir").exists()


def test_a_task_on_the_loop_keeps_ticking_during_the_download(site, home, tmp_path):
    # The server sends half the weights, then waits for a file that only the
    # ticking task creates, once it has ticked while the ".part" file of the
    # download existed: the install cannot finish unless the loop ran during it.
    gate = tmp_path / "gate"
    site.modes["model.safetensors"] = "gate"
    site.extra["model.safetensors"] = {"gate": str(gate)}
    site.route()
    part = home / "models" / "coderankembed-f32" / "model.safetensors.part"
    ticks_before_gate = 20

    async def ticker(fut, ticks):
        while not fut.done():
            if part.exists():
                ticks.append(1)
                if len(ticks) == ticks_before_gate:
                    gate.touch()
            await asyncio.sleep(0.001)

    async def main():
        fut = tembic_py.install("semantic-f32")
        ticks = []
        await asyncio.gather(ticker(fut, ticks), fut)
        return fut.result(), len(ticks)

    model_dir, ticks = run_loop(main())
    assert model_dir == str(home / "models" / "coderankembed-f32")
    assert ticks >= ticks_before_gate
    log = site.server.take_log()
    assert [e["path"] for e in log] == NAMES
    assert log[0]["gate_seen"] is True
    assert (home / "models" / "coderankembed-f32" / "model.safetensors").read_bytes() == site.bodies["model.safetensors"]


def test_awaitable_signatures_docs_and_argument_errors():
    docs = {
        tembic_py.install: "`await tembic.install(variant, root=None)` \u2014 download + install the encoder "
                           "weights\n(hundreds of megabytes) without blocking the loop; returns the model directory.",
        tembic_py.enable: "`await tembic.enable(variant, root=None)` \u2014 install AND enable globally; returns "
                          "the\nmodel directory.",
    }
    for fn, doc in docs.items():
        assert str(inspect.signature(fn)) == "(variant, root=None)"
        assert fn.__doc__ == doc

    async def main():
        check_raises(lambda: tembic_py.install(), TypeError,
                     "install() missing 1 required positional argument: 'variant'")
        check_raises(lambda: tembic_py.enable("semantic-f32", 3), TypeError,
                     "'int' object is not an instance of 'str' or 'os.PathLike[str]'", "while processing 'root'")
        check_raises(lambda: tembic_py.install(b"semantic-f32"), TypeError,
                     "'bytes' object is not an instance of 'str'", "while processing 'variant'")

    run_loop(main())
    for fn in [tembic_py.install, tembic_py.enable]:
        check_raises(lambda: fn("semantic-f32"), RuntimeError, "no running event loop")
