#!/usr/bin/env bash
# Installs the Debian packages the way a trader does (apt-get install ./...deb), checks what they put in place,
# starts the installed programs, and removes the packages again, leaving nothing behind in /usr.
#
#   packaging/check_install.sh [--minimal-root] [DIR]     (DIR: the .deb files; default build/package/packages)
#
# The checks:
#   - the program: on PATH, --help, its man page, the desktop entry (valid; its command, icon and window class
#     are the installed program's), the copyright, changelog and example settings;
#   - every library the installed programs load at start (their whole ldd list) comes from a package that the
#     packages depend on, directly or through their dependencies;
#   - it starts: browser mode (--serve) answers with the page, and the window opens on a virtual display
#     (Xvfb), with the desktop entry's window class, and draws the page;
#   - the demo peers start and print their addresses;
#   - apt-get purge removes it all: /usr holds the same files as before the install.
#
# --minimal-root does all of it in a fresh minimal Debian 12 root (debootstrap --variant=minbase, then only
# what the packages depend on): the proof that the declared dependencies are all the program needs. It
# downloads about 150 MB of packages and takes a few minutes; the virtual display runs outside the root.
#
# Runs as root (CI), or through sudo. It refuses to run where the packages are already installed, and never
# removes a package it did not install.
set -euo pipefail
cd "$(dirname "$0")/.."
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
exec_as_root() { "${sudo_cmd[@]}" "$@"; }

minimal=0
deb_dir=build/package/packages
for a in "$@"; do
  case "$a" in
    --minimal-root) minimal=1 ;;
    -h|--help) sed -n 2,24p "$0"; exit 0 ;;
    -*) echo "check_install: unknown option $a" >&2; exit 2 ;;
    *) deb_dir=$a ;;
  esac
done
app_deb=$(ls "$deb_dir"/ostrevan_*.deb 2>/dev/null | head -n 1 || true)
demo_deb=$(ls "$deb_dir"/ostrevan-demo_*.deb 2>/dev/null | head -n 1 || true)
if [ -z "$app_deb" ] || [ -z "$demo_deb" ]; then
  echo "check_install: no ostrevan_*.deb and ostrevan-demo_*.deb in $deb_dir (scripts/build.sh package makes them)" >&2
  exit 2
fi
app_deb=$(realpath "$app_deb")
demo_deb=$(realpath "$demo_deb")
app_id=com.corvantis.ostrevan
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-y -q --no-install-recommends -o DPkg::Lock::Timeout=900)

failures=0
ok() { echo "  ok: $*"; }
fail() { echo "  FAILED: $*" >&2; failures=$((failures + 1)); }

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrevan-pkg.XXXXXX")
root=                 # the minimal root ("" = this machine)
pids=()
installed=0
# The processes running a program of the packages (none was installed before, so all are this script's).
package_processes() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case "$exe" in "$root/usr/bin/ostrevan-"*) echo "${p#/proc/}" ;; esac
  done
}
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  for p in $(package_processes); do kill "$p" 2>/dev/null || true; done
  if [ "$installed" = 1 ]; then in_root apt-get purge "${apt_opts[@]}" ostrevan ostrevan-demo >/dev/null 2>&1 || true; fi
  if [ -n "$root" ]; then
    for m in dev/pts dev sys proc tmp/.X11-unix; do
      mountpoint -q "$root/$m" 2>/dev/null && exec_as_root umount -l "$root/$m"
    done
    # Delete the root only when nothing of this machine is mounted inside it any more.
    if grep -q " $root/" /proc/mounts; then
      echo "check_install: $root still has mounts; left in place" >&2
    else
      exec_as_root rm -rf "$root"
    fi
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A command run in the root being checked; a path seen from this machine.
in_root() {
  if [ -n "$root" ]; then exec_as_root chroot "$root" "$@"; else exec_as_root "$@"; fi
}
host_path() { echo "$root$1"; }

# Every file and folder under /usr, except the caches that dpkg triggers rebuild for all packages.
usr_files() {
  find "$(host_path /usr)" -xdev -path '*/__pycache__' -prune -o -print 2>/dev/null | sed "s|^$root||" |
    grep -v -E '/(icon-theme\.cache|mimeinfo\.cache|loaders\.cache|gschemas\.compiled)$' | sort
}

# Waits up to $2 seconds for a first line in file $1 and prints it.
first_line() {
  local file=$1 limit=$2 line=
  for _ in $(seq 1 $((limit * 10))); do
    line=$(head -n 1 "$file" 2>/dev/null || true)
    [ -n "$line" ] && break
    sleep 0.1
  done
  echo "$line"
}

