// The studio operations of a desktop session: effect values, camera and
// stream settings pushed to the phones, layout and slot choices, the audio
// source and the auto-accept switch. Each runs on the caller's thread,
// takes the core's locks one at a time and sends to phones only after
// releasing them; a full or closed queue drops the message.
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
#include "core/service/session_status.h"
#include "core/wire/control_message.h"

namespace core::service {

// The effect values with the loaded LUT's title and size; field order is
// the bridge's.
struct StudioFxSnapshot {
  float exposure_ev = 0;
  float contrast = 1;
  float saturation = 1;
  float temperature = 0;
  float tint = 0;
  float bokeh_strength = 0;
  float zoom = 1;
  float lut_intensity = 1;
  std::optional<std::string> lut_title;   // absent without a LUT
  std::optional<std::uint32_t> lut_size;  // absent without a LUT
  std::string accelerator;                // always "DirectMl"

  bool operator==(const StudioFxSnapshot&) const = default;
};

// Arguments of update_studio_fx in the bridge's order; absent leaves the
// value as it is.
struct StudioFxChange {
  std::optional<float> exposure_ev{};
  std::optional<float> contrast{};
  std::optional<float> saturation{};
  std::optional<float> temperature{};
  std::optional<float> tint{};
  std::optional<float> bokeh_strength{};
  std::optional<float> zoom{};
  std::optional<float> lut_intensity{};
};

// Arguments of update_studio_control in the bridge's order; absent leaves
// the setting as it is.
struct StudioControlChange {
  std::optional<bool> privacy_shutter{};
  std::optional<bool> mirror_horizontal{};
  std::optional<bool> oled_battery_saver{};
  std::optional<bool> virtual_camera_active{};
  std::optional<bool> virtual_mic_active{};
  std::optional<bool> ai_noise_cancellation{};
  std::optional<std::uint8_t> active_camera_slot{};
  std::optional<std::string> active_lens{};
  std::optional<std::string> resolution_label{};  // stored as given
  std::optional<std::uint8_t> fps_target{};
};

// Returns `text` with ASCII A-Z lowered; other bytes stay as they are.
std::string ascii_lowercase(std::string_view text);

// Returns the stored layout name for `text` after ASCII lower-casing:
// "pip", "split", "grid", else "single". No trimming.
std::string_view normalize_layout(std::string_view text);

// Returns the slots a layout shows, which get key-frame requests: active
// then secondary for "pip" and "split", 0..3 for "grid", else active.
std::vector<std::uint8_t> shown_slots(std::string_view layout,
                                      std::uint8_t active,
                                      std::uint8_t secondary);

struct LensChoice {
  std::string_view label;
  wire::CameraLens lens;
  bool operator==(const LensChoice&) const = default;
};

// Returns the label and lens for `text` after ASCII lower-casing; anything
// unknown is "Wide 1x".
LensChoice normalize_lens(std::string_view text);

// Returns the H.264 stream configuration for a resolution label (exact,
// case-sensitive) at `fps`, or nullopt for a label without one.
std::optional<wire::CameraCommand::StreamConfig> stream_config_for(
    std::string_view resolution_label, std::uint8_t fps);

// Returns the error text of a camera slot outside 0..3, or nullopt.
std::optional<std::string> check_camera_slot(std::optional<std::uint8_t> slot);

// Returns the effect values and the LUT's title and size (none when no LUT
// is loaded or its lock is poisoned). Fails with "fx lock poisoned".
[[nodiscard]] Expected<StudioFxSnapshot, std::string> get_studio_fx(
    const std::shared_ptr<CoreState>& core);
[[nodiscard]] Expected<StudioFxSnapshot, std::string> get_studio_fx();

// Stores each given value limited to its range (a NaN is stored as is) and
// returns get_studio_fx(). A poisoned fx lock changes nothing and fails.
[[nodiscard]] Expected<StudioFxSnapshot, std::string> update_studio_fx(
    const std::shared_ptr<CoreState>& core, const StudioFxChange& change);
[[nodiscard]] Expected<StudioFxSnapshot, std::string> update_studio_fx(
    const StudioFxChange& change);

// Applies the given camera and stream settings: pause to every phone,
// mirror and lens and stream configuration to the target slot, mute to the
// audio slot, a key-frame request to a newly chosen active slot. Fails
// before any change on a slot outside 0..3; otherwise returns the fresh
// status (which fails when the session lock is poisoned, after the
// messages that need no session went out).
[[nodiscard]] Expected<SessionStatusSnapshot, std::string>
update_studio_control(const std::shared_ptr<CoreState>& core,
                      StudioControlChange change);
[[nodiscard]] Expected<SessionStatusSnapshot, std::string>
update_studio_control(StudioControlChange change);

// Stores the layout and slot choices, asks each shown slot for a key frame,
// refreshes the session and returns its status. Fails before any change on
// a slot outside 0..3.
[[nodiscard]] Expected<SessionStatusSnapshot, std::string>
set_multi_cam_layout(const std::shared_ptr<CoreState>& core,
                     std::string layout_mode,
                     std::optional<std::uint8_t> primary_slot,
                     std::optional<std::uint8_t> secondary_slot);
[[nodiscard]] Expected<SessionStatusSnapshot, std::string>
set_multi_cam_layout(std::string layout_mode,
                     std::optional<std::uint8_t> primary_slot,
                     std::optional<std::uint8_t> secondary_slot);

// Pins the audio to `slot`, or (absent) lets it follow the active camera.
// Sends nothing. Fails on a slot outside 0..3.
[[nodiscard]] Expected<SessionStatusSnapshot, std::string>
set_audio_source_slot(const std::shared_ptr<CoreState>& core,
                      std::optional<std::uint8_t> slot);
[[nodiscard]] Expected<SessionStatusSnapshot, std::string>
set_audio_source_slot(std::optional<std::uint8_t> slot);

// Returns the persisted auto-accept switch; true when its lock is poisoned.
[[nodiscard]] Expected<bool, std::string> get_auto_accept_trusted(
    const std::shared_ptr<CoreState>& core);
[[nodiscard]] Expected<bool, std::string> get_auto_accept_trusted();

// Stores the switch and saves the trust store (both skipped when the lock
// is poisoned); returns `enabled`.
[[nodiscard]] Expected<bool, std::string> set_auto_accept_trusted(
    const std::shared_ptr<CoreState>& core, bool enabled);
[[nodiscard]] Expected<bool, std::string> set_auto_accept_trusted(
    bool enabled);

}  // namespace core::service
