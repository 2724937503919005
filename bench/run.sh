#!/usr/bin/env bash
# Every benchmark of vorl_build in one command, ending with one table: the
# measure, vorl_build's figure, the anchor's figure (the tool or floor it is
# compared with), their ratio, the goal and whether it holds. On a fresh
# Debian 12 machine as root it installs what it lacks and builds what it needs
# (Release) in the work folder.
#
# usage: bash bench/run.sh [--quick] [--kills N] [--work FOLDER]
#   --quick    leaves out the large sample game (vel): a few minutes in all,
#              where the full run takes an hour or more on two cores
#   --kills N  kills of the large game's kill campaign (default 10)
#   --work     the work folder (default /tmp/vorl-bench); the table is also
#              written to FOLDER/results.md, the benchmarks' own output to
#              FOLDER/logs
# A figure taken while the load average was above the number of cores is
# reported, but not called held or missed: the table says so instead.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
quick=0 kills=10 work=/tmp/vorl-bench
while (($#)); do
  case $1 in
    --quick) quick=1 ;;
    --kills) kills=${2:?--kills needs a number}; shift ;;
    --work) work=${2:?--work needs a folder}; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
[[ $kills =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: --kills takes a positive number" >&2; exit 2; }
[[ $(uname -s) == Linux ]] || { echo "run.sh: the benchmarks run on Linux (they read /proc)" >&2; exit 1; }
exec </dev/null

packages=(cmake ninja-build g++ libssl-dev libarchive-dev libxxhash-dev xxhash xorriso rsync python3 curl
          procps ccache distcc chromium)
# The launcher's rows open its page in Debian's chromium through node's playwright-core.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if ((EUID != 0)); then
    echo "run.sh: these packages are missing: ${missing[*]}; install them (apt-get install ${missing[*]}) or run as root" >&2
    exit 1
  fi
  echo "== installing: ${missing[*]}"
  apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

mkdir -p "$work/logs"
work=$(cd "$work" && pwd)
logs=$work/logs
# A compiler cache of the run's own, empty at the start: a first build is a first build.
export XDG_CACHE_HOME=$work/cache
rm -rf "$XDG_CACHE_HOME"
build=$work/build
cores=$(nproc)
echo "== building (Release) in $build (log: $logs/build.log)"
{
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORL_BENCH=ON -DVORL_TESTS=OFF
  cmake --build "$build" -j "$cores"
} >"$logs/build.log" 2>&1 || { tail -30 "$logs/build.log"; echo "run.sh: the build failed" >&2; exit 1; }
bin=$build/bin
vorl_build=$build/vorl_build

rows=()
load_now() { cut -d' ' -f1 /proc/loadavg; }
peak_load=0
note_load() { peak_load=$(awk -v a="$peak_load" -v b="$(load_now)" 'BEGIN { print (b > a ? b : a) }'); }

# row MEASURE VORL ANCHOR RATIO GOAL HOLDS [count]: HOLDS is yes or no, judged
# by the caller; a load above the cores while a time was measured overrides
# it (not for a count, which no load changes).
row() {
  local holds=$6
  if [[ ${7:-} != count ]] && awk -v l="$peak_load" -v c="$cores" 'BEGIN { exit !(l > c) }'; then
    holds="not judged: load $peak_load > $cores cores"
  fi
  rows+=("$1|$2|$3|$4|$5|$holds")
}
judge() { awk "BEGIN { exit !($1) }" && echo yes || echo no; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'; }
# Runs one benchmark with its output in the logs; the load is followed while it runs.
bench() { # name, command...
  local name=$1
  shift
  echo "== $name"
  peak_load=$(load_now)
  "$@" >"$logs/$name.log" 2>&1 &
  local pid=$! status=0
  while kill -0 "$pid" 2>/dev/null; do
    note_load
    sleep 2
  done
  wait "$pid" || status=$?
  note_load
  ((status == 0)) || { echo "   it failed (status $status):"; tail -5 "$logs/$name.log" | sed 's/^/   /'; }
  return "$status"
}
failed=()
field() { sed -n "s/$2/\\1/p" "$logs/$1.log" | tail -1; }

# ---- the benchmarks of the small and fake ports ----

if bench sync "$build/bench/bench_sync" "$work"; then
  s=$(field sync '^median: syncSource \([0-9.]*\) s.*')
  r=$(field sync '^median: .*rsync -a --checksum --delete \([0-9.]*\) s.*')
  row "source sync, unchanged 20,000 files" "$s s" "rsync -a --checksum: $r s" "$(ratio "$s" "$r")" \
    "at most 1.0 x" "$(judge "$s <= $r")"
else failed+=(sync); fi

if bench runner "$bin/runner_bench" 1250000 9; then
  raw=$(field runner '^raw pipe: cat FILE | wc -l *\([0-9.]*\) ms.*')
  cat=$(field runner '^runTool: cat FILE, counting line function *\([0-9.]*\) ms.*')
  delay=$(field runner '^delivery delay .*: median \([0-9.]*\) us.*')
  row "tool output through runTool, 100 MB" "$cat ms" "raw pipe: $raw ms" "$(ratio "$raw" "$cat")" \
    "at least 0.5 of the pipe's rate" "$(judge "$raw / $cat >= 0.5")"
  row "a tool's line reaches the build" "$delay us" "-" "-" "under 1000 us" "$(judge "$delay < 1000")"
else failed+=(runner); fi

if bench terminal "$bin/terminal_bench" 1000000 3; then
  p=$(field terminal '^median vorl_build CPU: pipe \([0-9.]*\) s.*')
  t=$(field terminal '^median vorl_build CPU: pipe [0-9.]* s, terminal \([0-9.]*\) s.*')
  row "own CPU, a tool printing 1,000,000 lines, terminal" "$t s" "on a pipe: $p s" "$(ratio "$t" "$p")" \
    "at most 2 x" "$(judge "$t <= 2 * $p")"
else failed+=(terminal); fi

if bench install "$bin/install_bench" "$work"; then
  i=$(field install '^median: installDirectory \([0-9.]*\) s.*')
  r=$(field install '^median: .* read \([0-9.]*\) s.*')
  m=$(field install '^ *200 MB file: installDirectory *\([0-9.]*\) MB.*')
  w=$(field install '^ *200 MB file: .*reading both whole *\([0-9.]*\) MB.*')
  row "install stage, unchanged 5,000 files" "$i s" "reading both trees: $r s" "$(ratio "$i" "$r")" \
    "at most 1.5 x" "$(judge "$i <= 1.5 * $r")"
  row "install stage, memory for a 200 MB file" "$m MB" "reading both whole: $w MB" "$(ratio "$m" "$w")" \
    "under 16 MB" "$(judge "$m < 16")"
else failed+=(install); fi

if bench prepare "$bin/prepare_bench" 10 1000; then
  pct=$(field prepare '^median, timed tools: vorl_build .* wall (\([0-9.]*\) %).*')
  o=$(field prepare '^median, timed tools: vorl_build \([0-9.]*\) s CPU.*')
  w=$(field prepare '^median, timed tools: vorl_build [0-9.]* s CPU of \([0-9.]*\) s wall.*')
  row "own CPU, unchanged --prepare of a fake port (1,000 files)" "$o s" "wall: $w s" "$pct %" "under 5 %" \
    "$(judge "$pct < 5")"
else failed+=(prepare); fi

if bench sample_port bash "$root/bench/sample_port.sh" "$vorl_build" "$work/sample"; then
  f=$(field sample_port '^first --prepare: \([0-9.]*\) s')
  s=$(field sample_port '^second --prepare (unchanged): \([0-9.]*\) s')
  c=$(sed -n 's/.*round [0-9]*: vorl_iso check \([0-9.]*\) s.*/\1/p' "$logs/sample_port.log" | sort -n | sed -n 2p)
  x=$(sed -n 's/.*round [0-9]*: .*cat image \([0-9.]*\) s.*/\1/p' "$logs/sample_port.log" | sort -n | sed -n 2p)
  row "sample game ryn: unchanged second --prepare" "$s s" "first --prepare: $f s" "$(ratio "$s" "$f")" \
    "at most 0.5 x" "$(judge "$s <= 0.5 * $f")"
  row "disc check of a 1 GB image" "$c s" "xxhsum + reading it: $x s" "$(ratio "$c" "$x")" \
    "at most 1.0 x" "$(judge "$c <= $x")"
else failed+=(sample_port); fi

kill_row() { # log name, what
  local last
  last=$(grep '^kills: ' "$logs/$1.log" | tail -1)
  local k r p l
  k=$(sed 's/^kills: \([0-9]*\),.*/\1/' <<<"$last")
  r=$(sed 's/.*Ready rebuilds: \([0-9]*\),.*/\1/' <<<"$last")
  p=$(sed 's/.*games played: \([0-9]*\),.*/\1/' <<<"$last")
  l=$(sed 's/.*leftover processes: \([0-9]*\) .*/\1/' <<<"$last")
  row "$2" "$r Ready, $p played, $l left" "$k kills" "-" "all Ready and played, 0 left" \
    "$(judge "$r == $k && $p == $k && $l == 0")" count
}
if VORL_BUILD_BIN=$vorl_build bench kill_ryn nice -n 10 bash "$root/bench/kill_campaign.sh" 4 "$work/kill-ryn"
then kill_row kill_ryn "kill campaign, ryn, anywhere in a build"; else failed+=(kill_ryn); fi

if bash "$root/examples/sample-port/make-discs.sh" "$work/discs-ryn" ryn >"$logs/discs-ryn.log" 2>&1 &&
  bench tools_stop bash "$root/bench/tools_stop.sh" "$vorl_build" "$bin/build_run" "$work/discs-ryn" \
    "$work/tools-stop"; then
  whole=$(field tools_stop '^whole \([0-9.]*\)$') off=$(field tools_stop '^off \([0-9.]*\)$')
  on=$(field tools_stop '^on \([0-9.]*\)$')
  row "ryn: tools compile after a stop inside it, cache off" "$off s" "uninterrupted: $whole s" \
    "$(ratio "$off" "$whole")" "none: a clean compile" "-"
  row "ryn: tools compile after a stop inside it, cache on" "$on s" "uninterrupted: $whole s" \
    "$(ratio "$on" "$whole")" "below the cache off" "$(judge "$on < $off")"
else failed+=(tools_stop); fi

launcher_rows() { # log name, game
  local w o f h
  w=$(field "$1" '^wall \([0-9.]*\)$') o=$(field "$1" '^own_cpu \([0-9.]*\)$')
  f=$(field "$1" '^rss_first_half_kb \([0-9]*\)$') h=$(field "$1" '^rss_second_half_kb \([0-9]*\)$')
  row "$2: vorl_launcher's own CPU serving a build, page open" "$o s" "wall: $w s" \
    "$(awk -v a="$o" -v b="$w" 'BEGIN { printf "%.2f %%", 100 * a / b }')" "at most 2 %" "$(judge "$o <= 0.02 * $w")"
  row "$2: vorl_launcher's memory through the build" "$h kB (second half)" "first half: $f kB" \
    "$(ratio "$h" "$f")" "flat: at most 1.1 x + 1 MB" "$(judge "$h <= 1.1 * $f + 1024")" count
}
if bench launcher_ryn bash "$root/bench/launcher.sh" "$build/vorl_launcher" ryn "$work/launcher"; then
  launcher_rows launcher_ryn ryn
else failed+=(launcher_ryn); fi

# ---- the large sample game ----

if ((!quick)); then
  big=$work/big
  port=$big/src
  if [[ ! -f $big/discs/vel.iso ]]; then
    echo "== making the large game's disc"
    bash "$root/examples/sample-port/make-discs.sh" "$big/discs" vel >"$logs/discs.log" 2>&1
  fi
  rm -rf "$port"
  mkdir -p "$big"
  cp -R "$root/examples/sample-port" "$port"
  rm -rf "$port/build" "$port"/vorlRuntime/src/runner/vorl_game* "$port"/vorlRuntime/include/vorl_game*
  bash "$root/scripts/link-system-toolchain.sh" "$big/toolchains"
  prepare=("$vorl_build" --prepare --game "$big/discs/vel.iso" --id vel --source "$port")
  key() { sed -n "s/^$2 //p" "$logs/$1.log" | head -1; }
  stage() { sed -n "s/^stage \\([0-9.]*\\) \\([0-9.]*\\) \\([0-9.]*\\) $2\$/\\$3/p" "$logs/$1.log"; }

  if bench vel_first "$bin/build_run" -- "${prepare[@]}"; then
    wall=$(key vel_first wall) own=$(key vel_first own_cpu) tools=$(key vel_first tool_wall)
    cw=$(stage vel_first "Compile the port" 1) ccpu=$(stage vel_first "Compile the port" 3)
    files=$(find "$port/build/generated" -name '*.cpp' | wc -l)
    lines=$(cat "$port"/build/generated/*.cpp | wc -l)
    row "vel: generated files, lines" "$files files, $lines lines" "-" "-" "at least 1,000 and 200,000" \
      "$(judge "$files >= 1000 && $lines >= 200000")" count
    row "vel: compiler CPU of the first port compile" "$ccpu s" "-" "-" "at least 180 s" \
      "$(judge "$ccpu >= 180")"
    row "vel: own CPU in the first --prepare" "$own s" "wall: $wall s" \
      "$(awk -v a="$own" -v b="$wall" 'BEGIN { printf "%.2f %%", 100 * a / b }')" "at most 1 %" \
      "$(judge "$own <= 0.01 * $wall")"
    row "vel: first --prepare, wall against its tools' time" "$wall s" "tools ran: $tools s" \
      "$(ratio "$wall" "$tools")" "at most 1.05 x" "$(judge "$wall <= 1.05 * $tools")"
    row "vel: port compile, wall against CPU / cores" "$cw s" \
      "$(awk -v a="$ccpu" -v c="$cores" 'BEGIN { printf "%.1f", a / c }') s" \
      "$(ratio "$cw" "$(awk -v a="$ccpu" -v c="$cores" 'BEGIN { print a / c }')")" "at most 1.1 x" \
      "$(judge "$cw <= 1.1 * $ccpu / $cores")"

    if bench vel_second "$bin/build_run" -- "${prepare[@]}"; then
      w2=$(key vel_second wall) o2=$(key vel_second own_cpu)
      made=$(($(key vel_second compiled) + $(key vel_second linked)))
      row "vel: unchanged second --prepare" "$w2 s, $made compiled or linked" "first: $wall s" \
        "$(ratio "$w2" "$wall")" "at most 0.05 x, nothing compiled" \
        "$(judge "$w2 <= 0.05 * $wall && $made == 0")"
      row "vel: own CPU in the second --prepare" "$o2 s" "wall: $w2 s" \
        "$(awk -v a="$o2" -v b="$w2" 'BEGIN { printf "%.1f %%", 100 * a / b }')" "at most 5 %" \
        "$(judge "$o2 <= 0.05 * $w2")"
      # The floor under that share: every build's recompile removes the generated files of
      # the one before, and rm's own CPU for a copy of them is what that removal costs.
      if bench vel_remove bash -c 'cp -R "$1" "$2" && sync && TIMEFORMAT="cpu %3U %3S" && time rm -rf "$2"' \
        _ "$port/build/generated" "$work/generated-copy"; then
        rc=$(sed -n 's/^cpu \([0-9.]*\) \([0-9.]*\)$/\1 \2/p' "$logs/vel_remove.log" | awk '{ print $1 + $2 }')
        row "vel: removing its generated files alone (rm -rf of a copy)" "$rc s" "wall of the second: $w2 s" \
          "$(awk -v a="$rc" -v b="$w2" 'BEGIN { printf "%.1f %%", 100 * a / b }')" "-" "-"
      else failed+=(vel_remove); fi
    else failed+=(vel_second); fi

    if bench vel_install "$bin/install_bench" --tree "$port/build/generated" "$work"; then
      i=$(field vel_install '^median: installDirectory \([0-9.]*\) s.*')
      r=$(field vel_install '^median: .* read \([0-9.]*\) s.*')
      row "vel: install stage, its generated files unchanged" "$i s" "reading both trees: $r s" \
        "$(ratio "$i" "$r")" "at most 1.5 x" "$(judge "$i <= 1.5 * $r")"
    else failed+=(vel_install); fi

    # The same work (a header touched: the whole port compiles again) on a pipe and on a terminal,
    # without the compiler cache, which would make the compile short.
    touch "$port/vorlRuntime/include/vorl/runtime.h"
    if bench vel_pipe env VORL_COMPILER_CACHE=off "$bin/build_run" -- "${prepare[@]}"; then
      touch "$port/vorlRuntime/include/vorl/runtime.h"
      if bench vel_terminal env VORL_COMPILER_CACHE=off "$bin/build_run" --terminal \
        --out "$logs/vel_terminal.screen" -- "${prepare[@]}"; then
        tl=$(key vel_terminal lines) pl=$(key vel_pipe lines)
        to=$(key vel_terminal own_cpu) po=$(key vel_pipe own_cpu)
        row "vel: lines written through a long compile, terminal" "$tl lines" "on a pipe: $pl lines" \
          "$(ratio "$tl" "$pl")" "at most 100 lines" "$(judge "$tl <= 100")" count
        row "vel: own CPU through a long compile, terminal" "$to s" "on a pipe: $po s" "$(ratio "$to" "$po")" \
          "at most 2 x" "$(judge "$to <= 2 * $po + 0.02")"
      else failed+=(vel_terminal); fi
    else failed+=(vel_pipe); fi

    if VORL_BUILD_BIN=$vorl_build VORL_KILL_GAME=vel VORL_KILL_IN_COMPILE=1 \
      bench kill_vel bash "$root/bench/kill_campaign.sh" "$kills" "$work/kill-vel"; then
      kill_row kill_vel "kill campaign, vel, inside its port compile"
    else failed+=(kill_vel); fi
  else failed+=(vel_first); fi

  if bench launcher_vel bash "$root/bench/launcher.sh" "$build/vorl_launcher" vel "$work/launcher"; then
    launcher_rows launcher_vel vel
  else failed+=(launcher_vel); fi

  if bench vel_cache bash "$root/bench/cache_bench.sh" "$vorl_build" "$bin/build_run" "$big/discs" "$work/cache-vel"
  then
    off=$(field vel_cache '^off \([0-9.]*\)$') cold=$(field vel_cache '^cold \([0-9.]*\)$')
    resumed=$(field vel_cache '^resumed \([0-9.]*\)$') copied=$(field vel_cache '^copied \([0-9.]*\)$')
    row "vel: first port compile, cold compiler cache" "$cold s" "cache off: $off s" "$(ratio "$cold" "$off")" \
      "at most 1.05 x" "$(judge "$cold <= 1.05 * $off")"
    row "vel: port compile after a stop inside it" "$resumed s" "cold: $cold s" "$(ratio "$resumed" "$cold")" \
      "at most 0.1 x" "$(judge "$resumed <= 0.1 * $cold")"
    row "vel: port compile of a copied port folder" "$copied s" "cold: $cold s" "$(ratio "$copied" "$cold")" \
      "at most 0.1 x" "$(judge "$copied <= 0.1 * $cold")"
  else failed+=(vel_cache); fi
fi

# ---- the table ----

{
  echo "vorl_build benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -m), $cores cores," \
    "load average now $(cut -d' ' -f1-3 /proc/loadavg)$( ((quick)) && echo ', --quick')"
  echo
  echo "| measure | vorl_build | anchor | ratio | goal | holds |"
  echo "|---|---|---|---|---|---|"
  for r in "${rows[@]}"; do echo "| ${r//|/ | } |"; done
  if ((${#failed[@]})); then
    echo
    echo "failed to run: ${failed[*]} (their output is in $logs)"
  fi
} | tee "$work/results.md"
echo "(also in $work/results.md)"
((${#failed[@]} == 0))
