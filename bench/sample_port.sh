#!/usr/bin/env bash
# Times the sample port (see README.md, "Sample port"):
#   - a first and a second (unchanged) vorl_build --prepare of ryn, stage by stage;
#   - vorl_iso check on a 1 GB image against xxhsum -H2 of the extracted boot
#     file plus reading the image once (cat to /dev/null), in the same run.
# usage: bench/sample_port.sh VORL_BUILD [FOLDER]
#   VORL_BUILD: a built vorl_build program; FOLDER (default /tmp/vorl-bench-sample)
#   needs about 2.2 GB free and is removed at the end.
set -euo pipefail

vorl_build=$(cd "$(dirname "${1:?usage: sample_port.sh VORL_BUILD [FOLDER]}")" && pwd)/$(basename "$1")
root=$(cd "$(dirname "$0")/.." && pwd)
work=${2:-/tmp/vorl-bench-sample}
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

bash "$root/examples/sample-port/make-discs.sh" "$work/discs" ryn >/dev/null 2>&1
cp -R "$root/examples/sample-port" "$work/src"
rm -rf "$work/src/build"
bash "$root/scripts/link-system-toolchain.sh" "$work/toolchains"

elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# Prints the time of each stage (from its progress line to the next) and the whole.
timed_prepare() {
  local label=$1 start=$EPOCHREALTIME last stage=""
  last=$start
  while IFS= read -r line; do
    if [[ $line == "progress "* ]]; then
      [[ -n $stage ]] && printf '  %-32s %6.2f s\n' "$stage" "$(elapsed "$last" "$EPOCHREALTIME")"
      last=$EPOCHREALTIME
      stage=${line#progress * }
    fi
  done < <("$vorl_build" --prepare --game "$work/discs/ryn.iso" --id ryn --source "$work/src" 2>&1)
  [[ $stage == "Ready" ]] || { echo "the build did not finish (last stage: $stage)" >&2; exit 1; }
  printf '%s: %.2f s\n' "$label" "$(elapsed "$start" "$EPOCHREALTIME")"
}
timed_prepare "first --prepare"
timed_prepare "second --prepare (unchanged)"

# A 1 GB disc: the ryn disc's files and 1 GB of level data.
mkdir -p "$work/big/DATA"
"$work/src/build/vorlBuilder/vorl_iso" extract "$work/discs/ryn.iso" "$work/big" >/dev/null
head -c 1G /dev/urandom >"$work/big/DATA/WORLD.DAT"
xorriso -as mkisofs -quiet -R -J -V BIG -o "$work/big.iso" "$work/big" 2>/dev/null
rm -f "$work/big/DATA/WORLD.DAT"
iso=$work/src/build/vorlBuilder/vorl_iso
for round in 1 2 3; do
  t0=$EPOCHREALTIME
  "$iso" check "$work/big.iso" --boot SLUS_900.11 >/dev/null
  t1=$EPOCHREALTIME
  xxhsum -H2 "$work/big/SLUS_900.11" >/dev/null
  cat "$work/big.iso" >/dev/null
  t2=$EPOCHREALTIME
  printf 'round %d: vorl_iso check %.3f s   xxhsum -H2 boot file + cat image %.3f s\n' "$round" \
    "$(elapsed "$t0" "$t1")" "$(elapsed "$t1" "$t2")"
done
printf 'image: %s bytes\n' "$(stat -c %s "$work/big.iso")"
