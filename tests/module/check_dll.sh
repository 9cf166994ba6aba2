#!/bin/sh
# Checks the built DLL's export table (names at fixed ordinals), that it
# imports from system DLLs only, and that it installs nothing into the
# host's process that every exception or every file would meet (an
# exception handler, file mappings).  Usage: check_dll.sh OBJDUMP sgiflt.dll
set -u
objdump=$1 dll=$2
out=$("$objdump" -p "$dll") || { echo "objdump failed on $dll"; exit 1; }
base=$(printf '%s\n' "$out" | sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\).*/\1/p')
[ -n "$base" ] || { echo "no export table"; exit 1; }
exports=$(printf '%s\n' "$out" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\][[:space:]]*\([A-Za-z_@0-9]*\).*/\1 \2/p' |
  while read -r index name; do echo "$((index + base)) $name"; done | sort -n | tr '\n' ';')
want="1 DllMain;100 fltInfo;101 fltLoad;102 fltSave;"
status=0
if [ "$exports" != "$want" ]; then
  echo "exports: got '$exports', want '$want'"; status=1
fi
imports=$(printf '%s\n' "$out" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
for dll_name in $imports; do
  case "$dll_name" in
    kernel32.dll|user32.dll|gdi32.dll|msvcrt.dll|ucrtbase.dll|api-ms-win-crt-*.dll) ;;
    *) echo "imports a non-system DLL: $dll_name"; status=1 ;;
  esac
done
for call in AddVectoredExceptionHandler AddVectoredContinueHandler SetUnhandledExceptionFilter \
            CreateFileMappingA CreateFileMappingW MapViewOfFile MapViewOfFileEx; do
  printf '%s\n' "$out" | grep -qw "$call" && { echo "imports $call"; status=1; }
done
[ $status = 0 ] && echo "exports: $exports imports: $imports"
exit $status
