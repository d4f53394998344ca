// The studio's copies of the records the core returns through the bridge,
// fields in wire order; text as QString, f32 widened to double, u64 kept
// unsigned.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/bridge/reply_reader.h"

namespace app::bridge {

// receiverPort is empty while no receiver is running, as on a fresh core or after a stop.
// mapSession moves the texts out of this record, so a snapshot must not be read after it has been
// mapped.
struct SessionStatusSnapshot {
  QString status;
  QString transport;
  std::optional<std::uint16_t> receiverPort;
  bool virtualCameraActive = false;
  bool virtualMicActive = false;
  bool aiNoiseCancellation = false;
  std::uint8_t activeCameraSlot = 0;
  std::uint8_t secondaryCameraSlot = 0;
  QString layoutMode;
  // Empty means that no source is chosen, which a plain number could not tell apart from slot 0.
  std::optional<std::uint8_t> audioSourceSlot;
  std::uint32_t reservedStat = 0;
  QString activeLens;
  QString resolutionLabel;
  std::uint8_t fpsTarget = 0;
  double measuredFps = 0;
  // The frame counters use the full unsigned range here. mapSession clamps the two received counts
  // when it turns them into signed view values.
  std::uint64_t videoFramesReceived = 0;
  std::uint64_t videoFramesSent = 0;
  double audioLevel = 0;
  std::uint64_t audioFramesReceived = 0;
  bool privacyShutter = false;
  bool oledBatterySaver = false;
  bool mirrorHorizontal = false;
  double rttMs = 0;
  double latencyMs = 0;
  std::uint32_t bitrateKbps = 0;
  double frameLossPercent = 0;
  std::uint32_t trustedDeviceCount = 0;
};

// A slot exists whether or not a device sits in it: a fresh core lists four, none of them
// connected. That is why deviceName and platform are optional here but plain texts in
// ConnectedDeviceInfo.
struct CameraSlotInfo {
  std::uint8_t slot = 0;
  QString label;
  std::optional<QString> deviceName;
  std::optional<QString> platform;
  bool isConnected = false;
  bool isActive = false;
  bool isSecondary = false;
  bool isAudioSource = false;
  QString transport;
  double fps = 0;
  double rttMs = 0;
};

struct ConnectedDeviceInfo {
  std::uint8_t slot = 0;
  QString deviceId;
  QString deviceName;
  QString platform;
  QString remoteAddress;
  QString transport;
  QString activeLens;
  bool isActive = false;
  bool isSecondary = false;
  bool isAudioSource = false;
  bool isAudioPinned = false;
  double fps = 0;
  std::uint32_t bitrateKbps = 0;
  double rttMs = 0;
  double audioLevel = 0;
  std::uint64_t videoFramesReceived = 0;
  std::uint64_t connectedSeconds = 0;
};

struct TrustedDeviceInfo {
  QString deviceId;
  QString name;
  QString platform;
  QString fingerprint;
  QString remoteAddress;
  std::uint64_t trustedAt = 0;
};

struct PendingConnectionRequestInfo {
  // Identifies the request when it is answered: respondConnectionRequest hands this number back to
  // the core.
  std::uint64_t requestId = 0;
  QString deviceId;
  QString deviceName;
  QString platform;
  QString remoteAddress;
  QString verificationCode;
  QString verificationWords;
  bool alreadyTrusted = false;
};

struct PairingQrInfo {
  QString qrPayload;
  QString deviceId;
  QStringList endpoints;
  std::uint64_t expiresAt = 0;
  std::uint64_t ttlSeconds = 0;
};

struct UsbPhoneInfo {
  QString id;
  QString platform;
  QString displayName;
  QString transport;
  QString serialOrIp;
};

// The zeros are only placeholders before decoding. The view has other defaults, such as 1 for
// contrast and zoom, and mapFx overwrites those with the values held here.
struct StudioFxSnapshot {
  double exposureEv = 0;
  double contrast = 0;
  double saturation = 0;
  double temperature = 0;
  double tint = 0;
  double bokehStrength = 0;
  double zoom = 0;
  double lutIntensity = 0;
  // Title and size are both empty until a LUT is loaded. A cube text with TITLE "Warm" and
  // LUT_3D_SIZE 2 gives "Warm" and 2.
  std::optional<QString> lutTitle;
  std::optional<std::uint32_t> lutSize;
  QString accelerator;
};

struct CoreInfo {
  QString appVersion;
  QString deviceId;
  QString deviceName;
  QString fingerprint;
  QString virtualCameraBackend;
  QString audioSinkBackend;
  QString accelerator;
  bool compositorShaderValid = false;
  QString protocolId;
};

// Each decoder has the signature decode_list expects of its `one` argument. In a list they run
// back to back on the same reader, so each must consume exactly its own record or the next one
// starts at the wrong byte.
CallResult<SessionStatusSnapshot> decode_session(ReplyReader& r);
CallResult<CameraSlotInfo> decode_slot(ReplyReader& r);
CallResult<ConnectedDeviceInfo> decode_connected(ReplyReader& r);
CallResult<TrustedDeviceInfo> decode_trusted(ReplyReader& r);
CallResult<PendingConnectionRequestInfo> decode_pending(ReplyReader& r);
CallResult<PairingQrInfo> decode_pairing_qr(ReplyReader& r);
CallResult<UsbPhoneInfo> decode_usb_phone(ReplyReader& r);
CallResult<StudioFxSnapshot> decode_fx(ReplyReader& r);
CallResult<CoreInfo> decode_core_info(ReplyReader& r);

// A list of records, each at least `min_item` bytes on the wire.
template <class T>
CallResult<std::vector<T>> decode_list(ReplyReader& r, CallResult<T> (*one)(ReplyReader&),
                                       std::size_t min_item) {
  // min_item must not exceed the smallest encoding of a record, or valid lists are refused. With
  // min_item 10, a count of 5 needs at least 50 bytes left. The check comes before reserve, so a
  // corrupt count cannot ask for a huge allocation.
  VX_TRY(n, r.count(min_item));
  std::vector<T> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The first record that fails ends the whole list: its error is returned and the records
    // already decoded are dropped.
    VX_TRY(item, one(r));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace app::bridge
