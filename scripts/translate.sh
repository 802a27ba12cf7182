#!/usr/bin/env bash
# Makes the native code of one ROM and prints its path as the last line of output:
#   scripts/translate.sh ROM [TRACE...]
# The object goes into the cache the program itself uses, native/ in the data folder, under a key
# over the PRG's SHA-256, the program, the translator and the compiler flags: the program finds it
# there when it starts with that ROM in a window (or give it --native PATH). An object made from
# other traces is made again. Objects are made in a private folder and renamed into place when
# complete, so two runs at once never leave a broken one, and private folders whose run was
# killed are removed by the next run. GLOAM_BUILD_DIR names an already built folder to take the
# translator and program from, without building (default: build/, set up and brought up to date
# first). GLOAM_TRANSLATED_DIR overrides where the objects are kept. GLOAM_PART_SIZE sets
# the instructions a bank function may have before it is compiled as several parts side by side
# (the translator's --part-size; 0: never split); it changes how the object is compiled, not what it does.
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
  cmake --build "$build" --target gloam-translate gloamcrest >&2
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
data="${XDG_DATA_HOME:-$HOME/.local/share}/gloamcrest-recomp/gloamcrest"
cache=${GLOAM_TRANSLATED_DIR:-$data/native}
case $cache in
  *$'\n'*)
    echo "error: the folder for translated programs has a line break in its path; set GLOAM_TRANSLATED_DIR to another" >&2
    exit 1 ;;
esac
split=()
if [ -n "${GLOAM_PART_SIZE:-}" ]; then
  split=(--part-size "$GLOAM_PART_SIZE")
fi
prg=$("$GLOAM_TRANSLATOR" --sha256 "$rom")  # refuses what it cannot translate, with the reason

# The key the program looks the object up by: the PRG, the program, the translator, the flags.
runtime=$(sha256sum <"$GLOAM_PROGRAM" | cut -c1-64)
translator=$(sha256sum <"$GLOAM_TRANSLATOR" | cut -c1-64)
key=$(printf 'gloam native code 1\nprg %s\nruntime %s\ntranslator %s\nflags %s\n' \
  "$prg" "$runtime" "$translator" "$GLOAM_CXXFLAGS" | sha256sum | cut -c1-64)
# What it is made from besides, recorded inside it.
traces="gloam-traces:$(cat /dev/null "$@" | sha256sum | cut -c1-64)"
dest="$cache/$key.so"

# The cache is the user's own: native code is loaded from it.
mkdir -p "$cache"
chmod 700 "$cache"
if [ -L "$cache" ] || [ "$(stat -c %u "$cache")" != "$(id -u)" ]; then
  echo "error: $cache does not belong to you; set GLOAM_TRANSLATED_DIR to another folder" >&2
  exit 1
fi

# An object counts when it is there, is the user's own and was made from these traces.
complete() {
  [ -f "$1" ] && [ ! -L "$1" ] && [ -s "$1" ] && [ "$(stat -c %u "$1")" = "$(id -u)" ] &&
    [ -z "$(find "$1" -maxdepth 0 -perm /022)" ] && grep -qaF "$traces" "$1"
}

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
  echo "native code of PRG ${prg:0:16} is up to date" >&2
  echo "$dest"
  exit 0
fi
if [ -e "$dest" ]; then
  echo "$dest was made from other traces or is not in order: translating again" >&2
fi

work=$(mktemp -d "$cache/.work-${key:0:16}-$$-XXXXXX")
trap 'rm -rf "$work"' EXIT
start=$SECONDS
echo "translating PRG ${prg:0:16} ..." >&2
"$GLOAM_TRANSLATOR" "${split[@]}" -o "$work/src" --prefix native_ "$rom" "$@"
printf '%s\n' "// Written by scripts/translate.sh: what this native code was made for." \
  "extern const char native_cache_key[] = \"$key\";" \
  "extern const char native_runtime_id[] = \"$runtime\";" \
  "extern const char native_traces_digest[] = \"$traces\";" >"$work/src/native_key.cpp"

# Largest files first, two at a time: the machine's two cores.
export GLOAM_CXX GLOAM_CXXFLAGS GLOAM_INCLUDE_DIR
ls -S "$work"/src/*.cpp | tr '\n' '\0' | xargs -0 -P 2 -n 1 sh -c '
  echo "  compiling $(basename "$0")" >&2
  "$GLOAM_CXX" $GLOAM_CXXFLAGS -I"$GLOAM_INCLUDE_DIR" -c "$0" -o "${0%.cpp}.o"' ||
  { echo "error: compiling the translation failed" >&2; exit 1; }
echo "linking ..." >&2
# shellcheck disable=SC2086
"$GLOAM_CXX" $GLOAM_CXXFLAGS -shared "$work"/src/*.o -o "$work/native.so"
chmod 700 "$work/native.so"
mv -f "$work/native.so" "$dest"  # a rename: a program loading the old one keeps what it has
rm -rf "$work"
trap - EXIT
if ! complete "$dest"; then
  echo "error: $dest is missing after the build" >&2
  exit 1
fi
echo "translated and compiled in $((SECONDS - start)) s" >&2
echo "$dest"
