#!/usr/bin/env bash
# Sets up (the studio's packages and its optimised build in build-release/,
# both skipped when already done) and starts the studio.
#   scripts/run.sh          the studio on this session's display
#   scripts/run.sh --demo   inside a private network namespace with a private
#                           PipeWire session: the studio (on this display, or
#                           on Xvfb when there is none), a vx-phone paired
#                           from the studio's QR code streaming a generated
#                           clip and a tone, the audio switch pressed, the
#                           tone measured on the cable, and how to pair a
#                           second phone, watch the camera node and listen
#                           to the cable. Ends when the window closes or on
#                           Ctrl-C; its logs stay.
set -euo pipefail
# The demo's tools (ip, chroot) may lie in sbin folders, which a user's PATH
# on Debian lacks.
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

demo=0
inside=0
for a in "$@"; do
  case "$a" in
    --demo) demo=1 ;;
    --demo-inside) inside=1 ;;  # the namespace's half of --demo
    -h | --help)
      sed -n '2,14s/^# \{0,1\}//p' "$0"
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
  # The logs stay when the demo ends; what else it made goes.
  cleanups+=("rm -rf '$demo_dir/local' '$demo_dir/programdata' '$demo_dir/hives' '$demo_dir/phone' '$demo_dir'/*.h264 '$demo_dir'/*.wav '$demo_dir'/*.png '$demo_dir'/*.raw")
  cleanups+=("echo \"demo: its logs stay in $demo_dir (studio.log, phone.log)\"")
  # The demo's own user and machine folders and frame ring, not yours.
  export LOCALAPPDATA="$demo_dir/local" ProgramData="$demo_dir/programdata"
  export VX_REGISTRY_MACHINE_DIR="$demo_dir/hives/machine" VX_REGISTRY_USER_DIR="$demo_dir/hives/user"
  export VX_VCAM_RING_NAME="/vx-demo-ring.$$"
  cleanups+=("rm -f '/dev/shm$VX_VCAM_RING_NAME' '/dev/shm/sem.${VX_VCAM_RING_NAME#/}_Evt'")
  mkdir -p "$LOCALAPPDATA/Vantorelix" "$ProgramData" "$VX_REGISTRY_MACHINE_DIR" "$VX_REGISTRY_USER_DIR"
  echo '{"autoCheck":false}' >"$LOCALAPPDATA/Vantorelix/update_prefs.json"
  bin=build-release/bin
  # The camera server registered in the demo's machine hive, as the
  # elevated set-up registers it: for a user who is not root, the copy on
  # the namespace's own root that scripts/demo-root.sh names.
  "$bin/vx-regsvr" -s "${VX_DEMO_SERVER:-$bin/libvx_vcam_com.so}" >/dev/null ||
    echo "demo: the camera server could not be registered; the studio will offer its set-up" >&2

  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
    -i testsrc2=size=1280x720:rate=30 -frames:v 300 -pix_fmt yuv420p \
    -c:v libx264 -preset veryfast -g 30 -bf 0 -f h264 "$demo_dir/clip.h264"
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
    -i sine=frequency=440:sample_rate=48000 -t 5 -ac 1 -c:a pcm_s16le "$demo_dir/tone.wav"

  "$bin/vantorelix_desktop" >"$demo_dir/studio.log" 2>&1 &
  studio=$!
  cleanups+=("kill $studio 2>/dev/null; wait $studio 2>/dev/null")

  # The studio's window and a picture of it (RGB, rows top first).
  window=""
  geometry() {  # sets X Y WIDTH HEIGHT of $window
    eval "$(xdotool getwindowgeometry --shell "$window" 2>/dev/null | grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$')"
  }
  grab() {  # file [format]
    ffmpeg -nostdin -hide_banner -loglevel quiet -y -f x11grab -draw_mouse 0 \
      -video_size "${WIDTH}x$HEIGHT" -i "$DISPLAY+$X,$Y" -frames:v 1 ${2:+-f rawvideo -pix_fmt "$2"} "$1"
  }

  # The pairing text, read off the screen as a phone's camera reads it.
  payload=""
  for _ in $(seq 120); do
    kill -0 "$studio" 2>/dev/null || { echo "demo: the studio ended; its log:" >&2; cat "$demo_dir/studio.log" >&2; exit 1; }
    [[ -n "$window" ]] || window=$(xdotool search --onlyvisible --name '^Vantorelix Studio$' 2>/dev/null | tail -n1 || true)
    if [[ -n "$window" ]] && geometry && grab "$demo_dir/screen.png" 2>/dev/null; then
      payload=$(zbarimg --raw -q "$demo_dir/screen.png" 2>/dev/null | grep -m1 '^vx:' || true)
      [[ -n "$payload" ]] && break
    fi
    sleep 0.5
  done
  [[ -n "$payload" ]] || { echo "demo: no pairing code found in the studio's window on $DISPLAY" >&2; exit 1; }

  "$bin/vx-phone" pair "$payload" --name "Demo Phone" --storage "$demo_dir/phone" \
    --video "$demo_dir/clip.h264" --audio "$demo_dir/tone.wav" --loop >"$demo_dir/phone.log" 2>&1 &
  phone=$!
  cleanups+=("kill $phone 2>/dev/null; wait $phone 2>/dev/null")
  for _ in $(seq 80); do
    grep -q '^connected: Streaming' "$demo_dir/phone.log" && break
    kill -0 "$phone" 2>/dev/null || break
    sleep 0.25
  done
  grep -q '^connected: Streaming' "$demo_dir/phone.log" ||
    { echo "demo: the phone did not connect; its log:" >&2; cat "$demo_dir/phone.log" >&2; exit 1; }

  # The switch "Audio / Virtual Mic" (the last of the four under the
  # preview: thirds, mirror, camera, audio) is off at start: pressed here as
  # a user presses it, it plays the phone on the studio's output, in this
  # session the cable. The switches are the filled chips along the window's
  # lowest row of them, on the stage's colour (its bottom-left corner).
  switch_at() {
    geometry && grab - rgb24 2>/dev/null | od -An -v -tu1 -w$((WIDTH * 3)) |
      awk -v w="$WIDTH" -v h="$HEIGHT" '
        { row[NR - 1] = $0 }
        function px(x, y,   f, i) { if (!(y in split_row)) { split(row[y], f); split_row[y] = 1; for (i = 0; i < w; i++) cell[y, i] = f[3 * i + 1] "," f[3 * i + 2] "," f[3 * i + 3] } return cell[y, x] }
        function inked(y,   x) { for (x = 0; x < w / 3; x++) if (px(x, y) != stage) return 1; return 0 }
        END {
          if (NR != h) exit 1
          stage = px(4, h - 4)
          y = h - 1
          while (y > h / 2 && !inked(y)) y--
          bottom = y
          while (y > h / 2 && inked(y)) y--
          mid = int((y + 1 + bottom) / 2)
          n = 0
          for (x = 0; x < w;) {
            if (px(x, mid) == stage) { x++; continue }
            from = x
            while (x < w && px(x, mid) != stage) x++
            if (x - from >= 24 && x < w) centre[++n] = int((from + x) / 2)
          }
          if (n != 4) exit 1
          print centre[4], mid
        }'
  }
  # The RMS of each of the cable's two channels over the steady blocks of
  # three seconds of its monitor, as 16-bit samples: "LEFT RIGHT STEADY_SECONDS
  # SECONDS".
  cable_rms() {
    # parec records until the time-out ends it.
    timeout 3 parec --latency-msec=50 -d studio_cable.monitor --raw --format=s16le --rate=48000 --channels=2 >"$demo_dir/cable.raw" 2>/dev/null || true
    scripts/cable-rms.sh "$demo_dir/cable.raw"
  }
  dbfs() { awk -v v="$1" 'BEGIN { printf "%.1f", 20 * log(v / 32767) / log(10) }'; }
  at=""
  for _ in $(seq 40); do
    at=$(switch_at || true)
    [[ -n "$at" ]] && break
    sleep 0.25
  done
  rms=0 rms_right=0 rms_steady=0 rms_seconds=0
  if [[ -z "$at" ]]; then
    echo "demo: the switch \"Audio / Virtual Mic\" was not found in the window; press it yourself to hear the tone" >&2
  else
    read -r sx sy <<<"$at"
    xdotool mousemove --sync --window "$window" "$sx" "$sy" click 1
    echo "demo: pressed \"Audio / Virtual Mic\" in the window, so the studio plays the phone's audio on the cable"
    for _ in 1 2 3; do
      read -r rms rms_right rms_steady rms_seconds <<<"$(cable_rms)"
      ((rms >= 100 && rms_right >= 100)) && break
    done
  fi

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

  # Another terminal joins the namespace of this script to reach the studio.
  join="nsenter --target $$ --net"
  # The namespace's groups cannot be set (its setgroups is denied): the
  # joiner keeps its own.
  [[ -n "${VX_DEMO_USERNS:-}" ]] && join="nsenter --target $$ --user --net --preserve-credentials"
  cat <<TEXT

