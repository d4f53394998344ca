# Sourced by scripts/netns-tests.sh inside the test namespace: a private
# dbus-daemon and avahi-daemon for the mDNS tests, on a dummy interface
# vxmdns0 (10.78.0.1/24). Exports DBUS_SYSTEM_BUS_ADDRESS and
# VX_AVAHI_RUNNING=1 when avahi answers; never fails the run (the mDNS tests
# then report that avahi is missing). For a test that restarts the daemon:
# VX_AVAHI_CONF (its configuration) and VX_AVAHI_PIDFILE (the file holding
# the running daemon's pid; a test that starts a new daemon writes its pid
# there, so that the clean-up stops that one too).
vx_avahi_dir="" vx_avahi_pids=() vx_avahi_mounts=()
# Stops the daemons (avahi first), then undoes the mounts and the files.
vx_avahi_stop() {
  local i m pid file files=()
  # The daemon now running may not be our child (a test restarted it): its
  # pid is in the file the test wrote and in the daemon's own pid file,
  # which is ours only while the private /run is mounted.
  [[ -n "$vx_avahi_dir" ]] && files+=("$vx_avahi_dir/avahi.pid")
  [[ " ${vx_avahi_mounts[*]} " == *" /run "* ]] && files+=(/run/avahi-daemon/pid)
  for file in "${files[@]}"; do
    [[ -s "$file" ]] || continue
    read -r pid <"$file"
    if [[ "$pid" =~ ^[0-9]+$ ]] && kill "$pid" 2>/dev/null; then
      for ((i = 0; i < 50; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
    fi
  done
  for ((i = ${#vx_avahi_pids[@]} - 1; i >= 0; i--)); do
    kill "${vx_avahi_pids[i]}" 2>/dev/null
    wait "${vx_avahi_pids[i]}" 2>/dev/null
  done
  for ((i = ${#vx_avahi_mounts[@]} - 1; i >= 0; i--)); do
    umount "${vx_avahi_mounts[i]}" 2>/dev/null
  done
  ip link del vxmdns0 2>/dev/null
  [[ -n "$vx_avahi_dir" ]] && rm -rf "$vx_avahi_dir"
  return 0
}
vx_avahi_start() {
  local dir pid_dbus pid_avahi i state
  # Only inside a private mount namespace: /run is overlaid below.
  if [[ "$(readlink /proc/self/ns/mnt)" == "$(readlink /proc/1/ns/mnt)" ]]; then
    echo "avahi.sh: not in a private mount namespace; mDNS tests will fail" >&2
    return 0
  fi
  command -v avahi-daemon >/dev/null && command -v dbus-daemon >/dev/null || {
    echo "avahi.sh: avahi-daemon or dbus-daemon missing" >&2
    return 0
  }
  dir=$(mktemp -d /tmp/vx-avahi.XXXXXX) || return 0
  vx_avahi_dir=$dir
  cleanups+=(vx_avahi_stop)

  # avahi-daemon keeps its pid file and socket in /run/avahi-daemon; an
  # overlay keeps every write in $dir, away from the host's /run.
  mkdir -p "$dir/run-up" "$dir/run-work" "$dir/etc/services"
  : >"$dir/etc/hosts"
  mount -t overlay overlay \
    -o "lowerdir=/run,upperdir=$dir/run-up,workdir=$dir/run-work" /run ||
    { echo "avahi.sh: cannot overlay /run" >&2; return 0; }
  vx_avahi_mounts+=(/run)
  # No static host records or services from the host's files.
  mount --bind "$dir/etc/hosts" /etc/avahi/hosts 2>/dev/null &&
    vx_avahi_mounts+=(/etc/avahi/hosts)
  mount --bind "$dir/etc/services" /etc/avahi/services 2>/dev/null &&
    vx_avahi_mounts+=(/etc/avahi/services)

  # A dummy interface where the kernel has the module, else a veth pair
  # (loopback cannot carry multicast).
  { ip link add vxmdns0 type dummy 2>/dev/null ||
    { ip link add vxmdns0 type veth peer name vxmdns1 &&
      ip link set vxmdns1 up; }; } &&
    ip link set vxmdns0 multicast on up &&
    ip addr add 10.78.0.1/24 dev vxmdns0 ||
    { echo "avahi.sh: cannot create vxmdns0" >&2; return 0; }

  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile \
    >"$dir/dbus.log" 2>&1 &
  pid_dbus=$!
  vx_avahi_pids+=("$pid_dbus")
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system_bus_socket"
  for ((i = 0; i < 100; i++)); do
    [[ -S "$dir/system_bus_socket" ]] && break
    sleep 0.05
  done

  cat >"$dir/avahi-daemon.conf" <<CONF
[server]
host-name=vx-test-ns
domain-name=local
use-ipv4=yes
use-ipv6=yes
allow-interfaces=vxmdns0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=no
publish-hinfo=no
publish-workstation=no
publish-domain=no
[reflector]
enable-reflector=no
CONF
  avahi-daemon -f "$dir/avahi-daemon.conf" --no-chroot --no-drop-root \
    --no-rlimits --no-proc-title >"$dir/avahi.log" 2>&1 &
  pid_avahi=$!
  vx_avahi_pids+=("$pid_avahi")

  # Ready when the server reports state 2 (running).
  for ((i = 0; i < 100; i++)); do
    state=$(dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
      org.freedesktop.Avahi.Server.GetState 2>/dev/null | awk '/int32/ {print $2}')
    [[ "$state" == 2 ]] && break
    sleep 0.1
  done
  if [[ "$state" != 2 ]]; then
    echo "avahi.sh: avahi-daemon did not come up; log follows" >&2
    cat "$dir/avahi.log" >&2
    return 0
  fi
  echo "$pid_avahi" >"$dir/avahi.pid"
  export VX_AVAHI_CONF="$dir/avahi-daemon.conf" VX_AVAHI_PIDFILE="$dir/avahi.pid"
  export VX_AVAHI_RUNNING=1
  echo "avahi.sh: avahi-daemon running (pid $pid_avahi) on vxmdns0"
}
vx_avahi_start
unset -f vx_avahi_start
