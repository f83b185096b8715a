#!/usr/bin/env bash
# The demo: starts the DXtrade platform simulator on 127.0.0.1 with a seeded paper account (positions, a
# morning of orders, moving quotes) and ostrevan ready to connect to it. Press Connect (or "c") in the window.
#
# Nothing of the trader's own is touched: ostrevan gets its own settings folder (APPDATA in a temporary
# folder) and its own keyring (a private D-Bus session with an unlocked gnome-keyring, temporary HOME), which
# holds the simulator's login. Without a display ostrevan serves its page to a web browser and prints the
# address to open. Everything started here stops when ostrevan exits, or on Ctrl-C.
#
# With --ibkr the broker is the fake TWS gateway instead: a paper account DU1234567 (and a live U7654321 that the
# live-account guard refuses) with positions, working orders, moving quotes and P&L; ostrevan is set up for it
# (broker_type "ibkr") and needs no login.
#
#   scripts/demo.sh [--ibkr] [ostrevan-gui options, e.g. --debug or --serve]
# Environment: OSTREVAN_BUILD_DIR (default: build/dev when it holds the programs, else build/package),
# DEMO_QUOTE_RATE (quotes per second, default 20). Programs that are missing are built first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
broker=dxtrade
gui_args=()
for a in "$@"; do
  if [ "$a" = "--ibkr" ]; then broker=ibkr; else gui_args+=("$a"); fi
done
set -- ${gui_args[@]+"${gui_args[@]}"}
if [ "$broker" = ibkr ]; then peer=peers/fake_tws/ostrevan-fake-tws; else peer=peers/dxtrade_sim/ostrevan-sim; fi
build_dir=${OSTREVAN_BUILD_DIR:-}
if [ -z "$build_dir" ]; then
  build_dir=build/package
  [ -x "build/dev/$peer" ] && [ -x build/dev/gui/ostrevan-gui ] && build_dir=build/dev
fi
case "$build_dir" in /*) ;; *) build_dir=$root/$build_dir ;; esac
sim=$build_dir/$peer
gui=$build_dir/gui/ostrevan-gui
if [ ! -x "$sim" ] || [ ! -x "$gui" ]; then
  # Only the program and this peer; optimised, without the test suites (as scripts/run.sh builds them).
  preset=package
  [ "$build_dir" = "$root/build/dev" ] && preset=dev
  scripts/build.sh "$preset" ostrevan-gui "$(basename "$peer")" >&2
  build_dir=$root/build/$preset
  sim=$build_dir/$peer
  gui=$build_dir/gui/ostrevan-gui
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/ostrevan-demo.XXXXXX")
sim_pid=
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# 1. The simulator (or the fake gateway): its first line of output is its address.
if [ "$broker" = ibkr ]; then
  "$sim" --port 0 --quote-interval-ms 250 --pnl-interval-ms 1000 --fill-delay-ms 300 \
    >"$tmp/sim.out" 2>"$tmp/sim.err" &
else
  "$sim" --port 0 --demo --quote-rate "${DEMO_QUOTE_RATE:-20}" --username demo --password demo \
    >"$tmp/sim.out" 2>"$tmp/sim.err" &
fi
sim_pid=$!
base_url=
for _ in $(seq 1 100); do
  base_url=$(head -n 1 "$tmp/sim.out" 2>/dev/null || true)
  [ -n "$base_url" ] && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "demo: the simulator did not start:" >&2
    cat "$tmp/sim.err" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$base_url" ]; then
  echo "demo: the simulator printed no address within 10 s" >&2
  exit 1
fi
case "$broker:$base_url" in
  dxtrade:http://127.0.0.1:*|ibkr:127.0.0.1:*) ;;
  *) echo "demo: unexpected simulator address: $base_url" >&2; exit 1 ;;
esac

# 2. A settings folder of the demo's own. The login written here is moved into the private keyring by
# ostrevan at start (and the file rewritten without it).
appdata=$tmp/appdata
mkdir -p "$appdata/ostrevan"
# The trading gates, all on so a newcomer sees them: a trading hotkey first shows its order in the order bar
# (press it again or Enter to send, Escape to drop it).
safety_table='[safety]
max_quote_age_s = 5
arm_then_send = true
live_account_banner = true
confirm_live_orders = true
daily_loss_limit = 5000
max_order_quantity = 10000
max_order_buying_power_percent = 100
pace_requests = true
dxtrade_requests_per_second = 5'
# A fill sounds and flashes its row; the six default hotkeys and the three ways out.
extras_table='[interface]
fill_sound = true
fill_flash = true

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 1.0
[[hotkeys]]
key = "Shift+@"
action = "limit_buy"
quantity = 2.0
[[hotkeys]]
key = "Alt+1"
action = "limit_sell"
quantity = 1.0
price_offset = 0.05
[[hotkeys]]
key = "Alt+2"
action = "limit_sell"
quantity = 2.0
price_offset = 0.05
[[hotkeys]]
key = "Shift+C"
action = "close_half"
[[hotkeys]]
key = "Shift+X"
action = "close_position"
[[hotkeys]]
key = "Ctrl+Shift+K"
action = "cancel_all"
[[hotkeys]]
key = "Shift+K"
action = "cancel_symbol"
[[hotkeys]]
key = "Ctrl+Shift+F"
action = "flatten_all"'
if [ "$broker" = ibkr ]; then
  cat >"$appdata/ostrevan/config.toml" <<TOML
[broker]
broker_type = "ibkr"
gateway_address = "$base_url"
client_id = 2001

[account]
id = "DU1234567"
allow_live = false

$safety_table

$extras_table
TOML
  echo "demo: fake TWS gateway at $base_url (paper account DU1234567, live account U7654321 refused)" >&2
else
  cat >"$appdata/ostrevan/config.toml" <<TOML
[broker]
broker_type = "dxtrade"
base_url = "$base_url"
username = "demo"
password = "demo"

[account]
id = "1001"
allow_live = false

$safety_table

$extras_table
TOML

  echo "demo: DXtrade simulator at $base_url (paper account 1001; login demo/demo in a private keyring)" >&2
fi
echo "demo: settings in $appdata/ostrevan (journal: orders.db beside them)" >&2
args=("$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  has_serve=0
  for a in "${args[@]}"; do case "$a" in --serve|--serve=*) has_serve=1 ;; esac; done
  [ "$has_serve" = 1 ] || args+=(--serve)
  echo "demo: no display; open the address below in a web browser, then press Connect" >&2
else
  echo "demo: press Connect (or the c key) in the window" >&2
fi

# 3. ostrevan in the private keyring session; it ends with the window (or Ctrl-C), and the trap stops the rest.
status=0
APPDATA=$appdata "$root/tests/support/with_keyring.sh" "$gui" "${args[@]}" || status=$?
exit "$status"
