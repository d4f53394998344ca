#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for
# SECONDS (default 60) on its seed corpus. A crash keeps its input in
# fuzz/out/<target>/; add it to fuzz/corpus/<target>/ once fixed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}

export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
# Paths relative to the checkout, so another clone of the tree hits the cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug "${launcher[@]}" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVX_FUZZ=ON -DVX_TESTS=OFF -DVX_SANITIZE=address >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_all

status=0
for bin in build-fuzz/fuzz/*_fuzz; do
  [[ -x "$bin" ]] || continue
  name=$(basename "$bin")
  corpus="fuzz/corpus/$name"
  out="fuzz/out/$name"
  mkdir -p "$corpus" "$out"
  work=$(mktemp -d)
  echo "fuzz: $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -max_len=70000 -timeout=10 \
      -rss_limit_mb=2048 -artifact_prefix="$out/" "$work" "$corpus" \
      >"$out/log.txt" 2>&1; then
    echo "fuzz: $name FAILED (see $out/log.txt)"
    tail -30 "$out/log.txt"
    status=1
  fi
  rm -rf "$work"
done
exit $status
