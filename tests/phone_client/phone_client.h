// A phone for tests: its own identity and runtime, a QUIC client connection
// to a desktop receiver, the pairing exchange, media datagrams with chosen
// parity and loss, and the desktop's control messages collected as they
// arrive. Every call blocks the calling thread (never a runtime worker).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "core/common/expected.h"
#include "core/crypto/device_identity.h"
#include "core/crypto/pairing_offer.h"
#include "core/crypto/peer_trust_store.h"
#include "core/crypto/sas_code.h"
#include "core/quic/connection.h"
#include "core/quic/endpoint.h"
#include "core/quic/runtime.h"
#include "core/quic/transport_settings.h"
#include "core/wire/control_message.h"

namespace vx_test {

using core::wire::ControlMessage;
using namespace std::chrono_literals;

class PhoneClient {
 public:
  // A phone with a fresh identity. `settings` null: the defaults.
  explicit PhoneClient(
      std::shared_ptr<const core::quic::TransportSettings> settings = nullptr);
  // A second phone with the identity of `same`, as the same phone
  // reconnecting from a new connection.
  explicit PhoneClient(const PhoneClient& same, int);
  ~PhoneClient();
  PhoneClient(const PhoneClient&) = delete;
  PhoneClient& operator=(const PhoneClient&) = delete;

  const core::crypto::PeerPublicKey& public_key() const {
    return identity_.public_key;
  }
  // Accept the desktop with this fingerprint once (as a scanned code does).
  void expect_desktop(const core::crypto::Fingerprint& fingerprint);
  // Accept the desktop with this key always.
  void pin_desktop(const core::crypto::PeerPublicKey& key);

  // Connects and opens the control stream. Fails with the reason text.
  core::Expected<void, std::string> connect(asio::ip::udp::endpoint addr);
  // Writes raw bytes on the control stream.
  bool write_raw(std::span<const std::uint8_t> bytes);
  bool send_message(const ControlMessage& message);
  // Sends a PairRequest with `nonce` (all zeros: none).
  bool send_pair_request(const std::string& name,
                         const core::crypto::PairingNonce& nonce = {});
  // Waits for the next control message from the desktop.
  std::optional<ControlMessage> next_message(
      std::chrono::milliseconds timeout = 5s);
  // Waits for the next PairResponse, skipping nothing else.
  std::optional<ControlMessage::PairResponse> pair_response(
      std::chrono::milliseconds timeout = 5s);
  // Connects, sends the request and returns the desktop's answer.
  std::optional<ControlMessage::PairResponse> pair(
      asio::ip::udp::endpoint addr, const std::string& name,
      const core::crypto::PairingNonce& nonce = {});

  // The verification code as this phone computes it.
  std::optional<core::crypto::SasCode> verification_code() const;
  core::crypto::PeerPublicKey desktop_key() const;

  // Cuts `frame` into datagrams (parity per `fec_ratio`) and sends those
  // that `keep` lets through (all when empty). Returns the datagrams sent.
  std::size_t send_frame(bool is_audio, std::uint16_t frame_seq,
                         std::uint8_t codec, bool keyframe,
                         std::uint64_t timestamp_us,
                         std::span<const std::uint8_t> frame, float fec_ratio,
                         const std::function<bool()>& keep = {});
  // Sends one raw datagram.
  bool send_datagram(std::vector<std::uint8_t> bytes);

  // Waits for the connection's end and returns the close reason text (the
  // peer's application reason, or the display text otherwise).
  std::optional<core::quic::ConnectionClose> wait_closed(
      std::chrono::milliseconds timeout = 5s);
  std::optional<core::quic::ConnectionClose> close_state() const;
  // Closes the connection with `reason`.
  void close(const std::string& reason = "phone leaving");

  core::quic::Connection& connection() { return connection_; }

 private:
  void start_reader();

  core::quic::Runtime runtime_{2};
  core::crypto::DeviceIdentity identity_;
  std::shared_ptr<core::crypto::PeerTrustStore> trust_;
  std::shared_ptr<const core::quic::TransportSettings> settings_;
  core::quic::Endpoint endpoint_;
  core::quic::Connection connection_;
  std::optional<core::quic::SendStream> send_;
  core::quic::JoinHandle<void> reader_;

  struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<ControlMessage> messages;
    bool ended = false;
  };
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
};

}  // namespace vx_test
