#!/usr/bin/env bash
# Installs the Debian packages the build needs (only the missing ones), then
# configures and builds the debug build (ASan + UBSan) into build/.
#   scripts/setup.sh            packages + build/
#   scripts/setup.sh --tsan     also the ThreadSanitizer build in build-tsan/
#   scripts/setup.sh --no-build packages only
# VX_LEAN_DEBUG=1 builds with compressed line tables for short disks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

want_tsan=0
want_build=1
for a in "$@"; do
  case "$a" in
    --tsan) want_tsan=1 ;;
    --no-build) want_build=0 ;;
    *) echo "setup.sh: unknown option $a" >&2; exit 2 ;;
  esac
done

missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done < scripts/packages.txt

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

((want_build)) || exit 0

jobs=$(nproc)
# VX_LEAN_DEBUG=1 (the CI run sets it): compressed line tables instead of
# full debug info, and a small compiler cache, for machines short of disk.
lean=${VX_LEAN_DEBUG:-0}
avail_mb=$(df -Pm "$root" | awk 'NR == 2 {print $4}')
echo "setup: ${avail_mb} MB free for the build"
# ccache keeps rebuilds of unchanged sources cheap across runs on one machine.
if ((lean)); then
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-2G}
else
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
fi
# A cache that a short disk cannot afford goes first: the builds need about
# 3 GB (lean) or 7 GB.
need_mb=$((lean ? 3072 : 7168))
if command -v ccache >/dev/null && ((avail_mb < need_mb)); then
  echo "setup: short of disk; clearing the compiler cache"
  ccache -C >/dev/null || true
  avail_mb=$(df -Pm "$root" | awk 'NR == 2 {print $4}')
  echo "setup: ${avail_mb} MB free for the build"
fi
# Paths relative to the checkout, so another clone of the tree hits the cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
configure() {  # dir sanitizer [target]
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE="$2" \
    -DVX_LEAN_DEBUG="$( ((lean)) && echo ON || echo OFF)" \
    "${launcher[@]}" >/dev/null
  cmake --build "$1" -j "$jobs" ${3:+--target "$3"}
  # A lean build is built once and run: its objects and archives, about half
  # its size, go once the programs are linked.
  if ((lean)); then
    find "$1" \( -name '*.o' -o -name '*.a' \) -type f -delete
  fi
}
configure build address
# The ThreadSanitizer build holds only the tests labelled tsan.
((want_tsan)) && configure build-tsan thread tsan_tests
exit 0
