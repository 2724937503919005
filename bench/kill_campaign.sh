#!/usr/bin/env bash
# A build killed outright (SIGKILL, a power cut) must not spoil the next one.
# Prepares the sample port's game "ryn", kills `vorl_build --prepare` with
# SIGKILL at random moments, and after each kill checks that
#   - nothing the killed build started is still running (its tools, their
#     compilers, the guard that ends them) 1.5 s after the kill;
#   - the next --prepare reaches "Ready" (status 0);
#   - the game then plays (--play ends with the game's status 0);
#   - nothing that rebuild and play started is left running either.
# Odd rounds kill a first build (an empty build folder), so that the kills land
# in every stage: toolchain, tools, disc, recompile, install, compile, learn
# passes. Even rounds kill a rebuild after an edit (a header of the runtime
# touched), so that they land in recompiles and relinks of a built port.
# A moment after the build has ended on its own is no kill: it is drawn again.
# With VORL_KILL_IN_COMPILE=1 every kill lands inside the port compile instead:
# each round touches the header, waits for the compile stage to begin and
# kills at a moment drawn within the compile's span (VORL_KILL_GAME=vel points
# the campaign at the large sample game, where that compile takes minutes).
#
# usage: bench/kill_campaign.sh [KILLS] [FOLDER]
#   KILLS   kills that land (default 20)
#   FOLDER  work folder (default /tmp/vorl-kill); the port, the discs, the logs
#           and, unless VORL_BUILD_BIN is set, a build of vorl_build go there
# environment: VORL_BUILD_BIN  an already built vorl_build (else one is built)
#              VORL_KILL_SEED  the random seed (printed; reuse it to replay the moments)
#              VORL_KILL_GAME  the sample game: ryn (default), kop or vel
#              VORL_KILL_IN_COMPILE  1: every kill lands in the port compile
# Needs bash, cmake, ninja, a C++ compiler, xorriso (for the discs), setsid and
# /proc (Linux). Nothing is downloaded: this machine's CMake and Ninja stand
# where vorl_build keeps its pinned ones. Run it under `nice` on a shared machine.
# Ends with status 0 only when every rebuild was Ready, every game played and
# nothing was left running.
set -euo pipefail

if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
kills=${1:-20}
work=${2:-/tmp/vorl-kill}
[[ $kills =~ ^[1-9][0-9]*$ ]] || { echo "kill_campaign.sh: KILLS must be a positive number" >&2; exit 2; }
for tool in cmake ninja xorriso setsid "${CXX:-c++}"; do
  command -v "$tool" >/dev/null 2>&1 || { echo "kill_campaign.sh: $tool is missing" >&2; exit 1; }
done
[[ -d /proc/self ]] || { echo "kill_campaign.sh: needs /proc (Linux)" >&2; exit 1; }
mkdir -p "$work/logs"
work=$(cd "$work" && pwd)
logs=$work/logs
seed=${VORL_KILL_SEED:-$RANDOM}
RANDOM=$seed

vorl_build=${VORL_BUILD_BIN:-}
if [[ -z $vorl_build ]]; then
  echo "building vorl_build (log: $logs/vorl_build.log)"
  {
    cmake -S "$root" -B "$work/vorl_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORL_TESTS=OFF
    cmake --build "$work/vorl_build" -j 2
  } >"$logs/vorl_build.log" 2>&1 || { tail -30 "$logs/vorl_build.log"; exit 1; }
  vorl_build=$work/vorl_build/vorl_build
fi
vorl_build=$(cd "$(dirname "$vorl_build")" && pwd)/$(basename "$vorl_build")
[[ -x $vorl_build ]] || { echo "kill_campaign.sh: no program at $vorl_build" >&2; exit 1; }
cd / # every path below is absolute; a process working in $work is the build's

