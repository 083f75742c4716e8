#!/usr/bin/env bash
# Exec to first paint of the companion's main window, signed out and with a
# stored sign-in, beside a trivial WebKitGTK page (bench_first_paint), in a
# fresh HOME with an unlocked keyring, on an Xvfb screen with a white root.
# Each case runs alternating pairs and prints the median and spread of both
# and of the pairs' ratios, with the machine's load average.
#   bench/first_paint.sh [build-dir] [pairs]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
pairs=${2:-15}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

HOME=$home xvfb-run -a -s "-screen 0 800x600x24 -wr" dbus-run-session -- bash -s "$build" "$pairs" <<'INNER'
set -euo pipefail
build=$1 pairs=$2
printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
gnome-keyring-daemon --start --components=secrets >/dev/null
echo "== signed out"
"$build/bench/bench_first_paint" "$build/quillory-companion" "$pairs" 2>/dev/null
# A stored refresh token: the page starts restoring the account at once.
printf 'rt_first_paint_bench' | secret-tool store --label="Quillory Companion" service com.quillory.companion username quillory_refresh_token
echo "== signed in (stored refresh token)"
"$build/bench/bench_first_paint" "$build/quillory-companion" "$pairs" 2>/dev/null
INNER
