#!/usr/bin/env bash
# Builds and runs the whole test suite: the C++ tests through CTest (each with its own time-out; servers such
# as the platform simulator, the keyring and Xvfb are started by the tests themselves on loopback), then the
# page tests under node's test runner, then the sanitizer stages, each in its own build folder: the whole CTest
# suite under AddressSanitizer + UndefinedBehaviorSanitizer (preset asan-ubsan), and the threaded suites
# (label `threads`) under ThreadSanitizer (preset tsan). --no-sanitize leaves the sanitizer stages out (a
# quick local run); --sanitize is accepted for older callers (the stages are always on).
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=1
for a in "$@"; do
  case "$a" in
    --sanitize) sanitize=1 ;;
    --no-sanitize) sanitize=0 ;;
    *) echo "usage: scripts/test.sh [--no-sanitize]" >&2; exit 2 ;;
  esac
done

scripts/setup.sh
jobs=$(nproc)

# Each stage prints its build and test times, so a slow CI run shows where the time went.
run_ctest() {
  local preset=$1 start
  start=$SECONDS
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: built in $((SECONDS - start)) s"
  start=$SECONDS
  ctest --preset "$preset" -j "$jobs"
  echo "== $preset: tests ran in $((SECONDS - start)) s"
}

run_ctest dev
# Number formatting must not follow the locale: the core suites once more under a comma-decimal locale.
if locale -a 2>/dev/null | grep -qi '^de_DE\.utf8$'; then
  LC_ALL=de_DE.UTF-8 ctest --preset dev -j "$jobs" -L core
fi
if [ -d tests/page ] && ls tests/page/*.test.mjs >/dev/null 2>&1; then
  OSTREVAN_BUILD_DIR="$PWD/build/dev" node --test --test-concurrency=1 tests/page/
fi
if [ "$sanitize" = 1 ]; then
  run_ctest asan-ubsan
  run_ctest tsan
fi
