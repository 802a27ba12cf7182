#!/usr/bin/env bash
# Sets up the dependencies, builds, and starts the program: scripts/run.sh [options] [rom.nes]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-deps.sh" >&2
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" >&2
exec "$root/build/gloamcrest" "$@"
