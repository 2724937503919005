#!/usr/bin/env bash
# What the compiler cache saves on a sample game, each figure the wall time of
# the "Compile the port" stage (bench/build_run's stage row):
#   off      a first build with VORL_COMPILER_CACHE=off
#   cold     a first build of another copy, its cache empty
#   resumed  the cold port stopped (SIGINT) inside a port compile that a
#            touched header set off, then built again: the clean compile
#   copied   the built port folder copied to another folder, built there
# Every port lies in a folder of its own under WORK, with the system's
# CMake, Ninja and ccache linked beside it, and the cache in WORK/cache.
#
# usage: cache_bench.sh VORL_BUILD BUILD_RUN DISCS WORK [GAME]
#   DISCS holds GAME.iso (examples/sample-port/make-discs.sh); GAME is vel
#   unless given. Prints "key seconds" lines, then the cache's own lines.
#   VORL_STOP_AFTER: the stop comes after this many objects of the port
#   compile (default 20; a small game has fewer).
#   VORL_CACHE_PAIR=1: only the first two builds (off and cold), side by side.
set -euo pipefail

if (($# < 4)); then
  echo "usage: cache_bench.sh VORL_BUILD BUILD_RUN DISCS WORK [GAME]" >&2
  exit 2
fi
vorl_build=$1 build_run=$2 discs=$3 work=$4 game=${5:-vel}
root=$(cd "$(dirname "$0")/.." && pwd)
[[ -f $discs/$game.iso ]] || { echo "cache_bench.sh: no $discs/$game.iso; make it with make-discs.sh" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
export XDG_CACHE_HOME=$work/cache

port_in() { # folder: a fresh copy of the sample port in folder/src, the toolchain beside it
  mkdir -p "$1"
  cp -a "$root/examples/sample-port" "$1/src"
  rm -rf "$1/src/build"
  bash "$root/scripts/link-system-toolchain.sh" "$1/toolchains"
}
prepare() { # port folder, then build_run's own options
  local port=$1
  shift
  "$build_run" "$@" -- "$vorl_build" --prepare --game "$discs/$game.iso" --id "$game" --source "$port"
}
compile_wall() { # build_run's output: the wall time of the port compile
  awk '$1 == "stage" && $5 == "Compile" && $6 == "the" && $7 == "port" { print $2 }' "$1"
}
report() { # name, build_run's output, the screen it kept
  local wall
  wall=$(compile_wall "$2")
  [[ -n $wall ]] || { echo "cache_bench.sh: $1 has no port compile row:" >&2; cat "$2" >&2; exit 1; }
  grep -q "progress 1.000 Ready" "$3" || { echo "cache_bench.sh: $1 did not reach Ready:" >&2; tail "$3" >&2; exit 1; }
  echo "$1 $wall"
  sed -n "s/^compiler cache: /  $1: compiler cache: /p" "$3"
}

port_in "$work/off"
VORL_COMPILER_CACHE=off prepare "$work/off/src" --out "$work/off.screen" >"$work/off.txt"
report off "$work/off.txt" "$work/off.screen"
rm -rf "$work/off"

port_in "$work/cold"
prepare "$work/cold/src" --out "$work/cold.screen" >"$work/cold.txt"
report cold "$work/cold.txt" "$work/cold.screen"
[[ ${VORL_CACHE_PAIR:-0} == 1 ]] && exit 0

# A stop part way into a full recompile of the built port.
cold=$work/cold/src
touch "$cold/vorlRuntime/include/vorl/runtime.h"
"$vorl_build" --prepare --game "$discs/$game.iso" --id "$game" --source "$cold" >"$work/stopped.screen" 2>&1 &
pid=$!
until grep -q "^progress 0.750 Compile the port" "$work/stopped.screen" &&
  (($(sed -n '/^progress 0.750 Compile the port/,$p' "$work/stopped.screen" | grep -c "Building CXX") >= ${VORL_STOP_AFTER:-20})); do
  kill -0 "$pid" 2>/dev/null || { echo "cache_bench.sh: the build to stop ended first" >&2; exit 1; }
  sleep 0.5
done
kill -INT "$pid"
status=0
wait "$pid" || status=$?
((status == 130)) || { echo "cache_bench.sh: the stopped build ended with $status, not 130" >&2; exit 1; }
prepare "$cold" --out "$work/resumed.screen" >"$work/resumed.txt"
grep -q "an earlier build was interrupted" "$work/resumed.screen" ||
  { echo "cache_bench.sh: the build after the stop did not see it" >&2; exit 1; }
report resumed "$work/resumed.txt" "$work/resumed.screen"

mkdir -p "$work/copied"
cp -a "$cold" "$work/copied/src"
bash "$root/scripts/link-system-toolchain.sh" "$work/copied/toolchains"
prepare "$work/copied/src" --out "$work/copied.screen" >"$work/copied.txt"
report copied "$work/copied.txt" "$work/copied.screen"
"$vorl_build" --play --source "$work/copied/src" | tail -1
