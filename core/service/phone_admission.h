// Admission of one accepted phone connection: its pair request, the nonce,
// trust or user decision, its camera slot, its session tasks and the end of
// its session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/device_identity.h"
#include "core/crypto/pairing_offer.h"
#include "core/quic/connection.h"
#include "core/quic/runtime.h"
#include "core/service/core_state.h"
#include "core/service/desktop_receiver.h"
#include "core/service/unadmitted_phones.h"

namespace core::service {

// Reply texts and close reasons of admission.
inline constexpr std::string_view CLOSE_EXPECTED_PAIR_REQUEST =
    "expected pair request";
inline constexpr std::string_view REPLY_INVALID_NONCE =
    "Invalid or expired pairing nonce";
inline constexpr std::string_view CLOSE_INVALID_NONCE = "invalid pairing nonce";
inline constexpr std::string_view REPLY_SAS_UNAVAILABLE =
    "TLS 1.3 SAS exporter unavailable";
inline constexpr std::string_view CLOSE_SAS_FAILURE = "sas exporter failure";
inline constexpr std::string_view REPLY_QUEUE_FULL =
    "Too many pending approval requests on Desktop";
inline constexpr std::string_view CLOSE_QUEUE_FULL =
    "pending approval queue full";
inline constexpr std::string_view REPLY_DECLINED =
    "Connection declined on Desktop";
inline constexpr std::string_view CLOSE_DECLINED = "connection declined";
inline constexpr std::string_view CLOSE_INTERNAL_LOCK = "internal lock error";
inline constexpr std::string_view REPLY_SLOTS_FULL =
    "Maximum 4 cameras already connected";
inline constexpr std::string_view CLOSE_SLOTS_FULL = "all 4 camera slots full";
inline constexpr std::string_view CLOSE_REPLACED = "replaced by reconnect";
// Closes a connection whose session ended while the phone still held it.
inline constexpr std::string_view CLOSE_SESSION_ENDED = "session ended";

// True when an offer exists, carries `nonce`, has not expired at `now` and
// has not admitted `peer_key` yet; then records the key. False on a
// poisoned mutex.
bool admit_by_active_offer(Mutex<std::optional<ActivePairingOffer>>& offer,
                           const crypto::PairingNonce& nonce, std::uint64_t now,
                           const crypto::PeerPublicKey& peer_key);

// Returns `existing` when present, else the lowest free slot 0..3, else
// nullopt.
std::optional<std::uint8_t> pick_camera_slot(
    std::optional<std::uint8_t> existing, const ConnectedDeviceMap& devices);

// Pins `key` and adds or refreshes its trust entry, saves the trust store
// when the core has a file, and updates the session's trusted-device count.
// Poisoned locks skip their step.
void trust_device(CoreState& core, const crypto::PeerPublicKey& key,
                  std::string_view name, std::string_view platform,
                  std::string_view address, bool set_last_desktop);

// The task of one accepted phone; ends by itself on every path. `options`
// gives the time limits and the grace for a last Disconnect; the phone
// counts in `unadmitted` (when given) until its admission is decided.
quic::Task<void> handle_phone_connection(
    std::shared_ptr<CoreState> core, quic::Connection connection,
    crypto::PeerPublicKey peer_key,
    std::shared_ptr<const ReceiverOptions> options,
    std::shared_ptr<UnadmittedPhones> unadmitted = nullptr);

}  // namespace core::service
