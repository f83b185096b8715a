#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring Secret Service, in a
# temporary HOME, so tests never touch the user's real keyring. The keyring daemon and the bus are stopped
# when the command ends, and the temporary HOME is removed; the command's exit status is kept.
set -eu
tmp_home=$(mktemp -d "${TMPDIR:-/tmp}/ostrevan-keyring.XXXXXX")
trap 'rm -rf "$tmp_home"' EXIT
export HOME="$tmp_home" XDG_DATA_HOME="$tmp_home/.local/share" XDG_CONFIG_HOME="$tmp_home/.config" \
       XDG_CACHE_HOME="$tmp_home/.cache" XDG_RUNTIME_DIR="$tmp_home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# No X display: nothing may autolaunch a second bus or show a prompt.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

status=0
dbus-run-session -- sh -c '
  printf "%s" ostrevan-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || {
    echo "with_keyring.sh: gnome-keyring-daemon did not start" >&2; exit 125; }
  # The daemon does not always leave when its bus goes away: ask the bus which process owns the Secret
  # Service name, so exactly that one is stopped afterwards.
  # The daemon claims the name a moment after it returns; wait for that, at most half a minute (a loaded
  # machine may start it slowly).
  keyring_pid=
  tries=0
  while [ -z "$keyring_pid" ] && [ "$tries" -lt 300 ]; do
    keyring_pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
        sed -n "s/^ *uint32 \([0-9][0-9]*\)$/\1/p")
    [ -n "$keyring_pid" ] || sleep 0.1
    tries=$((tries + 1))
  done
  if [ -z "$keyring_pid" ]; then
    echo "with_keyring.sh: no Secret Service on the private bus" >&2; exit 125
  fi
  status=0
  "$@" || status=$?
  kill "$keyring_pid" 2>/dev/null || true
  exit "$status"' sh "$@" || status=$?
exit "$status"
