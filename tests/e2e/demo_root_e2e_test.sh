#!/usr/bin/env bash
# The demo of a user who is not root: inside a user namespace of that user
# every folder of root shows an unmapped owner, so vx-camera-host refuses a
# server under "/"; on the root folder scripts/demo-root.sh makes it loads
# the server's copy there and serves frames.
#   demo_root_e2e_test.sh DEMO_ROOT VX_REGSVR VX_CAMERA_HOST SERVER
# Run as root it takes the part of such a user with a uid of its own.
# Exits 77 (skipped) where no user namespace can be made.
set -euo pipefail
# The PATH Debian gives a user, without the sbin folders that root's has.
export PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games
(($# == 4)) || { echo "usage: $0 DEMO_ROOT VX_REGSVR VX_CAMERA_HOST SERVER" >&2; exit 2; }

work=$(mktemp -d /tmp/vx-demo-root-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Copies the user can reach wherever the build tree lies.
install -m 0755 "$1" "$work/demo-root.sh"
install -m 0755 "$2" "$work/vx-regsvr"
install -m 0755 "$3" "$work/vx-camera-host"
install -m 0644 "$4" "$work/libvx_vcam_com.so"
# The demo runs its command in the working folder it was started in; the
# test's own may lie under a folder the user cannot enter (a clone in /root).
cd "$work"
uid=$(id -u)
as_user=()
if ((uid == 0)); then
  uid=64242
  chown -R "$uid:$uid" "$work"
  as_user=(setpriv "--reuid=$uid" "--regid=$uid" --clear-groups)
fi
namespace=("${as_user[@]}" unshare --user --map-root-user --mount --net)
if ! "${namespace[@]}" true 2>/dev/null; then
  echo "skipped: uid $uid can make no user namespace here" >&2
  exit 77
fi

# Registers the server at $1 (else the copy scripts/demo-root.sh names) in a
# hive of its own, then asks the host for one frame from it.
serve_one_frame='
  export VX_REGISTRY_MACHINE_DIR="$0/hive-$2/machine" VX_REGISTRY_USER_DIR="$0/hive-$2/user"
  export VX_VCAM_RING_NAME="/vx-demo-root-test.$$"
  "$0/vx-regsvr" -s "${1:-$VX_DEMO_SERVER}" >/dev/null && "$0/vx-camera-host" --frames 1 --y4m /dev/null 2>&1'

failed=0
check() {  # name expected-status expected-output command...
  local name=$1 want=$2 text=$3 out status=0
  shift 3
  out=$("$@") || status=$?
  if [[ $status -ne $want ]] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAILED $name: status $status (want $want), output:" >&2
    printf '%s\n' "$out" >&2
    failed=1
  else
    echo "ok $name"
  fi
}

check "the plain namespace: root's folders refused" 1 \
  "is not trusted: / is a symlink, another user's, or writable by group or others" \
  "${namespace[@]}" bash -c "$serve_one_frame" "$work" "$work/libvx_vcam_com.so" plain
check "the demo's own root: the copy served" 0 "ready" \
  "${namespace[@]}" "$work/demo-root.sh" "$work/libvx_vcam_com.so" \
  bash -c "$serve_one_frame" "$work" "" own
exit "$failed"
