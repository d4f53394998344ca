#!/usr/bin/env bash
# Sets up (packages + build) and starts the studio.
#   scripts/run.sh          the studio on this session's display
#   scripts/run.sh --demo   inside a private network namespace with a private
#                           PipeWire session: the studio (on this display, or
#                           on Xvfb when there is none), a vx-phone paired
#                           from the studio's QR code streaming a generated
#                           clip and a tone, and how to watch the camera node
#                           and listen to the cable. Ends when the window
#                           closes or on Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

demo=0
inside=0
for a in "$@"; do
  case "$a" in
    --demo) demo=1 ;;
    --demo-inside) inside=1 ;;  # the namespace's half of --demo
    -h | --help)
      sed -n '2,10s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *)
      echo "run.sh: unknown option $a (see --help)" >&2
      exit 2
      ;;
  esac
done

if ((inside)); then
  # --- inside the private network namespace -------------------------------
  ip link set lo up
  cleanups=()
  cleanup() {
    local i
    for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[i]}" || true; done
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM

  # A Wayland socket is named relative to XDG_RUNTIME_DIR, which the
  # private sound session replaces.
  if [[ -n "${WAYLAND_DISPLAY:-}" && "$WAYLAND_DISPLAY" != /* && -n "${XDG_RUNTIME_DIR:-}" ]]; then
    export WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY"
  fi
  # The service scripts are written for the test run, without -e.
  set +e
  # shellcheck source=services/pipewire.sh
  source scripts/services/pipewire.sh
  [[ "${VX_PIPEWIRE_RUNNING:-}" == 1 ]] || { echo "run.sh: the private PipeWire session did not start" >&2; exit 1; }
  if [[ -z "${DISPLAY:-}" ]]; then
    [[ -f scripts/services/xvfb.sh ]] || { echo "run.sh: no display, and scripts/services/xvfb.sh is missing" >&2; exit 1; }
    # shellcheck source=services/xvfb.sh
    source scripts/services/xvfb.sh
    [[ -n "${VX_XVFB_DISPLAY:-}" ]] || { echo "run.sh: Xvfb did not start" >&2; exit 1; }
    export DISPLAY=$VX_XVFB_DISPLAY
    echo "demo: no display of yours; the studio runs on Xvfb $DISPLAY"
  fi
  set -e

  demo_dir=$(mktemp -d /tmp/vx-demo.XXXXXX)
  cleanups+=("rm -rf '$demo_dir'")
  # The demo's own user and machine folders and frame ring, not yours.
  export LOCALAPPDATA="$demo_dir/local" ProgramData="$demo_dir/programdata"
  export VX_REGISTRY_MACHINE_DIR="$demo_dir/hives/machine" VX_REGISTRY_USER_DIR="$demo_dir/hives/user"
  export VX_VCAM_RING_NAME="/vx-demo-ring.$$"
  cleanups+=("rm -f '/dev/shm$VX_VCAM_RING_NAME' '/dev/shm/sem.${VX_VCAM_RING_NAME#/}_Evt'")
  mkdir -p "$LOCALAPPDATA/Vantorelix" "$ProgramData" "$VX_REGISTRY_MACHINE_DIR" "$VX_REGISTRY_USER_DIR"
  echo '{"autoCheck":false}' >"$LOCALAPPDATA/Vantorelix/update_prefs.json"
  # The camera server registered in the demo's machine hive, as the
  # elevated set-up registers it.
  build/bin/vx-regsvr -s build/bin/libvx_vcam_com.so >/dev/null ||
    echo "demo: the camera server could not be registered; the studio will offer its set-up" >&2

  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
    -i testsrc2=size=1280x720:rate=30 -frames:v 300 -pix_fmt yuv420p \
    -c:v libx264 -g 30 -bf 0 -f h264 "$demo_dir/clip.h264"
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
    -i sine=frequency=440:sample_rate=48000 -t 5 -ac 1 -c:a pcm_s16le "$demo_dir/tone.wav"

  build/bin/vantorelix_desktop >"$demo_dir/studio.log" 2>&1 &
  studio=$!
  cleanups+=("kill $studio 2>/dev/null; wait $studio 2>/dev/null")

  # The pairing text, read off the screen as a phone's camera reads it.
  payload=""
  size=$(xdotool getdisplaygeometry 2>/dev/null | tr ' ' x || true)
  for _ in $(seq 120); do
    kill -0 "$studio" 2>/dev/null || { echo "demo: the studio ended; its log:" >&2; cat "$demo_dir/studio.log" >&2; exit 1; }
    if ffmpeg -nostdin -hide_banner -loglevel quiet -y -f x11grab ${size:+-video_size "$size"} -i "$DISPLAY" \
      -frames:v 1 "$demo_dir/screen.png" 2>/dev/null; then
      payload=$(zbarimg --raw -q "$demo_dir/screen.png" 2>/dev/null | grep -m1 '^vx:' || true)
      [[ -n "$payload" ]] && break
    fi
    sleep 0.5
  done
  [[ -n "$payload" ]] || { echo "demo: no pairing code found on $DISPLAY" >&2; exit 1; }

  build/bin/vx-phone pair "$payload" --name "Demo Phone" --storage "$demo_dir/phone" \
    --video "$demo_dir/clip.h264" --audio "$demo_dir/tone.wav" --loop >"$demo_dir/phone.log" 2>&1 &
  phone=$!
  cleanups+=("kill $phone 2>/dev/null; wait $phone 2>/dev/null")

  # The camera node, once the studio's virtual camera serves it.
  node=""
  for _ in $(seq 40); do
    node=$(pw-cli ls Node 2>/dev/null | awk -F' = ' '
      /^[[:space:]]*id [0-9]+,/ { if (camera && name != "") print name; name = ""; camera = 0 }
      $1 ~ /node\.name$/ { name = $2; gsub(/"/, "", name) }
      $1 ~ /node\.description$/ && $2 == "\"Vantorelix Camera\"" { camera = 1 }
      END { if (camera && name != "") print name }' | head -n1)
    [[ -n "$node" ]] && break
    sleep 0.25
  done

  cat <<TEXT

demo: the studio runs on $DISPLAY with "Demo Phone" streaming a test clip and a 440 Hz tone.
In another terminal, join the demo's sound session (its sockets are files, so
no namespace is needed for them):

  export PIPEWIRE_RUNTIME_DIR='$PIPEWIRE_RUNTIME_DIR' PULSE_SERVER='$PULSE_SERVER'

then watch the camera:

  gst-launch-1.0 pipewiresrc target-object=${node:-<node.name of "Vantorelix Camera">} ! videoconvert ! autovideosink

and record the phone's audio from the cable:

  parec -d studio_cable.monitor --file-format=wav cable.wav

TEXT
  [[ -n "$node" ]] || echo "demo: no \"Vantorelix Camera\" node yet; switch the virtual camera on in the studio (pw-cli ls Node lists the nodes)"
  echo "demo: logs in $demo_dir; close the studio window or press Ctrl-C to end."
  wait "$studio" || true
  exit 0
fi

if ((demo)); then
  scripts/setup.sh
  # The studio and the phone announce themselves: only inside a private
  # network namespace, as root or in a user namespace of your own.
  if [[ $(id -u) -eq 0 ]]; then
    exec unshare --net --mount "$0" --demo-inside
  fi
  exec unshare --user --map-root-user --net --mount "$0" --demo-inside
fi

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run.sh: no display (DISPLAY and WAYLAND_DISPLAY are unset); start it from a desktop session, or try scripts/run.sh --demo" >&2
  exit 1
fi
scripts/setup.sh
exec build/bin/vantorelix_desktop
