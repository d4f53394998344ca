// A link peer for the benches: raw QUIC datagrams on loopback through the
// QUIC layer the core's link is built on, with no session or media above it.
// Kept apart from Qt code: Qt's keywords and Asio do not mix.
#pragma once

#include <cstddef>
#include <vector>

namespace raw_link {

// Frames of `frames` bytes (looped over `rounds`) sent at `fps` on the
// clock from the first send: each frame's bytes as one batch of datagrams,
// timed from the send to the last datagram read on the far side (one way),
// the reader placed as the receiver places its media task. A round not
// complete within a second counts in `failed`.
bool link_times(const std::vector<std::size_t>& frames, unsigned fps, int rounds,
                std::vector<double>& one_way_ms, int& failed);

}  // namespace raw_link
