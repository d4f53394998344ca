#!/usr/bin/env bash
# A private PipeWire session for the tests: dbus-daemon (session bus),
# pipewire, wireplumber and pipewire-pulse, with a fixed 1024-frame quantum
# (shorter ones lost blocks to silence on busy machines) and the null sink
# "studio_cable" (the virtual cable; recorders read studio_cable.monitor).
# The daemons are started in the background, their pids and start times are
# recorded in DIR/pids, and they are stopped by pid, newest first (a pid whose
# start time no longer matches was reused and is left alone).
#
# Sourced by scripts/netns-tests.sh inside the test namespace: starts a session
# in a fresh /tmp/vx-pipewire.XXXXXX, registers its stop in `cleanups`, and
# exports for the tests
#   XDG_RUNTIME_DIR, PIPEWIRE_RUNTIME_DIR  DIR/run (pipewire-0 lives there)
#   PULSE_SERVER, PULSE_RUNTIME_PATH       pipewire-pulse's socket in DIR/run
#   DBUS_SESSION_BUS_ADDRESS              the session's private bus
#   VX_PIPEWIRE_DIR                       DIR (logs: DIR/*.log)
#   VX_PIPEWIRE_RUNNING=1                 only once the session answers
# and leaves DBUS_SYSTEM_BUS_ADDRESS (avahi.sh) alone. It never fails the run:
# without a session the PipeWire tests skip.
#
# By hand:  scripts/services/pipewire.sh start DIR   (prints the exports,
#                                                    also in DIR/env)
#           scripts/services/pipewire.sh stop DIR
# The config, state and logs stay under DIR; stop removes what start made.

