#!/usr/bin/env bash
# The port compile on a compile farm against the same compile without it.
# Prepares a sample game twice, each time from a fresh copy of the sample port
# with a cold compiler cache of its own: once with VORL_COMPILE_FARM=off, once
# with DISTCC_HOSTS naming two distccd on this machine's loopback (started
# here, taking connections from 127.0.0.1 only, and ended again on any exit).
# Prints the wall time of the stage "Compile the port" of each build (from the
# times in build/vorl_build.log) and the compiles each daemon's log counted.
# Both daemons share this machine's cores: the figures show what the farm
# costs and that it carries the compiles, not what real helper machines gain.
#
# usage: bench/farm.sh [GAME] [FOLDER]
#   GAME    the sample game: vel (default; minutes of compiling), ryn or kop
#   FOLDER  work folder (default /tmp/vorl-farm); the ports, the discs, the
#           logs and, unless VORL_BUILD_BIN is set, a build of vorl_build go there
# environment: VORL_BUILD_BIN  an already built vorl_build (else one is built)
# Needs bash, cmake, ninja, ccache, a C++ compiler, xorriso (for the discs) and
# distcc (distcc and distccd; on Debian: apt-get install distcc). Nothing is
# downloaded. Run it under `nice` on a shared machine. Ends with status 0 when
# both builds were Ready.
set -euo pipefail

if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
game=${1:-vel}
work=${2:-/tmp/vorl-farm}
[[ $game =~ ^(ryn|kop|vel)$ ]] || { echo "farm.sh: GAME is ryn, kop or vel" >&2; exit 2; }
for tool in cmake ninja ccache xorriso distcc distccd "${CXX:-c++}"; do
  command -v "$tool" >/dev/null 2>&1 || { echo "farm.sh: $tool is missing" >&2; exit 1; }
done
mkdir -p "$work/logs"
work=$(cd "$work" && pwd)
logs=$work/logs

vorl_build=${VORL_BUILD_BIN:-}
if [[ -z $vorl_build ]]; then
  echo "building vorl_build (log: $logs/vorl_build.log)"
  {
    cmake -S "$root" -B "$work/vorl_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORL_TESTS=OFF
    cmake --build "$work/vorl_build" -j 2
  } >"$logs/vorl_build.log" 2>&1 || { tail -30 "$logs/vorl_build.log"; exit 1; }
  vorl_build=$work/vorl_build/vorl_build
fi
[[ -x $vorl_build ]] || { echo "farm.sh: no program at $vorl_build" >&2; exit 1; }
[[ -f $work/discs/$game.iso ]] || bash "$root/examples/sample-port/make-discs.sh" "$work/discs" "$game" >"$logs/discs.log" 2>&1 ||
  { echo "farm.sh: making the disc failed; see $logs/discs.log" >&2; exit 1; }

# The daemons: each leads a process group of its own with its helpers, and
# its SIGTERM ends them all.
daemons=()
end_daemons() {
  local pid
  for pid in ${daemons[@]+"${daemons[@]}"}; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  daemons=()
}
trap end_daemons EXIT
trap 'exit 130' INT TERM

hosts=""
start_daemon() { # name first-port
  local name=$1 port=$2 log pid tries
  log=$logs/distccd-$name.log
  local user=()
  ((EUID == 0)) && user=(--user nobody) # distccd refuses to run as root
  for ((tries = 0; tries < 40; tries++, port++)); do
    : >"$log"
    chmod 666 "$log" # written by nobody when started as root
    distccd --daemon --no-detach --allow 127.0.0.1/32 --listen 127.0.0.1 --port "$port" \
      --log-file "$log" --log-level info ${user[@]+"${user[@]}"} &
    pid=$!
    for _ in $(seq 100); do
      grep -q "listening on" "$log" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if grep -q "listening on" "$log" && kill -0 "$pid" 2>/dev/null; then
      daemons+=("$pid")
      hosts+="${hosts:+ }127.0.0.1:$port"
      return 0
    fi
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "farm.sh: no free port for distccd $name (see $log)" >&2
  exit 1
}

# Seconds of the stage "Compile the port" in a build's timed log.
compile_seconds() {
  awk '/\] progress / { t = substr($0, 2, index($0, "]") - 2) + 0
                        if (inside) { printf "%.1f\n", t - start; exit }
                        if ($0 ~ / Compile the port$/) { inside = 1; start = t } }' "$1"
}

# One --prepare from a fresh port copy with a cold cache; prints its compile seconds.
build() { # name farm-setting
  local name=$1 farm=$2 dir=$work/$1
  rm -rf "$dir"
  mkdir -p "$dir/game" "$dir/distcc"
  cp -R "$root/examples/sample-port" "$dir/game/src"
  rm -rf "$dir/game/src/build"
  bash "$root/scripts/link-system-toolchain.sh" "$dir/game/toolchains" >&2
  if ! VORL_COMPILER_CACHE=on VORL_COMPILE_FARM=$farm XDG_CACHE_HOME=$dir/cache XDG_CONFIG_HOME=$dir/config \
    DISTCC_DIR=$dir/distcc DISTCC_HOSTS=$hosts \
    "$vorl_build" --prepare --game "$work/discs/$game.iso" --id "$game" --source "$dir/game/src" \
    >"$logs/$name.out" 2>&1; then
    echo "farm.sh: the $name build failed; its output is in $logs/$name.out" >&2
    tail -5 "$logs/$name.out" >&2
    return 1
  fi
  compile_seconds "$dir/game/src/build/vorl_build.log"
}

start_daemon red $((20000 + $$ % 20000))
start_daemon green $((20100 + $$ % 20000))
echo "farm: $hosts (logs in $logs)"

echo "building $game without the farm"
alone=$(build alone off)
before=$({ grep -c " COMPILE_OK " "$logs"/distccd-*.log || true; } | awk -F: '{ s += $2 } END { print s + 0 }')
echo "building $game on the farm"
farmed=$(build farmed on)
grep -h "^compile farm: \|^compiler cache: " "$logs/farmed.out" | sed 's/^/  /'

echo
echo "port compile of $game, cold cache: $alone s alone, $farmed s on the farm"
for log in "$logs"/distccd-*.log; do
  name=${log##*/distccd-}
  echo "  distccd ${name%.log}: $(grep -c " COMPILE_OK " "$log" || true) compiles, $(grep -c " COMPILE_ERROR \| OTHER " "$log" || true) failed or cut off"
done
((before == 0)) || echo "  ($before compiles reached the daemons in the build without the farm)"