game=${VORL_KILL_GAME:-ryn}
in_compile=${VORL_KILL_IN_COMPILE:-0}
[[ $game =~ ^(ryn|kop|vel)$ ]] || { echo "kill_campaign.sh: VORL_KILL_GAME is ryn, kop or vel" >&2; exit 2; }
[[ -f $work/discs/$game.iso ]] || bash "$root/examples/sample-port/make-discs.sh" "$work/discs" "$game" >/dev/null
image=$work/discs/$game.iso

port=$work/game/src
rm -rf "$work/game"
mkdir -p "$work/game"
cp -R "$root/examples/sample-port" "$port"
rm -rf "$port/build"
bash "$root/scripts/link-system-toolchain.sh" "$work/game/toolchains"
export XDG_CONFIG_HOME=$work/config # the played store, away from the user's own

now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }

# Runs vorl_build in a session of its own (its id is the session's), output
# to a log, with the environment entries of `extra` (if any); sets `started`
# to its id.
extra=()
start() {
  local log=$1
  shift
  setsid env ${extra[@]+"${extra[@]}"} "$vorl_build" "$@" >"$log" 2>&1 &
  started=$!
}
sessions=() # every session started here: what remains in one is a leftover

prepare() { # log; the status of a whole --prepare
  start "$1" --prepare --game "$image" --id "$game" --source "$port"
  sessions+=("$started")
  wait "$started"
}

