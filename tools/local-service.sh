#!/usr/bin/env bash
# Tries the whole companion on one machine without the real service: builds the
# program in build-local/ with every service origin pointing at the stand-in
# service (web/tests/fake-service/, on 127.0.0.1 only), starts the stand-in with
# its demo sign-in page and its text checks, and runs the program. The default
# build in build/ keeps the real service's origins. Built as releases are (RelWithDebInfo).
#
# Usage: tools/local-service.sh [--build-only] [program arguments...]
#   --build-only  build, print the executable's path and stop.
# QC_LOCAL_SERVICE_PORT (47821) is the stand-in's port, compiled into the build.
# The stand-in writes every request it receives to build-local/stand-in.log.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-local"
port=${QC_LOCAL_SERVICE_PORT:-47821}
origin="http://127.0.0.1:$port"

build_only=false
if [ "${1:-}" = "--build-only" ]; then
  build_only=true
  shift
fi

"$here/tools/ensure-deps.sh" build
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQC_BUILD_TESTS=OFF -DQC_BUILD_BENCH=OFF \
  -DQC_WEB_APP_ORIGIN="$origin" -DQC_API_ORIGIN="$origin" -DQC_RELEASE_ORIGIN="$origin" \
  -DQC_ANALYTICS_ORIGIN="$origin" -DQC_WEB_DIST="$build/dist" >/dev/null
cmake --build "$build" --target quillory-companion >&2
if $build_only; then
  echo "$build/quillory-companion"
  exit 0
fi

log="$build/stand-in.log"
coproc stand_in { exec node "$here/web/tests/fake-service/cli.mjs" --port "$port" --demo --print-requests; }
stand_in_pid=$stand_in_PID
trap 'kill "$stand_in_pid" 2>/dev/null || true' EXIT
if ! read -r -t 20 address <&"${stand_in[0]}"; then
  echo "The stand-in service did not start on port $port (is it in use?)." >&2
  exit 1
fi
cat <&"${stand_in[0]}" >"$log" &
echo "Stand-in service on $address (requests in $log); sign in as its demo writer." >&2
"$build/quillory-companion" "$@"
