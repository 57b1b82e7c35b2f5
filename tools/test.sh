#!/usr/bin/env bash
# Runs every test: the native tests (a debug build with ASan and UBSan, in
# parallel shards) and the Python tests against the installed module, then the
# strict type check of the examples. Prints the time of each stage.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

stage_start=0
stage() { stage_start=$(date +%s); echo "== $1"; }
stage_done() { echo "== $1 took $(( $(date +%s) - stage_start ))s"; }

stage "native build"
cmake -S . -B build/native-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTEMBIC_TESTS=ON -DTEMBIC_SANITIZE=ON -DTEMBIC_PYTHON_MODULE=OFF >/dev/null
ninja -C build/native-asan -j "$jobs" --quiet tembic_native_tests
ccache -s 2>/dev/null | grep -E '^ *(Hits|Misses):' || true
stage_done "native build"

stage "native tests"
bash tools/run_shards.sh build/native-asan/tembic_native_tests "$jobs"
stage_done "native tests"

stage "python tests"
python3 -m pytest -q tests/python
stage_done "python tests"

stage "type check"
python3 tools/check_types.py
stage_done "type check"
