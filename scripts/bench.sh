#!/usr/bin/env bash
# Builds and runs the speed benchmarks (not part of the test suite):
#   scripts/bench.sh [--frames N] [--runs N]
# each shared game translated, interpreted and in an established emulator, then the interpreter alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-deps.sh" >&2
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" >&2
python3 "$root/bench/games.py" "$root" "$root/build" "$root/../shared" "$@"
"$root/build/bench/bench_interpreter"
