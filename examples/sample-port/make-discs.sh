#!/usr/bin/env bash
# Makes the sample port's disc images, OUT/ryn.iso, OUT/kop.iso and OUT/vel.iso
# (or only those of the games named): homebrew games written for this project.
# vel is the large one, the size of a real port's game (576 MiB of data on its
# disc). Their boot programs come out the same bytes on every machine, so the
# digests in games/*/game.toml hold for every image made here; the images
# themselves are packed with xorriso.
set -euo pipefail

if (($# < 1)); then
  echo "usage: make-discs.sh OUT [ryn|kop|vel]..." >&2
  exit 2
fi
out=$1
shift
games=("$@")
((${#games[@]})) || games=(ryn kop vel)
here=$(cd "$(dirname "$0")" && pwd)
cxx=${CXX:-c++}
for tool in xorriso "$cxx"; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "make-discs.sh: $tool is missing (on Debian: apt-get install xorriso g++)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$cxx" -std=c++20 -O1 -I"$here/vorlRuntime/include" "$here/discs/mkdisc.cpp" -o "$work/mkdisc"
"$work/mkdisc" "$work/files" "${games[@]}"

mkdir -p "$out"
for game in "${games[@]}"; do
  # Written aside and moved into place, so a failed run never leaves half an image.
  xorriso -as mkisofs -quiet -R -J -V "${game^^}" -sysid PLAYSTATION \
    -o "$out/$game.iso.part" "$work/files/$game"
  mv -f "$out/$game.iso.part" "$out/$game.iso"
  # The game's data files are not needed once packed; the next game has the room.
  rm -rf "${work:?}/files/$game"
  echo "$out/$game.iso"
done
