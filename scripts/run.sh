#!/usr/bin/env bash
# Builds ostrevan and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh dev >&2
exec build/dev/gui/ostrevan-gui "$@"