start=$SECONDS
if [ "$minimal" = 1 ]; then
  exec_as_root true
  command -v debootstrap >/dev/null || exec_as_root apt-get install "${apt_opts[@]}" debootstrap >/dev/null
  root=$work/root
  echo "== check_install: a minimal Debian 12 root in $root"
  mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
  [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list 2>/dev/null || true)
  [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
  exec_as_root debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
    tail -n 20 "$work/debootstrap.log" >&2; echo "check_install: debootstrap failed" >&2; exit 1; }
  # The same package sources as this machine (its security updates included), and its name server.
  exec_as_root cp /etc/resolv.conf "$root/etc/resolv.conf"
  if ls /etc/apt/sources.list.d/*.sources >/dev/null 2>&1; then
    exec_as_root rm -f "$root/etc/apt/sources.list"
    exec_as_root cp /etc/apt/sources.list.d/*.sources "$root/etc/apt/sources.list.d/"
  elif [ -f /etc/apt/sources.list ]; then
    exec_as_root cp /etc/apt/sources.list "$root/etc/apt/sources.list"
  fi
  exec_as_root mount -t proc proc "$root/proc"
  exec_as_root mount --bind /sys "$root/sys"
  exec_as_root mount --bind /dev "$root/dev"
  exec_as_root mount --bind /dev/pts "$root/dev/pts"
  exec_as_root mkdir -p "$root/tmp/.X11-unix"
  exec_as_root mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
  in_root apt-get update -q >/dev/null
  echo "== check_install: root ready in $((SECONDS - start)) s"
fi

for p in ostrevan ostrevan-demo; do
  if in_root dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    echo "check_install: $p is installed here already; remove it first (apt-get purge ostrevan ostrevan-demo)" >&2
    exit 1
  fi
done

# What the packages need comes first, so the /usr before and after compares only what they bring.
debs_in_root=("$app_deb" "$demo_deb")
if [ -n "$root" ]; then
  exec_as_root cp "$app_deb" "$demo_deb" "$root/tmp/"
  debs_in_root=("/tmp/$(basename "$app_deb")" "/tmp/$(basename "$demo_deb")")
fi
needs=$( (dpkg-deb -f "$app_deb" Depends; dpkg-deb -f "$demo_deb" Depends) | tr ',' '\n' |
         grep -v -E '^ *ostrevan(-demo)? ' | sed 's/^ *//' | paste -sd, - | sed 's/,/, /g')
in_root apt-get satisfy "${apt_opts[@]}" "$needs" >"$work/satisfy.log" 2>&1 || {
  cat "$work/satisfy.log" >&2; echo "check_install: the dependencies cannot be installed" >&2; exit 1; }
usr_files >"$work/usr-before"

echo "== check_install: apt-get install ./$(basename "$app_deb") ./$(basename "$demo_deb")"
installed=1
in_root apt-get install "${apt_opts[@]}" "${debs_in_root[@]}" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2; echo "check_install: the install failed" >&2; exit 1; }
extra=$(sed -n 's/^Setting up \([^ ]*\) .*/\1/p' "$work/install.log" | grep -v -x -E 'ostrevan(-demo)?' || true)
[ -z "$extra" ] || fail "the install brought more than the two packages: $(echo $extra)"
version=$(dpkg-deb -f "$app_deb" Version)

echo "== the program"
gui=$(in_root sh -c 'command -v ostrevan-gui' || true)
[ "$gui" = /usr/bin/ostrevan-gui ] && ok "ostrevan-gui on PATH as /usr/bin/ostrevan-gui" || fail "ostrevan-gui on PATH: '$gui'"
help_rc=0
help=$(in_root /usr/bin/ostrevan-gui --help 2>&1) || help_rc=$?
if [ "$help_rc" = 0 ] && grep -q '^Usage: ostrevan-gui' <<<"$help" && grep -q -- '--debug' <<<"$help" &&
   grep -q -- '--serve' <<<"$help"; then
  ok "ostrevan-gui --help"
else
  fail "ostrevan-gui --help (status $help_rc): $help"
fi

man_page=$(host_path /usr/share/man/man1/ostrevan-gui.1.gz)
if [ -f "$man_page" ] && zcat "$man_page" | grep -q "^\.TH OSTREVAN-GUI \"1\" .*\"ostrevan-gui $version\"" &&
   zcat "$man_page" | grep -q '^\\fB\\-d\\fR,\\-\\-debug' && zcat "$man_page" | grep -q 'serve'; then
  ok "man page /usr/share/man/man1/ostrevan-gui.1.gz (version $version, the options of --help)"
else
  fail "man page $man_page missing or without the options of --help"
fi
if command -v man >/dev/null; then
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man_page" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] && ok "man renders it without warnings" || fail "man warns: $warnings"
fi

