#!/usr/bin/env bash
# Builds the companion and starts it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/tools/ensure-deps.sh" build
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$here/build" --target quillory-companion
exec "$here/build/quillory-companion" "$@"
