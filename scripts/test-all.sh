#!/usr/bin/env bash
# The whole test run, from a fresh Debian 12 machine (as root) to a verdict:
# installs the Debian packages it lacks and the browser test's npm packages,
# checks the formatting, then builds and runs the suite natively (g++, with the
# launcher's page in headless Chromium), with clang under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer, and cross-built for
# Windows (mingw-w64) under Wine.
set -euo pipefail
# CI gives no standard input; Wine's programs misbehave when descriptor 0 is
# closed, so every step reads an empty one instead.
exec </dev/null

root=$(cd "$(dirname "$0")/.." && pwd)
out=${VORL_BUILD_ROOT:-$root/build-ci}
jobs=$(nproc 2>/dev/null || echo 2)

packages=(cmake ninja-build g++ clang clang-format libclang-rt-14-dev googletest libgtest-dev
          g++-mingw-w64-x86-64-posix wine wine64 libssl-dev
          libarchive-dev libxxhash-dev xxhash xorriso unzip zip curl python3 openssl ccache distcc
          libboost-dev nlohmann-json3-dev chromium desktop-file-utils)
# The launcher's browser test runs on node; a node of the machine's own (with its
# npm) is kept, since Debian's npm package cannot stand beside another nodejs.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

echo "== playwright-core for the launcher's browser test (pinned by tests/browser/package-lock.json)"
(cd "$root/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)

echo "== clang-format"
mapfile -t sources < <(cd "$root" && git ls-files '*.cpp' '*.h' 2>/dev/null || find . -name '*.cpp' -o -name '*.h')
(cd "$root" && clang-format --dry-run --Werror "${sources[@]}")

suite() {  # name, then cmake arguments
  local name=$1
  shift
  echo "== $name: build"
  cmake -S "$root" -B "$out/$name" -G Ninja "$@" >"$out/$name.configure.log" 2>&1 ||
    { cat "$out/$name.configure.log"; return 1; }
  cmake --build "$out/$name" -j "$jobs"
  echo "== $name: test"
  (cd "$out/$name" && ctest --output-on-failure -j "$jobs" --timeout 900)
}

mkdir -p "$out"
# The benchmarks are only built here, so that they keep compiling; bench/README.md runs them.
suite native -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ -DVORL_BENCH=ON

san_flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  suite asan-ubsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  "-DCMAKE_CXX_FLAGS=$san_flags" "-DCMAKE_EXE_LINKER_FLAGS=$san_flags"

tsan_flags="-fsanitize=thread -fno-omit-frame-pointer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  suite tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  "-DCMAKE_CXX_FLAGS=$tsan_flags" "-DCMAKE_EXE_LINKER_FLAGS=$tsan_flags"

export WINEDEBUG=-all
# Wine names files in the locale's character set: under C or POSIX it cannot
# make the tests' folders with names beyond ASCII.
case "$(locale charmap 2>/dev/null)" in
  UTF-8) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac
export WINEPREFIX=${WINEPREFIX:-$out/wineprefix}
wineboot -i >/dev/null 2>&1 || true
suite windows -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake"

echo "== all suites passed"
