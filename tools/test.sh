#!/usr/bin/env bash
# Runs every test: the native tests (a debug build with ASan and UBSan, in
# parallel shards) with every bench compiled beside them, the GPU crate's own
# tests, the Python tests against the installed module and against a module
# built with ASan and UBSan, then the strict type check of the examples.
# Prints the time of each stage.
#
# The GPU path is built wherever cargo allows; TEMBIC_REQUIRE_GPU=1 (set by
# .ci/run) fails the run when it cannot be built instead of leaving it out.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
gpu=AUTO
[ "${TEMBIC_REQUIRE_GPU:-0}" = 1 ] && gpu=ON

stage_start=0
stage() { stage_start=$(date +%s); echo "== $1"; }
stage_done() { echo "== $1 took $(( $(date +%s) - stage_start ))s"; }

stage "native build"
cmake -S . -B build/native-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTEMBIC_TESTS=ON -DTEMBIC_BENCH=ON \
  -DTEMBIC_SANITIZE=ON -DTEMBIC_PYTHON_MODULE=OFF -DTEMBIC_GPU=$gpu >/dev/null
ninja -C build/native-asan -j "$jobs" --quiet tembic_native_tests
ccache -s 2>/dev/null | grep -E '^ *(Hits|Misses):' || true
stage_done "native build"

# Compiled so that a bench that no longer builds fails the run; none is run.
stage "bench build"
ninja -C build/native-asan -j "$jobs" --quiet tembic_benches
stage_done "bench build"

if grep -q '^TEMBIC_GPU_BUILT:INTERNAL=ON$' build/native-asan/CMakeCache.txt; then
  stage "GPU crate tests"
  ninja -C build/native-asan --quiet tembic_gpu_sys_test
  stage_done "GPU crate tests"
else
  echo "== the GPU path is left out (no cargo 1.87 or newer): its tests do not run"
fi

stage "native tests"
bash tools/run_shards.sh build/native-asan/tembic_native_tests "$jobs"
stage_done "native tests"

stage "python tests"
python3 -m pytest -q tests/python
stage_done "python tests"

stage "sanitized module build"
cmake -S . -B build/py-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTEMBIC_TESTS=OFF \
  -DTEMBIC_SANITIZE=ON -DTEMBIC_PYTHON_MODULE=ON -DTEMBIC_GPU=$gpu >/dev/null
ninja -C build/py-asan -j "$jobs" --quiet tembic_py
stage_done "sanitized module build"

stage "python tests (sanitized module)"
bash tools/run_sanitized_python.sh build/py-asan -q tests/python
stage_done "python tests (sanitized module)"

stage "type check"
python3 tools/check_types.py
stage_done "type check"
