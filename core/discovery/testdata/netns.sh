#!/bin/sh
# Test helper: private network namespaces for the discovery tests.
#   netns.sh pair A B   two namespaces joined by a veth pair vx0,
#                       A = 10.77.0.1/24, B = 10.77.0.2/24, default route on vx0
#   netns.sh del NAME…  deletes the namespaces
set -eu
case "$1" in
  pair)
    a=$2 b=$3
    ip netns add "$a"
    ip netns add "$b"
    ip link add vx0 netns "$a" type veth peer name vx0 netns "$b"
    i=1
    for ns in "$a" "$b"; do
      ip -n "$ns" link set lo up
      ip -n "$ns" addr add "10.77.0.$i/24" dev vx0
      ip -n "$ns" link set vx0 up
      # 255.255.255.255 needs a route to leave by.
      ip -n "$ns" route add default dev vx0
      i=$((i + 1))
    done
    # The kernel starts a link's queue a moment after its carrier comes up
    # and drops what is sent before: wait until both ends can send.
    for ns in "$a" "$b"; do
      n=0
      until ip -n "$ns" -o link show vx0 | grep -q "state UP"; do
        n=$((n + 1))
        [ "$n" -lt 200 ] || { echo "netns.sh: vx0 in $ns not up" >&2; exit 1; }
        sleep 0.01
      done
    done
    ;;
  del)
    shift
    for ns in "$@"; do ip netns del "$ns" 2>/dev/null || true; done
    ;;
  *)
    echo "usage: $0 pair A B | del NAME..." >&2
    exit 2
    ;;
esac
