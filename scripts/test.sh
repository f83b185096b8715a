#!/usr/bin/env bash
# Builds and runs the whole test suite: the C++ tests through CTest (each with its own time-out; servers such
# as the platform simulator, the keyring and Xvfb are started by the tests themselves on loopback), then the
# page tests under node's test runner. --sanitize adds the sanitizer stages, each in its own build folder: the
# whole CTest suite under AddressSanitizer + UndefinedBehaviorSanitizer (preset asan-ubsan), and the threaded
# suites (label `threads`) under ThreadSanitizer (preset tsan), the latter only when it fits the CI budget
# (below). --tsan-only runs the ThreadSanitizer stage alone; --no-sanitize is the default.
# The sanitizer stages are not yet part of the default run: with them a fresh 2-core machine needs about
# 56 minutes, past the 45 the CI run must stay within.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=0
tsan_only=0
for a in "$@"; do
  case "$a" in
    --sanitize) sanitize=1 ;;
    --no-sanitize) sanitize=0 ;;
    --tsan-only) tsan_only=1 ;;
    *) echo "usage: scripts/test.sh [--sanitize | --no-sanitize | --tsan-only]" >&2; exit 2 ;;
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

if [ "$tsan_only" = 1 ]; then
  run_ctest tsan
  exit 0
fi

run_ctest dev
# Number formatting must not follow the locale: the core suites once more under a comma-decimal locale.
if locale -a 2>/dev/null | grep -qi '^de_DE\.utf8$'; then
  LC_ALL=de_DE.UTF-8 ctest --preset dev -j "$jobs" -L core
fi
if [ -d tests/page ] && ls tests/page/*.test.mjs >/dev/null 2>&1; then
  OSTREVAN_BUILD_DIR="$PWD/build/dev" node --test --test-concurrency=1 tests/page/
fi
# The whole run must stay within the CI budget (45 minutes on a fresh 2-core machine). The ThreadSanitizer stage
# needs about 15 of them (build and run); when the stages before it have used too much for it to fit, it is left
# out with a line that says so (scripts/test.sh --tsan-only runs it alone).
budget_min=${OSTREVAN_CI_BUDGET_MIN:-45}
tsan_need_min=15
if [ "$sanitize" = 1 ]; then
  run_ctest asan-ubsan
  used_min=$(((SECONDS + 59) / 60))
  if [ $((used_min + tsan_need_min)) -le "$budget_min" ]; then
    run_ctest tsan
  else
    echo "== tsan: left out, the run has used ${used_min} of its ${budget_min} minutes (scripts/test.sh --tsan-only runs it)"
  fi
fi
