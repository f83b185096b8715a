#!/bin/bash
# The native window under a virtual X server with a private D-Bus session and temporary HOME/APPDATA: the
# page loads, the bridge answers both ways, the title is right; a screenshot goes to the artefact folder.
# usage: native_window_test.sh <ostrevan-gui> <artefact folder>
set -u
if [ "${1:-}" != "--inside" ]; then
  bin=$1
  artifacts=$2
  mkdir -p "$artifacts"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/home" "$tmp/appdata"
  export HOME="$tmp/home" APPDATA="$tmp/appdata"
  unset WAYLAND_DISPLAY OSTREVAN_DEBUG
  exec timeout -k 5 170 xvfb-run -a -s '-screen 0 1280x800x24' dbus-run-session -- bash "$0" --inside "$bin" "$artifacts" "$tmp"
fi

bin=$2
artifacts=$3
tmp=$4
log="$tmp/stderr.log"
fail() {
  echo "FAIL: $*"
  echo "--- program's standard error:"
  cat "$log"
  echo "--- program's standard output (the page's console in debug mode):"
  cat "$tmp/stdout.log"
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null
  exit 1
}
wait_for_line() {  # pattern, seconds
  local deadline=$((SECONDS + $2))
  while [ $SECONDS -lt $deadline ]; do
    grep -qE "$1" "$log" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}

"$bin" --debug >"$tmp/stdout.log" 2>"$log" &
pid=$!

# bridge.js says hello, the shell answers, the page answers back: both directions work. The web view's
# processes start slowly on a loaded machine, so the bounds are generous; a working window meets them at once.
wait_for_line '^\[bridge\] page connected$' 100 || fail "the page did not connect to the bridge"
# The page's start-up calls commands; their answers travel back through the web view.
wait_for_line '^\[bridge\] command get_version ok$' 45 || fail "get_version was not answered"

tree=$(xwininfo -root -tree)
echo "$tree" | grep -qE '"ostrevan v[0-9]+\.[0-9]+\.[0-9]+ \([^)]+\)"' || fail "no window titled 'ostrevan v<version>': $tree"
echo "$tree" | grep -E '"ostrevan v' | grep -q '1000x620' || fail "the window is not 1000x620: $(echo "$tree" | grep ostrevan)"

sleep 1  # let the first paint settle for the picture
import -window root "$artifacts/native_window.png" || fail "screenshot failed"
kill "$pid"
wait "$pid" 2>/dev/null
echo "native window: page loaded, bridge round trip, title and size right; screenshot $artifacts/native_window.png"
exit 0
