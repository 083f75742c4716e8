#!/usr/bin/env bash
# Builds the companion and starts it.
# --local-service: against the local stand-in service instead (tools/local-service.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" = "--local-service" ]; then
  shift
  exec "$here/tools/local-service.sh" "$@"
fi
"$here/tools/ensure-deps.sh" build
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$here/build" --target quillory-companion
exec "$here/build/quillory-companion" "$@"
