#!/usr/bin/env bash
# Builds the benchmarks in Release into build-bench/ and runs the ones named
# (all when none is named), inside a private network namespace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh --no-build
# The compiler cache as setup.sh uses it: its size limit (a smaller one
# would evict what the other builds keep there), and paths relative to the
# checkout, so another clone of the tree hits it too.
if ((${VX_LEAN_DEBUG:-0})); then
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-2G}
else
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
fi
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="-O2 -march=x86-64-v2" -DVX_SANITIZE=none \
  -DVX_TESTS=OFF -DVX_BENCH=ON "${launcher[@]}" >/dev/null
cmake --build build-bench -j "$(nproc)"
names=("$@")
if ((${#names[@]} == 0)); then
  for b in build-bench/bench/*_bench; do names+=("$(basename "$b")"); done
fi
for n in "${names[@]}"; do
  echo "=== $n"
  unshare --net sh -c "ip link set lo up && build-bench/bench/$n"
done
