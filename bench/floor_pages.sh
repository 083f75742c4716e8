#!/usr/bin/env bash
# The page's memory floor, step by step: builds the floor pages (one component
# on the program's runtime; that plus the query client, the store, a Radix
# primitive and the program's stylesheet) and runs bench_memory_after_start
# with them, so each repetition measures the trivial page, both floor pages,
# the program's own page in the trivial page's host and the program itself,
# one after the other. Needs the build's page (dist/) and web/node_modules.
#   bench/floor_pages.sh [build-dir] [repetitions]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
reps=${2:-5}
out=$(mktemp -d)
# The pages' imports resolve from the page's own packages.
ln -sfn "$here/web/node_modules" "$here/bench/floor_pages/node_modules"
trap 'rm -rf "$out"; rm -f "$here/bench/floor_pages/node_modules"' EXIT
for page in component stack; do
  (cd "$here/web" && FLOOR_PAGE=$page npx vite build --logLevel warn \
    --config "$here/bench/floor_pages/vite.config.mts" --outDir "$out/$page")
done
dist=$(sed -n 's/^QC_WEB_DIST:PATH=//p' "$build/CMakeCache.txt")
cat /proc/loadavg
QC_BENCH_PAGES="component=$out/component stack=$out/stack program_page=${dist:-$here/dist}" \
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
  "$build/bench/bench_memory_after_start" --benchmark_repetitions="$reps"
cat /proc/loadavg
