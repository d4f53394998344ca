// Messages of the control stream (pairing, capabilities, camera commands,
// key-frame requests, disconnects), their compact byte encoding and the
// 4-byte big-endian length framing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/common/expected.h"
#include "core/wire/media_header.h"
#include "core/wire/wire_error.h"

namespace core::wire {

// Largest encoded message, either direction.
inline constexpr std::size_t MAX_CONTROL_PAYLOAD = 65'536;
// Length prefix in front of every message on the stream.
inline constexpr std::size_t CONTROL_LENGTH_PREFIX_LEN = 4;

// Variant index on the wire.
enum class CameraLens : std::uint8_t { Front, UltraWide, Wide, Telephoto };

// Variant index on the wire.
enum class PeerPlatform : std::uint8_t { Android, Ios, Windows, Macos, Linux, Web };

// "Android", "iOS", "Windows", "macOS", "Linux" or "Web".
std::string_view to_text(PeerPlatform p);

// The alternatives sit in their own namespaces because both sets use names
// such as Reserved2; code names them CameraCommand::X and ControlMessage::X.
namespace camera_commands {
struct StreamConfig {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t fps = 0;
  CodecId codec = CodecId::H264;
  std::uint32_t bitrate = 0;  // kbit/s
  bool operator==(const StreamConfig&) const = default;
};
struct SetLens {
  CameraLens lens = CameraLens::Front;
  bool operator==(const SetLens&) const = default;
};
// Reserved layouts: decoded and encoded, never acted on.
struct Reserved2 {
  float value = 0;
  bool operator==(const Reserved2&) const = default;
};
struct Reserved3 {
  bool flag = false;
  std::optional<std::uint32_t> first;
  std::optional<std::uint32_t> second;
  float value = 0;
  bool operator==(const Reserved3&) const = default;
};
struct Reserved4 {
  bool flag = false;
  std::optional<std::uint32_t> value;
  bool operator==(const Reserved4&) const = default;
};
struct Reserved5 {
  bool flag = false;
  std::optional<float> value;
  bool operator==(const Reserved5&) const = default;
};
struct SetMirror {
  bool mirror_x = false;
  bool mirror_y = false;
  bool operator==(const SetMirror&) const = default;
};
struct SetPaused {
  bool paused = false;
  bool operator==(const SetPaused&) const = default;
};
struct SetOledBatterySaver {
  bool enabled = false;
  bool operator==(const SetOledBatterySaver&) const = default;
};
struct SetAudioMuted {
  bool muted = false;
  bool operator==(const SetAudioMuted&) const = default;
};

}  // namespace camera_commands

// One camera or stream setting; the inner tag is the alternative's index.
struct CameraCommand {
  using StreamConfig = camera_commands::StreamConfig;
  using SetLens = camera_commands::SetLens;
  using Reserved2 = camera_commands::Reserved2;
  using Reserved3 = camera_commands::Reserved3;
  using Reserved4 = camera_commands::Reserved4;
  using Reserved5 = camera_commands::Reserved5;
  using SetMirror = camera_commands::SetMirror;
  using SetPaused = camera_commands::SetPaused;
  using SetOledBatterySaver = camera_commands::SetOledBatterySaver;
  using SetAudioMuted = camera_commands::SetAudioMuted;

  using Variant = std::variant<StreamConfig, SetLens, Reserved2, Reserved3,
                               Reserved4, Reserved5, SetMirror, SetPaused,
                               SetOledBatterySaver, SetAudioMuted>;
  Variant value;

  bool operator==(const CameraCommand&) const = default;
};

namespace control_messages {
struct PairRequest {
  std::string device_name;
  PeerPlatform platform = PeerPlatform::Android;
  std::array<std::uint8_t, 16> pairing_nonce{};
  bool operator==(const PairRequest&) const = default;
};
struct PairResponse {
  bool accepted = false;
  std::optional<std::string> reason;
  bool operator==(const PairResponse&) const = default;
};
struct Reserved2 {
  std::vector<CodecId> codecs;
  std::vector<CameraLens> lenses;
  std::uint16_t first = 0;
  std::uint16_t second = 0;
  std::uint8_t byte = 0;
  bool flag = false;
  bool operator==(const Reserved2&) const = default;
};
struct CameraControl {
  CameraCommand command;
  bool operator==(const CameraControl&) const = default;
};
struct KeyframeRequest {
  std::uint8_t flag = 0;
  std::uint16_t frame_seq = 0;  // the frame lost, 0 after a settings change
  bool operator==(const KeyframeRequest&) const = default;
};
struct Reserved5 {
  float f0 = 0;
  float f1 = 0;
  float f2 = 0;
  std::uint32_t u3 = 0;
  float f4 = 0;
  std::optional<std::uint8_t> o5;
  bool b6 = false;
  bool b7 = false;
  bool operator==(const Reserved5&) const = default;
};
struct Reserved6 {
  std::uint64_t value = 0;
  bool operator==(const Reserved6&) const = default;
};
struct Reserved7 {
  std::uint64_t value = 0;
  bool operator==(const Reserved7&) const = default;
};
struct Disconnect {
  std::string reason;
  bool operator==(const Disconnect&) const = default;
};
struct Capabilities {
  std::uint16_t proto_major = 0;
  std::uint16_t proto_minor = 0;
  std::uint16_t min_peer_major = 0;
  std::string app_version;
  PeerPlatform platform = PeerPlatform::Android;
  std::uint64_t features = 0;
  bool operator==(const Capabilities&) const = default;
};

}  // namespace control_messages

// One message of the control stream. The wire tag is the alternative's index,
// except Capabilities, which is tag 10 (tag 9 is unassigned).
struct ControlMessage {
  using PairRequest = control_messages::PairRequest;
  using PairResponse = control_messages::PairResponse;
  using Reserved2 = control_messages::Reserved2;
  using CameraControl = control_messages::CameraControl;
  using KeyframeRequest = control_messages::KeyframeRequest;
  using Reserved5 = control_messages::Reserved5;
  using Reserved6 = control_messages::Reserved6;
  using Reserved7 = control_messages::Reserved7;
  using Disconnect = control_messages::Disconnect;
  using Capabilities = control_messages::Capabilities;

  using Variant = std::variant<PairRequest, PairResponse, Reserved2,
                               CameraControl, KeyframeRequest, Reserved5,
                               Reserved6, Reserved7, Disconnect, Capabilities>;
  Variant value;

  bool operator==(const ControlMessage&) const = default;
};

// Returns the wire tag of `m` (0..8 or 10).
std::uint32_t control_tag(const ControlMessage& m);

// Returns the framed message: the payload length as a big-endian u32, then the
// payload. Fails with PayloadTooLarge (payload over 65,536 bytes) or
// Serialization when a string is not valid UTF-8 or an enumeration holds a
// value outside its variants (the peer would refuse either).
[[nodiscard]] Expected<std::vector<std::uint8_t>, WireError>
encode_control_message(const ControlMessage& message);

// Decodes one payload, without its length prefix. Fails with PayloadTooLarge
// (over 65,536 bytes, before any byte is read) or Serialization naming the
// failure: "unexpected end", "bad varint", "bad bool", "bad UTF-8",
// "bad option" or "unknown variant". Bytes after the last field are ignored.
[[nodiscard]] Expected<ControlMessage, WireError> decode_control_message(
    std::span<const std::uint8_t> payload);

}  // namespace core::wire
