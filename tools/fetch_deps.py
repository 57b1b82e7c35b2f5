#!/usr/bin/env python3
"""Fetch the native C dependencies pinned in deps/lock.json and describe them for the build.

Every package (tree-sitter runtime, BLAKE3, the grammars) is fetched through its
registry's own client (npm, cargo, pip), checked against the SHA-256 in the lock
file and extracted into a cache outside the work tree:

    $TEMBIC_DEPS_CACHE, else ${XDG_CACHE_HOME:-$HOME/.cache}/tembic-deps
        src/<registry>-<name>-<version>/   one package, its top directory stripped

A lock entry may name patches (files in deps/patches/, unified diffs against
the package root) with the SHA-256 of every file they produce; they are applied
right after extraction into a directory of its own (the key gains the patches'
digest), and a result that differs from the recorded checksum fails the fetch.

Then DIR/deps.cmake and DIR/deps.json list the absolute source and include paths.
When everything is cached already, no client is started and nothing touches the
network. Package install scripts are never run.

    python3 tools/fetch_deps.py --out DIR     fetch what is missing, write DIR/deps.*
    python3 tools/fetch_deps.py --pin         fetch entries whose sha256 is empty and
                                              record the observed checksum in the lock
"""

from __future__ import annotations

import argparse
import concurrent.futures
import glob
import hashlib
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
DEFAULT_LOCK = REPO / "deps" / "lock.json"
PATCH_DIR = REPO / "deps" / "patches"
STAMP = ".tembic-complete"
REGISTRIES = ("npm", "crate", "pypi")
CLIENT_TIMEOUT = 900  # seconds for one registry client call
STALE_TEMP_SECONDS = 6 * 3600

# Archive members never needed for a build: prebuilt binaries and wasm files
# that npm grammar packages ship beside their sources.
SKIP_DIRS = {"prebuilds"}
SKIP_SUFFIXES = (".node", ".wasm")

NAME_RE = re.compile(r"^(@[A-Za-z0-9._-]+/)?[A-Za-z0-9._-]+$")
VERSION_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9.+_-]*$")
SHA_RE = re.compile(r"^[0-9a-f]{64}$")
LANG_RE = re.compile(r"^[a-z][a-z0-9_]*$")

X86_MACHINES = ("x86_64", "amd64", "i386", "i486", "i586", "i686", "x86")
ARM64_MACHINES = ("aarch64", "arm64")


class FetchError(Exception):
    pass


