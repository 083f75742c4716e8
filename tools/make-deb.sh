#!/usr/bin/env bash
# Builds the Debian package in build-deb/: a Release build with Debian's own
# compiler and linker flags (dpkg-buildflags: hardening, -g for the symbols
# package), installed under /usr and without the self-updater, then
# `cpack -G DEB`. Makes build-deb/quillory-companion_<version>_amd64.deb and
# its -dbgsym .ddeb.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QC_DEB_BUILD_DIR:-$here/build-deb}
"$here/tools/ensure-deps.sh" test >/dev/null
for var in CFLAGS CXXFLAGS CPPFLAGS LDFLAGS; do
  export "$var=$(dpkg-buildflags --get "$var")"
done
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DQC_SELF_UPDATE=OFF -DQC_BUILD_TESTS=OFF -DQC_BUILD_BENCH=OFF
cmake --build "$build" --target quillory-companion qc_install_files
(cd "$build" && cpack -G DEB)
