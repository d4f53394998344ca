// The desktop receiver: the QUIC server endpoint the phones connect to, its
// LAN beacon and mDNS registration, and the accept loop that hands each
// phone to its own admission task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/common/expected.h"
#include "core/discovery/lan_beacon.h"
#include "core/discovery/mdns.h"
#include "core/quic/endpoint.h"
#include "core/quic/transport_settings.h"
#include "core/service/core_state.h"

namespace core::service {

inline constexpr std::uint16_t LAN_BEACON_PORT = 48292;

// Time limits and ports of the receiver and its phone tasks; tests shorten
// them.
struct ReceiverOptions {
  // Null: the default transport settings.
  std::shared_ptr<const quic::TransportSettings> transport;
  std::uint16_t beacon_port = LAN_BEACON_PORT;
  discovery::BeaconTiming beacon_timing;
  // Off: no mDNS registration is tried (as if it had failed).
  bool register_mdns = true;
  // How long a phone waits for the user's answer.
  std::chrono::milliseconds approval_timeout{60'000};
  // How long a connected phone may take to send its first message (far
  // above any real phone's), and how many may be connected with no
  // admission decided yet (pairing, approvals, a few reconnects).
  std::chrono::milliseconds first_message_timeout{30'000};
  std::size_t max_unadmitted = 32;
  // How long a session that ended may still deliver a queued Disconnect
  // before its connection is closed.
  std::chrono::milliseconds disconnect_grace{500};
};

// The running receiver, the value of CoreState.receiver.
struct ReceiverRuntime {
  std::optional<discovery::MdnsRegistration> mdns;
  quic::Endpoint endpoint;
  std::optional<discovery::LanBeacon> beacon;
  std::uint16_t port = 0;
  std::shared_ptr<const ReceiverOptions> options;
};

// Starts the receiver on 0.0.0.0:`port` (falling back once to a system-chosen
// port when `port` is taken and not 0) and returns the bound port; while it
// runs, returns the running port and changes nothing. Fails with
// "receiver state lock poisoned" or the endpoint's error text.
[[nodiscard]] Expected<std::uint16_t, std::string> start_desktop_receiver(
    const std::shared_ptr<CoreState>& core, std::uint16_t port, const ReceiverOptions& options = {});

// Stops the receiver (closing every connection with "server shutdown"),
// clears approvals, phones and the pairing offer, closes pairing and resets
// the session. Allowed while stopped. Fails only with
// "receiver state lock poisoned".
[[nodiscard]] Expected<void, std::string> stop_desktop_receiver(
    const std::shared_ptr<CoreState>& core);

// The same on the process-wide core.
[[nodiscard]] Expected<std::uint16_t, std::string> start_desktop_receiver(
    std::uint16_t port);
[[nodiscard]] Expected<void, std::string> stop_desktop_receiver();

// Accepts connections until the endpoint closes; every connection whose
// handshake completed gets its own admission task. Handshakes progress in
// the endpoint meanwhile, so a stalled phone holds up no other.
quic::Task<void> run_accept_loop(quic::Endpoint endpoint,
                                 std::shared_ptr<CoreState> core,
                                 std::shared_ptr<const ReceiverOptions> options);

}  // namespace core::service
