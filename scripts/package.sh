#!/usr/bin/env bash
# Makes an archive a player unpacks anywhere and runs without a build:
#   scripts/package.sh [BUILD_DIR] [OUTPUT.tar.gz | OUTPUT.tar.xz]
# from a finished build (default: build/), by installing it into a staging folder: the program,
# the translator and headers it makes native code with, the SDL3 library setup-deps.sh built (all
# found relative to the program), desktop entry, icon, AppStream metadata, a player's README and
# install-desktop-entry.sh, which adds the menu entry for wherever the folder was unpacked.
# Prints the archive's path as its last line. Downloads nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

case "${1:-}" in
  -h | --help)
    sed -n '2,8s/^# \{0,1\}//p' "$0"
    exit 0 ;;
esac
if [ $# -gt 2 ]; then
  echo "usage: $0 [BUILD_DIR] [OUTPUT.tar.gz|OUTPUT.tar.xz]" >&2
  exit 2
fi
build=${1:-$root/build}
if [ ! -f "$build/CMakeCache.txt" ] || [ ! -x "$build/gloamcrest" ]; then
  echo "error: no built program in $build (build it first: cmake --build $build)" >&2
  exit 1
fi
build=$(cd "$build" && pwd)

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -n 1; }
version=$(cache CMAKE_PROJECT_VERSION)
cmake=$(cache CMAKE_COMMAND)
[ -x "$cmake" ] || cmake=cmake
name="gloamcrest-${version:-unknown}-linux-$(uname -m)"
if [ "$(cache GLOAM_SANITIZE)" = ON ]; then
  echo "warning: $build is a sanitizer build; players need a plain one" >&2
fi

output=${2:-$build/$name.tar.gz}
case "$output" in
  *.tar.gz | *.tgz) compress=-z ;;
  *.tar.xz) compress=-J ;;
  *) echo "error: $output: the archive's name must end in .tar.gz or .tar.xz" >&2; exit 2 ;;
esac
mkdir -p "$(dirname "$output")"
output="$(cd "$(dirname "$output")" && pwd)/$(basename "$output")"

stage=$(mktemp -d "${TMPDIR:-/tmp}/gloamcrest-package.XXXXXX")
trap 'rm -rf "$stage"' EXIT
top="$stage/$name"

# The install rules already put SDL3 beside the program and point its run path there.
"$cmake" --install "$build" --prefix "$top" --strip >&2
if ! compgen -G "$top/lib/gloamcrest/libSDL3.so*" >/dev/null; then
  echo "warning: this build uses the system's SDL3; the package needs SDL 3.2 or later installed where it runs" >&2
fi

# The installed entry names the staging folder. The packaged one names the program as a command;
# install-desktop-entry.sh writes the full path of wherever the folder was unpacked.
entry="$top/share/applications/gloamcrest.desktop"
while IFS= read -r line; do
  case "$line" in
    Exec=*) printf '%s\n' 'Exec=gloamcrest %f' ;;
    *) printf '%s\n' "$line" ;;
  esac
done < "$entry" > "$entry.new"
mv "$entry.new" "$entry"

sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$(uname -m)/g" "$root/assets/package/README.txt" > "$top/README.txt"
install -m 755 "$root/assets/package/install-desktop-entry.sh" "$top/install-desktop-entry.sh"
ln -s bin/gloamcrest "$top/gloamcrest"

# The licences of what is linked in or shipped beside the program, and of the artwork.
mkdir -p "$top/licenses"
cp "$root/assets/LICENSE" "$top/licenses/artwork.txt"
imgui=$(cache GLOAM_IMGUI_DIR)
if [ -f "$imgui/LICENSE.txt" ]; then cp "$imgui/LICENSE.txt" "$top/licenses/imgui.txt"; fi
sdl3=$(cache SDL3_DIR)
if compgen -G "$top/lib/gloamcrest/libSDL3.so*" >/dev/null && [ -f "$sdl3/../../../share/licenses/SDL3/LICENSE.txt" ]; then
  cp "$sdl3/../../../share/licenses/SDL3/LICENSE.txt" "$top/licenses/SDL3.txt"
fi

tar --sort=name --owner=0 --group=0 --numeric-owner -C "$stage" $compress -cf "$output.part" "$name"
mv "$output.part" "$output"
echo "$output"
