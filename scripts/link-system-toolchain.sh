#!/usr/bin/env bash
# Puts links to this machine's CMake, Ninja and ccache where vorl_build keeps its pinned
# ones (the toolchains folder beside a port folder), so that a build on a machine
# without internet downloads nothing. vorl_build takes a tool that is already at
# its place as fetched and never checks it again.
# usage: link-system-toolchain.sh TOOLCHAINS
set -euo pipefail

if (($# != 1)); then
  echo "usage: link-system-toolchain.sh TOOLCHAINS" >&2
  exit 2
fi
toolchains=$1
for tool in cmake ninja ccache; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "link-system-toolchain.sh: $tool is missing (on Debian: apt-get install cmake ninja-build ccache)" >&2; exit 1; }
done
# The places vorl_build looks at on Linux (builder/layout.cpp).
mkdir -p "$toolchains/cmake-3.31.6-linux-x86_64/bin" "$toolchains/ninja-1.12.1" "$toolchains/ccache-4.10.2-linux-x86_64"
ln -sfn "$(command -v cmake)" "$toolchains/cmake-3.31.6-linux-x86_64/bin/cmake"
ln -sfn "$(command -v ninja)" "$toolchains/ninja-1.12.1/ninja"
ln -sfn "$(command -v ccache)" "$toolchains/ccache-4.10.2-linux-x86_64/ccache"
