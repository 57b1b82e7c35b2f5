#!/usr/bin/env bash
# Runs every test: the native tests (a debug build with ASan and UBSan) and the
# Python tests against the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build/native-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTEMBIC_TESTS=ON -DTEMBIC_SANITIZE=ON -DTEMBIC_PYTHON_MODULE=OFF >/dev/null
ninja -C build/native-asan -j "$jobs" tembic_native_tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions="$PWD/tests/native/lsan.supp" \
  build/native-asan/tembic_native_tests --gtest_brief=1

python3 -m pytest -q tests/python
python3 tools/check_types.py
