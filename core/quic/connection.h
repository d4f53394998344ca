// One QUIC connection to a peer, as the rest of the core sees it: streams,
// datagrams, the peer's identity, the keying-material export and close.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "core/common/expected.h"
#include "core/crypto/device_identity.h"
#include "core/quic/runtime.h"
#include "core/wire/transport_error.h"

namespace core::quic {

using core::wire::TransportError;

// Bytes exported per connection for the verification code.
inline constexpr std::size_t SAS_KEYING_LEN = 32;
// The exporter label both peers use (26 ASCII bytes); the context is empty.
inline constexpr std::string_view SAS_EXPORTER_LABEL =
    "EXPORTER-vantorelix-verify";
static_assert(SAS_EXPORTER_LABEL.size() == 26);

namespace detail {
class ConnectionCore;
struct ConnectionRef;
struct StreamState;
}  // namespace detail

// How a connection ended.
struct ConnectionClose {
  enum class Kind {
    ApplicationClosed,  // the peer closed it with `code` and `reason`
    PeerError,          // the peer closed it with transport error `code`
    LocallyClosed,      // this side closed it (or its endpoint)
    TimedOut,           // the idle timeout ran out
    Failed,             // handshake or protocol failure here; `reason` says
  };
  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;
  std::string reason;

  bool operator==(const ConnectionClose&) const = default;
};

// Returns the display text of `c` (the text of TransportError::Connection).
std::string to_text(const ConnectionClose& c);

// The sending half of a stream. Destroying the last copy finishes the
// stream (like finish()) if it was not finished. Safe from any task.
class SendStream {
 public:
  SendStream() = default;
  SendStream(std::shared_ptr<detail::ConnectionRef> c,
             std::shared_ptr<detail::StreamState> s);
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  SendStream(const SendStream&) = delete;
  SendStream& operator=(const SendStream&) = delete;
  ~SendStream();

  // Writes all of `data`, waiting as flow control and the stream's buffer
  // require. Fails with Connection when the stream was stopped by the peer
  // or the connection ended; bytes already taken stay taken.
  Task<Expected<void, TransportError>> write_all(
      std::span<const std::uint8_t> data) const;
  // Ends the stream after what was written. Fails when already finished
  // or the connection ended.
  Expected<void, TransportError> finish() const;
  std::int64_t id() const;

 private:
  void release();
  std::shared_ptr<detail::ConnectionRef> conn_;
  std::shared_ptr<detail::StreamState> s_;
};

// The receiving half of a stream. Destroying it before the end tells the
// peer to stop sending. Safe from any task.
class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(std::shared_ptr<detail::ConnectionRef> c,
             std::shared_ptr<detail::StreamState> s);
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  RecvStream(const RecvStream&) = delete;
  RecvStream& operator=(const RecvStream&) = delete;
  ~RecvStream();

  // Reads what is there (at least one byte, at most `out.size()`), waiting
  // while nothing is. Returns 0 at the clean end of the stream. Fails with
  // Connection on a reset stream or an ended connection.
  Task<Expected<std::size_t, TransportError>> read_some(
      std::span<std::uint8_t> out) const;
  // Fills `out` entirely; an end of stream before that fails with
  // Connection "stream finished early".
  Task<Expected<void, TransportError>> read_exact(
      std::span<std::uint8_t> out) const;
  std::int64_t id() const;

 private:
  void release();
  std::shared_ptr<detail::ConnectionRef> conn_;
  std::shared_ptr<detail::StreamState> s_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

// A shared handle of one connection. The connection closes (code 0, empty
// reason) when the last handle and the last stream half are gone. Every
// operation is safe from any runtime task at once. Handles must not
// outlive the runtime that drives them.
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<detail::ConnectionRef> c)
      : conn_(std::move(c)) {}

  // Opens a bidirectional stream, waiting for the peer's stream credit.
  Task<Expected<BiStream, TransportError>> open_bi() const;
  // Waits for the next stream the peer opens.
  Task<Expected<BiStream, TransportError>> accept_bi() const;

  // Queues `datagram` as one QUIC datagram. Refused with Connection when the
  // peer takes none, it is larger than the peer accepts or than one packet
  // carries, the send buffer is full, or the connection ended.
  Expected<void, TransportError> send_datagram(
      std::shared_ptr<const std::vector<std::uint8_t>> datagram) const;
  // Queues `datagrams` in order as send_datagram() would and writes them
  // out together. Returns how many were queued: those before a refused
  // one stay queued, and `refusal` (when given) gets why it was refused.
  std::size_t send_datagrams(
      std::span<const std::shared_ptr<const std::vector<std::uint8_t>>>
          datagrams,
      std::optional<TransportError>* refusal = nullptr) const;
  // Waits for the next received datagram.
  Task<Expected<std::vector<std::uint8_t>, TransportError>> read_datagram()
      const;
  // Returns the largest datagram send_datagram takes now, 0 for none.
  std::size_t max_datagram_size() const;

  // Waits until the connection has ended and returns how.
  Task<ConnectionClose> closed() const;
  // Returns how it ended, or nullopt while it is open.
  std::optional<ConnectionClose> close_reason() const;
  // Closes with application code 0 and `reason`; no result. An empty handle
  // closes nothing.
  void close(std::span<const std::uint8_t> reason) const;

  Expected<crypto::PeerPublicKey, TransportError> peer_public_key() const;
  asio::ip::udp::endpoint remote_addr() const;
  std::chrono::nanoseconds rtt() const;
  Expected<std::array<std::uint8_t, SAS_KEYING_LEN>, TransportError>
  export_sas_keying_material() const;

  // The runtime worker that handles this connection's packets; tasks that
  // wait on it go there (Runtime::spawn_near).
  Executor executor() const;

  explicit operator bool() const { return conn_ != nullptr; }
  // True when both handles refer to the same connection.
  bool same_as(const Connection& o) const;

 private:
  std::shared_ptr<detail::ConnectionRef> conn_;
};

// The operations under the names the rest of the core uses.
Expected<crypto::PeerPublicKey, TransportError> peer_public_key(
    const Connection& c);
asio::ip::udp::endpoint connection_remote_addr(const Connection& c);
std::chrono::nanoseconds connection_rtt(const Connection& c);
Expected<void, TransportError> send_datagram(
    const Connection& c,
    std::shared_ptr<const std::vector<std::uint8_t>> datagram);
Expected<std::array<std::uint8_t, SAS_KEYING_LEN>, TransportError>
export_sas_keying_material(const Connection& c);
void close_connection(const Connection& c, std::span<const std::uint8_t> reason);
void close_connection(const Connection& c, std::string_view reason);

}  // namespace core::quic
