/*
 * Flattens service and USB records into reply bytes, one put_record overload per record type.
 * Fields are written without names, markers or a version, so the order of the calls is the format:
 * moving, adding or retyping one shifts everything after it for the decoder. Optional fields and
 * text lists go through two local helpers, which produce the same bytes as the Optional and List
 * kinds. The overloads share no state beyond the writer they append to.
 */
#include "core/bridge/bridge_records.h"

#include <optional>
#include <string>

namespace core::bridge {

namespace {

// T comes from the put method and V from the field, deduced apart because they can differ:
// put_text takes a string_view while the field holds a std::string, which converts at the call.
template <class T, class V>
void put_optional(BridgeWriter& w, const std::optional<V>& v,
                  void (BridgeWriter::*put)(T)) {
  w.put_bool(v.has_value());
  if (v) (w.*put)(*v);
}

// The count prefix is written even for an empty list, which is then four zero bytes.
void put_text_list(BridgeWriter& w, const std::vector<std::string>& v) {
  w.put_count(v.size());
  for (const auto& s : v) w.put_text(s);
}

}  // namespace

void put_record(BridgeWriter& w, const service::SessionStatusSnapshot& v) {
  w.put_text(v.status);
  w.put_text(v.transport);
  // Takes 3 bytes when set and 1 when not, so the offsets of all later fields depend on it.
  put_optional(w, v.receiver_port, &BridgeWriter::put_u16);
  w.put_bool(v.virtual_camera_active);
  w.put_bool(v.virtual_mic_active);
  w.put_bool(v.ai_noise_cancellation);
  w.put_u8(v.active_camera_slot);
  w.put_u8(v.secondary_camera_slot);
  w.put_text(v.layout_mode);
  // The flag keeps slot 0 distinct from having no audio source.
  put_optional(w, v.audio_source_slot, &BridgeWriter::put_u8);
  w.put_u32(v.reserved_stat);
  w.put_text(v.active_lens);
  w.put_text(v.resolution_label);
  w.put_u8(v.fps_target);
  w.put_f32(v.measured_fps);
  w.put_u64(v.video_frames_received);
  w.put_u64(v.video_frames_sent);
  w.put_f32(v.audio_level);
  w.put_u64(v.audio_frames_received);
  w.put_bool(v.privacy_shutter);
  w.put_bool(v.oled_battery_saver);
  w.put_bool(v.mirror_horizontal);
  w.put_f32(v.rtt_ms);
  w.put_f32(v.latency_ms);
  w.put_u32(v.bitrate_kbps);
  w.put_f32(v.frame_loss_percent);
  w.put_u32(v.trusted_device_count);
}

void put_record(BridgeWriter& w, const service::CameraSlotInfo& v) {
  w.put_u8(v.slot);
  w.put_text(v.label);
  // Name and platform carry separate flags, so an unset one costs a single 00 byte and not an
  // empty text.
  put_optional(w, v.device_name, &BridgeWriter::put_text);
  put_optional(w, v.platform, &BridgeWriter::put_text);
  w.put_bool(v.is_connected);
  w.put_bool(v.is_active);
  w.put_bool(v.is_secondary);
  w.put_bool(v.is_audio_source);
  w.put_text(v.transport);
  w.put_f32(v.fps);
  w.put_f32(v.rtt_ms);
}

// Name and platform are plain texts here, without the presence flags that CameraSlotInfo puts
// before them.
void put_record(BridgeWriter& w, const service::ConnectedDeviceInfo& v) {
  w.put_u8(v.slot);
  w.put_text(v.device_id);
  w.put_text(v.device_name);
  w.put_text(v.platform);
  w.put_text(v.remote_address);
  w.put_text(v.transport);
  w.put_text(v.active_lens);
  w.put_bool(v.is_active);
  w.put_bool(v.is_secondary);
  w.put_bool(v.is_audio_source);
  w.put_bool(v.is_audio_pinned);
  w.put_f32(v.fps);
  w.put_u32(v.bitrate_kbps);
  w.put_f32(v.rtt_ms);
  w.put_f32(v.audio_level);
  w.put_u64(v.video_frames_received);
  w.put_u64(v.connected_seconds);
}

void put_record(BridgeWriter& w, const service::TrustedDeviceInfo& v) {
  w.put_text(v.device_id);
  w.put_text(v.name);
  w.put_text(v.platform);
  w.put_text(v.fingerprint);
  w.put_text(v.remote_address);
  w.put_u64(v.trusted_at);
}

void put_record(BridgeWriter& w,
                const service::PendingConnectionRequestInfo& v) {
  w.put_u64(v.request_id);
  w.put_text(v.device_id);
  w.put_text(v.device_name);
  w.put_text(v.platform);
  w.put_text(v.remote_address);
  // Sent as text, so leading zeros survive: 0042 stays four characters.
  w.put_text(v.verification_code);
  w.put_text(v.verification_words);
  w.put_bool(v.already_trusted);
}

void put_record(BridgeWriter& w, const service::PairingQrInfo& v) {
  w.put_text(v.qr_payload);
  w.put_text(v.device_id);
  // The list sits between fixed fields, so the decoder must walk through every endpoint to find
  // expires_at.
  put_text_list(w, v.endpoints);
  w.put_u64(v.expires_at);
  w.put_u64(v.ttl_seconds);
}

void put_record(BridgeWriter& w, const usb::UsbPhoneInfo& v) {
  w.put_text(v.id);
  w.put_text(v.platform);
  w.put_text(v.display_name);
  w.put_text(v.transport);
  w.put_text(v.serial_or_ip);
}

void put_record(BridgeWriter& w, const service::StudioFxSnapshot& v) {
  // The eight floats fill bytes 0 to 31, which puts the flag of lut_title at offset 32.
  w.put_f32(v.exposure_ev);
  w.put_f32(v.contrast);
  w.put_f32(v.saturation);
  w.put_f32(v.temperature);
  w.put_f32(v.tint);
  w.put_f32(v.bokeh_strength);
  w.put_f32(v.zoom);
  w.put_f32(v.lut_intensity);
  // Title and size each have their own flag; nothing here ties them together, so setting both or
  // neither is up to whoever fills the snapshot.
  put_optional(w, v.lut_title, &BridgeWriter::put_text);
  put_optional(w, v.lut_size, &BridgeWriter::put_u32);
  w.put_text(v.accelerator);
}

void put_record(BridgeWriter& w, const service::CoreInfo& v) {
  w.put_text(v.app_version);
  w.put_text(v.device_id);
  w.put_text(v.device_name);
  w.put_text(v.fingerprint);
  w.put_text(v.virtual_camera_backend);
  w.put_text(v.audio_sink_backend);
  w.put_text(v.accelerator);
  // A single byte between texts: a decoder that skipped it would read the length of protocol_id
  // one byte early.
  w.put_bool(v.compositor_shader_valid);
  w.put_text(v.protocol_id);
}

void put_record(BridgeWriter& w, const service::DiscoveredDesktop& v) {
  w.put_text(v.id);
  w.put_text(v.name);
  w.put_text(v.fingerprint);
  // The addresses come before the flag, so already_trusted is the last byte of the record.
  put_text_list(w, v.addresses);
  w.put_bool(v.already_trusted);
}

void put_record(BridgeWriter& w, const service::ParsedPairingQr& v) {
  w.put_text(v.fingerprint);
  put_text_list(w, v.endpoints);
  w.put_u64(v.expires_at);
}

}  // namespace core::bridge
