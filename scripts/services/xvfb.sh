# Sourced by scripts/netns-tests.sh inside the test namespace: an Xvfb server
# for the tests that need a real window (screenshots, real key events).
# Xvfb picks a free display number itself (-displayfd), so parallel runs on
# one machine never share a server. Exports VX_XVFB_DISPLAY (":N"); DISPLAY
# itself is left alone, so the other Qt tests stay offscreen. Never fails the
# run: without Xvfb the window tests skip.
vx_xvfb_pid="" vx_xvfb_dir=""
vx_xvfb_stop() {
  local i
  if [[ -n "$vx_xvfb_pid" ]] && kill "$vx_xvfb_pid" 2>/dev/null; then
    for ((i = 0; i < 50; i++)); do
      kill -0 "$vx_xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$vx_xvfb_pid" 2>/dev/null
    wait "$vx_xvfb_pid" 2>/dev/null
  fi
  [[ -n "$vx_xvfb_dir" ]] && rm -rf "$vx_xvfb_dir"
  return 0
}
vx_xvfb_start() {
  local display="" i
  command -v Xvfb >/dev/null || {
    echo "xvfb.sh: Xvfb missing; the window tests skip" >&2
    return 0
  }
  vx_xvfb_dir=$(mktemp -d /tmp/vx-xvfb.XXXXXX) || return 0
  cleanups+=(vx_xvfb_stop)
  # 24-bit colour, so screenshots hold the pixels the widgets painted.
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset \
    3>"$vx_xvfb_dir/display" >"$vx_xvfb_dir/xvfb.log" 2>&1 &
  vx_xvfb_pid=$!
  for ((i = 0; i < 100; i++)); do
    { read -r display <"$vx_xvfb_dir/display"; } 2>/dev/null
    [[ -n "$display" ]] && break
    kill -0 "$vx_xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [[ ! "$display" =~ ^[0-9]+$ ]]; then
    echo "xvfb.sh: Xvfb did not come up; log follows" >&2
    cat "$vx_xvfb_dir/xvfb.log" >&2
    return 0
  fi
  export VX_XVFB_DISPLAY=":$display"
  echo "xvfb.sh: Xvfb running (pid $vx_xvfb_pid) on :$display"
}
vx_xvfb_start
unset -f vx_xvfb_start
