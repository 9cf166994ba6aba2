#!/bin/sh
# Installs what the build, the tests and the demo need and the machine lacks.
# Usage: install-deps.sh [test|demo|win32]   (as root; apt-get update runs once)
#   demo   the module and flthost only: a compiler, CMake, Ninja and libpng
#   win32  sgiflt.dll and flthost.exe: mingw-w64, zlib for mingw, and
#          libpng's source (Debian's package, into build/deps/libpng; Debian
#          has no libpng for mingw); GoogleTest's source and pkg-config,
#          which configuring the win32 preset asks for
#   test   every build and suite: the above, GoogleTest, clang for the
#          fuzzers (with lld, also a Microsoft-style link of sgiflt.lib),
#          Wine, the peer tools, pkg-config for the package test
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
want="cmake ninja-build g++ libpng-dev"
win32="g++-mingw-w64-i686 libz-mingw-w64-dev dpkg-dev googletest pkg-config"
case "${1:-test}" in
  demo) ;;
  win32) want="$want $win32" ;;
  test)
    want="$want $win32 libgtest-dev clang lld libclang-rt-14-dev
          wine wine32:i386 xvfb xauth valgrind strace
          imagemagick graphicsmagick netpbm python3-pil openimageio-tools hyperfine time" ;;
  *) echo "usage: install-deps.sh [test|demo|win32]" >&2; exit 2 ;;
esac
png_source=$root/build/deps/libpng
need_source=""
case "${1:-test}" in win32|test) [ -f "$png_source/png.h" ] || need_source=yes ;; esac

missing=""
for p in $want; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && [ -z "$need_source" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  [ -n "$missing" ] && echo "missing packages:$missing (run as root, or install them)" >&2
  [ -n "$need_source" ] && echo "missing libpng's source in $png_source (run as root)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
update=""
case "$missing" in *:i386*) dpkg --add-architecture i386; update=yes ;; esac
[ -n "$missing" ] && update=yes
# Source packages come from the same archive as the binary ones: its first
# entry again with Types: deb-src, for the release's own suite (the
# security archive's copies may hold binaries only).
src_list=/etc/apt/sources.list.d/sgiflt-deb-src.sources
if [ -n "$need_source" ] && ! apt-cache showsrc libpng1.6 2>/dev/null | grep -q '^Package:'; then
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    awk -v suite="$suite" '/^$/ { exit } /^Types:/ { print "Types: deb-src"; next }
      /^Suites:/ { print "Suites: " suite; next } /^Components:/ { print "Components: main"; next }
      { print }' /etc/apt/sources.list.d/debian.sources > "$src_list"
  else
    sed -n "s/^deb \([^ ]*\) $suite .*/deb-src \1 $suite main/p" /etc/apt/sources.list |
      head -n 1 > /etc/apt/sources.list.d/sgiflt-deb-src.list
  fi
  update=yes
fi
[ -n "$update" ] && apt-get update -q
[ -n "$missing" ] && apt-get install -y -q $missing
if [ -n "$need_source" ]; then
  mkdir -p "$root/build"
  fetch=$(mktemp -d "$root/build/deps-fetch.XXXXXX")
  trap 'rm -rf "$fetch"' EXIT
  chmod 755 "$fetch"  # apt's download user writes there
  (cd "$fetch" && apt-get source -q --download-only libpng1.6 &&
   dpkg-source -q -x --no-check libpng1.6_*.dsc libpng >/dev/null)
  mkdir -p "$root/build/deps"
  rm -rf "$png_source"
  mv "$fetch/libpng" "$png_source"
fi
