#!/usr/bin/env bash
# Runs every test: the native tests (a debug build with ASan and UBSan, in
# parallel shards) with every bench compiled beside them, the GPU crate's own
# tests, the tests of the variant built without the GPU path, the Python
# tests against the installed module and against a module built with ASan
# and UBSan, then the strict type check of the examples. Prints the time of
# each stage.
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

gpu_built=0
grep -q '^TEMBIC_GPU_BUILT:INTERNAL=ON$' build/native-asan/CMakeCache.txt && gpu_built=1

if [ "$gpu_built" = 1 ]; then
  stage "GPU crate tests"
  ninja -C build/native-asan --quiet tembic_gpu_sys_test
  stage_done "GPU crate tests"
else
  echo "== the GPU path is left out (no cargo 1.87 or newer): its tests do not run"
fi

stage "native tests"
bash tools/run_shards.sh build/native-asan/tembic_native_tests "$jobs"
stage_done "native tests"

# The sources and tests of the build without the GPU path (gpu_absent.cpp and
# its test) are compiled only there. A second build with the same flags but
# TEMBIC_GPU=OFF takes every other object from the compiler cache; only the
# tests of that variant run in it. Where the build above leaves the GPU path
# out, it is that variant and its tests ran with the rest.
if [ "$gpu_built" = 1 ]; then
  stage "no-GPU variant"
  cmake -S . -B build/native-nogpu -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTEMBIC_TESTS=ON -DTEMBIC_BENCH=ON \
    -DTEMBIC_SANITIZE=ON -DTEMBIC_PYTHON_MODULE=OFF -DTEMBIC_GPU=OFF >/dev/null
  ninja -C build/native-nogpu -j "$jobs" --quiet tembic_native_tests
  no_gpu=$(GTEST_FILTER='GpuAbsent.*' bash tools/run_shards.sh build/native-nogpu/tembic_native_tests 1) || {
    echo "$no_gpu"
    exit 1
  }
  echo "$no_gpu"
  # A filter that matches nothing passes silently; so does a variant whose
  # tests were renamed away.
  grep -q '^native tests: [1-9][0-9]* ran' <<<"$no_gpu" || { echo "no test of the no-GPU variant ran"; exit 1; }
  stage_done "no-GPU variant"
else
  echo "== the native build above is the variant without the GPU path: its tests ran there"
fi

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
