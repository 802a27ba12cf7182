#!/usr/bin/env bash
# Sets up the dependencies, builds, and starts the program: scripts/run.sh [options] [rom.nes]
# The game runs as native code translated from the ROM given (or, without one, the ROM remembered
# in the data folder), together with every trace file in the data folder's traces/ folder, so
# that what one session had to interpret runs natively in the next.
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
    --save-state-at) i=$((i + 3)) ;;
    --trace | --region | --scale | --frames | --input | --screenshot | --cheat | --load-state | \
      --skip-at | --watch | --ram-log) i=$((i + 2)) ;;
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
  traces=()
  if [ -d "$data/traces" ]; then
    while IFS= read -r -d '' trace; do traces+=("$trace"); done \
      < <(find "$data/traces" -maxdepth 1 -type f -print0 | sort -z)
  fi
  # A ROM the translator cannot use still gets the default build, which says why or runs it
  # in the interpreter.
  if translated=$(GLOAM_BUILD_DIR="$root/build" "$root/scripts/translate.sh" "$rom" "${traces[@]}" | tail -n 1); then
    program=$translated
  else
    echo "warning: no translation of $rom, running the interpreter build" >&2
  fi
fi
exec "$program" "${args[@]}"
