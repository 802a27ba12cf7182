#!/usr/bin/env bash
# Builds and runs the speed benchmarks (not part of the test suite):
#   scripts/bench.sh [--frames N] [--runs N] [--no-translate]
# each shared game played by its script (and with no input), translated, interpreted and in an
# established emulator, then the interpreter alone, then the cost of one in-between frame of frame
# interpolation, then the costs of rewind (capture per frame, history per minute, a rewound frame and
# an hour-long soak within the memory budget).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-deps.sh" >&2
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" >&2
python3 "$root/bench/games.py" "$root" "$root/build" "$root/../shared" "$@"
"$root/build/bench/bench_interpreter"
"$root/build/bench/bench_interpolation"
GLOAM_ROMS="${GLOAM_ROMS:-$root/../shared/roms}" "$root/build/bench/bench_rewind"
