#!/usr/bin/env bash
# Tries the whole companion on one machine without the real service: builds the
# program in build-local/ with every service origin pointing at the stand-in
# service (web/tests/fake-service/, on 127.0.0.1 only), starts the stand-in with
# its demo sign-in page and its text checks, and runs the program. The default
# build in build/ keeps the real service's origins. Built as releases are (RelWithDebInfo).
#
# Usage: tools/local-service.sh [--build-only] [--fresh] [program arguments...]
#   --build-only  build, print the executable's path and stop.
#   --fresh       start the stand-in empty: its state file is deleted first.
#
# The stand-in keeps the demo writer's sign-in, books, story bibles and uploaded
# documents in build-local/stand-in-state.json, so quitting and starting again
# finds the writer signed in with their books. --fresh (or deleting that file)
# starts over; the keyring and the companion's local data still point at what
# is gone, so the writer is signed out and adds the manuscripts again.
#
# QC_LOCAL_SERVICE_PORT (47821) is the stand-in's port. It is compiled into
# build-local/, so another port means a rebuild, which this script does:
#   QC_LOCAL_SERVICE_PORT=47900 tools/local-service.sh
# CMAKE_BUILD_PARALLEL_LEVEL caps the build's parallel jobs (all cores otherwise):
#   CMAKE_BUILD_PARALLEL_LEVEL=4 tools/local-service.sh
#
# Written while it runs: build-local/stand-in.log (the stand-in's address, then
# every request it receives, one JSON line each) and build-local/companion.log
# (the program's own output and that of the browser it opens for sign-in).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-local"
port=${QC_LOCAL_SERVICE_PORT:-47821}
origin="http://127.0.0.1:$port"

build_only=false
fresh=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-only) build_only=true ;;
    --fresh) fresh=(--fresh) ;;
    *) break ;;
  esac
  shift
done

"$here/tools/ensure-deps.sh" build
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQC_BUILD_TESTS=OFF -DQC_BUILD_BENCH=OFF \
  -DQC_WEB_APP_ORIGIN="$origin" -DQC_API_ORIGIN="$origin" -DQC_RELEASE_ORIGIN="$origin" \
  -DQC_ANALYTICS_ORIGIN="$origin" -DQC_WEB_DIST="$build/dist" >/dev/null
cmake --build "$build" --target quillory-companion >&2
if $build_only; then
  echo "$build/quillory-companion"
  exit 0
fi

# The stand-in writes straight into its log (no pipe to outlive it) and stops
# quietly on SIGTERM; its own complaints (a port in use, a state file it cannot
# read) reach this terminal.
log="$build/stand-in.log"
: >"$log"
node "$here/web/tests/fake-service/cli.mjs" --port "$port" --demo --print-requests \
  --state "$build/stand-in-state.json" "${fresh[@]}" </dev/null >>"$log" &
stand_in_pid=$!
trap 'kill "$stand_in_pid" 2>/dev/null || true; wait "$stand_in_pid" 2>/dev/null || true' EXIT

# Its first whole line is its address.
address=""
for _ in $(seq 200); do
  if [ "$(wc -l <"$log")" -ge 1 ]; then
    address=$(head -n 1 "$log")
    break
  fi
  if ! kill -0 "$stand_in_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [[ "$address" != http://* ]]; then
  echo "The stand-in service did not start on port $port. If another program holds the port, choose another:" >&2
  echo "  QC_LOCAL_SERVICE_PORT=47900 ./run.sh --local-service   (rebuilds build-local/ for that port)" >&2
  exit 1
fi

program_log="$build/companion.log"
echo "Stand-in service on $address (requests in $log); sign in as its demo writer." >&2
echo "The companion's output, and the browser's, go to $program_log." >&2
status=0
"$build/quillory-companion" "$@" >"$program_log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  echo "The companion ended with status $status. The end of its output:" >&2
  tail -n 20 "$program_log" >&2
fi
exit "$status"
