// What the studio's state and screens read of the core's records: only the
// fields they show, counters as signed 64-bit (saturating), floats as double.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace app::client {

struct DesktopCoreSummary {
  QString appVersion;
  QString deviceId;
  QString virtualCameraBackend;
  QString audioSinkBackend;
};

struct DesktopPairingQr {
  QString qrPayload;
};

struct DesktopSessionView {
  QString transport;
  std::optional<std::int64_t> receiverPort;
  bool virtualCameraActive = false;
  std::int64_t activeCameraSlot = 0;
  std::int64_t secondaryCameraSlot = 1;
  QString layoutMode;
  std::optional<std::int64_t> audioSourceSlot;
  QString activeLens;
  QString resolutionLabel;
  std::int64_t fpsTarget = 0;
  double measuredFps = 0;
  std::int64_t videoFramesReceived = 0;
  double audioLevel = 0;
  std::int64_t audioFramesReceived = 0;
  bool privacyShutter = false;
  bool mirrorHorizontal = false;
  double latencyMs = 0;
  std::int64_t bitrateKbps = 0;
};

struct DesktopCameraSlot {
  std::int64_t slot = 0;
  QString label;
  bool isConnected = false;
  bool isActive = false;
};

struct DesktopConnectedDevice {
  std::int64_t slot = 0;
  QString deviceName;
  QString platform;
  QString remoteAddress;
  QString transport;
  bool isActive = false;
  bool isSecondary = false;
  bool isAudioSource = false;
  bool isAudioPinned = false;
  double fps = 0;
  std::int64_t bitrateKbps = 0;
  double rttMs = 0;
  double audioLevel = 0;
};

struct DesktopTrustedDevice {
  QString deviceId;  // what revokeTrustedDevice takes
  QString name;
  QString platform;
  QString remoteAddress;
};

struct DesktopPendingRequest {
  std::int64_t requestId = 0;  // handed back to respondConnectionRequest
  QString deviceName;
  QString platform;
  QString remoteAddress;
  QString verificationCode;
  QString verificationWords;
  bool alreadyTrusted = false;
};

struct DesktopUsbPhone {
  QString platform;
  QString displayName;
};

struct DesktopStudioFx {
  double exposureEv = 0;
  double contrast = 1;
  double saturation = 1;
  double temperature = 0;
  double zoom = 1;
  std::optional<QString> lutTitle;
  std::optional<std::int64_t> lutSize;
};

// A u64 as a view integer: values past the largest signed one become it.
constexpr std::int64_t saturating_i64(std::uint64_t v) {
  return v > std::uint64_t(INT64_MAX) ? INT64_MAX : std::int64_t(v);
}

}  // namespace app::client
