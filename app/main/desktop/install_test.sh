#!/bin/sh
# Installs a build into a temporary prefix with `cmake --install`, validates the desktop entry and
# the AppStream file there, checks that nothing installed points back into the build folder, and
# starts the installed program under an X server of its own until its window shows.
# Usage: install_test.sh <build folder> <source folder>
set -eu
build=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() {
  echo "install test: $*" >&2
  exit 1
}
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; fail "cmake --install failed"; }
id=app.orvane.desktop.main
for f in bin/orvane share/orvane/frontend/dist/index.html share/orvane/assets/icons/app-icon.png \
  share/applications/$id.desktop \
  share/icons/hicolor/scalable/apps/$id.svg share/metainfo/$id.metainfo.xml; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
desktop-file-validate "$prefix/share/applications/$id.desktop" || fail "the desktop entry is not valid"
appstreamcli validate --no-net "$prefix/share/metainfo/$id.metainfo.xml" || fail "the metainfo file is not valid"
grep -qx "Icon=$id" "$prefix/share/applications/$id.desktop" || fail "the desktop entry names another icon"
grep -qx "StartupWMClass=$id" "$prefix/share/applications/$id.desktop" || fail "the desktop entry names another window class"
# No installed program or library finds a library of the build folder.
for elf in "$prefix/bin/orvane" "$prefix"/lib/orvane/*.so; do
  [ -f "$elf" ] || continue
  if readelf -d "$elf" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then fail "$elf looks for libraries in $build"; fi
done
if ldd "$prefix/bin/orvane" | grep -F "$build"; then fail "the installed orvane loads libraries of $build"; fi
if ldd "$prefix/bin/orvane" | grep -q "not found"; then ldd "$prefix/bin/orvane" >&2; fail "the installed orvane misses a library"; fi
# The installed program, moved away from any build or source folder, on a state root of its own.
mkdir -p "$work/home" "$work/run"
chmod 0700 "$work/run"
cat >"$work/start.sh" <<SCRIPT
#!/bin/sh
"$prefix/bin/orvane" >"$work/out.log" 2>&1 &
pid=\$!
shown=no
i=0
while [ \$i -lt 600 ]; do
  if ! kill -0 \$pid 2>/dev/null; then break; fi
  if xwininfo -root -tree 2>/dev/null | grep -q '"Orvane"'; then
    xprop -name Orvane WM_CLASS >"$work/class.txt" 2>/dev/null || true
    xprop -name Orvane -notype _NET_WM_ICON 2>/dev/null | head -c 200 >"$work/icon.txt" || true
    shown=yes
    break
  fi
  sleep 0.1
  i=\$((i + 1))
done
kill \$pid 2>/dev/null || true
wait \$pid 2>/dev/null || true
[ \$shown = yes ]
SCRIPT
chmod +x "$work/start.sh"
cd "$work"
if ! env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_STATE_HOME="$work/home/state" \
  XDG_CONFIG_HOME="$work/home/config" XDG_CACHE_HOME="$work/home/cache" XDG_RUNTIME_DIR="$work/run" TMPDIR="$work" \
  ASAN_OPTIONS=detect_leaks=0 "$source/cmake/with_display.sh" dbus-run-session -- "$work/start.sh"; then
  cat "$work/out.log" >&2 || true
  fail "the installed orvane showed no window"
fi
grep -q "\"$id\"" "$work/class.txt" || { cat "$work/class.txt" >&2; fail "the window's class is not $id"; }
# The installed icon, found from bin/, is the window's: a 64 x 64 picture.
grep -q "Icon (64 x 64)" "$work/icon.txt" || { cat "$work/icon.txt" >&2; fail "the window has not the installed icon"; }
echo "install test: installed, validated and started from $prefix"
