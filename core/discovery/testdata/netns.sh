#!/bin/sh
# Test helper: private network namespaces for the discovery tests.
#   netns.sh pair A B   two namespaces joined by a veth pair vx0,
#                       A = 10.77.0.1/24, B = 10.77.0.2/24, default route on vx0
#   netns.sh multihomed A B
#                       the pair, and A has more addresses: 10.77.0.3/24 beside
#                       10.77.0.1 on vx0, fd77::1/64 and fd77::3/64 beside
#                       B's fd77::2/64, and 10.77.0.4 on a second veth pair
#                       vx1 (B's end 10.77.0.5). B reaches 10.77.0.4 over vx1;
#                       A's route back to B is vx0, as on a host with two
#                       links into one network.
#   netns.sh del NAME…  deletes the namespaces
set -eu
case "$1" in
  pair|multihomed)
    shape=$1 a=$2 b=$3
    ip netns add "$a"
    ip netns add "$b"
    links=vx0
    if [ "$shape" = multihomed ]; then
      links="vx0 vx1"
      # Answers to vx1 leave by vx0 and come in there: no reverse-path check.
      for ns in "$a" "$b"; do
        ip netns exec "$ns" sh -c 'echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter
          echo 0 > /proc/sys/net/ipv4/conf/default/rp_filter'
      done
    fi
    for l in $links; do
      ip link add "$l" netns "$a" type veth peer name "$l" netns "$b"
    done
    i=1
    for ns in "$a" "$b"; do
      ip -n "$ns" link set lo up
      ip -n "$ns" addr add "10.77.0.$i/24" dev vx0
      ip -n "$ns" link set vx0 up
      # 255.255.255.255 needs a route to leave by.
      ip -n "$ns" route add default dev vx0
      i=$((i + 1))
    done
    if [ "$shape" = multihomed ]; then
      ip -n "$a" addr add 10.77.0.3/24 dev vx0
      ip -n "$a" addr add fd77::1/64 dev vx0 nodad
      ip -n "$a" addr add fd77::3/64 dev vx0 nodad
      ip -n "$b" addr add fd77::2/64 dev vx0 nodad
      ip -n "$a" addr add 10.77.0.4/24 dev vx1 noprefixroute
      ip -n "$b" addr add 10.77.0.5/24 dev vx1 noprefixroute
      ip -n "$a" link set vx1 up
      ip -n "$b" link set vx1 up
      ip -n "$b" route add 10.77.0.4/32 dev vx1 src 10.77.0.5
    fi
    # The kernel starts a link's queue a moment after its carrier comes up
    # and drops what is sent before: wait until both ends can send.
    for ns in "$a" "$b"; do
      for l in $links; do
        n=0
        until ip -n "$ns" -o link show "$l" | grep -q "state UP"; do
          n=$((n + 1))
          [ "$n" -lt 200 ] || { echo "netns.sh: $l in $ns not up" >&2; exit 1; }
          sleep 0.01
        done
      done
    done
    ;;
  del)
    shift
    for ns in "$@"; do ip netns del "$ns" 2>/dev/null || true; done
    ;;
  *)
    echo "usage: $0 pair A B | multihomed A B | del NAME..." >&2
    exit 2
    ;;
esac
