#!/bin/sh
# flthost.exe must run with system DLLs and sgiflt.dll alone: libpng and
# zlib go in statically. COM (ole32.dll) is not among its imports either:
# flthost has no use for it, and the import would slow every start.
#   check_imports.sh OBJDUMP flthost.exe
set -u
out=$("$1" -p "$2") || { echo "objdump failed on $2"; exit 1; }
imports=$(printf '%s\n' "$out" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr 'A-Z' 'a-z' | sort -u)
[ -n "$imports" ] || { echo "no imports found"; exit 1; }
status=0
for dll in $imports; do
  case "$dll" in
    kernel32.dll|user32.dll|gdi32.dll|msvcrt.dll|ucrtbase.dll|api-ms-win-crt-*.dll|sgiflt.dll) ;;
    ole32.dll|windowscodecs.dll) echo "imports $dll: flthost has no use for COM"; status=1 ;;
    *) echo "imports a DLL that is not shipped: $dll"; status=1 ;;
  esac
done
[ $status = 0 ] && echo "imports:" $imports
exit $status
