#!/usr/bin/env bash
# The sample port from a disc image to a game that runs its graphics programs
# compiled, with the real CMake, Ninja and compiler:
#   1. installs the Debian packages it lacks (as root),
#   2. builds vorl_build,
#   3. makes the sample discs (homebrew games written for this project),
#   4. copies the sample port out of the source tree,
#   5. prepares the game "ryn" from its disc image (vorl_build --prepare),
#   6. plays it with a pad script that reaches parts the build never saw,
#   7. compiles the VU1 programs that play recorded (vorl_build --optimize),
#   8. plays again: the game now runs those programs compiled.
# Everything goes under VORL_DEMO_DIR (default /tmp/vorl-demo); each step's
# whole output is kept in a log file there.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${VORL_DEMO_DIR:-/tmp/vorl-demo}
jobs=$(nproc 2>/dev/null || echo 2)

say() { printf '\n== %s\n' "$*"; }
trap 'echo "demo.sh: stopped; the log of the failed step is in $work/logs" >&2' ERR

packages=(cmake ninja-build g++ libssl-dev libarchive-dev libxxhash-dev xxhash xorriso curl unzip ccache)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if ((EUID != 0)); then
    echo "demo.sh: these packages are missing: ${missing[*]} - run it as root, or install them first" >&2
    exit 1
  fi
  say "installing: ${missing[*]}"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

mkdir -p "$work/logs"
logs=$work/logs

say "building vorl_build (log: $logs/vorl_build.log)"
{
  cmake -S "$root" -B "$work/vorl_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORL_TESTS=OFF
  cmake --build "$work/vorl_build" -j "$jobs"
} >"$logs/vorl_build.log" 2>&1 || { tail -30 "$logs/vorl_build.log"; exit 1; }
vorl_build=$work/vorl_build/vorl_build

say "making the sample discs"
bash "$root/examples/sample-port/make-discs.sh" "$work/discs" ryn kop 2>"$logs/discs.log"

say "copying the sample port to $work/game/src"
rm -rf "$work/game"
mkdir -p "$work/game"
cp -R "$root/examples/sample-port" "$work/game/src"
rm -rf "$work/game/src/build" "$work/game/src/vorlRuntime/include/vorl_game.h" \
  "$work/game/src"/vorlRuntime/src/runner/vorl_game_*.cpp
port=$work/game/src

# vorl_build keeps its pinned CMake and Ninja in the toolchains folder beside the
# port and downloads them when they are missing. So that the demo runs offline,
# the system's own CMake and Ninja stand at those places instead;
# VORL_DEMO_DOWNLOAD=1 leaves the places empty, and vorl_build downloads the pinned ones.
if [[ ${VORL_DEMO_DOWNLOAD:-0} != 1 ]]; then
  say "no download: linking this machine's CMake and Ninja where vorl_build keeps its pinned tools"
  bash "$root/scripts/link-system-toolchain.sh" "$work/game/toolchains"
fi

# The progress lines, the build's own messages and the game's lines; the tools'
# output stays in the log.
shown='^(progress |Building |Built |error|warning|fetching |compiler: |generated |copied |pass |reusing |the |compiled |[0-9]+ |ryn: |vu1: |ps2EntryRunner: |No new )'
run() {  # log name, then vorl_build's arguments
  local log=$logs/$1.log
  shift
  echo "\$ vorl_build $*"
  "$vorl_build" "$@" 2>&1 | tee "$log" | sed -n -E "/$shown/p"
}

say "preparing ryn from its disc image"
run prepare --prepare --game "$work/discs/ryn.iso" --id ryn --source "$port"

# Holding down in the meadow finds the caves; holding up by the river climbs the
# tower. The learn passes walked past both, so their programs are new.
say "playing, with a pad script that finds the caves and the tower"
VORL_PAD_SCRIPT="25-55:down,95-115:up" run play --play --source "$port"

say "compiling what play recorded"
run optimize --optimize --source "$port"

say "playing again: the new programs now run compiled"
VORL_PAD_SCRIPT="25-55:down,95-115:up" run play-again --play --source "$port"

say "done: the game is $port/build/vorlRuntime/ps2EntryRunner; the logs are in $logs"
