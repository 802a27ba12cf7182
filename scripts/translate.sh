#!/usr/bin/env bash
# Builds the program translated from one ROM and prints its path as the last line of output:
#   scripts/translate.sh ROM [TRACE...]
# Each ROM (by PRG CRC-32) and set of trace contents gets a program folder of its own under
# build/translated/, made in a private folder and renamed into place when complete, so a second
# run reuses it and two runs at once never leave a broken one. A program folder without its
# program (cleaned up by hand, say) is built again, and private folders whose run was killed are
# removed by the next run. GLOAM_BUILD_DIR names an
# already built folder to take the translator and runtime from, without building (default:
# build/, set up and brought up to date first). GLOAM_TRANSLATED_DIR overrides where the programs
# are kept (default: translated/ in the build folder). GLOAM_PART_SIZE sets the instructions a bank
# function may have before it is compiled as several parts side by side (the translator's
# --part-size; 0: never split).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ]; then
  echo "usage: scripts/translate.sh ROM [TRACE...]" >&2
  exit 2
fi
build=${GLOAM_BUILD_DIR:-}
if [ -z "$build" ]; then
  build="$root/build"
  "$root/scripts/setup-deps.sh" >&2
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target gloam-translate gloam_program >&2
fi
# shellcheck source=/dev/null
. "$build/translate.env"

rom=$1
shift
for trace in "$@"; do
  if [ ! -f "$trace" ] || [ ! -r "$trace" ]; then
    echo "error: cannot read trace file $trace" >&2
    exit 1
  fi
done
cache=${GLOAM_TRANSLATED_DIR:-$build/translated}
case $cache in
  *$'\n'*)
    echo "error: the folder for translated programs has a line break in its path; set GLOAM_TRANSLATED_DIR to another" >&2
    exit 1 ;;
esac
crc=$("$GLOAM_TRANSLATOR" --crc "$rom")  # refuses what it cannot translate, with the reason
split=()
if [ -n "${GLOAM_PART_SIZE:-}" ]; then
  split=(--part-size "$GLOAM_PART_SIZE")
fi

# Everything the program is made from: the traces' contents, the translator, the runtime, flags.
key=$({
  for trace in "$@"; do sha256sum <"$trace"; done
  sha256sum <"$GLOAM_TRANSLATOR"
  sha256sum <"$GLOAM_PROGRAM_LIB"
  echo "$GLOAM_CXXFLAGS $GLOAM_INCLUDE_DIR ${GLOAM_LINK_LIBS[*]} ${split[*]}"
} | sha256sum | cut -c1-16)
dest="$cache/$crc-$key"

# A program folder only counts with its program in it.
complete() { [ -f "$1/gloamcrest" ] && [ -x "$1/gloamcrest" ] && [ -s "$1/gloamcrest" ]; }

# Private folders are named after the run that makes them; those whose run is gone are left over
# from a kill and go. (Unnamed ones come from older versions of this script: gone after a day.)
if [ -d "$cache" ]; then
  for stale in "$cache"/.work-*; do
    [ -d "$stale" ] || continue
    owner=${stale##*/.work-}
    owner=${owner#*-}
    owner=${owner%-*}
    if [[ $owner =~ ^[0-9]+$ ]]; then
      [ -d "/proc/$owner" ] && continue
    elif [ -z "$(find "$stale" -maxdepth 0 -mmin +1440)" ]; then
      continue
    fi
    echo "removing $stale, left by a translation that did not finish" >&2
    rm -rf "$stale"
  done
fi

if complete "$dest"; then
  echo "translation of PRG $crc is up to date" >&2
  echo "$dest/gloamcrest"
  exit 0
fi
if [ -e "$dest" ]; then
  echo "$dest holds no program: translating again" >&2
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/.work-$crc-$$-XXXXXX")
trap 'rm -rf "$work"' EXIT
start=$SECONDS
echo "translating PRG $crc ..." >&2
"$GLOAM_TRANSLATOR" "${split[@]}" -o "$work/src" "$rom" "$@"

# Largest files first, two at a time: the machine's two cores.
export GLOAM_CXX GLOAM_CXXFLAGS GLOAM_INCLUDE_DIR
ls -S "$work"/src/*.cpp | tr '\n' '\0' | xargs -0 -P 2 -n 1 sh -c '
  echo "  compiling $(basename "$0")" >&2
  "$GLOAM_CXX" $GLOAM_CXXFLAGS -I"$GLOAM_INCLUDE_DIR" -c "$0" -o "${0%.cpp}.o"' ||
  { echo "error: compiling the translation failed" >&2; exit 1; }
echo "linking ..." >&2
# shellcheck disable=SC2086
"$GLOAM_CXX" $GLOAM_CXXFLAGS "$work"/src/*.o "$GLOAM_PROGRAM_LIB" "${GLOAM_LINK_LIBS[@]}" -o "$work/gloamcrest"
rm -f "$work"/src/*.o

# Another run may have finished the same program meanwhile; then that one stays. A folder there
# without its program is replaced.
if ! mv -T "$work" "$dest" 2>/dev/null && ! complete "$dest"; then
  rm -rf "$dest"
  mv -T "$work" "$dest"
fi
rm -rf "$work"  # still there when the other run's program stays
trap - EXIT
if ! complete "$dest"; then
  echo "error: $dest/gloamcrest is missing after the build" >&2
  exit 1
fi
echo "translated and compiled in $((SECONDS - start)) s" >&2
echo "$dest/gloamcrest"