# Running processes of the builds: in one of their sessions, or working in or
# naming the work folder (a tool in a session of its own: CMake, Ninja, the
# compilers, the port's programs, the game). Zombies run nothing and are left out.
leftovers() {
  local -A cwd=()
  local dir link pid sid stat args s
  # Two processes a look (the machine is busy): every working folder, then every process.
  while read -r dir link; do
    cwd[${dir#/proc/}]=$link
  done < <(find /proc -mindepth 2 -maxdepth 2 -name cwd -printf '%h %l\n' 2>/dev/null)
  while read -r pid sid stat args; do
    [[ $pid == "$$" || $stat == Z* || $stat == X* || $args == *kill_campaign* ]] && continue
    for s in "${sessions[@]}"; do
      if [[ $sid == "$s" ]]; then
        echo "$pid ${args:0:100}"
        continue 2
      fi
    done
    link=${cwd[$pid]:-}
    [[ $link == "$work" || $link == "$work"/* || $args == *"$work/"* ]] && echo "$pid ${args:0:100}"
  done < <(ps -ww -eo pid=,sid=,stat=,args=)
  return 0
}

# However the campaign ends (Ctrl+C too), nothing of its builds runs on.
trap 'leftovers | cut -d" " -f1 | xargs -r kill -KILL 2>/dev/null' EXIT
trap 'exit 130' INT TERM HUP

# What is still running 1.5 s after a build ended or was killed (nothing
# should be: the kills are sent at once, and a compile that ran on would race
# the next build in the same folder). Counted, shown, then ended, so that it
# spoils no later round.
leftover=0
settle() { # what for
  local left end=$(($(now_ms) + 1500))
  for (( ; ; )); do
    left=$(leftovers)
    [[ -z $left ]] && return 0
    (($(now_ms) < end)) || break
    sleep 0.1
  done
  leftover=$((leftover + $(wc -l <<<"$left")))
  echo "  left running $1:"
  sed 's/^/    /' <<<"$left"
  cut -d' ' -f1 <<<"$left" | xargs -r kill -KILL 2>/dev/null || true
}

touched=$port/vorlRuntime/include/vorl/runtime.h
echo "timing a first build and a rebuild after an edit (seed $seed)"
t0=$(now_ms)
prepare "$logs/first.log" || { tail -20 "$logs/first.log"; exit 1; }
first_ms=$(($(now_ms) - t0))
touch "$touched"
t0=$(now_ms)
prepare "$logs/edit.log" || { tail -20 "$logs/edit.log"; exit 1; }
edit_ms=$(($(now_ms) - t0))
echo "first build ${first_ms} ms, rebuild after an edit ${edit_ms} ms"
settle "after the timed builds"
if ((in_compile)); then
  # The span of the edited build's port compile, from the times in its build log.
  compile_ms=$(awk '/\] progress 0.750 / { a = $2 } /\] progress 0.875 / { b = $2 }
                    END { gsub(/]/, "", a); gsub(/]/, "", b); printf "%d", (b - a) * 1000 }' \
    "$port/build/vorl_build.log")
  ((compile_ms > 0)) || { echo "kill_campaign.sh: no port compile in $port/build/vorl_build.log" >&2; exit 1; }
  echo "the port compile after an edit takes ${compile_ms} ms; every kill lands in one"
fi

# Waits until the build's log shows the port compile begun; false if it ended first.
compile_begun() { # log pid
  until grep -q '^progress 0.750 ' "$1"; do
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
}

landed=0 ready=0 played=0 missed=0 failed=0 round=0
while ((landed < kills)); do
  round=$((round + 1))
  if ((missed > 3 * kills)); then
    echo "too many builds ended before their kill; the timings above do not hold" >&2
    exit 1
  fi
  if ((in_compile)); then
    touch "$touched"
    span=$compile_ms kind=compile
  elif ((round % 2)); then
    rm -rf "$port/build"
    span=$first_ms kind=first
  else
    touch "$touched"
    span=$edit_ms kind=edit
  fi
  at=$(((RANDOM * 32768 + RANDOM) % span))
  log=$logs/killed-$round.log
  start "$log" --prepare --game "$image" --id "$game" --source "$port"
  victim=$started
  sessions+=("$victim")
  ((in_compile)) && ! compile_begun "$log" "$victim" && echo "round $round: the build ended before its port compile"
  sleep "$(printf '%d.%03d' $((at / 1000)) $((at % 1000)))"
  kill -KILL "$victim" 2>/dev/null || true
  status=0
  wait "$victim" 2>/dev/null || status=$?
  if ((status != 128 + 9)); then
    missed=$((missed + 1))
    echo "round $round: the $kind build ended (status $status) before its kill at $at ms; not counted"
    if ((status != 0)); then
      failed=$((failed + 1))
      echo "  it failed on its own: see $log"
    fi
    continue
  fi
  landed=$((landed + 1))
  stage=$(grep '^progress ' "$log" | tail -1 | cut -d' ' -f3-) || true
  printf 'round %2d (kill %2d): %-5s build killed after %6d ms in "%s"\n' "$round" "$landed" "$kind" "$at" \
    "${stage:-set-up}"
  settle "after the kill"

  if prepare "$logs/rebuild-$round.log" && [[ $(tail -1 "$logs/rebuild-$round.log") == "progress 1.000 Ready" ]]; then
    ready=$((ready + 1))
    interrupted=$(grep -c '^an earlier build was interrupted' "$logs/rebuild-$round.log") || true
    extra=(VORL_EXIT_AFTER_FRAME=60 VORL_NO_LAUNCH_MENU=1)
    start "$logs/play-$round.log" --play --source "$port"
    extra=()
    sessions+=("$started")
    if wait "$started"; then
      played=$((played + 1))
      echo "  next --prepare: Ready$( ((interrupted)) && echo ' (it rebuilt what the killed one touched)'); the game played"
    else
      failed=$((failed + 1))
      echo "  next --prepare: Ready, but the game did not play (see $logs/play-$round.log)"
    fi
  else
    failed=$((failed + 1))
    echo "  next --prepare: NOT READY (see $logs/rebuild-$round.log)"
  fi
  settle "after the rebuild and play"
done

echo "kills: $landed, Ready rebuilds: $ready, games played: $played, leftover processes: $leftover" \
  "($missed moments fell after the build's end; seed $seed; $vorl_build)"
((failed == 0 && leftover == 0))