desktop=$(host_path /usr/share/applications/$app_id.desktop)
if [ -f "$desktop" ]; then
  if command -v desktop-file-validate >/dev/null; then
    msgs=$(desktop-file-validate "$desktop" 2>&1 || echo "(status $?)")
    [ -z "$msgs" ] && ok "desktop entry $app_id.desktop is valid" || fail "desktop-file-validate: $msgs"
  fi
  exec_word=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
  icon=$(sed -n 's/^Icon=//p' "$desktop")
  wm_class=$(sed -n 's/^StartupWMClass=//p' "$desktop")
  [ "$(in_root sh -c "command -v '$exec_word'" || true)" = /usr/bin/ostrevan-gui ] &&
    ok "its Exec runs /usr/bin/ostrevan-gui" || fail "its Exec ($exec_word) is not the installed program"
  [ -f "$(host_path "/usr/share/icons/hicolor/scalable/apps/$icon.svg")" ] &&
    ok "its icon $icon is installed" || fail "its icon $icon is not under /usr/share/icons/hicolor"
else
  fail "no desktop entry /usr/share/applications/$app_id.desktop"
  wm_class=
fi
for f in /usr/share/doc/ostrevan/copyright /usr/share/doc/ostrevan/changelog.gz \
         /usr/share/doc/ostrevan/examples/config.example.toml /usr/share/doc/ostrevan-demo/copyright; do
  [ -s "$(host_path "$f")" ] && ok "$f" || fail "$f missing"
done

# Each library the programs load at start, and the package that brings it.
echo "== libraries"
in_root apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances ostrevan ostrevan-demo 2>/dev/null | grep -E '^[a-z0-9]' | sed 's/:.*//' |
  sort -u >"$work/closure"
