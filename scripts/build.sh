#!/usr/bin/env bash
# Configures and builds one preset (default: dev) after making sure the dependencies are installed.
#
#   scripts/build.sh [PRESET [TARGET...]]
# With targets, only those and what they need are built (the demo builds the program and its peer, not the
# test suites and benchmarks). The preset "package" without targets also makes the Debian packages (cpack) and
# prints where they are.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-dev}
[ $# -gt 0 ] && shift
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" ${targets[@]+"${targets[@]}"}
if [ "$preset" = package ] && [ ${#targets[@]} -eq 0 ]; then
  rm -f build/package/packages/*.deb
  cpack --preset package >/dev/null
  ls -1 "$PWD"/build/package/packages/*.deb
fi
