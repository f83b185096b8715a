#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring Secret Service, in a
# temporary HOME, so tests never touch the user's real keyring. The bus and the keyring daemon end with the
# command (the daemon leaves when its bus goes away); the temporary HOME is removed afterwards.
set -eu
tmp_home=$(mktemp -d "${TMPDIR:-/tmp}/ostrevan-keyring.XXXXXX")
trap 'rm -rf "$tmp_home"' EXIT
export HOME="$tmp_home" XDG_DATA_HOME="$tmp_home/.local/share" XDG_CONFIG_HOME="$tmp_home/.config" \
       XDG_CACHE_HOME="$tmp_home/.cache" XDG_RUNTIME_DIR="$tmp_home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# No X display: nothing may autolaunch a second bus or show a prompt.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# Not exec: the trap above must still run when the command ends.
status=0
dbus-run-session -- sh -c '
  printf "%s" ostrevan-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || {
    echo "with_keyring.sh: gnome-keyring-daemon did not start" >&2; exit 125; }
  exec "$@"' sh "$@" || status=$?
exit "$status"
