#!/usr/bin/env bash
# Builds and runs the whole test suite: the C++ tests through CTest (each with its own time-out; servers such
# as the platform simulator, the keyring and Xvfb are started by the tests themselves on loopback), then the
# page tests under node's test runner. Pass --sanitize to also run the suite in the ASan+UBSan build.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=0
for a in "$@"; do
  case "$a" in
    --sanitize) sanitize=1 ;;
    *) echo "usage: scripts/test.sh [--sanitize]" >&2; exit 2 ;;
  esac
done

scripts/setup.sh
jobs=$(nproc)

run_ctest() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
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
fi
