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

"$here/tools/fuzz-build.sh" "${target}_fuzz"

# Seeds: the real files when present.
ext=$([ "$target" = rtf ] && echo rtf || echo scrivx)
rw="$here/../shared/realworld"
[ -d "$rw" ] && find -L "$rw" -iname "*.$ext" -size -200k -print0 2>/dev/null |
  while IFS= read -r -d '' f; do cp "$f" "$out/seeds/$(sha1sum <"$f" | cut -c1-16).$ext"; done

exec "$here/build-fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/" "$out/corpus" "$out/seeds"
