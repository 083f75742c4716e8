#!/usr/bin/env bash
# Installs what building, running and testing the companion needs, when missing.
# Usage: tools/ensure-deps.sh [build|test]
set -euo pipefail
mode=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)

build_pkgs=(cmake ninja-build g++ pkg-config git nodejs npm
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libsecret-1-dev
  libsqlite3-dev libsodium-dev libbrotli-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libicu-dev libxml2-dev
  libgtest-dev libgmock-dev libbenchmark-dev libatspi2.0-dev
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools dunst xdg-utils desktop-file-utils)
test_pkgs=(clang-format imagemagick x11-utils libnotify-bin xdotool openbox chromium minisign at-spi2-core
  gnome-shell gnome-screenshot python3-pyatspi)

pkgs=("${build_pkgs[@]}")
[ "$mode" = test ] && pkgs+=("${test_pkgs[@]}")

missing=()
for p in "${pkgs[@]}"; do
  # node and npm may come from elsewhere than Debian's packages.
  case $p in
    nodejs) command -v node >/dev/null && continue ;;
    npm) command -v npm >/dev/null && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's packages, from package-lock.json.
web="$here/web"
if [ ! -f "$web/node_modules/.package-lock.json" ] || [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; then
  (cd "$web" && npm ci --no-audit --no-fund)
fi
