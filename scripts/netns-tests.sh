#!/usr/bin/env bash
# Runs inside the private network namespace made by scripts/test.sh: brings
# up loopback, starts the services the tests need, runs ctest on the ASan and
# the TSan builds and the fuzz smoke run, and stops the services again.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

ip link set lo up
# Tests that broadcast or multicast run only where this is set.
export VX_IN_NETNS=1

status=0
step() {  # name command...
  local name=$1
  shift
  echo "=== $name"
  if ! "$@"; then
    echo "=== $name FAILED"
    status=1
  fi
}

# Test services register their cleanup here (see scripts/services/*.sh).
cleanups=()
cleanup() {
  for c in "${cleanups[@]}"; do eval "$c" || true; done
}
trap cleanup EXIT
for svc in scripts/services/*.sh; do
  [[ -e "$svc" ]] || continue
  # shellcheck source=/dev/null
  source "$svc"
done

# VX_TEST_JOBS lets a shared machine run the suite on fewer CPUs.
jobs=${VX_TEST_JOBS:-$(nproc)}
step "tests (ASan + UBSan)" ctest --test-dir build --output-on-failure -j "$jobs"
step "tests (TSan)" env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan
if [[ -x scripts/fuzz.sh ]] && command -v clang++ >/dev/null; then
  step "fuzz smoke" scripts/fuzz.sh "${VX_FUZZ_SMOKE_SECONDS:-3}"
fi
df -h "$root" /tmp | sed 's/^/disk: /'
exit $status
