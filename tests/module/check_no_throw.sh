#!/bin/sh
# The module must not call what throws: the throwing forms of operator new,
# the helpers that containers and strings throw through, or the exception
# runtime itself. std::mutex's __throw_system_error stays: a default mutex
# does not fail to lock.
# Usage: check_no_throw.sh NM LIBRARY...
nm=$1
shift
status=0
for lib in "$@"; do
  case $lib in
    *.a) symbols=$("$nm" --undefined-only "$lib") ;;
    *) symbols=$("$nm" -D --undefined-only "$lib") ;;
  esac
  [ $? -eq 0 ] || { echo "cannot read $lib"; exit 2; }
  bad=$(printf '%s\n' "$symbols" | awk '{print $NF}' | sed 's/@.*//' |
    grep -E '^(_Zn[wa][jm](St11align_val_t)?|_ZSt[0-9]+__throw_.*|__cxa_(throw|rethrow|allocate_exception|begin_catch))$' |
    grep -v '__throw_system_error' | sort -u)
  if [ -n "$bad" ]; then
    echo "$lib calls what throws:"
    printf '%s\n' "$bad" | sed 's/^/  /'
    status=1
  fi
done
[ $status -eq 0 ] && echo "no throwing calls in: $*"
exit $status
