#!/usr/bin/env bash
# Checks that the tracked C++ files are formatted as .clang-format says, with
# clang-format 14 (another version may format differently). Prints each place
# that differs and the files to reformat (clang-format -i FILE...); fails when
# there is any.
# Usage: tools/check-format.sh [file...]   (default: every tracked .cpp, .hpp, .h)
# CLANG_FORMAT names another clang-format binary.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
clang_format=${CLANG_FORMAT:-clang-format}

version=$("$clang_format" --version | sed -nE 's/.*version ([0-9]+)\..*/\1/p')
if [ "$version" != 14 ]; then
  echo "warning: $clang_format is version ${version:-unknown}, not 14; its output may differ." >&2
fi

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h')
fi

report=$(printf '%s\0' "${files[@]}" | xargs -0 "$clang_format" --dry-run -Werror 2>&1 || true)
if [ -z "$report" ]; then
  echo "all ${#files[@]} files formatted"
  exit 0
fi
echo "$report"
mapfile -t unformatted < <(echo "$report" | sed -nE 's/^([^: ]+):[0-9]+:[0-9]+: error: code should be clang-formatted.*/\1/p' | sort -u)
echo
echo "${#unformatted[@]} of ${#files[@]} files need formatting: clang-format -i ${unformatted[*]}"
exit 1
