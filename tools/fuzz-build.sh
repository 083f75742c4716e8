#!/usr/bin/env bash
# Configures build-fuzz/ with clang 16 (std::source_location) and the fuzz targets on, and builds one.
# Usage: tools/fuzz-build.sh TARGET   (fdx_fuzz, rtf_fuzz or scrivx_fuzz)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: fuzz-build.sh TARGET}

if ! command -v clang++-16 >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-16-dev 2>/dev/null | grep -q 'ok installed'; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev
fi

out="$here/build-fuzz"
CC=clang-16 CXX=clang++-16 cmake -S "$here" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQC_BUILD_FUZZ=ON -DQC_BUILD_TESTS=OFF -DQC_BUILD_BENCH=OFF -DQC_BUILD_WEB=OFF >/dev/null
cmake --build "$out" --target "$target"