demo: the studio runs on $DISPLAY with "Demo Phone" streaming a test clip and a 440 Hz tone.

The pairing text of the QR code in the window (what a phone's camera reads):

  $payload

It expires after five minutes; "Refresh QR" in the studio makes a new one.
A second phone, from another terminal (the studio is inside this demo's
network namespace, so the phone joins it):

  $join $root/$bin/vx-phone pair '$payload' \\
    --name "Second Phone" --storage /tmp/vx-second-phone --video $demo_dir/clip.h264 --loop

The demo's sound session (its sockets are files, so no namespace is needed):

  export PIPEWIRE_RUNTIME_DIR='$PIPEWIRE_RUNTIME_DIR' PULSE_SERVER='$PULSE_SERVER'

then watch the camera (in a window on your display; pipewiresrc needs the
format spelled out):

  gst-launch-1.0 pipewiresrc target-object=${node:-vantorelix-camera} ! video/x-raw,format=NV12 ! videoconvert ! ximagesink

and record the phone's audio from the cable:

  parec -d studio_cable.monitor --file-format=wav cable.wav

TEXT
  [[ -n "$node" ]] || echo "demo: no \"Vantorelix Camera\" node yet; switch the virtual camera on in the studio (pw-cli ls Node lists the nodes)"
  if ((rms >= 100 && rms_right >= 100)); then
    echo "demo: the cable carries the tone: RMS $rms left, $rms_right right of 32767 over the steady $rms_steady s of $rms_seconds s of studio_cable.monitor ($(dbfs "$rms"), $(dbfs "$rms_right") dBFS); the generated 440 Hz tone peaks at 1/8 of full scale (-18.1 dBFS), so its RMS is 2896 (-21.1 dBFS) in each channel"
  elif [[ -n "$at" ]]; then
    echo "demo: no tone arrives on studio_cable.monitor (RMS $rms left, $rms_right right); see $demo_dir/studio.log" >&2
  fi
  echo "demo: logs in $demo_dir (kept when it ends); close the studio window or press Ctrl-C to end."
  wait "$studio" || true
  exit 0
fi

if ((demo)); then
  scripts/setup.sh --studio --all-packages
  # The studio and the phone announce themselves: only inside a private
  # network namespace, as root or in a user namespace of your own.
  if [[ $(id -u) -eq 0 ]]; then
    exec unshare --net --mount "$0" --demo-inside
  fi
  # There the camera's server lies on a root folder of the namespace's own
  # (see scripts/demo-root.sh).
  VX_DEMO_USERNS=1 exec unshare --user --map-root-user --net --mount \
    scripts/demo-root.sh build-release/bin/libvx_vcam_com.so "$0" --demo-inside
fi

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run.sh: no display (DISPLAY and WAYLAND_DISPLAY are unset); start it from a desktop session, or try scripts/run.sh --demo" >&2
  exit 1
fi
scripts/setup.sh --studio
exec build-release/bin/vantorelix_desktop
