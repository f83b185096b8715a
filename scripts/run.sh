#!/usr/bin/env bash
# Builds ostrevan and starts the demo: the built-in DXtrade platform simulator with a seeded paper account,
# and ostrevan ready to connect to it, with its own settings folder and a private keyring (scripts/demo.sh;
# with --ibkr the fake TWS gateway instead of the simulator).
# Without a display, ostrevan serves its page in browser mode and prints the address to open.
#
# Only what the demo runs is built: the program and the one peer it starts, not the test suites and
# benchmarks (scripts/test.sh builds those). A first run builds them optimised without debug information
# (preset package, in build/package); where a dev build folder exists (build/dev), that one is brought up to
# date instead.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=package
[ -f build/dev/CMakeCache.txt ] && preset=dev
peer=ostrevan-sim
for a in "$@"; do [ "$a" = --ibkr ] && peer=ostrevan-fake-tws; done
scripts/build.sh "$preset" ostrevan-gui "$peer" >&2
export OSTREVAN_BUILD_DIR=${OSTREVAN_BUILD_DIR:-build/$preset}
exec scripts/demo.sh "$@"
