#!/usr/bin/env bash
# How much of the tools compile a build repeats after a stop inside it, with
# the compiler cache off and on. Each figure is the wall time of the "Tools"
# stage (bench/build_run's stage row):
#   whole    the tools compile of a first build, uninterrupted, cache off
#   off      the build after a stop (SIGINT) inside the tools compile, cache off
#   on       the same with the cache on, its folder empty before the stopped build
# After a stop the tools compile clean (an object the stop cut short must not
# survive); with the cache the objects compiled before the stop come from it.
#
# usage: tools_stop.sh VORL_BUILD BUILD_RUN DISCS WORK [GAME]
#   DISCS holds GAME.iso (examples/sample-port/make-discs.sh); GAME is ryn
#   unless given. VORL_STOP_AFTER: the stop comes after this many objects of
#   the tools compile (default 2). Prints "key seconds" lines and the ratios.
set -euo pipefail

if (($# < 4)); then
  echo "usage: tools_stop.sh VORL_BUILD BUILD_RUN DISCS WORK [GAME]" >&2
  exit 2
fi
vorl_build=$1 build_run=$2 discs=$3 work=$4 game=${5:-ryn}
root=$(cd "$(dirname "$0")/.." && pwd)
[[ -f $discs/$game.iso ]] || { echo "tools_stop.sh: no $discs/$game.iso; make it with make-discs.sh" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

port_in() { # folder: a fresh copy of the sample port in folder/src, the toolchain beside it
  mkdir -p "$1"
  cp -a "$root/examples/sample-port" "$1/src"
  rm -rf "$1/src/build"
  bash "$root/scripts/link-system-toolchain.sh" "$1/toolchains"
}
tools_wall() { # build_run's output: the wall time of the tools stage
  awk '$1 == "stage" && $5 == "Tools" { print $2 }' "$1"
}
prepare() { # port folder, then build_run's own options
  local port=$1
  shift
  "$build_run" "$@" -- "$vorl_build" --prepare --game "$discs/$game.iso" --id "$game" --source "$port"
}
stopped() { # port folder: a first build stopped inside its tools compile
  local screen=$work/stopped-$(basename "$(dirname "$1")").screen
  : >"$screen"
  "$vorl_build" --prepare --game "$discs/$game.iso" --id "$game" --source "$1" >"$screen" 2>&1 &
  local pid=$!
  until grep -q "^progress 0.125 Tools" "$screen" &&
    (($(sed -n '/^progress 0.125 Tools/,$p' "$screen" | grep -c "Building CXX") >= ${VORL_STOP_AFTER:-2})); do
    kill -0 "$pid" 2>/dev/null || { echo "tools_stop.sh: the build to stop ended first" >&2; exit 1; }
    sleep 0.05
  done
  kill -INT "$pid"
  local status=0
  wait "$pid" || status=$?
  ((status == 130)) || { echo "tools_stop.sh: the stopped build ended with $status, not 130" >&2; exit 1; }
}
resumed() { # name, port folder: the build after the stop, its tools row
  prepare "$2" --out "$work/$1.screen" >"$work/$1.txt"
  grep -q "an earlier build was interrupted" "$work/$1.screen" ||
    { echo "tools_stop.sh: the build after the stop did not see it" >&2; exit 1; }
  grep -q "progress 1.000 Ready" "$work/$1.screen" || { echo "tools_stop.sh: $1 did not reach Ready" >&2; exit 1; }
  echo "$1 $(tools_wall "$work/$1.txt")"
}

export XDG_CACHE_HOME=$work/cache
port_in "$work/whole"
VORL_COMPILER_CACHE=off prepare "$work/whole/src" --out "$work/whole.screen" >"$work/whole.txt"
whole=$(tools_wall "$work/whole.txt")
echo "whole $whole"
rm -rf "$work/whole"

port_in "$work/off"
VORL_COMPILER_CACHE=off stopped "$work/off/src"
off=$(VORL_COMPILER_CACHE=off resumed off "$work/off/src" | awk '{ print $2 }')
echo "off $off"

rm -rf "$work/cache"
port_in "$work/on"
stopped "$work/on/src"
on=$(resumed on "$work/on/src" | awk '{ print $2 }')
echo "on $on"
awk -v w="$whole" -v f="$off" -v n="$on" \
  'BEGIN { printf "repeated after a stop: %.2f of the whole tools compile with the cache off, %.2f with it on\n", f / w, n / w }'
