#!/usr/bin/env bash
# Builds the benchmarks in Release into build-bench/ and runs the ones named
# (all when none is named), inside a private network namespace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh --no-build
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="-O2 -march=x86-64-v2" -DVX_SANITIZE=none \
  -DVX_TESTS=OFF -DVX_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)"
names=("$@")
if ((${#names[@]} == 0)); then
  for b in build-bench/bench/*_bench; do names+=("$(basename "$b")"); done
fi
for n in "${names[@]}"; do
  echo "=== $n"
  unshare --net sh -c "ip link set lo up && build-bench/bench/$n"
done
