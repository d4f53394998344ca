#!/bin/sh
# Runs the program "$1" in a network namespace of its own inside the test
# script's one, so that the ports it binds are free whatever else runs
# beside it. Skipped (77) outside the test script's namespace.
[ "${VX_IN_NETNS:-}" = 1 ] || { echo "skipped: run by the test script" >&2; exit 77; }
exec unshare --net sh -c 'ip link set lo up && exec "$0"' "$1"
