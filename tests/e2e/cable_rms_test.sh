#!/usr/bin/env bash
# The demo's measure of the tone on the cable: over the steady blocks of a
# recording, not its low start or a dropped block.
#   cable_rms_test.sh CABLE_RMS
set -euo pipefail
(($# == 1)) || { echo "usage: $0 CABLE_RMS" >&2; exit 2; }
work=$(mktemp -d /tmp/vx-cable-rms-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The demo's tone peaks at 1/8 of full scale: RMS 4096 / sqrt(2) = 2896.
full='0.125*sin(2*PI*440*t)'
failed=0
while IFS='|' read -r name left right seconds want; do
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
    -i "aevalsrc='$left|$right':s=48000:d=$seconds" -f s16le -c:a pcm_s16le "$work/cable.raw"
  got=$("$1" "$work/cable.raw")
  read -r l r s t <<<"$got"
  read -r wl wr ws wt <<<"$want"
  # Within 2 of the tone's RMS and 0.1 s of the lengths.
  if ((l < wl - 2 || l > wl + 2 || r < wr - 2 || r > wr + 2)) ||
    ! awk -v s="$s" -v ws="$ws" -v t="$t" -v wt="$wt" \
      'BEGIN { exit !(s >= ws - 0.1 && s <= ws + 0.1 && t >= wt - 0.1 && t <= wt + 0.1) }'; then
    echo "FAILED $name: got $got, want about $want" >&2
    failed=1
  else
    echo "ok $name: $got"
  fi
done <<CASES
steady from the start|$full|$full|3|2896 2896 3.0 3.0
silent, then at half, then steady|if(lt(t,0.5),0,if(lt(t,1),0.5,1))*$full|if(lt(t,0.5),0,if(lt(t,1),0.5,1))*$full|3|2896 2896 2.0 3.0
a ramp over the first second|min(t,1)*$full|min(t,1)*$full|3|2896 2896 2.0 3.0
a dropped tenth of a second|if(between(t,1.5,1.6),0,1)*$full|if(between(t,1.5,1.6),0,1)*$full|3|2896 2896 2.9 3.0
channels of their own after a silent start|if(lt(t,0.7),0,$full)|if(lt(t,0.7),0,0.5*$full)|3|2896 1448 2.3 3.0
silence|0|0|2|0 0 2.0 2.0
CASES

# Shorter than one 50 ms block.
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
  -i "aevalsrc='$full|$full':s=48000:d=0.01" -f s16le -c:a pcm_s16le "$work/cable.raw"
got=$("$1" "$work/cable.raw")
if [[ "$got" != "0 0 0 0" ]]; then
  echo "FAILED shorter than a block: got $got" >&2
  failed=1
fi
exit "$failed"
