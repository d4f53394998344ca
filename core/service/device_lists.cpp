/*
 * Copies the core's approval queue, device map, trust list and session choices into plain records
 * for the UI, and carries out its answers, disconnects and revocations. Reads build value copies
 * while holding the lock of the list they copy. Changes take the affected entry out under its lock
 * and do the slower work (sending, closing, saving, refreshing) after that lock is released. Slot
 * roles come from the session and the seated phones from the device map, so a listing joins two
 * separate reads. The overloads without a core go through with_core.
 */
#include "core/service/device_lists.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "core/crypto/device_identity.h"
#include "core/quic/connection.h"
#include "core/service/connected_devices.h"
#include "core/service/desktop_receiver.h"
#include "core/service/frame_io.h"
#include "core/service/studio_controls.h"
#include "core/storage/trust_store_file.h"

namespace core::service {

namespace {

// The session's slot choices; the defaults stand when the session lock is
// poisoned.
struct SlotRoles {
  // Slot 0 active and slot 1 secondary, with no pinned audio, is what a reader gets if the session
  // cannot be read.
  std::uint8_t active = 0;
  std::uint8_t secondary = 1;
  std::optional<std::uint8_t> pinned_audio;

  // Sound follows the active camera unless a slot is pinned: active 3 without a pin gives 3,
  // active 3 with a pin on 2 gives 2.
  std::uint8_t audio() const { return pinned_audio.value_or(active); }
};

// Returns a copy so that the session lock is already released when callers go on to lock the
// device map.
SlotRoles read_slot_roles(const CoreState& core) {
  SlotRoles roles;
  if (auto session = core.session.read()) {
    roles.active = (*session)->active_camera_slot;
    roles.secondary = (*session)->secondary_camera_slot;
    roles.pinned_audio = (*session)->audio_source_slot;
  }
  return roles;
}

// An empty handle is skipped, so a seated entry without a connection can be erased like the
// others.
void close_if_open(const quic::Connection& connection, std::string_view why) {
  if (connection) quic::close_connection(connection, why);
}

// Takes the handle by value: the coroutine frame then keeps the connection alive while it waits,
// long after the caller has returned.
quic::Task<void> close_after(quic::Connection connection,
                             std::chrono::milliseconds grace) {
  (void)co_await quic::with_timeout(grace, connection.closed());
  // Reached on both outcomes of the wait, since the timeout's result is discarded.
  quic::close_connection(connection, CLOSE_DISCONNECTED_BY_USER);
}

// Closing drops whatever the connection has not sent yet, the Disconnect
// just queued for the phone's control writer included. So the close waits,
// on the runtime and not on the caller's thread, until the connection ends
// by itself or the receiver's disconnect grace has passed.
void close_after_grace(CoreState& core, quic::Connection connection) {
  // With no connection there is nothing to wait for, so no task is spawned.
  if (!connection) return;
  // The default-constructed options supply the grace if no running receiver can be asked.
  std::chrono::milliseconds grace = ReceiverOptions{}.disconnect_grace;
  // The grace is copied out while the receiver lock is held; the waiting task itself holds no
  // lock.
  if (auto receiver = core.receiver.lock()) {
    // Both the receiver and its options can be empty, so each is tested before the dereference.
    if (const auto& running = **receiver; running && running->options)
      grace = running->options->disconnect_grace;
  }
  (void)core.runtime.spawn(close_after(std::move(connection), grace));
}

// The return type is that of `f`, so one helper serves each result type here. Those types must
// carry a string error, because a core_state() failure is moved straight into them.
template <class F>
auto with_core(F&& f) -> decltype(f(std::shared_ptr<CoreState>{})) {
  auto core = core_state();
  if (!core) return unexpected(std::move(core.error()));
  return f(*core);
}

}  // namespace

// The match is on the whole text, without trimming: "Accept" becomes "accept" and allows once, but
// " once" with its leading blank is denied.
ApprovalDecision parse_approval_decision(std::string_view text) {
  const std::string t = ascii_lowercase(text);
  if (t == "allow_once" || t == "once" || t == "accept")
    return ApprovalDecision::AllowOnce;
  if (t == "always_trust" || t == "trust" || t == "accept_trust")
    return ApprovalDecision::AlwaysTrust;
  // Denying by default means an empty or misspelt answer cannot admit a phone.
  return ApprovalDecision::Deny;
}

Expected<std::vector<PendingConnectionRequestInfo>, std::string>
get_pending_connection_requests(const std::shared_ptr<CoreState>& core) {
  auto pending = core->pending_approvals.lock();
  if (!pending)
    return unexpected(std::string(PENDING_APPROVALS_LOCK_POISONED));
  std::vector<PendingConnectionRequestInfo> out;
  out.reserve((*pending)->size());
  for (const auto& [id, p] : **pending) {
    // The values are positional, so their order must match the record's fields; swapping two
    // neighbouring strings would still compile. The decision sender stays in the queue, so listing
    // does not answer anything.
    out.push_back({p.request_id, p.device_id, p.device_name, p.platform,
                   p.remote_address, p.verification_code,
                   p.verification_words, p.already_trusted});
  }
  return out;
}

Expected<std::vector<PendingConnectionRequestInfo>, std::string>
get_pending_connection_requests() {
  return with_core(
      [](const auto& core) { return get_pending_connection_requests(core); });
}

Expected<void, std::string> respond_connection_request(
    const std::shared_ptr<CoreState>& core, std::uint64_t request_id,
    std::string decision) {
  // Declared outside the lock's scope so that the extracted request, and the sender in it,
  // outlives the lock.
  PendingApprovalMap::node_type entry;
  {
    auto pending = core->pending_approvals.lock();
    if (!pending)
      return unexpected(std::string(PENDING_APPROVALS_LOCK_POISONED));
    // Extracting makes an answer count once: a second answer to the same id finds no node and
    // returns success below.
    entry = (*pending)->extract(request_id);
  }
  if (!entry) return {};
  // A task already gone (timed out, receiver stopped) drops the answer.
  (void)entry.mapped().decision_sender.send(parse_approval_decision(decision));
  return {};
}

Expected<void, std::string> respond_connection_request(
    std::uint64_t request_id, std::string decision) {
  return with_core([&](const auto& core) {
    return respond_connection_request(core, request_id, std::move(decision));
  });
}

Expected<std::vector<ConnectedDeviceInfo>, std::string> get_connected_devices(
    const std::shared_ptr<CoreState>& core) {
  // Read before the device lock is taken, so the two locks are never held together.
  const SlotRoles roles = read_slot_roles(*core);
  // One clock reading serves the whole list, so the connection times are comparable with each
  // other.
  const std::uint64_t now = unix_time_now();
  auto devices = core->connected_devices.read();
  if (!devices)
    return unexpected(std::string(CONNECTED_DEVICES_LOCK_POISONED));
  std::vector<ConnectedDeviceInfo> out;
  out.reserve((*devices)->size());
  for (const auto& [slot, d] : **devices) {
    ConnectedDeviceInfo info;
    info.slot = slot;
    info.device_id = d.device_id;
    info.device_name = d.device_name;
    info.platform = d.platform;
    info.remote_address = d.remote_address;
    info.transport = d.transport;
    info.active_lens = d.active_lens;
    info.is_active = slot == roles.active;
    info.is_secondary = slot == roles.secondary;
    // With active 0 and audio pinned to 2, slot 2 is both source and pinned while slot 0 is
    // neither. Without a pin, slot 0 is the source and nothing is pinned, because an empty
    // optional equals no slot.
    info.is_audio_source = slot == roles.audio();
    info.is_audio_pinned = roles.pinned_audio == slot;
    info.fps = d.fps;
    info.bitrate_kbps = d.bitrate_kbps;
    info.rtt_ms = d.rtt_ms;
    info.audio_level = d.audio_level;
    info.video_frames_received = d.video_frames_received;
    // A clock set back must not show a negative time.
    info.connected_seconds = now > d.connected_at ? now - d.connected_at : 0;
    out.push_back(std::move(info));
  }
  return out;
}

Expected<std::vector<ConnectedDeviceInfo>, std::string>
get_connected_devices() {
  return with_core(
      [](const auto& core) { return get_connected_devices(core); });
}

Expected<SessionStatusSnapshot, std::string> disconnect_connected_device(
    const std::shared_ptr<CoreState>& core, std::uint8_t slot) {
  // Holds the phone once it has left the map, so that the steps below run without the device lock.
  std::optional<ConnectedDevice> removed;
  if (auto devices = core->connected_devices.write()) {
    auto node = (*devices)->extract(slot);
    if (node) removed.emplace(std::move(node.mapped()));
  }
  if (removed) {
    // try_send does not wait for room: a full queue loses the Disconnect, but the phone is still
    // unseated and closed.
    if (removed->outbound_queue) {
      (void)removed->outbound_queue.try_send(wire::ControlMessage{
          wire::ControlMessage::Disconnect{std::string(DISCONNECT_REASON)}});
    }
    close_after_grace(*core, std::move(removed->connection));
    // Stays true if the map cannot be read, in which case the audio level is cleared as well.
    bool none_left = true;
    if (auto devices = core->connected_devices.read())
      none_left = (*devices)->empty();
    if (none_left) frame_io().audio_level.store(0);
    // Must follow the removal, so that the new status is worked out from the phones that remain.
    refresh_session_status(*core);
    removed.reset();
  }
  return get_session_status(core);
}

Expected<SessionStatusSnapshot, std::string> disconnect_connected_device(
    std::uint8_t slot) {
  return with_core(
      [&](const auto& core) { return disconnect_connected_device(core, slot); });
}

Expected<std::vector<TrustedDeviceInfo>, std::string> get_trusted_devices(
    const std::shared_ptr<CoreState>& core) {
  auto persisted = core->persisted.read();
  if (!persisted) return unexpected(std::string(PERSISTED_LOCK_POISONED));
  std::vector<TrustedDeviceInfo> out;
  out.reserve((*persisted)->trusted_devices.size());
  for (const auto& t : (*persisted)->trusted_devices)
    out.push_back({t.device_id, t.name, t.platform, t.fingerprint,
                   t.remote_address, t.trusted_at});
  return out;
}

Expected<std::vector<TrustedDeviceInfo>, std::string> get_trusted_devices() {
  return with_core([](const auto& core) { return get_trusted_devices(core); });
}

Expected<bool, std::string> revoke_trusted_device(
    const std::shared_ptr<CoreState>& core, std::string device_id) {
  // The removed entry is kept because its key text is still needed to unpin the key and find its
  // phones.
  std::optional<storage::TrustedDevice> removed;
  {
    auto persisted = core->persisted.write();
    if (!persisted) return unexpected(std::string(PERSISTED_LOCK_POISONED));
    removed = storage::remove_trusted_device(**persisted, device_id);
  }
  // Returning here leaves the pins, the seats and the saved file untouched.
  if (!removed) return false;

  // A stored key that does not parse stays pinned until the process ends;
  // there is no key to match seated phones against either.
  if (auto key = crypto::parse_public_key_text(removed->public_key)) {
    // The pin goes first, so the key is no longer trusted by the time its phones lose their
    // connections.
    core->peer_trust->revoke_peer(*key);
    if (auto devices = core->connected_devices.write()) {
      ConnectedDeviceMap& map = **devices;
      // The scan covers the whole map, since one key can sit in several slots. erase() invalidates
      // its iterator, so the loop continues from the one it returns.
      for (auto it = map.begin(); it != map.end();) {
        if (it->second.peer_key == *key) {
          // Closes at once, without the Disconnect message or the grace period that an ordinary
          // disconnect gives.
          close_if_open(it->second.connection, CLOSE_TRUST_REVOKED);
          it = map.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // Runs even if the key did not parse, so that the removed entry also leaves the saved store.
  persist_trust_store(*core);

  // Carried in a local so that the trust lock is released before the session lock is taken.
  std::uint32_t count = 0;
  if (auto persisted = core->persisted.read())
    count = static_cast<std::uint32_t>((*persisted)->trusted_devices.size());
  if (auto session = core->session.write())
    (*session)->trusted_device_count = count;
  refresh_session_status(*core);
  return true;
}

Expected<bool, std::string> revoke_trusted_device(std::string device_id) {
  return with_core([&](const auto& core) {
    return revoke_trusted_device(core, std::move(device_id));
  });
}

Expected<std::vector<CameraSlotInfo>, std::string> get_multi_cam_slots(
    const std::shared_ptr<CoreState>& core) {
  const SlotRoles roles = read_slot_roles(*core);
  auto devices = core->connected_devices.read();
  if (!devices)
    return unexpected(std::string(CONNECTED_DEVICES_LOCK_POISONED));
  std::vector<CameraSlotInfo> out;
  out.reserve(CAMERA_SLOTS);
  for (std::uint8_t slot = 0; slot < CAMERA_SLOTS; ++slot) {
    CameraSlotInfo info;
    info.slot = slot;
    // The active and secondary marks are set for empty slots too; the audio mark below needs a
    // seated phone.
    info.is_active = slot == roles.active;
    info.is_secondary = slot == roles.secondary;
    auto it = (*devices)->find(slot);
    if (it != (*devices)->end()) {
      const ConnectedDevice& d = it->second;
      info.label = d.device_name;
      info.device_name = d.device_name;
      info.platform = d.platform;
      info.is_connected = true;
      info.is_audio_source = slot == roles.audio();
      info.transport = d.transport;
      info.fps = d.fps;
      info.rtt_ms = d.rtt_ms;
    } else {
      // Labels count from one: slot 0 reads "Cam 1" and slot 3 reads "Cam 4".
      info.label = fmt::format("Cam {}", slot + 1);
      info.transport = "Standby";
    }
    out.push_back(std::move(info));
  }
  return out;
}

Expected<std::vector<CameraSlotInfo>, std::string> get_multi_cam_slots() {
  return with_core([](const auto& core) { return get_multi_cam_slots(core); });
}

}  // namespace core::service
