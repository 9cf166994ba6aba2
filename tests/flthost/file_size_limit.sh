#!/bin/sh
# Runs a Windows test program under Wine with a Linux file size limit of
# 512 KiB on it and on the flthost it starts, SIGXFSZ ignored so that the
# writes past the limit fail instead. The wineserver is started first,
# outside the limit: it writes the prefix's registry.
#   file_size_limit.sh WINE_RUN WINE_PREFIX PROGRAM ARGS...
run=$1
prefix=$2
shift 2
WINEPREFIX=$prefix wineserver -p10 </dev/null >/dev/null 2>&1
trap '' XFSZ
ulimit -f 1024 || exit 1
[ "$(ulimit -f)" = 1024 ] || exit 1
FLTHOST_TEST_FILE_LIMIT=1 exec "$run" "$@"
