#!/usr/bin/env bash
# Runs pytest against a module built with ASan and UBSan (-DTEMBIC_SANITIZE=ON):
# the interpreter is started with the compiler's sanitizer runtimes preloaded
# (ASan must come first in the process) and finds the module in BUILD_DIR
# ahead of any installed one. After the tests, a leak check fails the run on
# any leak not suppressed by name in tests/python/lsan.supp (which names only
# others' code), so a leak of the module's is reported.
#   tools/run_sanitized_python.sh BUILD_DIR [PYTEST ARGS...]
set -euo pipefail
build=$(cd "$1" && pwd)
shift
cd "$(dirname "$0")/.."
module=("$build"/tembic_py*.so)
[ -e "${module[0]}" ] || { echo "run_sanitized_python.sh: no tembic_py module in $build" >&2; exit 1; }

cc=${CC:-gcc}
preload=""
for lib in libasan.so libubsan.so; do
  path=$("$cc" -print-file-name="$lib")
  [ -e "$path" ] || { echo "run_sanitized_python.sh: $cc has no $lib" >&2; exit 1; }
  preload+="${preload:+ }$path"
done
# The interpreter itself, not a wrapper script that would start under the
# preload too.
python=$(python3 -c 'import sys; print(sys.executable)')

# Every object the interpreter allocates goes through malloc, so the leak
# check sees (and scans) them rather than the interpreter's private arenas.
export PYTHONMALLOC=malloc
export UBSAN_OPTIONS=print_stacktrace=1:suppressions="$PWD/tests/python/ubsan.supp"
export LSAN_OPTIONS=suppressions="$PWD/tests/python/lsan.supp"
export PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}"
# The leak check runs in this interpreter only: its children (interpreters the
# tests start, the compiler, git) inherit the preload, and a program of
# someone else's that leaks must not fail the run. It runs when the tests are
# done, before the interpreter winds down, not at exit: there it once failed
# ("Tracer caught signal 11") while the process's threads were ending.
ASAN_OPTIONS=detect_leaks=1:leak_check_at_exit=0 LD_PRELOAD="$preload" exec "$python" -c '
import ctypes, os, sys
# Once asked for, the object of this frame is held only by the interpreter'"'"'s
# frame stack, which lives in mapped memory the leak check does not scan: a
# global keeps it visibly reachable.
top_frame = sys._getframe()
os.environ["ASAN_OPTIONS"] = "detect_leaks=0"
import time
import pytest
status = int(pytest.main(sys.argv[1:]))
# Threads the tests joined may still be ending in the system, and the check'"'"'s
# tracer faults on a thread that ends under it: it waits until the count of
# the process'"'"'s threads has held still for half a second (ten at most).
last, still_since, give_up = -1, time.monotonic(), time.monotonic() + 10
while time.monotonic() < give_up:
    count = len(os.listdir("/proc/self/task"))
    if count != last:
        last, still_since = count, time.monotonic()
    elif time.monotonic() - still_since >= 0.5:
        break
    time.sleep(0.05)
leaked = ctypes.CDLL(None).__lsan_do_recoverable_leak_check()
sys.exit(status or (1 if leaked else 0))
' "$@"
