#!/usr/bin/env bash
# The RMS of each channel of a recording (raw 16-bit stereo at 48 kHz) over
# its steady blocks, as "LEFT RIGHT STEADY_SECONDS SECONDS":
#   scripts/cable-rms.sh FILE
# A sound that has just been switched on starts low (the first blocks reach
# the output partly empty), and a loaded machine may drop a block now and
# then: the steady blocks are the 50 ms blocks whose level is within 0.1 dB
# of the median block's. A recording shorter than a block gives "0 0 0 0".
set -euo pipefail
(($# == 1)) || { echo "usage: cable-rms.sh FILE" >&2; exit 2; }
od -An -v -td2 -w4 -- "$1" |
  awk -v block=2400 -v rate=48000 '
    { b = int((NR - 1) / block); l[b] += $1 * $1; r[b] += $2 * $2 }
    END {
      blocks = int(NR / block)  # a last partial block is left out
      if (blocks == 0) { print "0 0 0 0"; exit }
      for (i = 0; i < blocks; i++) {  # the powers of the blocks, sorted
        p = l[i] + r[i]
        for (j = i; j > 0 && sorted[j - 1] > p; j--) sorted[j] = sorted[j - 1]
        sorted[j] = p
      }
      median = sorted[int(blocks / 2)]
      # Levels compare as powers: 0.1 dB is a factor of 10^0.01.
      low = median * 10 ^ (-0.01); high = median * 10 ^ 0.01
      for (i = 0; i < blocks; i++) {
        p = l[i] + r[i]
        if (p >= low && p <= high) { sl += l[i]; sr += r[i]; n += block }
      }
      printf "%.0f %.0f %.2f %.2f\n", sqrt(sl / n), sqrt(sr / n), n / rate, blocks * block / rate
    }'
