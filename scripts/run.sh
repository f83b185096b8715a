#!/usr/bin/env bash
# Builds ostrevan and starts the demo: the built-in DXtrade platform simulator with a seeded paper account,
# and ostrevan ready to connect to it, with its own settings folder and a private keyring (scripts/demo.sh;
# with --ibkr the fake TWS gateway instead of the simulator).
# Without a display, ostrevan serves its page in browser mode and prints the address to open.
# Only what the demo runs is built (the program and the two peers); scripts/test.sh builds the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh dev ostrevan-gui ostrevan-sim ostrevan-fake-tws >&2
exec scripts/demo.sh "$@"
