#!/usr/bin/env bash
# Builds and runs the whole test suite. Servers such as the platform simulator, the fake gateway, the keyring
# and Xvfb are started by the tests themselves on loopback.
#
# Both runs below first check the page's scripts, their tests and the bench scripts with ESLint, and that
# every C++ file is formatted (.clang-format, scripts/format.sh); a few seconds each.
#
# The default run (the CI run) builds the program once, under AddressSanitizer + UndefinedBehaviorSanitizer
# (preset asan-ubsan), and runs everything against that build:
#   1. the whole CTest suite, each test with its own time-out;
#   2. the core suites once more under a comma-decimal locale;
#   3. the page tests under node's test runner, the program they start included;
#   4. the threaded suites (label `threads`) under ThreadSanitizer (preset tsan). That build runs beside the
#      page tests at idle priority: they spend most of their time waiting on the peers and the browser, and
#      the build takes only the processor time they leave;
#   5. the Windows build (preset windows: mingw-w64) and its tests under wine: the CTest suites, then the
#      program end to end in chromium against the Linux builds of the peers (tests/windows/wine_e2e.test.mjs);
#   6. the Debian packages (preset package: optimised, only the packaged programs), installed in a minimal
#      Debian root as a trader would, started, and removed again (packaging/check_install.sh). Its build
#      starts when the ThreadSanitizer build ends and, at idle priority too, takes only the processor time
#      that the threaded suites and the Windows stage leave.
# It has to stay within 45 minutes on a fresh 2-core machine; each stage prints its times.
#
# --plain runs stages 1 to 3 on the optimised build without sanitizers (preset dev): the quick run while
# working. --tsan-only runs stage 4 alone, --windows-only stage 5 (with the peers of the dev build),
# --package-only stage 6.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=ci
for a in "$@"; do
  case "$a" in
    --plain) mode=plain ;;
    --tsan-only) mode=tsan ;;
    --windows-only) mode=windows ;;
    --package-only) mode=package ;;
    *) echo "usage: scripts/test.sh [--plain | --tsan-only | --windows-only | --package-only]" >&2; exit 2 ;;
  esac
done

if [ "$mode" = ci ] || [ "$mode" = windows ]; then scripts/setup.sh --windows; else scripts/setup.sh; fi
jobs=$(nproc)
run_start=$SECONDS

build() {
  local preset=$1 start=$SECONDS
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "${2:-$jobs}"
  echo "== $preset: built in $((SECONDS - start)) s"
}

run_ctest() {
  local preset=$1 start=$SECONDS
  shift
  ctest --preset "$preset" -j "$jobs" "$@"
  echo "== $preset: tests ran in $((SECONDS - start)) s"
}

# The sanitizers' settings for programs started outside CTest (the page tests start the program and the
# peers themselves); the same as the asan-ubsan test preset's.
sanitizer_env() {
  export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1
  export LSAN_OPTIONS="suppressions=$PWD/tests/support/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
}

# ESLint's checks for real faults (eslint.config.js): a name never defined, a variable or import left unused.
lint_page() {
  local start=$SECONDS
  node_modules/.bin/eslint frontend tests bench eslint.config.js
  echo "== eslint: the page's scripts, tests and benches checked in $((SECONDS - start)) s"
}

