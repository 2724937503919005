#!/usr/bin/env bash
# vorl_launcher's own cost while it serves a build with its page open in
# headless Chromium: its CPU time against the build's wall time, and its
# resident memory sampled every second through the build.
# usage: bench/launcher.sh VORL_LAUNCHER GAME FOLDER   (GAME: ryn, kop or vel)
# Prints: wall S, own_cpu S, rss_first_half_kb N, rss_second_half_kb N
set -euo pipefail

launcher=$(cd "$(dirname "${1:?usage: launcher.sh VORL_LAUNCHER GAME FOLDER}")" && pwd)/$(basename "$1")
game=${2:?game id}
work=${3:?folder}
root=$(cd "$(dirname "$0")/.." && pwd)
declare -A titles=([ryn]="Ryn and the Lantern Road" [kop]="Kop's Kiln" [vel]="Vel and the Long Archive")

rm -rf "$work/game" "$work/profile"
mkdir -p "$work/game" "$work/profile"
if [[ ! -f $work/discs/$game.iso ]]; then
  bash "$root/examples/sample-port/make-discs.sh" "$work/discs" "$game" >/dev/null 2>&1
fi
mkdir -p "$work/game/discs"
ln -sfn "$work/discs/$game.iso" "$work/game/discs/$game.iso"
cp -R "$root/examples/sample-port" "$work/game/src"
rm -rf "$work/game/src/build" "$work/game/src"/vorlRuntime/src/runner/vorl_game* "$work/game/src"/vorlRuntime/include/vorl_game*
bash "$root/scripts/link-system-toolchain.sh" "$work/game/toolchains"
(cd "$root/tests/browser" && [[ -d node_modules/playwright-core ]] || npm ci --no-audit --no-fund --loglevel=error)

"$launcher" --no-browser --source "$work/game/src" >"$work/launcher.out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  address=$(grep -m1 '^http://127.0.0.1:' "$work/launcher.out" || true)
  [[ -n $address ]] && break
  sleep 0.1
done
[[ -n $address ]] || { echo "the launcher gave no address" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
cpu() { awk -v t="$ticks" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$pid/stat"; }
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }

start=$EPOCHREALTIME
cpu0=$(cpu)
node "$root/bench/launcher_page.mjs" "$address" "${titles[$game]}" "$game.iso" "$work/profile" >"$work/page.out" 2>&1 &
page=$!
samples=()
while kill -0 "$page" 2>/dev/null; do
  samples+=("$(rss)")
  sleep 1
done
wait "$page" || { cat "$work/page.out" >&2; exit 1; }
wall=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
own=$(awk -v a="$cpu0" -v b="$(cpu)" 'BEGIN { printf "%.2f", b - a }')
half=$((${#samples[@]} / 2))
first=$(printf '%s\n' "${samples[@]:0:half}" | sort -n | tail -1)
second=$(printf '%s\n' "${samples[@]:half}" | sort -n | tail -1)
echo "wall $wall"
echo "own_cpu $own"
echo "rss_first_half_kb ${first:-0}"
echo "rss_second_half_kb ${second:-0}"
