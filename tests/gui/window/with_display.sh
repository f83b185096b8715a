#!/bin/bash
# Runs a command under a virtual X server with a private D-Bus session and a temporary HOME.
set -u
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home"
export HOME="$tmp/home"
unset WAYLAND_DISPLAY OSTREVAN_DEBUG
timeout -k 5 170 xvfb-run -a -s '-screen 0 1280x800x24' dbus-run-session -- "$@"
