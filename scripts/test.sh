#!/usr/bin/env bash
# Builds everything (scripts/setup.sh), then runs every test inside a fresh
# network namespace, so nothing a test sends leaves this machine. Exits
# non-zero when any step fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh --tsan
exec unshare --net --mount scripts/netns-tests.sh
