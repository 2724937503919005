#!/usr/bin/env bash
# Makes the sample port's two disc images, OUT/ryn.iso and OUT/kop.iso: homebrew
# games written for this project. Their boot programs come out the same bytes on
# every machine, so the digests in games/*/game.toml hold for every image made
# here; the images themselves are packed with xorriso.
set -euo pipefail

if (($# != 1)); then
  echo "usage: make-discs.sh OUT" >&2
  exit 2
fi
out=$1
here=$(cd "$(dirname "$0")" && pwd)
cxx=${CXX:-c++}
for tool in xorriso "$cxx"; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "make-discs.sh: $tool is missing (on Debian: apt-get install xorriso g++)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$cxx" -std=c++20 -O1 -I"$here/vorlRuntime/include" "$here/discs/mkdisc.cpp" -o "$work/mkdisc"
"$work/mkdisc" "$work/files"

mkdir -p "$out"
for game in ryn kop; do
  # Written aside and moved into place, so a failed run never leaves half an image.
  xorriso -as mkisofs -quiet -R -J -V "${game^^}" -sysid PLAYSTATION \
    -o "$out/$game.iso.part" "$work/files/$game"
  mv -f "$out/$game.iso.part" "$out/$game.iso"
  echo "$out/$game.iso"
done
