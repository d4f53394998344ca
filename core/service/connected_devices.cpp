#include "core/service/connected_devices.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/service/frame_io.h"

namespace core::service {

std::vector<std::uint8_t> connected_slots(const CoreState& core) {
  std::vector<std::uint8_t> slots;
  auto devices = core.connected_devices.read();
  if (!devices) return slots;
  for (const auto& entry : **devices) slots.push_back(entry.first);
  return slots;
}

void send_to_slot(const CoreState& core, std::uint8_t slot,
                  wire::ControlMessage message) {
  std::optional<OutboundSender> queue;
  {
    auto devices = core.connected_devices.read();
    if (!devices) return;
    auto it = (*devices)->find(slot);
    if (it == (*devices)->end() || !it->second.outbound_queue) return;
    queue = it->second.outbound_queue;
  }
  (void)queue->try_send(std::move(message));
}

namespace {

std::optional<std::vector<ConnectedDeviceSummary>> read_summaries(
    const CoreState& core) {
  auto devices = core.connected_devices.read();
  if (!devices) return std::nullopt;
  return connected_device_summaries(**devices);
}

// Writes the session's texts and slots for `phones`; returns false when the
// session lock is unusable.
bool apply_phones(CoreState& core,
                  const std::vector<ConnectedDeviceSummary>& phones) {
  const auto seated = [&](std::uint8_t slot) {
    return std::any_of(phones.begin(), phones.end(),
                       [&](const auto& p) { return p.slot == slot; });
  };

  std::optional<std::uint8_t> new_primary;
  {
    auto session = core.session.write();
    if (!session) return false;
    SessionState& s = **session;
    const std::size_t n = phones.size();
    s.reserved_stat = static_cast<std::uint32_t>(n);
    if (n >= 1) {
      if (!seated(s.active_camera_slot)) {
        s.active_camera_slot = phones.front().slot;
        new_primary = s.active_camera_slot;
      }
      if (n >= 2 && (s.secondary_camera_slot == s.active_camera_slot ||
                     !seated(s.secondary_camera_slot))) {
        for (const auto& p : phones) {
          if (p.slot != s.active_camera_slot) {
            s.secondary_camera_slot = p.slot;
            break;
          }
        }
      }
      if (s.audio_source_slot && !seated(*s.audio_source_slot))
        s.audio_source_slot.reset();
      const auto primary = std::find_if(
          phones.begin(), phones.end(),
          [&](const auto& p) { return p.slot == s.active_camera_slot; });
      s.status =
          n == 1 ? fmt::format("Live: {}", primary->device_name)
                 : fmt::format("Live: {} (+{})", primary->device_name, n - 1);
      s.transport = primary->transport;
    } else {
      s.status = s.receiver_port ? "Listening (Waiting for Phone)" : "Ready";
      s.transport = "Standby (Wi-Fi / USB)";
      s.bitrate_kbps = 0;
      s.measured_fps = 0;
      s.audio_level = 0;
      s.active_camera_slot = 0;
      s.secondary_camera_slot = 1;
      s.audio_source_slot.reset();
      // The status snapshot prefers the process-wide rates while they are
      // non-zero; left alone they would show the last phone's figures.
      reset_rates();
    }
  }

  if (new_primary) {
    wire::ControlMessage::KeyframeRequest request;
    request.flag = 0;
    request.frame_seq = 0;
    send_to_slot(core, *new_primary, wire::ControlMessage{request});
  }
  return true;
}

}  // namespace

void refresh_session_status(CoreState& core) {
  auto phones = read_summaries(core);
  // The two locks are never held together, so the phones read here may be
  // gone by the time the session is written: a stop that cleared them and
  // wrote its own texts in between would be overwritten with a stale
  // "Live". Written again from a fresh read until the two agree.
  for (int pass = 0; phones && pass < 4; ++pass) {
    if (!apply_phones(core, *phones)) return;
    auto now = read_summaries(core);
    if (!now || *now == *phones) return;
    phones = std::move(now);
  }
}

}  // namespace core::service
