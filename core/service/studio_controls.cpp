/*
 * Applies effect, camera, layout and audio choices to the shared core state, and turns those a
 * device must act on into control messages for its slot. Input is normalised or range-checked,
 * state is changed under its own lock, and messages that depend on the new state go out after that
 * lock is released. Session and effect setters finish through the matching getter, so callers
 * receive the state as stored. Overloads without a core look up the process's one through
 * with_core.
 */
#include "core/service/studio_controls.h"

#include <utility>

#include <fmt/format.h>

#include "core/service/connected_devices.h"

namespace core::service {

namespace {

using wire::CameraCommand;
using wire::CameraLens;
using wire::ControlMessage;

ControlMessage camera_control(CameraCommand::Variant command) {
  return ControlMessage{
      ControlMessage::CameraControl{CameraCommand{std::move(command)}}};
}

ControlMessage keyframe_request() {
  return ControlMessage{ControlMessage::KeyframeRequest{0, 0}};
}

// Limits to [lo, hi]; a NaN compares false both ways and stays.
float limit(float v, float lo, float hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

void apply(std::optional<float> given, float& field, float lo, float hi) {
  if (given) field = limit(*given, lo, hi);
}

// Runs f on the process's core, or returns the lookup error without calling it. The return type is
// f's own, so f must return an Expected that can be built from that error.
template <class F>
auto with_core(F&& f) -> decltype(f(std::shared_ptr<CoreState>{})) {
  auto core = core_state();
  if (!core) return unexpected(std::move(core.error()));
  return f(*core);
}

}  // namespace

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The returned view points at a string literal, not at the lowered local copy, so it stays valid
// after the call.
std::string_view normalize_layout(std::string_view text) {
  const std::string t = ascii_lowercase(text);
  if (t == "pip" || t == "picture_in_picture") return "pip";
  if (t == "split" || t == "side_by_side") return "split";
  if (t == "grid" || t == "quad") return "grid";
  return "single";
}

// Expects a name already passed through normalize_layout. Grid ignores both slot arguments, while
// "pip" with active 2 and secondary 0 gives {2, 0}.
std::vector<std::uint8_t> shown_slots(std::string_view layout,
                                      std::uint8_t active,
                                      std::uint8_t secondary) {
  if (layout == "pip" || layout == "split") return {active, secondary};
  if (layout == "grid") return {0, 1, 2, 3};
  return {active};
}

// Pairs the label kept in the state with the lens value sent to the device. A returned label fed
// back in gives the same choice; "Wide 1x" does so through the fallback.
LensChoice normalize_lens(std::string_view text) {
  const std::string t = ascii_lowercase(text);
  if (t == "front") return {"Front", CameraLens::Front};
  if (t == "0.5x" || t == "ultrawide" || t == "ultra-wide 0.5x")
    return {"Ultra-Wide 0.5x", CameraLens::UltraWide};
  if (t == "2x" || t == "3x" || t == "telephoto")
    return {"Telephoto", CameraLens::Telephoto};
  return {"Wide 1x", CameraLens::Wide};
}

// The frame rate affects the bitrate at 1080p alone: 30 fps gives 5000 and 60 gives 8000. A label
// outside the table yields nothing, and the caller then sends no stream command.
std::optional<CameraCommand::StreamConfig> stream_config_for(
    std::string_view label, std::uint8_t fps) {
  CameraCommand::StreamConfig c;
  if (label == "720p") {
    c.width = 1280;
    c.height = 720;
    c.bitrate = 3000;
  } else if (label == "1080p") {
    c.width = 1920;
    c.height = 1080;
    c.bitrate = fps >= 60 ? 8000 : 5000;
  } else if (label == "4K" || label == "2160p") {
    c.width = 3840;
    c.height = 2160;
    c.bitrate = 12000;
  } else {
    return std::nullopt;
  }
  c.fps = fps;
  c.codec = wire::CodecId::H264;
  return c;
}

std::optional<std::string> check_camera_slot(std::optional<std::uint8_t> slot) {
  if (!slot || *slot < CAMERA_SLOTS) return std::nullopt;
  return fmt::format("camera slot {} is out of range (0-{})", *slot,
                     CAMERA_SLOTS - 1);
}

Expected<StudioFxSnapshot, std::string> get_studio_fx(
    const std::shared_ptr<CoreState>& core) {
  // Copied in its own scope so that the effects lock is dropped before the LUT lock is taken.
  StudioFxState fx;
  {
    auto guard = core->fx.read();
    if (!guard) return unexpected(std::string(FX_LOCK_POISONED));
    fx = **guard;
  }
  StudioFxSnapshot out;
  out.exposure_ev = fx.exposure_ev;
  out.contrast = fx.contrast;
  out.saturation = fx.saturation;
  out.temperature = fx.temperature;
  out.tint = fx.tint;
  out.bokeh_strength = fx.bokeh_strength;
  out.zoom = fx.zoom;
  out.lut_intensity = fx.lut_intensity;
  // An unreadable or unloaded LUT is not an error; the title and size keep their defaults.
  if (auto lut = core->lut.read(); lut && **lut) {
    out.lut_title = (**lut)->title;
    out.lut_size = (**lut)->size;
  }
  out.accelerator = std::string(to_text(Accelerator::DirectMl));
  return out;
}

Expected<StudioFxSnapshot, std::string> get_studio_fx() {
  return with_core([](const auto& core) { return get_studio_fx(core); });
}

// A failed write lock is passed over here: the result comes from get_studio_fx, which takes the
// same lock for reading and reports its own failure. Given values are limited before they are
// stored, so a zoom of 9 becomes 4.
Expected<StudioFxSnapshot, std::string> update_studio_fx(
    const std::shared_ptr<CoreState>& core, const StudioFxChange& c) {
  if (auto guard = core->fx.write()) {
    StudioFxState& fx = **guard;
    apply(c.exposure_ev, fx.exposure_ev, -4.0f, 4.0f);
    apply(c.contrast, fx.contrast, 0.2f, 2.5f);
    apply(c.saturation, fx.saturation, 0.0f, 2.5f);
    apply(c.temperature, fx.temperature, -1.0f, 1.0f);
    apply(c.tint, fx.tint, -1.0f, 1.0f);
    apply(c.bokeh_strength, fx.bokeh_strength, 0.0f, 1.0f);
    apply(c.zoom, fx.zoom, 1.0f, 4.0f);
    apply(c.lut_intensity, fx.lut_intensity, 0.0f, 1.0f);
  }
  return get_studio_fx(core);
}

Expected<StudioFxSnapshot, std::string> update_studio_fx(
    const StudioFxChange& change) {
  return with_core(
      [&](const auto& core) { return update_studio_fx(core, change); });
}

// Picks target slots from the session as it stands, sends the commands that need only the given
// values, writes the session, then sends the lens and stream commands worked out during the write.
// The slot check comes first, so a bad slot changes nothing and sends nothing.
Expected<SessionStatusSnapshot, std::string> update_studio_control(
    const std::shared_ptr<CoreState>& core, StudioControlChange c) {
  if (auto error = check_camera_slot(c.active_camera_slot))
    return unexpected(std::move(*error));

  // Without a readable session the given slot (else 0) is the target and
  // slot 0 the audio target.
  std::uint8_t target = c.active_camera_slot.value_or(0);
  std::uint8_t audio_target = 0;
  if (auto session = core->session.read()) {
    const SessionState& s = **session;
    // A slot given in this same change wins, so mirror, lens and stream commands reach the camera
    // being switched to. Audio keeps its own source slot if one is set.
    target = c.active_camera_slot.value_or(s.active_camera_slot);
    audio_target = s.audio_source_slot.value_or(target);
  }

  FrameIo& io = frame_io();
  // The shutter covers all connected slots, not just the target, and the local pause flag is set
  // before any device is told.
  if (c.privacy_shutter) {
    const bool paused = *c.privacy_shutter;
    io.video_paused.store(paused);
    if (paused) io.audio_level.store(0);
    for (std::uint8_t slot : connected_slots(*core))
      send_to_slot(*core, slot,
                   camera_control(CameraCommand::SetPaused{paused}));
  }
  if (c.mirror_horizontal)
    send_to_slot(*core, target,
                 camera_control(CameraCommand::SetMirror{
                     *c.mirror_horizontal, false}));
  // The command carries the muted state, hence the negation: switching the microphone on sends
  // false.
  if (c.virtual_mic_active)
    send_to_slot(*core, audio_target,
                 camera_control(
                     CameraCommand::SetAudioMuted{!*c.virtual_mic_active}));

  // Filled under the write lock and used after it, so that nothing is sent while the session is
  // locked. If the lock fails, both stay empty and neither command goes out.
  std::optional<LensChoice> lens;
  std::optional<CameraCommand::StreamConfig> stream;
  if (auto session = core->session.write()) {
    SessionState& s = **session;
    if (c.privacy_shutter) s.privacy_shutter = *c.privacy_shutter;
    if (c.mirror_horizontal) s.mirror_horizontal = *c.mirror_horizontal;
    if (c.oled_battery_saver) s.oled_battery_saver = *c.oled_battery_saver;
    if (c.virtual_camera_active)
      s.virtual_camera_active = *c.virtual_camera_active;
    if (c.virtual_mic_active) s.virtual_mic_active = *c.virtual_mic_active;
    if (c.ai_noise_cancellation)
      s.ai_noise_cancellation = *c.ai_noise_cancellation;
    if (c.active_camera_slot) {
      const std::uint8_t slot = *c.active_camera_slot;
      // Choosing the secondary camera as active swaps the two: from active 0 and secondary 1, slot
      // 1 gives active 1 and secondary 0. The old active slot must be read before it is
      // overwritten below.
      if (s.secondary_camera_slot == slot)
        s.secondary_camera_slot = s.active_camera_slot;
      s.active_camera_slot = slot;
    }
    if (c.active_lens) {
      lens = normalize_lens(*c.active_lens);
      s.active_lens = std::string(lens->label);
    }
    if (c.resolution_label) s.resolution_label = std::move(*c.resolution_label);
    if (c.fps_target) s.fps_target = *c.fps_target;
    // Moving the string out above leaves its optional engaged, so this test still sees a given
    // label. Either part alone rebuilds the configuration from both stored values: 60 fps on a
    // stored "1080p" yields 8000.
    if (c.resolution_label || c.fps_target)
      stream = stream_config_for(s.resolution_label, s.fps_target);
  }

  if (lens) {
    // Looked up with find so that a slot without an entry does not gain one. The guard ends before
    // the send below.
    if (auto devices = core->connected_devices.write()) {
      auto it = (*devices)->find(target);
      if (it != (*devices)->end())
        it->second.active_lens = std::string(lens->label);
    }
    send_to_slot(*core, target,
                 camera_control(CameraCommand::SetLens{lens->lens}));
  }
  if (stream) send_to_slot(*core, target, camera_control(*stream));
  if (c.active_camera_slot) {
    send_to_slot(*core, *c.active_camera_slot, keyframe_request());
    refresh_session_status(*core);
  }
  return get_session_status(core);
}

Expected<SessionStatusSnapshot, std::string> update_studio_control(
    StudioControlChange change) {
  return with_core([&](const auto& core) {
    return update_studio_control(core, std::move(change));
  });
}

Expected<SessionStatusSnapshot, std::string> set_multi_cam_layout(
    const std::shared_ptr<CoreState>& core, std::string layout_mode,
    std::optional<std::uint8_t> primary_slot,
    std::optional<std::uint8_t> secondary_slot) {
  const std::string_view layout = normalize_layout(layout_mode);
  if (auto error = check_camera_slot(primary_slot))
    return unexpected(std::move(*error));
  if (auto error = check_camera_slot(secondary_slot))
    return unexpected(std::move(*error));

  std::vector<std::uint8_t> shown;
  if (auto session = core->session.write()) {
    SessionState& s = **session;
    s.layout_mode = std::string(layout);
    if (primary_slot) {
      // The swap applies only when no secondary was given; otherwise the explicit value below
      // decides. From active 0 and secondary 1, primary 1 alone gives active 1 and secondary 0.
      if (!secondary_slot && s.secondary_camera_slot == *primary_slot)
        s.secondary_camera_slot = s.active_camera_slot;
      s.active_camera_slot = *primary_slot;
    }
    if (secondary_slot) s.secondary_camera_slot = *secondary_slot;
    // Worked out from the slots just written, while the lock still holds them steady; the loop
    // below then needs no lock.
    shown = shown_slots(layout, s.active_camera_slot, s.secondary_camera_slot);
  }
  for (std::uint8_t slot : shown) send_to_slot(*core, slot, keyframe_request());
  refresh_session_status(*core);
  return get_session_status(core);
}

Expected<SessionStatusSnapshot, std::string> set_multi_cam_layout(
    std::string layout_mode, std::optional<std::uint8_t> primary_slot,
    std::optional<std::uint8_t> secondary_slot) {
  return with_core([&](const auto& core) {
    return set_multi_cam_layout(core, std::move(layout_mode), primary_slot,
                                secondary_slot);
  });
}

// Storing an empty slot clears the choice, after which update_studio_control sends microphone
// changes to its target slot.
Expected<SessionStatusSnapshot, std::string> set_audio_source_slot(
    const std::shared_ptr<CoreState>& core, std::optional<std::uint8_t> slot) {
  if (auto error = check_camera_slot(slot)) return unexpected(std::move(*error));
  if (auto session = core->session.write()) (*session)->audio_source_slot = slot;
  return get_session_status(core);
}

Expected<SessionStatusSnapshot, std::string> set_audio_source_slot(
    std::optional<std::uint8_t> slot) {
  return with_core(
      [&](const auto& core) { return set_audio_source_slot(core, slot); });
}

Expected<bool, std::string> get_auto_accept_trusted(
    const std::shared_ptr<CoreState>& core) {
  auto persisted = core->persisted.read();
  if (!persisted) return true;
  return (*persisted)->auto_accept_trusted;
}

Expected<bool, std::string> get_auto_accept_trusted() {
  return with_core(
      [](const auto& core) { return get_auto_accept_trusted(core); });
}

Expected<bool, std::string> set_auto_accept_trusted(
    const std::shared_ptr<CoreState>& core, bool enabled) {
  bool changed = false;
  if (auto persisted = core->persisted.write()) {
    (*persisted)->auto_accept_trusted = enabled;
    changed = true;
  }
  // persist_trust_store takes the read lock on the same state, so it must run after the write
  // guard above has ended.
  if (changed) persist_trust_store(*core);
  return enabled;
}

Expected<bool, std::string> set_auto_accept_trusted(bool enabled) {
  return with_core(
      [&](const auto& core) { return set_auto_accept_trusted(core, enabled); });
}

}  // namespace core::service
