#!/usr/bin/env bash
# Sets up the dependencies, builds, and starts the program: scripts/run.sh [options] [rom.nes]
# The game runs as native code translated from the ROM given (or, without one, the ROM remembered
# in the data folder) and the trace the program recorded for it in the data folder's traces/, so
# that what one session had to interpret runs natively in the next. The native code is made
# before the start, into the same cache the program fills by itself while it plays.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-deps.sh" >&2
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" >&2

data="${XDG_DATA_HOME:-$HOME/.local/share}/gloamcrest-recomp/gloamcrest"
args=("$@")
rom=""
i=0
while [ $i -lt ${#args[@]} ]; do
  case "${args[$i]}" in
    --save-state-at | --rewind-at | --native-at) i=$((i + 3)) ;;
    --trace | --region | --scale | --frames | --input | --screenshot | --cheat | --load-state | \
      --skip-at | --watch | --ram-log | --native) i=$((i + 2)) ;;
    -*) i=$((i + 1)) ;;
    *) rom=${args[$i]}; i=$((i + 1)) ;;
  esac
done
if [ -z "$rom" ] && [ -f "$data/gloamcrest.nes" ]; then
  rom="$data/gloamcrest.nes"
  args+=("$rom")
fi

program="$root/build/gloamcrest"
if [ -n "$rom" ] && [ -f "$rom" ]; then
  # shellcheck source=/dev/null
  . "$root/build/translate.env"
  traces=()
  if prg=$("$GLOAM_TRANSLATOR" --sha256 "$rom" 2>/dev/null) && [ -f "$data/traces/${prg:0:16}.trace" ]; then
    traces+=("$data/traces/${prg:0:16}.trace")
  fi
  # A ROM the translator cannot use still runs, in the interpreter, and the program says why.
  if native=$(GLOAM_BUILD_DIR="$root/build" "$root/scripts/translate.sh" "$rom" "${traces[@]}" | tail -n 1); then
    args=(--native "$native" "${args[@]}")
  else
    echo "warning: no native code for $rom, running in the interpreter" >&2
  fi
fi
exec "$program" "${args[@]}"
