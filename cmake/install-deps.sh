#!/bin/sh
# Installs what the build, the tests and the demo need and the machine lacks.
# Usage: install-deps.sh [test|demo]   (as root; apt-get update runs once)
#   demo  the module and flthost only: a compiler, CMake, Ninja and libpng
#   test  every build and suite: GoogleTest, clang for the fuzzers,
#         mingw-w64 and Wine, the peer tools, pkg-config for the package test
set -e
want="cmake ninja-build g++ libpng-dev"
case "${1:-test}" in
  demo) ;;
  test)
    want="$want libgtest-dev googletest pkg-config clang libclang-rt-14-dev
          g++-mingw-w64-i686 wine wine32:i386 xvfb xauth valgrind
          imagemagick graphicsmagick netpbm python3-pil openimageio-tools libbenchmark-dev hyperfine time" ;;
  *) echo "usage: install-deps.sh [test|demo]" >&2; exit 2 ;;
esac
missing=""
for p in $want; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "missing packages:$missing (run as root, or install them)" >&2
  exit 1
fi
case "$missing" in *:i386*) dpkg --add-architecture i386 ;; esac
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q $missing
