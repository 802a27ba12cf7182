#!/bin/sh
# Adds the Gloamcrest in this folder to the desktop's menu, for this user: the menu entry, its icon
# and AppStream metadata under $XDG_DATA_HOME (~/.local/share), the entry starting the program in
# this folder by its full path. Run it again after moving the folder; --remove takes them out.
set -eu
here=$(cd "$(dirname "$0")" && pwd -P)
data=${XDG_DATA_HOME:-$HOME/.local/share}
entry=$data/applications/gloamcrest.desktop
icon=$data/icons/hicolor/256x256/apps/gloamcrest.png
metainfo=$data/metainfo/gloamcrest.metainfo.xml

refresh() {
  if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database -q "$data/applications" 2>/dev/null || true
  fi
}

case "${1:-}" in
  --remove)
    rm -f "$entry" "$icon" "$metainfo"
    refresh
    echo "removed $entry"
    exit 0 ;;
  "") ;;
  *)
    echo "usage: $0 [--remove]" >&2
    exit 2 ;;
esac

case "$here" in
  *'
'*) echo "error: this folder's path has a line break; move the folder" >&2; exit 1 ;;
esac
# A quoted argument of a desktop entry's Exec escapes " \` $ and \ with a backslash, and the
# entry's own string escaping doubles every backslash; a literal % is written %%.
program=$(printf '%s\n' "$here/bin/gloamcrest" | sed -e 's/[\\"`$]/\\\\&/g' -e 's/%/%%/g')

mkdir -p "$data/applications" "$(dirname "$icon")" "$(dirname "$metainfo")"
while IFS= read -r line; do
  case "$line" in
    Exec=*) printf 'Exec="%s" %%f\n' "$program" ;;
    *) printf '%s\n' "$line" ;;
  esac
done < "$here/share/applications/gloamcrest.desktop" > "$entry.new"
mv "$entry.new" "$entry"
cp "$here/share/icons/hicolor/256x256/apps/gloamcrest.png" "$icon"
cp "$here/share/metainfo/gloamcrest.metainfo.xml" "$metainfo"
refresh
echo "installed $entry"
