#!/usr/bin/env bash
# Builds the libFuzzer target for the XML reader and the Final Draft reader
# (CMake target fdx_fuzz, clang with ASan + UBSan) and runs it. Not part of CI.
# Usage: tools/fuzz-fdx.sh [seconds]   (default 600)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
out="$here/build-fuzz"
mkdir -p "$out/corpus"

"$here/tools/fuzz-build.sh" fdx_fuzz

# Seeds: the test fixtures and the real screenplays when present.
seeds=("$here/tests/fixtures/fdx")
[ -d "$here/../shared/realworld" ] && seeds+=("$here/../shared/realworld")
seed_dir="$out/seeds"
mkdir -p "$seed_dir"
for d in "${seeds[@]}"; do
  [ -d "$d" ] && find "$d" -name '*.fdx' -size -200k -exec cp -t "$seed_dir" {} + 2>/dev/null || true
done

exec "$out/fuzz/fdx_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/" "$out/corpus" "$seed_dir"
