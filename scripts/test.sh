#!/usr/bin/env bash
# Sets up the dependencies, builds, and runs the whole test suite (windowed tests under Xvfb).
#   scripts/test.sh              release build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan build in build-asan/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-deps.sh"

build="$root/build"
config=()
if [ "${1:-}" = "--sanitize" ]; then
  build="$root/build-asan"
  config=(-DGLOAM_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  shift
fi
cmake -S "$root" -B "$build" -G Ninja "${config[@]}" >/dev/null
cmake --build "$build"

cd "$build"
tests=(ctest --output-on-failure -j2 "$@")
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "${tests[@]}"
fi
exec "${tests[@]}"
