#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over every .cpp of src/
# (and the headers they reach), all files at once across the cores, from the
# compile commands of a configured build. Prints each finding; fails when
# there is any.
# Usage: tools/check-tidy.sh BUILD_DIR [file...]   (default: every src/*.cpp the build compiles)
# CLANG_TIDY names another clang-tidy binary; TIDY_JOBS the number at once.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: tools/check-tidy.sh BUILD_DIR [file...]}" && pwd)
shift
cd "$here"
clang_tidy=${CLANG_TIDY:-clang-tidy}
jobs=${TIDY_JOBS:-$(nproc)}

if [ ! -f "$build/compile_commands.json" ]; then
  echo "no compile_commands.json in $build: configure it first" >&2
  exit 2
fi
if [ $# -gt 0 ]; then
  files=("$@")
else
  # The files of src/ that this build compiles (a setting may leave some out).
  mapfile -t files < <(sed -nE 's|^ *"file": "'"$here"'/(src/[^"]+\.cpp)",?$|\1|p' "$build/compile_commands.json" | sort -u)
fi

start=$SECONDS
# Only findings and files it could not read are kept, not its counts of the
# warnings suppressed in system headers ("N warnings generated").
report=$(printf '%s\0' "${files[@]}" |
  xargs -0 -P "$jobs" -n 1 "$clang_tidy" -p "$build" --quiet --use-color=false --warnings-as-errors='*' 2>&1 |
  grep -E ': (warning|error): |^Error ' | sort -u || true)
elapsed=$((SECONDS - start))
if [ -z "$report" ]; then
  echo "clang-tidy: ${#files[@]} files clean in ${elapsed} s"
  exit 0
fi
echo "$report"
echo
echo "clang-tidy: $(echo "$report" | wc -l) findings in ${#files[@]} files (${elapsed} s)"
exit 1
