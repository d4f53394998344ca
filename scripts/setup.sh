#!/usr/bin/env bash
# Installs the Debian packages (only the missing ones), then builds.
#   scripts/setup.sh            every package, and the debug build (ASan +
#                               UBSan, with the tests) in build/
#   scripts/setup.sh --tsan     also the ThreadSanitizer build in build-tsan/
#   scripts/setup.sh --no-build packages only
#   scripts/setup.sh --studio   the studio's packages only, and its optimised
#                               build (the deliverables, no tests) in
#                               build-release/, as scripts/run.sh does it;
#                               with --all-packages every package (the demo)
# VX_BUILD_JOBS=N sets the build's job count (default: every CPU).
# VX_LEAN_DEBUG=1 builds with compressed line tables for short disks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

want_tsan=0
want_build=1
studio=0
all_packages=0
for a in "$@"; do
  case "$a" in
    --tsan) want_tsan=1 ;;
    --no-build) want_build=0 ;;
    --studio) studio=1 ;;
    --all-packages) all_packages=1 ;;
    *) echo "setup.sh: unknown option $a" >&2; exit 2 ;;
  esac
done

lists=(scripts/packages-studio.txt)
((studio && !all_packages)) || lists+=(scripts/packages.txt)
wanted=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  wanted+=("$pkg")
done < <(cat "${lists[@]}")
# One query for the lot: a later start spends milliseconds here.
missing=()
declare -A installed=()
while read -r status pkg; do
  [[ "$status" == installed ]] && installed[$pkg]=1
done < <(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${wanted[@]}" 2>/dev/null || true)
for pkg in "${wanted[@]}"; do
  [[ -n "${installed[$pkg]:-}" ]] || missing+=("$pkg")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
      as_root="--no-build"
      ((studio && !all_packages)) && as_root="--studio --no-build"
      echo "setup: installing needs root, and there is no sudo: run  su -c 'scripts/setup.sh $as_root'  once, then this again" >&2
      exit 1
    fi
    sudo="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

((want_build)) || exit 0

jobs=${VX_BUILD_JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

if ((studio)); then
  # What the studio runs, optimised, without the tests; configured once; a
  # later start only asks ninja, which finds it up to date.
  if [[ ! -f build-release/build.ninja ]]; then
    echo "setup: configuring the studio build in build-release/"
    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DVX_SANITIZE=none -DVX_TESTS=OFF "${launcher[@]}" >/dev/null
  fi
  # vantorelix_desktop brings the core library, the plug-in, the camera
  # library, vx-camera-host, the camera server and vx-regsvr.
  exec cmake --build build-release -j "$jobs" --target vantorelix_desktop vx-phone
fi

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
