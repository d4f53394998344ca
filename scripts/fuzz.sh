#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and fuzzes them.
#
#   scripts/fuzz.sh [SECONDS]
#     Smoke run: each target for SECONDS (default 60) on its seed corpus, one
#     after another; nothing is written back to fuzz/corpus/.
#   scripts/fuzz.sh --long SECONDS [--jobs N] [--fork[=W]] [--runs R [--cap S]]
#                   [TARGET...]
#     Each target (or only the named ones) for SECONDS, N at a time (default
#     3); with --runs, a target that has not run R inputs by then goes on
#     until it has, or until it has run S seconds in all. New inputs go to
#     build-fuzz/long/<target>/; at the end the old and grown inputs are
#     merged (-merge=1) into a minimal set that keeps their coverage, which
#     replaces the hash-named files of fuzz/corpus/<target>/; named seeds and
#     regression cases stay. --fork runs each target as -fork=W (default 1)
#     so it goes on past a crash, leak or time-out and keeps every one found;
#     W workers fuzz one target together.
#
# A crash keeps its input in fuzz/out/<target>/; add it to
# fuzz/corpus/<target>/ once fixed. VX_FUZZ_BUILD_JOBS caps the build's jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

long=0 jobs=3 fork=0 min_runs=0 cap=0 targets=()
if [[ ${1:-} == --long ]]; then
  long=1
  shift
  seconds=${1:?--long needs SECONDS}
  shift
  while (($#)); do
    case $1 in
      --jobs) jobs=${2:?--jobs needs N}; shift 2 ;;
      --jobs=*) jobs=${1#--jobs=}; shift ;;
      --fork) fork=1; shift ;;
      --fork=*) fork=${1#--fork=}; shift ;;
      --runs) min_runs=${2:?--runs needs R}; shift 2 ;;
      --runs=*) min_runs=${1#--runs=}; shift ;;
      --cap) cap=${2:?--cap needs S}; shift 2 ;;
      --cap=*) cap=${1#--cap=}; shift ;;
      -*) echo "fuzz: unknown option $1" >&2; exit 2 ;;
      *) targets+=("$1"); shift ;;
    esac
  done
  [[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: bad --jobs $jobs" >&2; exit 2; }
  [[ $fork =~ ^[0-9]+$ ]] || { echo "fuzz: bad --fork $fork" >&2; exit 2; }
  [[ $min_runs =~ ^[0-9]+$ ]] || { echo "fuzz: bad --runs $min_runs" >&2; exit 2; }
  [[ $cap =~ ^[0-9]+$ ]] || { echo "fuzz: bad --cap $cap" >&2; exit 2; }
else
  seconds=${1:-60}
fi
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: bad SECONDS $seconds" >&2; exit 2; }

export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
# Paths relative to the checkout, so another clone of the tree hits the cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# -O2: it runs two to three times the inputs a second of -O1 (which ran
# several times those of unoptimised code) with the sanitizers. Asserts stay on.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug "${launcher[@]}" \
  -DCMAKE_C_FLAGS_DEBUG="-g -O2" -DCMAKE_CXX_FLAGS_DEBUG="-g -O2" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVX_FUZZ=ON -DVX_TESTS=OFF -DVX_SANITIZE=address >/dev/null
cmake --build build-fuzz -j "${VX_FUZZ_BUILD_JOBS:-$(nproc)}" --target fuzz_all

flags=(-timeout=10 -rss_limit_mb=2048)

# The longest input a target is given: past every size its parser checks,
# and no longer, since longer inputs run slower and reach nothing new.
max_len() {
  case $1 in
    control_message_fuzz) echo 70000 ;;  # past the 65,536-byte payload cap
    ring_header_fuzz) echo 256 ;;        # only the header area is read
    frame_reassembler_fuzz) echo 16384 ;;  # runs of frames of full datagrams
    # Past the 512-byte datagram, the 64-byte serial and the key documents.
    announcement_fuzz | adb_devices_fuzz | pkcs8_fuzz) echo 1024 ;;
    *) echo 4096 ;;
  esac
}

