#!/usr/bin/env bash
# Configures and builds one preset (default: dev) after making sure the dependencies are installed.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-dev}
scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