def log(msg: str) -> None:
    print(f"fetch_deps: {msg}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- lock file


def rel_path(value, what: str) -> str:
    """A relative path inside a package; '' means the package root."""
    if not isinstance(value, str):
        raise FetchError(f"lock file: {what} must be a string")
    if value in ("", "."):
        return ""
    p = Path(value)
    if p.is_absolute() or ".." in p.parts or "\\" in value:
        raise FetchError(f"lock file: {what} {value!r} must be a relative path inside the package")
    return p.as_posix()


def str_list(entry: dict, key: str, what: str, default=None) -> list[str]:
    value = entry.get(key, default)
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        raise FetchError(f"lock file: {what}: {key!r} must be a list of strings")
    return value


class Package:
    """One registry archive; several lock entries may share it (tsx and typescript)."""

    def __init__(self, entry: dict, what: str):
        registry = entry.get("registry")
        name = entry.get("package")
        version = entry.get("version")
        sha = entry.get("sha256", "")
        if registry not in REGISTRIES:
            raise FetchError(f"lock file: {what}: registry must be one of {', '.join(REGISTRIES)}")
        if not isinstance(name, str) or not NAME_RE.match(name) or (registry != "npm" and name.startswith("@")):
            raise FetchError(f"lock file: {what}: bad package name {name!r}")
        if not isinstance(version, str) or not VERSION_RE.match(version):
            raise FetchError(f"lock file: {what}: bad version {version!r}")
        if not isinstance(sha, str) or not (sha == "" or SHA_RE.match(sha)):
            raise FetchError(f"lock file: {what}: sha256 must be 64 lowercase hex digits")
        self.registry = registry
        self.name = name
        self.version = version
        self.sha256 = sha
        self.patches = read_patches(entry, what)
        self.entries = [entry]

    @property
    def key(self) -> str:
        base = f"{self.registry}-{self.name.lstrip('@').replace('/', '+')}-{self.version}"
        if not self.patches:
            return base
        h = hashlib.sha256()
        for patch in self.patches:
            h.update(patch.name.encode() + b"\0" + patch.text.encode() + b"\0")
        return f"{base}+patched-{h.hexdigest()[:12]}"

    @property
    def label(self) -> str:
        return f"{self.registry} {self.name} {self.version}"


# ---------------------------------------------------------------- patches


class Patch:
    """One unified diff from deps/patches/ and the checksums of the files it produces."""

    def __init__(self, name: str, text: str, results: dict[str, str], record: dict):
        self.name = name
        self.text = text
        self.results = results
        self.record = record


def read_patches(entry: dict, what: str) -> list[Patch]:
    value = entry.get("patches", [])
    if not isinstance(value, list):
        raise FetchError(f"lock file: {what}: 'patches' must be a list")
    patches = []
    for rec in value:
        name = rec.get("file") if isinstance(rec, dict) else None
        if not isinstance(name, str) or not NAME_RE.match(name) or not name.endswith(".patch"):
            raise FetchError(f"lock file: {what}: each patch needs a 'file' naming a .patch in deps/patches")
        results = rec.get("sha256", {})
        if not isinstance(results, dict) or not all(
                isinstance(v, str) and (v == "" or SHA_RE.match(v)) for v in results.values()):
            raise FetchError(f"lock file: {what}: patch {name}: 'sha256' must map files to checksums")
        try:
            text = (PATCH_DIR / name).read_text(encoding="utf-8")
        except OSError as e:
            raise FetchError(f"{what}: cannot read patch {name}: {e.strerror}") from None
        patches.append(Patch(name, text, {rel_path(k, f"{what}: patch {name}"): v for k, v in results.items()}, rec))
    return patches


HUNK_RE = re.compile(r"^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@")


def parse_patch(patch: Patch) -> dict[str, list[tuple[int, list[str], list[str]]]]:
    """File -> hunks (old start line, old lines, new lines) of a unified diff."""
    files: dict[str, list[tuple[int, list[str], list[str]]]] = {}
    lines = patch.text.splitlines()
    i = 0
    current: list | None = None
    while i < len(lines):
        line = lines[i]
        if line.startswith("--- "):
            if i + 1 >= len(lines) or not lines[i + 1].startswith("+++ "):
                raise FetchError(f"patch {patch.name}: '---' without '+++' at line {i + 1}")
            target = lines[i + 1][4:].split("\t")[0]
            if not target.startswith("b/"):
                raise FetchError(f"patch {patch.name}: target {target!r} must start with 'b/'")
            current = files.setdefault(rel_path(target[2:], f"patch {patch.name}"), [])
            i += 2
            continue
        m = HUNK_RE.match(line)
        if m and current is not None:
            old_count = int(m.group(2) or "1")
            new_count = int(m.group(4) or "1")
            old: list[str] = []
            new: list[str] = []
            i += 1
            while len(old) < old_count or len(new) < new_count:
                if i >= len(lines):
                    raise FetchError(f"patch {patch.name}: hunk at line {m.group(1)} is cut short")
                body = lines[i]
                tag, rest = (body[:1], body[1:]) if body else (" ", "")
                if tag == " ":
                    old.append(rest)
                    new.append(rest)
                elif tag == "-":
                    old.append(rest)
                elif tag == "+":
                    new.append(rest)
                elif tag != "\\":
                    raise FetchError(f"patch {patch.name}: unexpected line {i + 1}")
                i += 1
            current.append((int(m.group(1)), old, new))
            continue
        i += 1
    if not files:
        raise FetchError(f"patch {patch.name} changes no file")
    return files


def apply_patches(pkg: Package, top: Path) -> None:
    """Applies the package's patches inside its extracted tree, exactly (no fuzz)."""
    for patch in pkg.patches:
        for rel, hunks in parse_patch(patch).items():
            path = top / rel
            try:
                text = path.read_bytes().decode("utf-8")
            except (OSError, UnicodeDecodeError) as e:
                raise FetchError(f"{pkg.label}: patch {patch.name}: cannot read {rel}: {e}") from None
            lines = text.split("\n")
            shift = 0
            for start, old, new in hunks:
                at = start - 1 + shift
                if lines[at:at + len(old)] != old:
                    raise FetchError(f"{pkg.label}: patch {patch.name} does not apply to {rel} at line {start}")
                lines[at:at + len(old)] = new
                shift += len(new) - len(old)
            path.write_bytes("\n".join(lines).encode("utf-8"))
    check_patched(pkg, top)


def unpinned_patches(pkg: Package) -> list[str]:
    """Files that a patch changes but whose resulting checksum is not recorded."""
    return [f"{patch.name}: {rel}" for patch in pkg.patches for rel in parse_patch(patch)
            if not patch.results.get(rel)]


def check_patched(pkg: Package, top: Path) -> None:
    """Compares the patched files with their recorded checksums; records missing ones."""
    for patch in pkg.patches:
        for rel in parse_patch(patch):
            got = sha256_of(top / rel)
            want = patch.results.get(rel, "")
            if want and got != want:
                raise FetchError(f"{pkg.label}: patch {patch.name} gave {rel} with sha256 {got}, "
                                 f"the lock file has {want}")
            if not want:
                patch.results[rel] = got
                patch.record.setdefault("sha256", {})[rel] = got


def load_lock(path: Path) -> dict:
    try:
        with open(path, encoding="utf-8") as f:
            lock = json.load(f)
    except OSError as e:
        raise FetchError(f"cannot read lock file {path}: {e.strerror}") from None
    except json.JSONDecodeError as e:
        raise FetchError(f"lock file {path} is not valid JSON: {e}") from None
    if not isinstance(lock, dict):
        raise FetchError("lock file: top level must be an object")
    for key in ("runtime", "blake3"):
        if not isinstance(lock.get(key), dict):
            raise FetchError(f"lock file: {key!r} must be an object")
    if not isinstance(lock.get("grammars"), list) or not lock["grammars"]:
        raise FetchError("lock file: 'grammars' must be a non-empty list")
    seen = set()
    for g in lock["grammars"]:
        if not isinstance(g, dict):
            raise FetchError("lock file: each grammar must be an object")
        lang = g.get("lang")
        if not isinstance(lang, str) or not LANG_RE.match(lang):
            raise FetchError(f"lock file: bad grammar lang {lang!r}")
        if lang in seen:
            raise FetchError(f"lock file: grammar {lang!r} listed twice")
        seen.add(lang)
        if g.get("entry") != f"tree_sitter_{lang}":
            raise FetchError(f"lock file: grammar {lang!r}: entry must be 'tree_sitter_{lang}'")
    return lock


def collect_packages(lock: dict) -> dict[str, Package]:
    packages: dict[str, Package] = {}
    entries = [("runtime", lock["runtime"]), ("blake3", lock["blake3"])]
    entries += [(f"grammar {g['lang']}", g) for g in lock["grammars"]]
    for what, entry in entries:
        pkg = Package(entry, what)
        have = packages.get(pkg.key)
        if have is None:
            packages[pkg.key] = pkg
        elif have.sha256 and pkg.sha256 and have.sha256 != pkg.sha256:
            raise FetchError(f"lock file: {pkg.label} is listed with two different sha256 values")
        else:
            have.sha256 = have.sha256 or pkg.sha256
            have.entries.append(entry)
    return packages


def dump_lock(lock: dict) -> str:
    """The lock file's own layout: one line per grammar, so a bump is a one-line diff."""
    out = ["{"]
    for key in ("runtime", "blake3"):
        out.append(f'  "{key}": {json.dumps(lock[key])},')
    rest = [k for k in lock if k not in ("runtime", "blake3", "grammars")]
    for key in rest:
        out.append(f'  "{key}": {json.dumps(lock[key])},')
    out.append('  "grammars": [')
    lines = [f"    {json.dumps(g)}" for g in lock["grammars"]]
    out.append(",\n".join(lines))
    out.append("  ]")
    out.append("}")
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------- cache


def cache_root() -> Path:
    env = os.environ.get("TEMBIC_DEPS_CACHE")
    if env:
        root = Path(env)
    else:
        xdg = os.environ.get("XDG_CACHE_HOME")
        base = Path(xdg) if xdg else Path.home() / ".cache"
        root = base / "tembic-deps"
    return root.expanduser().resolve()


def read_stamp(pkg_dir: Path) -> str | None:
    try:
        with open(pkg_dir / STAMP, encoding="utf-8") as f:
            return json.load(f).get("sha256")
    except (OSError, ValueError, AttributeError):
        return None


def is_complete(pkg: Package, pkg_dir: Path) -> bool:
    sha = read_stamp(pkg_dir)
    return sha is not None and (not pkg.sha256 or sha == pkg.sha256)


def sha256_of(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


# ---------------------------------------------------------------- registry clients


def run_client(cmd: list[str], cwd: Path, pkg: Package, env: dict | None = None) -> None:
    exe = shutil.which(cmd[0])
    if exe is None:
        raise FetchError(f"{cmd[0]} not found on PATH (needed to fetch {pkg.label})")
    full_env = dict(os.environ)
    full_env.update(env or {})
    try:
        r = subprocess.run([exe] + cmd[1:], cwd=cwd, env=full_env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise FetchError(f"{cmd[0]} timed out after {CLIENT_TIMEOUT}s fetching {pkg.label}") from None
    if r.returncode != 0:
        tail = "\n".join((r.stderr or r.stdout).strip().splitlines()[-8:])
        raise FetchError(f"{' '.join(cmd[:2])} failed for {pkg.label} (exit {r.returncode}):\n{tail}")


def single_file(directory: Path, patterns: tuple[str, ...], pkg: Package) -> Path:
    found = [Path(p) for pat in patterns for p in glob.glob(str(directory / pat))]
    if len(found) != 1:
        raise FetchError(f"expected one archive for {pkg.label} in {directory}, found {len(found)}")
    return found[0]


def download_npm(pkg: Package, tmp: Path) -> Path:
    run_client(["npm", "pack", f"{pkg.name}@{pkg.version}", "--pack-destination", str(tmp),
                "--ignore-scripts", "--loglevel", "error"], tmp, pkg,
               env={"npm_config_ignore_scripts": "true", "npm_config_fund": "false",
                    "npm_config_audit": "false", "npm_config_update_notifier": "false"})
    return single_file(tmp, ("*.tgz",), pkg)


# cargo holds one lock over its package cache, so its runs go one at a time.
CARGO_LOCK = threading.Lock()


def cargo_home() -> Path:
    env = os.environ.get("CARGO_HOME")
    return Path(env) if env else Path.home() / ".cargo"


def cargo_cached(pkg: Package) -> list[Path]:
    pattern = cargo_home() / "registry" / "cache" / "*" / f"{pkg.name}-{pkg.version}.crate"
    return [Path(p) for p in sorted(glob.glob(str(pattern)))]


def download_crate(pkg: Package, tmp: Path) -> Path:
    def pick(paths: list[Path]) -> Path | None:
        for p in paths:
            if not pkg.sha256 or sha256_of(p) == pkg.sha256:
                return p
        return paths[0] if paths else None  # a mismatch is reported by the caller

    found = pick(cargo_cached(pkg))
    if found is None:
        proj = tmp / "fetch"
        (proj / "src").mkdir(parents=True)
        (proj / "src" / "lib.rs").write_text("")
        (proj / "Cargo.toml").write_text(
            '[package]\nname = "tembic-dep-fetch"\nversion = "0.0.0"\nedition = "2021"\n'
            'publish = false\n\n[workspace]\n\n[dependencies]\n'
            f'{pkg.name} = "={pkg.version}"\n')
        with CARGO_LOCK:
            run_client(["cargo", "fetch", "--quiet", "--manifest-path", str(proj / "Cargo.toml")],
                       proj, pkg, env={"CARGO_TERM_COLOR": "never"})
        found = pick(cargo_cached(pkg))
        if found is None:
            raise FetchError(f"cargo fetch did not leave {pkg.name}-{pkg.version}.crate in {cargo_home()}")
    dest = tmp / found.name
    shutil.copyfile(found, dest)
    return dest


def download_pypi(pkg: Package, tmp: Path) -> Path:
    # pip reads an sdist's metadata through the package's build backend, so this
    # runs the package's setup code; npm and crates need no such step.
    dl = tmp / "dl"
    dl.mkdir()
    run_client([sys.executable, "-m", "pip", "download", "--no-deps", "--no-binary", ":all:",
                "--disable-pip-version-check", "--quiet", f"{pkg.name}=={pkg.version}", "-d", str(dl)],
               tmp, pkg)
    return single_file(dl, ("*.tar.gz",), pkg)


DOWNLOADERS = {"npm": download_npm, "crate": download_crate, "pypi": download_pypi}


# ---------------------------------------------------------------- extraction


def wanted(parts: tuple[str, ...]) -> bool:
    if any(p in SKIP_DIRS for p in parts[:-1]):
        return False
    return not parts[-1].endswith(SKIP_SUFFIXES)


def extract(archive: Path, dest_parent: Path, pkg: Package) -> Path:
    """Extract a .tar.gz whose members share one top directory; return that directory."""
    try:
        tf = tarfile.open(archive, "r:gz")
    except (tarfile.TarError, OSError) as e:
        raise FetchError(f"cannot open archive of {pkg.label}: {e}") from None
    with tf:
        members = []
        tops = set()
        for m in tf.getmembers():
            parts = Path(m.name).parts
            if not parts or m.name.startswith("/") or ".." in parts:
                raise FetchError(f"archive of {pkg.label} has an unsafe member {m.name!r}")
            if parts[0] == ".":
                parts = parts[1:]
                if not parts:
                    continue
            tops.add(parts[0])
            if len(parts) > 1 and not wanted(parts[1:]):
                continue
            if not (m.isfile() or m.isdir()):
                if hasattr(tarfile, "data_filter") and (m.issym() or m.islnk()):
                    pass  # checked by the data filter below
                else:
                    raise FetchError(f"archive of {pkg.label} has a special member {m.name!r}")
            members.append(m)
        if len(tops) != 1:
            raise FetchError(f"archive of {pkg.label} does not have exactly one top directory")
        try:
            if hasattr(tarfile, "data_filter"):
                tf.extractall(dest_parent, members=members, filter="data")
            else:
                tf.extractall(dest_parent, members=members)
        except (tarfile.TarError, OSError) as e:
            raise FetchError(f"cannot extract archive of {pkg.label}: {e}") from None
    return dest_parent / tops.pop()


def fetch_one(pkg: Package, root: Path) -> str:
    """Fetch, verify and extract one package; return the observed sha256."""
    final = root / "src" / pkg.key
    tmp_root = root / "tmp"
    tmp_root.mkdir(parents=True, exist_ok=True)
    tmp = Path(tempfile.mkdtemp(prefix=pkg.key + ".", dir=tmp_root))
    try:
        archive = DOWNLOADERS[pkg.registry](pkg, tmp)
        observed = sha256_of(archive)
        if pkg.sha256 and observed != pkg.sha256:
            raise FetchError(f"checksum mismatch for {pkg.label}: lock file has {pkg.sha256}, "
                             f"the registry client gave {observed}")
        out = tmp / "out"
        out.mkdir()
        top = extract(archive, out, pkg)
        apply_patches(pkg, top)
        with open(top / STAMP, "w", encoding="utf-8") as f:
            json.dump({"package": pkg.label, "sha256": observed}, f)
        if final.exists():
            if read_stamp(final) == observed:
                return observed  # another run finished it meanwhile
            shutil.rmtree(final)  # an interrupted or stale extraction
        final.parent.mkdir(parents=True, exist_ok=True)
        try:
            os.rename(top, final)
        except OSError:
            if not (final.exists() and read_stamp(final) == observed):
                raise
        size = archive.stat().st_size
        log(f"fetched {pkg.label} ({size / 1e6:.1f} MB)")
        return observed
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def remove_stale_temps(tmp_root: Path) -> None:
    """Drop work dirs left by runs that were killed; a live run's dirs are recent."""
    try:
        entries = list(os.scandir(tmp_root))
    except OSError:
        return
    now = time.time()
    for e in entries:
        try:
            if now - e.stat(follow_symlinks=False).st_mtime > STALE_TEMP_SECONDS:
                if e.is_dir(follow_symlinks=False):
                    shutil.rmtree(e.path, ignore_errors=True)
                else:
                    os.unlink(e.path)
        except OSError:
            pass


def ensure_packages(packages: dict[str, Package], root: Path, jobs: int) -> dict[str, str]:
    missing = [p for p in packages.values() if not is_complete(p, root / "src" / p.key)]
    for p in packages.values():
        if p not in missing:
            check_patched(p, root / "src" / p.key)
    observed: dict[str, str] = {}
    if not missing:
        return observed
    remove_stale_temps(root / "tmp")
    errors = []
    workers = max(1, min(jobs, len(missing)))
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        futures = {pool.submit(fetch_one, p, root): p for p in missing}
        for fut in concurrent.futures.as_completed(futures):
            pkg = futures[fut]
            try:
                observed[pkg.key] = fut.result()
            except FetchError as e:
                errors.append(str(e))
            except OSError as e:
                errors.append(f"{pkg.label}: {e}")
    if errors:
        raise FetchError("\n".join(sorted(errors)))
    return observed


# ---------------------------------------------------------------- outputs


def package_dir(root: Path, entry: dict, what: str) -> Path:
    pkg = Package(entry, what)
    d = root / "src" / pkg.key
    sub = rel_path(entry.get("subdir", ""), f"{what}: subdir")
    return d / sub if sub else d


def existing(base: Path, rels: list[str], what: str, kind: str = "file") -> list[str]:
    paths = []
    for r in rels:
        rel = rel_path(r, what)
        p = base / rel if rel else base
        ok = p.is_file() if kind == "file" else p.is_dir()
        if not ok:
            raise FetchError(f"{what}: {kind} {p} is missing from the package")
        paths.append(str(p))
    return paths


def host_arch() -> str:
    m = platform.machine().lower()
    if m in X86_MACHINES:
        return "x86"
    if m in ARM64_MACHINES:
        return "arm64"
    return "other"


def describe(lock: dict, root: Path) -> dict:
    rt = lock["runtime"]
    rt_dir = package_dir(root, rt, "runtime")
    runtime = {
        "package": Package(rt, "runtime").label,
        "sources": existing(rt_dir, str_list(rt, "sources", "runtime"), "runtime"),
        "includes": existing(rt_dir, str_list(rt, "includes", "runtime"), "runtime", "dir"),
        "defines": str_list(rt, "defines", "runtime", []),
    }

    b3 = lock["blake3"]
    b3_dir = package_dir(root, b3, "blake3")
    x86 = b3.get("x86_sources", {})
    if not isinstance(x86, dict) or not all(isinstance(v, list) for v in x86.values()):
        raise FetchError("lock file: blake3: 'x86_sources' must map file names to flag lists")
    blake3 = {
        "package": Package(b3, "blake3").label,
        "sources": existing(b3_dir, str_list(b3, "sources", "blake3"), "blake3"),
        "includes": existing(b3_dir, str_list(b3, "includes", "blake3", ["."]), "blake3", "dir"),
        "defines": str_list(b3, "defines", "blake3", []),
        "x86_sources": {p: list(x86[r]) for r, p in zip(x86, existing(b3_dir, list(x86), "blake3"))},
        "arm64_sources": existing(b3_dir, str_list(b3, "arm64_sources", "blake3", []), "blake3"),
    }

    grammars = []
    for g in lock["grammars"]:
        what = f"grammar {g['lang']}"
        gdir = package_dir(root, g, what)
        includes = str_list(g, "includes", what, ["src"])
        grammars.append({
            "lang": g["lang"],
            "entry": g["entry"],
            "package": Package(g, what).label,
            "dir": str(gdir),
            "sources": existing(gdir, str_list(g, "sources", what), what),
            "includes": existing(gdir, includes, what, "dir"),
            "defines": str_list(g, "defines", what, []),
        })
    return {"cache": str(root), "runtime": runtime, "blake3": blake3, "grammars": grammars}


def cmake_escape(value: str) -> str:
    if ";" in value or "\n" in value:
        raise FetchError(f"{value!r} cannot be written to CMake (contains ';' or a newline)")
    return value.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$")


def cmake_str(value: str) -> str:
    return '"' + cmake_escape(value) + '"'


def cmake_list(values: list[str]) -> str:
    return '"' + ";".join(cmake_escape(v) for v in values) + '"'


def render_cmake(info: dict) -> str:
    rt, b3 = info["runtime"], info["blake3"]
    out = [
        "# Generated by tools/fetch_deps.py from deps/lock.json. Do not edit.",
        f"set(TEMBIC_DEPS_CACHE {cmake_str(info['cache'])})",
        f"set(TEMBIC_TS_RUNTIME_SOURCES {cmake_list(rt['sources'])})",
        f"set(TEMBIC_TS_RUNTIME_INCLUDES {cmake_list(rt['includes'])})",
        f"set(TEMBIC_TS_RUNTIME_DEFINES {cmake_list(rt['defines'])})",
        f"set(TEMBIC_BLAKE3_SOURCES {cmake_list(b3['sources'])})",
        f"set(TEMBIC_BLAKE3_INCLUDES {cmake_list(b3['includes'])})",
        f"set(TEMBIC_BLAKE3_DEFINES {cmake_list(b3['defines'])})",
        "# BLAKE3's SIMD files each need their own instruction-set flags; source file",
        "# properties apply to targets of the directory that includes this file.",
        'if(CMAKE_SYSTEM_PROCESSOR MATCHES "^([xX]86_64|AMD64|amd64|x64|i[3-6]86|x86)$")',
    ]
    for path, flags in b3["x86_sources"].items():
        out.append(f"  list(APPEND TEMBIC_BLAKE3_SOURCES {cmake_str(path)})")
        out.append(f"  set_source_files_properties({cmake_str(path)} PROPERTIES COMPILE_OPTIONS "
                   f"{cmake_list(flags)})")
    out.append('elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")')
    for path in b3["arm64_sources"]:
        out.append(f"  list(APPEND TEMBIC_BLAKE3_SOURCES {cmake_str(path)})")
    out.append("endif()")
    for g in info["grammars"]:
        srcs = " ".join(cmake_str(s) for s in g["sources"])
        incs = " ".join(cmake_str(i) for i in g["includes"])
        defs = "".join(" " + cmake_str(d) for d in g["defines"])
        defs = f" DEFINES{defs}" if defs else ""
        out.append(f"tembic_add_grammar({g['lang']} ENTRY {g['entry']} SOURCES {srcs} INCLUDES {incs}{defs})")
    return "\n".join(out) + "\n"


def render_json(info: dict) -> str:
    arch = host_arch()
    b3 = dict(info["blake3"])
    sources = list(b3["sources"])
    flags: dict[str, list[str]] = {}
    if arch == "x86":
        sources += list(b3["x86_sources"])
        flags = b3["x86_sources"]
    elif arch == "arm64":
        sources += b3["arm64_sources"]
    blake3 = {"package": b3["package"], "sources": sources, "includes": b3["includes"],
              "defines": b3["defines"], "source_flags": flags}
    doc = {"cache": info["cache"], "runtime": info["runtime"], "blake3": blake3,
           "grammars": info["grammars"]}
    return json.dumps(doc, indent=2) + "\n"


def write_if_changed(path: Path, text: str) -> None:
    try:
        if path.read_text(encoding="utf-8") == text:
            return
    except OSError:
        pass
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(text, encoding="utf-8")
    os.replace(tmp, path)


# ---------------------------------------------------------------- main


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description="Fetch the pinned native dependencies into the cache.")
    ap.add_argument("--out", type=Path, help="directory for deps.cmake and deps.json")
    ap.add_argument("--lock", type=Path, default=DEFAULT_LOCK, help="lock file (default: deps/lock.json)")
    ap.add_argument("--pin", action="store_true",
                    help="fetch entries whose sha256 is empty and write the observed checksum into the lock file")
    ap.add_argument("-j", "--jobs", type=int, default=8, help="parallel fetches (default 8)")
    args = ap.parse_args(argv)
    if args.out is None and not args.pin:
        ap.error("--out DIR is required (or --pin)")
    try:
        lock = load_lock(args.lock)
        packages = collect_packages(lock)
        if not args.pin:
            unpinned = [p.label for p in packages.values() if not p.sha256]
            unpinned += [f"{p.label} (patch {u})" for p in packages.values() for u in unpinned_patches(p)]
            if unpinned:
                raise FetchError(f"lock file has no sha256 for {', '.join(unpinned)} (run with --pin to record it)")
        root = cache_root()
        unpinned_before = {p.key: unpinned_patches(p) for p in packages.values()}
        observed = ensure_packages(packages, root, args.jobs)
        if args.pin:
            changed = any(unpinned_before.values())
            for pkg in packages.values():
                sha = observed.get(pkg.key) or read_stamp(root / "src" / pkg.key)
                for entry in pkg.entries:
                    if not entry.get("sha256"):
                        entry["sha256"] = sha
                        changed = True
            if changed:
                write_if_changed(args.lock, dump_lock(lock))
                log(f"recorded checksums in {args.lock}")
        if args.out is not None:
            info = describe(lock, root)
            args.out.mkdir(parents=True, exist_ok=True)
            write_if_changed(args.out / "deps.cmake", render_cmake(info))
            write_if_changed(args.out / "deps.json", render_json(info))
    except FetchError as e:
        for line in str(e).splitlines():
            log(f"error: {line}")
        return 1
    except OSError as e:
        log(f"error: {e}")
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
