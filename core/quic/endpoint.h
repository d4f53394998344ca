// QUIC endpoints: one UDP socket each, the desktop's server endpoint that
// accepts phones and the phone-side client endpoint that dials desktops.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/ip/udp.hpp>

#include "core/common/expected.h"
#include "core/crypto/device_identity.h"
#include "core/crypto/peer_trust_store.h"
#include "core/quic/connection.h"
#include "core/quic/runtime.h"
#include "core/quic/transport_settings.h"

namespace core::quic {

namespace detail {
class EndpointCore;
struct EndpointRef;
}  // namespace detail

// A shared handle of one endpoint. The socket is driven on the runtime it
// was made on; it closes once the endpoint is closed or its last handle is
// gone, and its connections have ended. Safe from any task or thread.
class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(std::shared_ptr<detail::EndpointRef> r)
      : ref_(std::move(r)) {}

  // Server: waits for the next connection whose handshake has completed
  // with the client's certificate accepted. Fails with Connection
  // "endpoint closed" once the endpoint is closed.
  Task<Expected<Connection, TransportError>> accept() const;
  // Client: connects to `addr` presenting `server_name`, and returns once
  // the server has confirmed the handshake (so it has accepted this side's
  // certificate). Fails with Connection and the reason.
  Task<Expected<Connection, TransportError>> connect(
      asio::ip::udp::endpoint addr, std::string server_name) const;

  // Closes every connection with application code 0 and `reason`, and
  // stops accepting. Later closes change nothing.
  void close(std::string_view reason) const;
  Expected<asio::ip::udp::endpoint, TransportError> local_addr() const;
  // What the endpoint holds now: connections of any state, and server
  // handshakes still in progress.
  struct Load {
    std::size_t connections = 0;
    std::size_t handshakes = 0;
  };
  Load load() const;
  // The runtime worker that handles this endpoint's packets.
  Executor executor() const;

  explicit operator bool() const { return ref_ != nullptr; }

 private:
  std::shared_ptr<detail::EndpointRef> ref_;
};

// Binds a server endpoint on `bind` and accepts clients judged by the
// server TLS configuration of `identity` and `trust_store`. Fails with
// Crypto, QuicConfig or Io. `settings` defaults to build_transport_config().
[[nodiscard]] Expected<Endpoint, TransportError> create_server_endpoint(
    Runtime& runtime, asio::ip::udp::endpoint bind,
    const crypto::DeviceIdentity& identity,
    std::shared_ptr<crypto::PeerTrustStore> trust_store,
    std::shared_ptr<const TransportSettings> settings = nullptr);

// Binds a client endpoint on 0.0.0.0:0. Fails with Crypto, QuicConfig or Io.
[[nodiscard]] Expected<Endpoint, TransportError> create_client_endpoint(
    Runtime& runtime, const crypto::DeviceIdentity& identity,
    std::shared_ptr<crypto::PeerTrustStore> trust_store,
    std::shared_ptr<const TransportSettings> settings = nullptr);

Expected<asio::ip::udp::endpoint, TransportError> endpoint_local_addr(
    const Endpoint& e);
// Closes with code 0 and "server shutdown".
void close_server_endpoint(const Endpoint& e);
// Closes with code 0 and "client shutdown".
void close_client_endpoint(const Endpoint& e);

}  // namespace core::quic