# Prints the start time of live process $1 (not a zombie); fails otherwise.
vx_pw_start_time() {
  local stat rest fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  rest=${stat##*) }
  read -ra fields <<<"$rest"
  [[ "${fields[0]}" != Z ]] || return 1
  echo "${fields[19]}"
}

# Stops the processes recorded in $1/pids, newest first, and removes the
# session's files from $1.
vx_pw_stop() {
  local dir=$1 name pid start i
  [[ -f "$dir/pids" ]] || return 0
  local -a lines=()
  mapfile -t lines <"$dir/pids"
  for ((i = ${#lines[@]} - 1; i >= 0; i--)); do
    read -r name pid start <<<"${lines[i]}"
    [[ "$(vx_pw_start_time "$pid")" == "$start" ]] || continue
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 100); do
      [[ "$(vx_pw_start_time "$pid")" == "$start" ]] || break
      sleep 0.02
    done
    if [[ "$(vx_pw_start_time "$pid")" == "$start" ]]; then
      echo "pipewire.sh: $name ($pid) ignored TERM" >&2
      kill -KILL "$pid" 2>/dev/null
    fi
    # Reap our own children, so none is left a zombie.
    wait "$pid" 2>/dev/null
  done
  rm -rf "$dir/run" "$dir/state" "$dir/config" "$dir/pids" "$dir/env" \
    "$dir"/dbus.log "$dir"/pipewire.log "$dir"/wireplumber.log \
    "$dir"/pipewire-pulse.log
  return 0
}

# Starts the session under $1; prints nothing, returns non-zero with a reason
# on stderr when it does not come up (what started stays recorded for stop).
vx_pw_start() {
  local dir=$1 run cmd pid
  run="$dir/run"
  for cmd in dbus-daemon pipewire wireplumber pipewire-pulse pw-cli; do
    command -v "$cmd" >/dev/null ||
      { echo "pipewire.sh: $cmd missing" >&2; return 1; }
  done
  if [[ -f "$dir/pids" ]]; then
    echo "pipewire.sh: $dir already holds a session (stop it first)" >&2
    return 1
  fi
  mkdir -p "$run" "$dir/state" "$dir/config/pipewire/pipewire.conf.d" ||
    return 1
  chmod 700 "$run"
  : >"$dir/pids"
  cat >"$dir/config/pipewire/pipewire.conf.d/10-vx-quantum.conf" <<'CONF'
context.properties = {
  default.clock.rate        = 48000
  default.clock.quantum     = 1024
  default.clock.min-quantum = 1024
}
CONF
  cat >"$dir/config/pipewire/pipewire.conf.d/50-studio-cable.conf" <<'CONF'
context.objects = [
  { factory = adapter
    args = {
      factory.name     = support.null-audio-sink
      node.name        = studio_cable
      node.description = "Studio Virtual Cable"
      media.class      = Audio/Sink
      audio.position   = [ FL FR ]
      audio.rate       = 48000
      monitor.channel-volumes = true
      object.linger    = true
    }
  }
]
CONF
  # The daemons see only the session's folders, never the user's.
  local -a env_daemon=(env "XDG_RUNTIME_DIR=$run" "PIPEWIRE_RUNTIME_DIR=$run"
    "XDG_CONFIG_HOME=$dir/config" "XDG_STATE_HOME=$dir/state"
    "PULSE_RUNTIME_PATH=$run/pulse"
    "DBUS_SESSION_BUS_ADDRESS=unix:path=$run/bus")
  vx_pw_spawn() {  # name command...
    local name=$1
    shift
    "${env_daemon[@]}" "$@" </dev/null >"$dir/$name.log" 2>&1 &
    pid=$!
    echo "$name $pid $(vx_pw_start_time "$pid")" >>"$dir/pids"
  }
  vx_pw_wait_for() {  # path
    for _ in $(seq 200); do
      [[ -S "$1" ]] && return 0
      sleep 0.025
    done
    echo "pipewire.sh: timed out waiting for $1" >&2
    return 1
  }
  vx_pw_spawn dbus dbus-daemon --session --nofork --nopidfile \
    --address="unix:path=$run/bus"
  vx_pw_wait_for "$run/bus" || return 1
  vx_pw_spawn pipewire pipewire
  vx_pw_wait_for "$run/pipewire-0" || return 1
  vx_pw_spawn wireplumber wireplumber
  vx_pw_spawn pipewire-pulse pipewire-pulse
  vx_pw_wait_for "$run/pulse/native" || return 1
  # Up once the session manager made the "default" metadata and the cable
  # exists.
  local objects
  for _ in $(seq 200); do
    objects=$("${env_daemon[@]}" pw-cli ls 2>/dev/null)
    if grep -q 'metadata.name = "default"' <<<"$objects" &&
      grep -q 'node.name = "studio_cable"' <<<"$objects"; then
      return 0
    fi
    sleep 0.025
  done
  echo "pipewire.sh: the session did not come up; see $dir/*.log" >&2
  return 1
}

# Prints the exports a client of the session under $1 needs.
vx_pw_exports() {
  local run="$1/run"
  cat <<ENV
export XDG_RUNTIME_DIR='$run'
export PIPEWIRE_RUNTIME_DIR='$run'
export PULSE_RUNTIME_PATH='$run/pulse'
export PULSE_SERVER='unix:$run/pulse/native'
export DBUS_SESSION_BUS_ADDRESS='unix:path=$run/bus'
export VX_PIPEWIRE_DIR='$1'
export VX_PIPEWIRE_RUNNING=1
ENV
}

if [[ "${BASH_SOURCE[0]}" != "$0" ]]; then
  # Sourced by the test script.
  vx_pw_dir=$(mktemp -d /tmp/vx-pipewire.XXXXXX) || vx_pw_dir=""
  if [[ -n "$vx_pw_dir" ]]; then
    cleanups+=('vx_pw_stop "$vx_pw_dir"; rm -rf "$vx_pw_dir"')
    if vx_pw_start "$vx_pw_dir"; then
      eval "$(vx_pw_exports "$vx_pw_dir")"
      echo "pipewire.sh: PipeWire session running in $vx_pw_dir"
    else
      echo "pipewire.sh: no PipeWire session; the PipeWire tests skip" >&2
    fi
  fi
  unset -f vx_pw_start vx_pw_exports vx_pw_spawn vx_pw_wait_for
else
  set -uo pipefail
  case "${1:-}" in
    start)
      [[ -n "${2:-}" ]] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
      mkdir -p "$2" && dir=$(cd "$2" && pwd) || exit 1
      if ! vx_pw_start "$dir"; then
        vx_pw_stop "$dir"
        exit 1
      fi
      vx_pw_exports "$dir" | tee "$dir/env"
      ;;
    stop)
      [[ -n "${2:-}" ]] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
      vx_pw_stop "$2"
      ;;
    *)
      echo "usage: $0 start|stop DIR" >&2
      exit 2
      ;;
  esac
fi
