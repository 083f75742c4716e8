#!/usr/bin/env bash
# Builds a libFuzzer target for the Scrivener readers with clang (ASan +
# UBSan) and runs it. Not part of CI.
# Usage: tools/fuzz-scrivener.sh rtf|scrivx [seconds]   (default 600)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: fuzz-scrivener.sh rtf|scrivx [seconds]}
seconds=${2:-600}
case "$target" in rtf | scrivx) ;; *) echo "unknown target $target" >&2; exit 2 ;; esac
out="$here/build-fuzz/$target"
mkdir -p "$out/corpus" "$out/seeds"

if ! command -v clang++ >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q 'ok installed'; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev
fi

p="$here/src"
srcs=("$here/fuzz/${target}_fuzz.cpp" "$p"/commands/parsers/*.cpp "$p"/fdx_units.cpp "$p"/text.cpp "$p"/hash.cpp
  "$p"/source_guard.cpp "$p"/cloud_sync.cpp "$p"/log_event.cpp "$p"/logging.cpp "$p"/binder_watch.cpp
  "$p"/paths.cpp)
# shellcheck disable=SC2046
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$p" "${srcs[@]}" $(pkg-config --cflags --libs icu-uc icu-i18n) -o "$out/fuzz"

# Seeds: the real files when present.
ext=$([ "$target" = rtf ] && echo rtf || echo scrivx)
rw="$here/../shared/realworld"
[ -d "$rw" ] && find -L "$rw" -iname "*.$ext" -size -200k -print0 2>/dev/null |
  while IFS= read -r -d '' f; do cp "$f" "$out/seeds/$(sha1sum <"$f" | cut -c1-16).$ext"; done

exec "$out/fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/" "$out/corpus" "$out/seeds"
