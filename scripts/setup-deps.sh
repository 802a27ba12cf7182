#!/usr/bin/env bash
# Installs the system packages the build needs and builds SDL3 and unpacks Dear ImGui
# from Debian's source packages into .deps/ (once; later runs find them cached).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/.deps"
mkdir -p "$deps"

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates dpkg-dev xz-utils
  libgtest-dev libstb-dev cc65 xvfb xauth clang libclang-rt-dev
  libx11-dev libxext-dev libxrandr-dev libxcursor-dev libxfixes-dev libxi-dev libxss-dev
  libxtst-dev libxkbcommon-dev libwayland-dev wayland-protocols libdecor-0-dev
  libpulse-dev libpipewire-0.3-dev libasound2-dev libdbus-1-dev libudev-dev
  libegl-dev libgl-dev libgles-dev libdrm-dev libgbm-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "error: missing packages: ${missing[*]} (run this script as root, or install them)" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

sdl_prefix="$deps/sdl3"
imgui_dir="$deps/imgui"

# SDL3: the system's package when it is new enough, otherwise our own cached build.
have_system_sdl=0
if pkg-config --atleast-version=3.2.0 sdl3 2>/dev/null; then have_system_sdl=1; fi

need_src=()
if [ $have_system_sdl -eq 0 ] && [ ! -f "$sdl_prefix/.built" ]; then need_src+=(libsdl3/trixie); fi
if [ ! -f "$imgui_dir/imgui.h" ]; then need_src+=(imgui/sid); fi

if [ ${#need_src[@]} -gt 0 ]; then
  list=/etc/apt/sources.list.d/gloamcrest-src.sources
  if [ ! -f "$list" ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "error: source packages ${need_src[*]} are needed; run this script as root once" >&2
      exit 1
    fi
    # The archive this machine already installs its own release from (a mirror or proxy
    # included), as apt itself reads its sources.
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    archive=$(apt-get indextargets --no-release-info --format '$(TARGET_OF) $(RELEASE) $(REPO_URI)' |
      awk -v suite="$codename" '$1 == "deb" && $2 == suite { print $3; exit }')
    if [ -z "$archive" ]; then
      echo "error: apt has no archive for '$codename' to fetch source packages ${need_src[*]} from" >&2
      exit 1
    fi
    cat > "$list" <<SRC
Types: deb-src
URIs: $archive
Suites: trixie sid
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    apt-get update -qq
  fi
  mkdir -p "$deps/src"
  (cd "$deps/src" && apt-get source --download-only -qq "${need_src[@]}")
fi

if [ ! -f "$imgui_dir/imgui.h" ]; then
  tarball=$(ls "$deps"/src/imgui_*.orig.tar.* | head -n 1)
  rm -rf "$imgui_dir" "$deps/imgui.tmp" && mkdir -p "$deps/imgui.tmp"
  tar -xf "$tarball" -C "$deps/imgui.tmp" --strip-components=1
  mv "$deps/imgui.tmp" "$imgui_dir"
fi

if [ $have_system_sdl -eq 0 ] && [ ! -f "$sdl_prefix/.built" ]; then
  tarball=$(ls "$deps"/src/libsdl3_*.orig.tar.* | head -n 1)
  rm -rf "$deps/sdl3-src" "$deps/sdl3-build" "$sdl_prefix" && mkdir -p "$deps/sdl3-src"
  tar -xf "$tarball" -C "$deps/sdl3-src" --strip-components=1
  cmake -S "$deps/sdl3-src" -B "$deps/sdl3-build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$sdl_prefix" \
    -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TESTS=OFF -DSDL_EXAMPLES=OFF \
    -DSDL_INSTALL_TESTS=OFF -DSDL_RPATH=ON >/dev/null
  cmake --build "$deps/sdl3-build"
  cmake --install "$deps/sdl3-build" >/dev/null
  rm -rf "$deps/sdl3-src" "$deps/sdl3-build"
  touch "$sdl_prefix/.built"
fi
