#!/usr/bin/env bash
# Builds the libFuzzer target for the XML reader and the Final Draft reader
# with clang (ASan + UBSan) and runs it. Not part of CI.
# Usage: tools/fuzz-fdx.sh [seconds]   (default 600)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
out="$here/build-fuzz"
mkdir -p "$out/corpus"

if ! command -v clang++ >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q 'ok installed'; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev
fi

srcs=("$here"/fuzz/fdx_fuzz.cpp "$here"/src/commands/parsers/*.cpp "$here"/src/fdx_units.cpp "$here"/src/text.cpp
  "$here"/src/hash.cpp "$here"/src/source_guard.cpp "$here"/src/cloud_sync.cpp "$here"/src/log_event.cpp)
# shellcheck disable=SC2046
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$here/src" "${srcs[@]}" $(pkg-config --cflags --libs icu-uc icu-i18n) -o "$out/fdx_fuzz"

# Seeds: the test fixtures and the real screenplays when present.
seeds=("$here/tests/fixtures/fdx")
[ -d "$here/../shared/realworld" ] && seeds+=("$here/../shared/realworld")
seed_dir="$out/seeds"
mkdir -p "$seed_dir"
for d in "${seeds[@]}"; do
  [ -d "$d" ] && find "$d" -name '*.fdx' -size -200k -exec cp -t "$seed_dir" {} + 2>/dev/null || true
done

exec "$out/fdx_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/" "$out/corpus" "$seed_dir"