# Returns the test runner's status itself: called as `( ... ) || rc=$?`, errexit does not apply inside.
page_tests() {
  local dir=$1 start=$SECONDS rc=0
  if [ -d tests/page ] && ls tests/page/*.test.mjs >/dev/null 2>&1; then
    OSTREVAN_BUILD_DIR="$PWD/$dir" node --test --test-concurrency=1 tests/page/ || rc=$?
    echo "== page tests against $dir: ran in $((SECONDS - start)) s"
  fi
  return "$rc"
}

# Every tracked C++ file formatted as .clang-format says; scripts/format.sh formats them.
format_check() {
  local start=$SECONDS
  scripts/format.sh --check
  echo "== format: checked in $((SECONDS - start)) s"
}

# Number formatting must not follow the locale: the core suites once more under a comma-decimal locale.
core_again_under_de_de() {
  local preset=$1
  if locale -a 2>/dev/null | grep -qi '^de_DE\.utf8$'; then
    LC_ALL=de_DE.UTF-8 ctest --preset "$preset" -j "$jobs" -L core
  fi
}

# Stage 5: the Windows build and its tests under wine, in a wine prefix of its own that is started first (the
# server and wine's helper processes up before ctest, or the first case hangs on their output) and removed
# after. The build keeps -j low: SQLite's amalgamation alone takes about 520 MB to compile.
windows_stage() {
  local peers=$1 start=$SECONDS rc=0
  build windows 2
  local prefix
  prefix=$(mktemp -d)
  (
    # No .NET and no HTML engine in the prefix: nothing here needs them, and a new prefix would otherwise look
    # for their installers.
    export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
    # Wine turns Linux file names into Windows ones with the locale's character set: under the C locale (a CI
    # machine may set none) a name outside ASCII cannot be opened at all.
    export LC_ALL=C.UTF-8
    trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
    # wineboot returns while it is still filling a new prefix (the profile's folders, the registry): wait for
    # all of wine to end before anything runs in it. Then the warm-up: the server for good and wine's helpers.
    wineboot -i >/dev/null 2>&1
    timeout 180 wineserver -w >/dev/null 2>&1 || true
    wineserver -p >/dev/null 2>&1
    wineboot >/dev/null 2>&1
    # A case that fails is run once more: under load wine now and then fails to start a process at all (no
    # output, a failure within milliseconds); a fault of the program fails twice.
    # Inside a command tested by `||` errexit does not apply: each step's failure ends the stage itself.
    run_ctest windows --repeat until-pass:2 || exit $?
    local e2e_start=$SECONDS
    OSTREVAN_BUILD_DIR="$PWD/$peers" OSTREVAN_WINDOWS_BUILD_DIR="$PWD/build/windows" \
      node --test --test-concurrency=1 tests/windows/wine_e2e.test.mjs || exit $?
    echo "== windows: the program under wine end to end in $((SECONDS - e2e_start)) s"
  ) || rc=$?
  rm -rf "$prefix"
  echo "== windows: the whole stage took $((SECONDS - start)) s"
  return "$rc"
}

# Stage 6: the Debian packages. The build runs in the background at idle priority, in a process group of its
# own (so stop_package_build can end all of it), after the process $1 (if any) has ended; finish_package_stage
# waits for it, then installs, checks and removes the packages.
package_log=build/package-stage.log
start_package_build() {
  mkdir -p build
  package_start=$SECONDS
  setsid bash -c '
    set -e
    while [ -n "$1" ] && kill -0 "$1" 2>/dev/null; do sleep 2; done
    echo "its build started $SECONDS s after the stage"
    cmake --preset package >/dev/null
    chrt --idle 0 nice -n 19 cmake --build --preset package -j "$2"
    rm -f build/package/packages/*.deb
    cpack --preset package' _ "${1:-}" "$jobs" >"$package_log" 2>&1 &
  package_build=$!
}
stop_package_build() {
  if [ -n "${package_build:-}" ]; then kill -- "-$package_build" 2>/dev/null || true; fi
}
finish_package_stage() {
  local rc=0 start
  wait "$package_build" || rc=$?
  package_build=
  if [ "$rc" != 0 ]; then
    cat "$package_log" >&2
    echo "== package: the build failed" >&2
    return "$rc"
  fi
  echo "== package: built in $((SECONDS - package_start)) s ($(head -n 1 "$package_log"))"
  start=$SECONDS
  packaging/check_install.sh --minimal-root
  echo "== package: installed, checked and removed in $((SECONDS - start)) s"
}

case "$mode" in
  package)
    start_package_build
    trap stop_package_build EXIT
    finish_package_stage
    ;;
  windows)
    cmake --preset dev >/dev/null
    cmake --build --preset dev -j "$jobs" --target ostrevan-sim ostrevan-fake-tws
    windows_stage build/dev
    ;;
  tsan)
    build tsan
    run_ctest tsan
    ;;
  plain)
    lint_page
    format_check
    build dev
    run_ctest dev
    core_again_under_de_de dev
    page_tests build/dev
    ;;
  ci)
    lint_page
    format_check
    build asan-ubsan
    run_ctest asan-ubsan
    core_again_under_de_de asan-ubsan

    # The ThreadSanitizer build at idle priority beside the page tests; its output goes to a log printed
    # when it ends.
    tsan_log=$(mktemp)
    trap 'rm -f "$tsan_log"' EXIT
    ( cmake --preset tsan >/dev/null && chrt --idle 0 nice -n 19 cmake --build --preset tsan -j "$jobs" ) \
      >"$tsan_log" 2>&1 &
    tsan_build=$!
    tsan_start=$SECONDS
    start_package_build "$tsan_build"
    trap 'rm -f "$tsan_log"; stop_package_build' EXIT
    page_rc=0
    (sanitizer_env; page_tests build/asan-ubsan) || page_rc=$?
    tsan_rc=0
    wait "$tsan_build" || tsan_rc=$?
    tail -n 20 "$tsan_log"
    echo "== tsan: built in $((SECONDS - tsan_start)) s (beside the page tests)"
    if [ "$page_rc" != 0 ]; then
      echo "== page tests failed" >&2
      exit "$page_rc"
    fi
    if [ "$tsan_rc" != 0 ]; then
      cat "$tsan_log" >&2
      echo "== tsan: the build failed" >&2
      exit "$tsan_rc"
    fi
    run_ctest tsan
    windows_stage build/asan-ubsan
    finish_package_stage
    ;;
esac
echo "== the whole run took $(((SECONDS - run_start) / 60)) min $(((SECONDS - run_start) % 60)) s"
