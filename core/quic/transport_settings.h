// The transport settings both endpoint roles use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace core::quic {

// Plain settings; everything not here is the QUIC engine's default.
struct TransportSettings {
  // A connection with no packet from its peer for this long is gone.
  std::chrono::milliseconds idle_timeout{10'000};
  // An idle connection sends a PING this often, so a healthy one stays.
  std::chrono::milliseconds keep_alive_interval{2'000};
  // Round-trip estimate before the first sample.
  std::chrono::milliseconds initial_rtt{12};
  // Bytes of received datagrams waiting to be read; the oldest go first
  // when a new one does not fit. 0 turns datagram reception off.
  std::size_t datagram_receive_buffer = 524'288;
  // Bytes of datagrams queued for sending; a send beyond it is refused.
  std::size_t datagram_send_buffer = 393'216;

  // What a peer may make us hold on streams before we read: a phone opens
  // one control stream, and a control message is at most 65,540 bytes
  // framed, so a few streams and two messages' worth of window each do.
  std::uint64_t max_peer_streams = 4;
  std::uint64_t stream_window = 128 << 10;
  std::uint64_t connection_window = 256 << 10;

  // Server: handshakes in progress beyond which a new client first proves
  // its address with a Retry round trip, so spoofed sources cost nothing;
  // and the most there may be, from all sources and from one address.
  // Beyond either cap a client with a proven address takes the place of
  // the oldest handshake (of its own address, or of the address holding
  // the most), unless that one is younger than `handshake_answer_time`.
  // How far a handshake got counts for nothing: whatever a client sends
  // before its last flight costs it less than its handshake costs us.
  std::size_t retry_threshold = 64;
  std::size_t max_half_open = 256;
  std::size_t max_half_open_per_source = 8;
  // Server: a handshake younger than this never gives way: its client may
  // not have had the time to answer our flight, one round trip and its own
  // key exchange and signature.
  std::chrono::milliseconds handshake_answer_time{500};
  // Server: handshakes a second one address may start once it had to prove
  // itself, in bursts of at most `proven_handshake_burst`. Evicting costs a
  // handshake each, and a host that may evict without end keeps the server
  // too busy to finish a phone's.
  std::size_t proven_handshakes_per_second = 2;
  std::size_t proven_handshake_burst = 4;
  // Server: proven handshakes a second from all addresses together, in
  // bursts of at most `proven_handshake_total_burst`: addresses are cheap
  // on a LAN, and each handshake costs a full TLS exchange that the open
  // connections' media would wait behind (0.3 to 0.4 ms of a core, more
  // with the repeats of its flight). At this rate the handshakes younger
  // than their answer time never fill the places a newcomer may take.
  // Half the burst is kept for addresses a handshake finished from, which
  // cost their client as much work as ours.
  std::size_t proven_handshakes_total_per_second = 200;
  std::size_t proven_handshake_total_burst = 32;
  // Server: a proven client finding no credit or no place is left to its
  // own repeats this long, then told to start again (CONNECTION_REFUSED),
  // so that its redial follows at once instead of its time-out.
  std::chrono::milliseconds attempt_patience{1'000};
  // Server: a handshake not done this long after the client's first packet
  // is dropped: as long as a client waits for its own (ours, and ngtcp2's
  // default), so that a link that goes dark in the first round trip and
  // comes back within it still ends in a connection. One started after a
  // Retry, while the server is busy, gets `busy_handshake_timeout`: a
  // flood's stalled handshakes would hold about 100 KB each.
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds busy_handshake_timeout{3'000};
  // How long a Retry token is good for: as long as its client may go on
  // sending it, its handshake's time-out. A stale or bad one is answered
  // with INVALID_TOKEN, so the client redials at once.
  std::chrono::milliseconds retry_token_lifetime{10'000};
  // Stateless resets sent at most this many a second, in bursts of at most
  // `stateless_reset_burst`.
  std::size_t stateless_resets_per_second = 200;
  std::size_t stateless_reset_burst = 50;
};

// Returns a fresh copy of the defaults above, shared by one endpoint.
inline std::shared_ptr<const TransportSettings> build_transport_config() {
  return std::make_shared<const TransportSettings>();
}

}  // namespace core::quic
