#!/usr/bin/env bash
# Installs everything that building, testing and running ostrevan need on Debian 12. Idempotent: packages
# already present are not touched, and the npm packages are installed only when missing or changed.
# Runs as root, or through sudo.
#
# --windows adds what the Windows cross build and its tests under wine need (scripts/test.sh asks for it):
# Debian's mingw-w64 toolchain, wine, zlib for mingw, CLDR's Windows zone names, and the Debian source
# packages that build compiles itself (build/debian-src).
set -euo pipefail
cd "$(dirname "$0")/.."

windows=false
for a in "$@"; do
  case "$a" in
    --windows) windows=true ;;
    *) echo "usage: scripts/setup.sh [--windows]" >&2; exit 2 ;;
  esac
done

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev libboost1.81-dev libssl-dev zlib1g-dev uuid-dev tzdata
  nlohmann-json3-dev libsimdjson-dev libtomlplusplus-dev libsqlite3-dev sqlite3 libcli11-dev libhowardhinnant-date-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev clang-format-14
  libwebkit2gtk-4.1-dev libgtk-3-dev xvfb xauth x11-utils imagemagick fonts-dejavu-core
  libsecret-1-dev libsecret-tools gnome-keyring dbus dbus-x11 openssl
  chromium locales
)

if $windows; then
  packages+=(g++-mingw-w64-x86-64-posix wine64 wine libz-mingw-w64-dev unicode-cldr-core dpkg-dev tcl googletest)
fi

# The Debian packages (scripts/build.sh package): man pages written from --help; their check
# (packaging/check_install.sh) validates the desktop entry and installs them in a minimal Debian root.
packages+=(help2man desktop-file-utils debootstrap)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then missing+=("$p"); fi
done
# Node.js: keep whatever node the machine has (it may come with its own npm); otherwise Debian's.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=900 "${missing[@]}"
fi

# A comma-decimal locale, so the suite can prove number formatting does not follow the locale, and a Turkish
# one, so it can prove that upper-casing a symbol does not either ("ibm" must stay "IBM").
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf8$' || ! locale -a 2>/dev/null | grep -qi '^tr_TR\.utf8$'; then
  if [ -f /etc/locale.gen ]; then
    "${sudo_cmd[@]}" sed -i -e 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' -e 's/^# *\(tr_TR.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    "${sudo_cmd[@]}" locale-gen >/dev/null || true
  fi
fi

# Page tooling from package-lock.json, and uPlot, the page's chart library that the build bundles into the
# program (so every build needs this step first): playwright-core (driving Debian's chromium; it never downloads a browser),
# ws, the independent TWS client, and ESLint for the page's scripts.
if [ -f package.json ]; then
  stamp=node_modules/.ostrevan-lock
  if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
    echo "setup: installing npm packages"
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
    cp package-lock.json "$stamp"
  fi
fi

# The Windows build's sources, from Debian's source packages: a deb-src entry for the same archives as the
# binary ones (added once), then `apt-get source` of each package not fetched yet.
if $windows; then
  src_list=/etc/apt/sources.list.d/ostrevan-deb-src.sources
  src_line_list=/etc/apt/sources.list.d/ostrevan-deb-src.list
  if [ ! -f "$src_list" ] && [ ! -f "$src_line_list" ]; then
    echo "setup: adding deb-src entries for the Windows build's source packages"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | "${sudo_cmd[@]}" tee "$src_list" >/dev/null
    else
      grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' | "${sudo_cmd[@]}" tee "$src_line_list" >/dev/null
    fi
    "${sudo_cmd[@]}" apt-get update -q
  fi
  src_dir=build/debian-src
  mkdir -p "$src_dir"
  for p in sqlite3 howardhinnant-date tzdata simdjson brotli libzstd; do
    if ! compgen -G "$src_dir/$p-[0-9]*/" >/dev/null; then
      echo "setup: fetching the Debian source of $p"
      (cd "$src_dir" && apt-get source -q "$p" >/dev/null 2>&1) || { echo "setup: apt-get source $p failed" >&2; exit 1; }
    fi
  done
fi
