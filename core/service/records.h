// The records of admitted phones, waiting approval requests and the newest
// pairing offer, kept under the locks of the core state, and the pure
// helpers over them. No I/O.
#pragma once

#include <array>
#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/crypto/device_identity.h"
#include "core/crypto/pairing_offer.h"
#include "core/quic/channel.h"
#include "core/quic/connection.h"
#include "core/wire/control_message.h"

namespace core::service {

// Camera slots are 0..CAMERA_SLOTS-1.
inline constexpr std::uint8_t CAMERA_SLOTS = 4;
inline constexpr std::size_t MAX_PENDING_APPROVALS = 8;

// The sending end of a phone's outbound control queue.
using OutboundSender = quic::Sender<wire::ControlMessage>;
using OutboundReceiver = quic::Receiver<wire::ControlMessage>;

// One seated phone; the value of CoreState.connected_devices under its slot.
// Removing it from the map releases its queue sender and connection handle.
struct ConnectedDevice {
  std::uint8_t slot = 0;       // equals the map key
  std::string device_id;       // short_device_id of peer_key
  std::string device_name;     // sanitised PairRequest name
  std::string platform;        // "Android", "iOS", ...
  std::string remote_address;  // ip_address_text of the peer, no port
  std::string transport;       // "USB" or "Wi-Fi" (transport_text)
  std::string active_lens = "Wide 1x";
  OutboundSender outbound_queue;
  quic::Connection connection;
  std::uint64_t connection_seq = 0;  // matches a record to its tasks
  crypto::PeerPublicKey peer_key;
  std::uint64_t connected_at = 0;  // Unix seconds at the PairRequest
  std::uint64_t video_frames_received = 0;
  float fps = 0;
  std::uint32_t bitrate_kbps = 0;
  float rtt_ms = 0;
  float audio_level = 0;  // 0..1
};

using ConnectedDeviceMap = std::map<std::uint8_t, ConnectedDevice>;

// The user's answer to an approval request; a dropped sender reads as Deny.
enum class ApprovalDecision : std::uint8_t {
  AllowOnce = 0,    // admit, trust store unchanged
  AlwaysTrust = 1,  // admit and trust the phone
  Deny = 2,
};

// A connection request waiting for the user; the value of
// CoreState.pending_approvals under its request id. Whoever removes the
// entry sends one decision or drops `decision_sender`.
struct PendingApproval {
  std::uint64_t request_id = 0;
  std::string device_id;
  std::string device_name;
  std::string platform;
  std::string remote_address;
  std::string verification_code;   // four decimal digits
  std::string verification_words;  // "word-word"
  bool already_trusted = false;    // the key was pinned when it arrived
  quic::OneshotSender<ApprovalDecision> decision_sender;
};

using PendingApprovalMap = std::map<std::uint64_t, PendingApproval>;

// The newest pairing code's admission state.
struct ActivePairingOffer {
  // Keys admitted through this offer, each once.
  std::unordered_set<crypto::PeerPublicKey> admitted_keys;
  crypto::PairingNonce nonce{};
  std::uint64_t expires_at = 0;  // Unix seconds; admits while now <= it
};

struct ConnectedDeviceSummary {
  std::string device_name;
  std::uint8_t slot = 0;
  std::string transport;

  bool operator==(const ConnectedDeviceSummary&) const = default;
};

// Returns the first record in ascending slot order whose key equals `key`,
// or null. Runs under the caller's lock.
const ConnectedDevice* find_device_by_key(const ConnectedDeviceMap& devices,
                                          const crypto::PeerPublicKey& key);
ConnectedDevice* find_device_by_key(ConnectedDeviceMap& devices,
                                    const crypto::PeerPublicKey& key);

// Returns name, slot and transport of every record in ascending slot order.
// Runs under the caller's lock.
std::vector<ConnectedDeviceSummary> connected_device_summaries(
    const ConnectedDeviceMap& devices);

// Returns the address as text without port: dotted decimal for IPv4, the
// RFC 5952 form for IPv6 with an IPv4-mapped address as "::ffff:a.b.c.d".
// No zone index.
std::string ip_address_text(const asio::ip::address& address);

// Returns "USB" for IPv4 127.x.x.x and for exactly ::1, else "Wi-Fi".
std::string transport_text(const asio::ip::address& address);

}  // namespace core::service
