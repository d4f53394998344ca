#!/usr/bin/env bash
# Runs COMMAND with the camera server SERVER at /vx-camera/NAME, on a root
# folder of this mount namespace's own:
#   scripts/demo-root.sh SERVER COMMAND [ARG...]
# For the demo of a user who is not root, inside the user and mount
# namespaces it makes (unshare --user --map-root-user --mount). There every
# folder of another user, the real root's included, shows an unmapped owner
# that could be anybody, so the camera host rightly refuses a server under
# "/". Here "/" is a tmpfs that only this namespace can change, with every
# entry of the real "/" bound into it at its own name (their owners stay
# unmapped, so nothing of theirs becomes trusted), and the server is copied
# into a folder of that tmpfs. The command runs chrooted there in the
# working folder it was started in, with VX_DEMO_SERVER naming the copy;
# the mounts go when it ends, and its exit status is this script's.
set -euo pipefail
# chroot lies in an sbin folder, which a user's PATH on Debian lacks.
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
(($# >= 2)) || { echo "usage: demo-root.sh SERVER COMMAND [ARG...]" >&2; exit 2; }
server=$(realpath -e -- "$1")
shift
name=$(basename -- "$server")

new=$(mktemp -d /tmp/vx-demo-root.XXXXXX)
# Unmounts the copies of the mounts only; what they show is left alone.
trap 'umount -l -- "$new" 2>/dev/null; rmdir -- "$new"' EXIT
mount -t tmpfs -o mode=0755 vx-demo-root "$new"
shopt -s dotglob nullglob
for entry in /*; do
  at=$new$entry
  if [[ -L "$entry" ]]; then
    cp -P -- "$entry" "$at"
  elif [[ -d "$entry" ]]; then
    mkdir -- "$at"
    mount --rbind -- "$entry" "$at"
  else
    : >"$at"
    mount --bind -- "$entry" "$at"
  fi
done
# The folder that holds the new root was bound into it with its parent: that
# copy would show the new root inside itself.
if mountpoint -q -- "$new$new"; then umount -l -- "$new$new"; fi
install -d -m 0755 "$new/vx-camera"
install -m 0644 -- "$server" "$new/vx-camera/$name"

# A signal for this script waits for the command to end (it may have got
# the signal too): unmounting under it would leave it no files.
trap : INT TERM HUP
VX_DEMO_SERVER="/vx-camera/$name" chroot "$new" /bin/sh -c 'cd "$1" && shift && exec "$@"' \
  sh "$PWD" "$@"
