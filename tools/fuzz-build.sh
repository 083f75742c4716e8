#!/usr/bin/env bash
# Configures build-fuzz/ with clang and the fuzz targets on, and builds the
# targets named (warnings that only clang gives do not stop it). Uses clang 16
# when installed, else the default clang when its libFuzzer is present, else
# installs clang 16.
# Usage: tools/fuzz-build.sh TARGET...   (fdx_fuzz, rtf_fuzz, scrivx_fuzz, bridge_fuzz,
#        json_strict_fuzz, minisign_fuzz, crash_marker_fuzz, redact_fuzz)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || { echo "usage: fuzz-build.sh TARGET..." >&2; exit 2; }

has_libfuzzer() {
  command -v "$1" >/dev/null &&
    printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }\n' |
      "$1" -fsanitize=fuzzer -x c++ - -o /dev/null 2>/dev/null
}

out="$here/build-fuzz"
if [ ! -f "$out/CMakeCache.txt" ]; then
  if command -v clang++-16 >/dev/null && dpkg-query -W -f='${Status}' libclang-rt-16-dev 2>/dev/null | grep -q 'ok installed'; then
    cc=clang-16 cxx=clang++-16
  elif has_libfuzzer clang++; then
    cc=clang cxx=clang++
  else
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev
    cc=clang-16 cxx=clang++-16
  fi
  CC=$cc CXX=$cxx cmake -S "$here" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQC_BUILD_FUZZ=ON -DQC_BUILD_TESTS=OFF -DQC_BUILD_BENCH=OFF -DQC_BUILD_WEB=OFF -DQC_WERROR=OFF >/dev/null
fi
cmake --build "$out" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-6}" --target "$@"
