// What the UI's device screens read and do: waiting approval requests and
// their answers, the seated phones, the trusted devices, the four camera
// slots, disconnecting a phone and revoking trust. Each runs on the
// caller's thread and takes the core's locks one at a time.
//
// Every operation has two forms: one on a given core, and one on the
// process's core that first calls core_state() and returns its text when
// that fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/expected.h"
#include "core/service/core_state.h"
#include "core/service/records.h"
#include "core/service/session_status.h"

namespace core::service {

inline constexpr std::string_view DISCONNECT_REASON =
    "Disconnected from Desktop";
inline constexpr std::string_view CLOSE_DISCONNECTED_BY_USER =
    "disconnected by desktop user";
inline constexpr std::string_view CLOSE_TRUST_REVOKED = "device trust revoked";

// Field order of the records below is the bridge's.
struct PendingConnectionRequestInfo {
  std::uint64_t request_id = 0;
  std::string device_id;
  std::string device_name;
  std::string platform;
  std::string remote_address;
  std::string verification_code;
  std::string verification_words;
  bool already_trusted = false;

  bool operator==(const PendingConnectionRequestInfo&) const = default;
};

struct ConnectedDeviceInfo {
  std::uint8_t slot = 0;
  std::string device_id;
  std::string device_name;
  std::string platform;
  std::string remote_address;
  std::string transport;
  std::string active_lens;
  bool is_active = false;
  bool is_secondary = false;
  bool is_audio_source = false;
  bool is_audio_pinned = false;
  float fps = 0;
  std::uint32_t bitrate_kbps = 0;
  float rtt_ms = 0;
  float audio_level = 0;
  std::uint64_t video_frames_received = 0;
  std::uint64_t connected_seconds = 0;

  bool operator==(const ConnectedDeviceInfo&) const = default;
};

// A trust entry as the UI shows it: without the key text.
struct TrustedDeviceInfo {
  std::string device_id;
  std::string name;
  std::string platform;
  std::string fingerprint;
  std::string remote_address;
  std::uint64_t trusted_at = 0;

  bool operator==(const TrustedDeviceInfo&) const = default;
};

struct CameraSlotInfo {
  std::uint8_t slot = 0;
  std::string label;  // the phone's name, or "Cam N" when empty
  std::optional<std::string> device_name;
  std::optional<std::string> platform;
  bool is_connected = false;
  bool is_active = false;
  bool is_secondary = false;
  bool is_audio_source = false;
  std::string transport;  // "Standby" when empty
  float fps = 0;
  float rtt_ms = 0;

  bool operator==(const CameraSlotInfo&) const = default;
};

// Returns the decision of an answer text after ASCII lower-casing:
// "allow_once"/"once"/"accept", "always_trust"/"trust"/"accept_trust",
// anything else Deny.
ApprovalDecision parse_approval_decision(std::string_view text);

// Returns the waiting requests in ascending id order. Fails with
// "pending_approvals lock poisoned".
[[nodiscard]] Expected<std::vector<PendingConnectionRequestInfo>, std::string>
get_pending_connection_requests(const std::shared_ptr<CoreState>& core);
[[nodiscard]] Expected<std::vector<PendingConnectionRequestInfo>, std::string>
get_pending_connection_requests();

// Takes the request out of the queue and sends the decision to its waiting
// task, after releasing the lock. An unknown id, or a task already gone, is
// not an error. Fails with "pending_approvals lock poisoned".
[[nodiscard]] Expected<void, std::string> respond_connection_request(
    const std::shared_ptr<CoreState>& core, std::uint64_t request_id,
    std::string decision);
[[nodiscard]] Expected<void, std::string> respond_connection_request(
    std::uint64_t request_id, std::string decision);

// Returns the seated phones in ascending slot order with their roles.
// Fails with "connected_devices lock poisoned".
[[nodiscard]] Expected<std::vector<ConnectedDeviceInfo>, std::string>
get_connected_devices(const std::shared_ptr<CoreState>& core);
[[nodiscard]] Expected<std::vector<ConnectedDeviceInfo>, std::string>
get_connected_devices();

// Unseats the phone in `slot`, offers it a Disconnect and closes its
// connection; silences the audio level when no phone is left and refreshes
// the session. An empty slot or a poisoned lock changes nothing. Returns
// get_session_status() without waiting for the close: that follows on the
// runtime once the connection ended or the receiver's disconnect grace
// passed, so that the phone can read the Disconnect first.
[[nodiscard]] Expected<SessionStatusSnapshot, std::string>
disconnect_connected_device(const std::shared_ptr<CoreState>& core,
                            std::uint8_t slot);
[[nodiscard]] Expected<SessionStatusSnapshot, std::string>
disconnect_connected_device(std::uint8_t slot);

// Returns the trust entries in list order. Fails with "persisted state lock
// poisoned".
[[nodiscard]] Expected<std::vector<TrustedDeviceInfo>, std::string>
get_trusted_devices(const std::shared_ptr<CoreState>& core);
[[nodiscard]] Expected<std::vector<TrustedDeviceInfo>, std::string>
get_trusted_devices();

// Removes the entry of `device_id`, unpins its key, unseats and closes every
// phone holding that key, saves the store and updates the trusted count.
// Returns whether an entry was removed (false: nothing else happens). Fails
// with "persisted state lock poisoned" before any change.
[[nodiscard]] Expected<bool, std::string> revoke_trusted_device(
    const std::shared_ptr<CoreState>& core, std::string device_id);
[[nodiscard]] Expected<bool, std::string> revoke_trusted_device(
    std::string device_id);

// Returns slots 0..3 in order. Fails with "connected_devices lock poisoned".
[[nodiscard]] Expected<std::vector<CameraSlotInfo>, std::string>
get_multi_cam_slots(const std::shared_ptr<CoreState>& core);
[[nodiscard]] Expected<std::vector<CameraSlotInfo>, std::string>
get_multi_cam_slots();

}  // namespace core::service
