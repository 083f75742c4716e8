#!/usr/bin/env bash
# Builds everything and runs every test: the page's tests, then the native
# suite under a virtual display and a private session bus.
# --sanitize builds and runs the native suite with ASan and UBSan instead.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$here/build"
# Warnings are errors here (and so in CI), not in the users' builds (run.sh).
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQC_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
  build="$here/build-asan"
  cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DQC_SANITIZE=ON -DQC_BUILD_BENCH=OFF -DQC_WERROR=ON)
fi

"$here/tools/ensure-deps.sh" test

echo "== formatting"
"$here/tools/check-format.sh"

echo "== page tests"
node "$here/tools/check-web-imports.mjs"
(cd "$here/web" && npm run --silent lint && npm run --silent typecheck && npx vitest run)
if [ -f "$here/web/playwright.config.ts" ] || [ -d "$here/web/e2e" ]; then
  (cd "$here/web" && npm run --silent e2e)
fi

echo "== native build"
cmake -S "$here" -B "$build" -G Ninja "${cmake_args[@]}" >/dev/null
cmake --build "$build"

echo "== clang-tidy"
"$here/tools/check-tidy.sh" "$build"

echo "== native tests"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
cd "$build"
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
  ctest --output-on-failure -j "$(nproc)"
