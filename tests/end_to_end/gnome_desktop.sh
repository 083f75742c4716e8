#!/usr/bin/env bash
# The stock GNOME desktop without a tray (GNOME Shell headless on Wayland, no
# AppIndicator extension): closing the main window and keeping watching
# minimises it, a second start shows it again, and no text mentions a menu
# bar. Usage: gnome_desktop.sh PROGRAM SHOTS_DIR. Exit 77: skipped.
set -u
program=$1
shots=$2
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
command -v gnome-shell >/dev/null || skip "no gnome-shell here (tools/ensure-deps.sh test installs it)"
command -v gnome-screenshot >/dev/null || skip "no gnome-screenshot here (tools/ensure-deps.sh test installs it)"
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || skip "no python3-pyatspi here (tools/ensure-deps.sh test installs it)"
# The shell wants a system bus and no logind seats: both come from a mount
# namespace of its own, which needs root.
[ "$(id -u)" -eq 0 ] || skip "GNOME Shell headless needs root for its own /run (unshare -m)"
[ -x "$program" ] || { echo "no program at $program"; exit 1; }
mkdir -p "$shots"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QC_GNOME_PROGRAM=$program QC_GNOME_WORK=$work QC_GNOME_SHOTS=$shots QC_GNOME_HERE=$here
exec unshare -m bash -c '
  mkdir -p /run/systemd /run/dbus
  mount -t tmpfs none /run/systemd && mount -t tmpfs none /run/dbus || exit 1
  dbus-daemon --system --fork || exit 1
  exec dbus-run-session -- bash -c "
    export XDG_RUNTIME_DIR=\$QC_GNOME_WORK/runtime HOME=\$QC_GNOME_WORK/home
    export XDG_DATA_HOME=\$HOME/data XDG_CONFIG_HOME=\$HOME/config XDG_CACHE_HOME=\$HOME/cache
    mkdir -p \$XDG_RUNTIME_DIR \$HOME && chmod 700 \$XDG_RUNTIME_DIR
    gnome-shell --headless --wayland --no-x11 --virtual-monitor 1280x800 > \$QC_GNOME_SHOTS/gnome-shell.log 2>&1 &
    for i in \$(seq 1 60); do [ -S \$XDG_RUNTIME_DIR/wayland-0 ] && break; sleep 1; done
    [ -S \$XDG_RUNTIME_DIR/wayland-0 ] || { echo gnome-shell did not start; exit 1; }
    export WAYLAND_DISPLAY=wayland-0 GDK_BACKEND=wayland NO_AT_BRIDGE=0 GTK_A11Y=atspi QUILLORY_COMPANION_DEBUG_LOG=1
    exec /usr/bin/python3 \$QC_GNOME_HERE/gnome_desktop.py
  "
'