# dpkg knows a library under the path its package ships, /lib or /usr/lib (the two are one folder here).
other_path() {
  case "$1" in
    /usr/lib/*|/usr/lib64/*) echo "${1#/usr}" ;;
    /lib/*|/lib64/*) echo "/usr$1" ;;
    *) echo "$1" ;;
  esac
}
for bin in /usr/bin/ostrevan-gui /usr/bin/ostrevan-sim /usr/bin/ostrevan-fake-tws; do
  libs=$(in_root ldd "$bin" 2>&1) || { fail "ldd $bin: $libs"; continue; }
  if grep -q 'not found' <<<"$libs"; then fail "$bin: $(grep 'not found' <<<"$libs" | tr '\n' ' ')"; continue; fi
  mapfile -t paths < <(awk '/=>/ { print $3 } !/=>/ && $1 ~ /^\// { print $1 }' <<<"$libs" | sort -u)
  declare -A owner=()
  alternates=()
  for lib in "${paths[@]}"; do alternates+=("$lib" "$(other_path "$lib")"); done
  # One dpkg query for all of them: "package[:arch][, package...]: path" per path it knows.
  while IFS= read -r row; do
    owner[${row#*: }]=$(sed 's/[:,].*//' <<<"$row")
  done < <(in_root dpkg -S "${alternates[@]}" 2>/dev/null || true)
  strays=()
  for lib in "${paths[@]}"; do
    pkg=${owner[$lib]:-${owner[$(other_path "$lib")]:-}}
    if [ -z "$pkg" ]; then strays+=("$lib (no package)")
    elif ! grep -qx "$pkg" "$work/closure"; then strays+=("$lib ($pkg)")
    fi
  done
  unset owner
  if [ ${#strays[@]} -eq 0 ]; then
    ok "$bin: its ${#paths[@]} libraries all come from the packages' dependencies"
  else
    fail "$bin loads libraries from packages it does not depend on: ${strays[*]}"
  fi
done

echo "== it starts"
home=/tmp/ostrevan-check-home
in_root rm -rf "$home"
in_root mkdir -p "$home"
# The installed programs run with a clean environment of their own. Started as `"${run[@]}" PROGRAM ... &`,
# the background process is the program itself (chroot and env replace themselves by it), so its id stops it.
# No session bus: the program needs none to start, and none is launched on its behalf.
run=("${sudo_cmd[@]}")
[ -z "$root" ] || run+=(chroot "$root")
run+=(env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home"
      DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent LANG=C.UTF-8)
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Browser mode: the first line is the page's address; the page must come back.
"${run[@]}" /usr/bin/ostrevan-gui --serve >"$work/serve.out" 2>"$work/serve.err" &
pids+=($!)
address=$(first_line "$work/serve.out" 15)
if [[ "$address" =~ ^http://127\.0\.0\.1:[0-9]+/[0-9a-f]+/$ ]]; then
  if node -e '
      fetch(process.argv[1]).then(async (r) => {
        const body = await r.text();
        process.exit(r.status === 200 && /<html/i.test(body) ? 0 : 1);
      }).catch(() => process.exit(1));' "$address"; then
    ok "ostrevan-gui --serve serves the page at its address"
  else
    fail "ostrevan-gui --serve: no page at $address"
  fi
else
  fail "ostrevan-gui --serve printed no address within 15 s: '$address' $(cat "$work/serve.err")"
fi
stop "${pids[-1]}"
unset 'pids[-1]'

# The window, on a virtual display of this machine (in the minimal root only the program runs inside).
exec 3>"$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
display=$(first_line "$work/display" 10)
if [ -z "$display" ]; then
  fail "Xvfb did not start: $(cat "$work/xvfb.log")"
else
  "${run[@]}" DISPLAY=":$display" /usr/bin/ostrevan-gui >"$work/window.out" 2>"$work/window.err" &
  gui_pid=$!
  pids+=("$gui_pid")
  window=
  for _ in $(seq 1 300); do
    window=$(xwininfo -display ":$display" -root -tree 2>/dev/null | awk '/"ostrevan v/ { print $1; exit }')
    [ -n "$window" ] && break
    kill -0 "$gui_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$window" ]; then
    fail "no window \"ostrevan v...\" within 30 s: $(tail -n 5 "$work/window.err")"
  else
    title=$(xwininfo -display ":$display" -id "$window" | sed -n 's/.*"\(ostrevan v[^"]*\)".*/\1/p')
    ok "the window opens: \"$title\""
    class=$(xprop -display ":$display" -id "$window" WM_CLASS 2>/dev/null | sed -n 's/.* = "\([^"]*\)".*/\1/p')
    [ -n "$wm_class" ] && [ "$class" = "$wm_class" ] && ok "its window class $class is the desktop entry's" ||
      fail "window class '$class', desktop entry's StartupWMClass '$wm_class'"
    # The page is drawn once the screen shows more than a few colours.
    drawn=0
    for _ in $(seq 1 60); do
      if import -display ":$display" -window root "$work/screen.png" 2>/dev/null &&
         [ "$(convert "$work/screen.png" -format %k info: 2>/dev/null || echo 0)" -gt 16 ]; then
        drawn=1
        break
      fi
      sleep 0.5
    done
    [ "$drawn" = 1 ] && ok "it draws the page" || fail "the page was not drawn within 30 s: $(tail -n 5 "$work/window.err")"
  fi
  kill -0 "$gui_pid" 2>/dev/null || fail "ostrevan-gui ended early: $(tail -n 5 "$work/window.err")"
  # The window's own complaints: a page that failed to load, a web process that died.
  if grep -q '^\[window\]' "$work/window.err"; then fail "$(grep '^\[window\]' "$work/window.err" | head -n 3)"; fi
fi

echo "== the demo peers"
for peer in ostrevan-sim ostrevan-fake-tws; do
  [ -f "$(host_path "/usr/share/man/man1/$peer.1.gz")" ] && ok "man page of $peer" || fail "no man page of $peer"
  "${run[@]}" "/usr/bin/$peer" --port 0 >"$work/$peer.out" 2>"$work/$peer.err" &
  pids+=($!)
  line=$(first_line "$work/$peer.out" 10)
  case "$peer:$line" in
    ostrevan-sim:http://127.0.0.1:*|ostrevan-fake-tws:127.0.0.1:*) ok "$peer starts: $line" ;;
    *) fail "$peer printed no address within 10 s: '$line' $(cat "$work/$peer.err")" ;;
  esac
done
for p in "${pids[@]}"; do stop "$p"; done
pids=()
in_root rm -rf "$home"
# Its web view's processes end with the window; give them a moment.
left=
for _ in $(seq 1 50); do
  left=$(package_processes)
  [ -z "$left" ] && break
  sleep 0.1
done
if [ -z "$left" ]; then
  ok "every program started here has ended"
else
  fail "still running: $(ps -o pid=,args= -p "$(echo $left | tr ' ' ',')" | tr '\n' ';')"
  for p in $left; do kill "$p" 2>/dev/null || true; done
fi

echo "== apt-get purge ostrevan ostrevan-demo"
in_root apt-get purge "${apt_opts[@]}" ostrevan ostrevan-demo >"$work/purge.log" 2>&1 || {
  cat "$work/purge.log" >&2; fail "the purge failed"; }
installed=0
for p in ostrevan ostrevan-demo; do
  if in_root dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "installed"; then fail "$p is still known to dpkg"; fi
done
usr_files >"$work/usr-after"
if cmp -s "$work/usr-before" "$work/usr-after"; then
  ok "/usr holds the same $(wc -l <"$work/usr-after") files and folders as before the install"
else
  fail "/usr differs after the purge: $(diff "$work/usr-before" "$work/usr-after" | grep '^[<>]' | head -n 20 | tr '\n' ' ')"
fi

echo "== check_install: $failures failure(s), $((SECONDS - start)) s"
[ "$failures" = 0 ]
