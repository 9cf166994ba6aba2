#!/bin/sh
# A tmpfs with too little room for the full-disk test.
#   small_volume.sh mount DIR   mounts 64 KiB at DIR and marks it
#   small_volume.sh umount DIR
# Mounting needs root; without it DIR stays unmarked and the test skips.
case "$1" in
  mount)
    mkdir -p "$2"
    mountpoint -q "$2" && umount "$2"
    if mount -t tmpfs -o size=64k,mode=0777 sgiflt-small "$2" 2>/dev/null; then
      : > "$2/.small-volume"
    else
      echo "cannot mount a tmpfs at $2 (not root?): the full-disk test skips"
    fi ;;
  umount)
    if mountpoint -q "$2"; then umount "$2"; fi ;;
  *) echo "usage: small_volume.sh mount|umount DIR" >&2; exit 2 ;;
esac
exit 0
