#!/usr/bin/env bash
# Runs a GoogleTest binary in parallel shards (GoogleTest's own sharding, so
# every test runs exactly once). Fails when any shard fails, printing the
# output of each failed shard and the names of the failed tests.
#   tools/run_shards.sh BINARY [SHARDS]
set -uo pipefail
bin=$1
shards=${2:-$(nproc)}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
export LSAN_OPTIONS=suppressions="$PWD/tests/native/lsan.supp"

pids=()
for ((i = 0; i < shards; i++)); do
  # A shard that hangs past half an hour fails the run instead of stalling CI.
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
    timeout --signal=KILL 1800 "$bin" --gtest_brief=1 >"$logs/$i" 2>&1 &
  pids+=($!)
done

failed=0 ran=0 skipped=0
for ((i = 0; i < shards; i++)); do
  wait "${pids[$i]}"
  rc=$?
  if [ "$rc" -ne 0 ]; then
    failed=1
    echo "--- shard $i of $shards failed (exit $rc):"
    cat "$logs/$i"
  fi
  n=$(sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran\..*/\1/p' "$logs/$i")
  s=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?.*/\1/p' "$logs/$i")
  ran=$((ran + ${n:-0})) skipped=$((skipped + ${s:-0}))
done

echo "native tests: $ran ran in $shards shards, $skipped skipped"
if [ "$failed" -ne 0 ]; then
  echo "failed tests:"
  grep -h '^\[  FAILED  \] [A-Za-z_]' "$logs"/* | grep -v ' listed below' | sort -u
  exit 1
fi
