// The transport settings both endpoint roles use.
#pragma once

#include <chrono>
#include <cstddef>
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
};

// Returns a fresh copy of the defaults above, shared by one endpoint.
inline std::shared_ptr<const TransportSettings> build_transport_config() {
  return std::make_shared<const TransportSettings>();
}

}  // namespace core::quic