if ((!long)); then
  status=0
  for bin in build-fuzz/fuzz/*_fuzz; do
    [[ -x "$bin" ]] || continue
    name=$(basename "$bin")
    corpus="fuzz/corpus/$name"
    out="fuzz/out/$name"
    mkdir -p "$corpus" "$out"
    work=$(mktemp -d)
    echo "fuzz: $name for ${seconds}s"
    if ! "$bin" -max_total_time="$seconds" "${flags[@]}" \
        -max_len="$(max_len "$name")" -artifact_prefix="$out/" "$work" "$corpus" >"$out/log.txt" 2>&1; then
      echo "fuzz: $name FAILED (see $out/log.txt)"
      tail -30 "$out/log.txt"
      status=1
    fi
    rm -rf "$work"
  done
  exit $status
fi

# The inputs one fuzzing run's log says it ran.
count_runs() {
  local runs
  runs=$(grep -ho 'stat::number_of_executed_units: *[0-9]*' "$1" |
    awk '{n += $2} END {print n + 0}' || true)
  # A fork run prints no final stats: its last status line counts the runs.
  if [[ $runs == 0 ]]; then
    runs=$(grep -ho '^#[0-9]*' "$1" | tail -1 | tr -d '#' || true)
  fi
  echo "${runs:-0}"
}

# One target's long run and merge; its status is the fuzzing run's.
run_long() {
  local bin=$1 name
  name=$(basename "$bin")
  local corpus="fuzz/corpus/$name" out="fuzz/out/$name"
  local work="build-fuzz/long/$name"
  mkdir -p "$corpus" "$out" "$work/grown"
  local before
  before=$(find "$corpus" -maxdepth 1 -type f | wc -l)
  local extra=(-max_len="$(max_len "$name")")
  ((fork)) && extra+=(-fork="$fork" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  local rc=0 start=$SECONDS
  "$bin" -max_total_time="$seconds" "${flags[@]}" "${extra[@]}" \
    -print_final_stats=1 -artifact_prefix="$out/" "$work/grown" "$corpus" \
    >"$out/log.txt" 2>&1 || rc=$?
  local runs
  runs=$(count_runs "$out/log.txt")
  rm -f "$out/log-more.txt"
  # A fork run goes on past what it found; a plain one stopped at it.
  local left=0  # no time limit
  ((cap)) && left=$((cap - (SECONDS - start)))
  if ((runs < min_runs && (fork || rc == 0) && (!cap || left > 0))); then
    "$bin" -runs=$((min_runs - runs)) -max_total_time=$left "${flags[@]}" "${extra[@]}" \
      -print_final_stats=1 -artifact_prefix="$out/" "$work/grown" "$corpus" \
      >"$out/log-more.txt" 2>&1 || rc=$?
    runs=$((runs + $(count_runs "$out/log-more.txt")))
  fi
  # A fresh minimal set over the old and the grown inputs replaces the
  # hash-named files; named seeds and regression cases stay whatever they add.
  local merged="$work/merged"
  rm -rf "$merged"
  mkdir -p "$merged"
  if "$bin" -merge=1 "${flags[@]}" -max_len="$(max_len "$name")" "$merged" \
      "$corpus" "$work/grown" >"$out/merge.txt" 2>&1; then
    local -A named=()
    local hash rest f keep=()
    while read -r hash rest; do named[$hash]=1; done < <(find "$corpus" \
      -maxdepth 1 -type f -regextype egrep ! -regex '.*/[0-9a-f]{40}' \
      -exec sha1sum {} +)
    find "$corpus" -maxdepth 1 -type f -regextype egrep \
      -regex '.*/[0-9a-f]{40}' -delete
    for f in "$merged"/*; do
      if [[ -f $f && -z ${named[${f##*/}]:-} ]]; then keep+=("$f"); fi
    done
    ((${#keep[@]} == 0)) || cp -t "$corpus" "${keep[@]}"
  else
    echo "fuzz: $name merge FAILED (see $out/merge.txt)"
    rc=1
  fi
  local cov
  cov=$(cat "$out/log.txt" "$out/log-more.txt" 2>/dev/null | grep ' cov: ' |
    tail -1 | grep -o 'cov: [0-9]* ft: [0-9]*' || true)
  local found
  found=$(find "$out" -maxdepth 1 -type f \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  echo "fuzz: $name rc=$rc runs=$runs ${cov:-cov: ?} findings=$found" \
    "corpus=$before->$(find "$corpus" -maxdepth 1 -type f | wc -l)"
  return $rc
}

bins=()
if ((${#targets[@]})); then
  for t in "${targets[@]}"; do bins+=("build-fuzz/fuzz/$t"); done
else
  for bin in build-fuzz/fuzz/*_fuzz; do [[ -x "$bin" ]] && bins+=("$bin"); done
fi
status=0 running=0
for bin in "${bins[@]}"; do
  [[ -x "$bin" ]] || { echo "fuzz: no target $bin"; status=1; continue; }
  if ((running >= jobs)); then
    wait -n || status=1
    ((running--))
  fi
  echo "fuzz: $(basename "$bin") for ${seconds}s"
  run_long "$bin" &
  ((++running))
done
while ((running)); do
  wait -n || status=1
  ((running--))
done
exit $status
