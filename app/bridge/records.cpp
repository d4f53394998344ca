/*
 * Turns the bytes of a core reply into the records the studio uses. The bytes carry no field
 * names, so the order and width of the reads are the format and must match what the core writes.
 * decode_reply takes the tag off, hands the same reader to a decoder here, then checks that
 * nothing is left. Each read starts where the last one stopped, and a failed read ends the decoder
 * with its error, so no half-filled record gets out.
 */
#include "app/bridge/records.h"

namespace app::bridge {

namespace {

// A presence flag comes first, and the text follows only if it is set. An absent text (nullopt)
// thus stays distinct from a present one of length 0.
CallResult<std::optional<QString>> optional_text(ReplyReader& r) {
  VX_TRY(present, r.boolean());
  if (!present) return std::optional<QString>();
  VX_TRY(t, r.text());
  return std::optional<QString>(std::move(t));
}

}  // namespace

// The braces give each use its own v_, so READ can be repeated in one function. It expects a local
// named out.
#define READ(field, expr)   \
  {                         \
    VX_TRY(v_, (expr));     \
    out.field = std::move(v_); \
  }
// Takes the bare name of a reader method and calls it on r. When the flag is clear no value bytes
// follow, and the field keeps its default.
#define READ_OPT(field, getter)           \
  {                                        \
    VX_TRY(present_, r.boolean());         \
    if (present_) {                        \
      VX_TRY(v_, r.getter());              \
      out.field = v_;                      \
    }                                      \
  }

CallResult<SessionStatusSnapshot> decode_session(ReplyReader& r) {
  SessionStatusSnapshot out;
  READ(status, r.text());
  READ(transport, r.text());
  READ_OPT(receiverPort, u16);
  READ(virtualCameraActive, r.boolean());
  READ(virtualMicActive, r.boolean());
  READ(aiNoiseCancellation, r.boolean());
  READ(activeCameraSlot, r.u8());
  READ(secondaryCameraSlot, r.u8());
  READ(layoutMode, r.text());
  READ_OPT(audioSourceSlot, u8);
  // These four bytes stand before activeLens; without this read they would be taken for the length
  // of its text.
  READ(reservedStat, r.u32());
  READ(activeLens, r.text());
  READ(resolutionLabel, r.text());
  READ(fpsTarget, r.u8());
  READ(measuredFps, r.f32());
  READ(videoFramesReceived, r.u64());
  READ(videoFramesSent, r.u64());
  READ(audioLevel, r.f32());
  READ(audioFramesReceived, r.u64());
  READ(privacyShutter, r.boolean());
  READ(oledBatterySaver, r.boolean());
  READ(mirrorHorizontal, r.boolean());
  // Neighbours of one type, such as rttMs and latencyMs, would decode without an error if swapped,
  // each with the other's value.
  READ(rttMs, r.f32());
  READ(latencyMs, r.f32());
  READ(bitrateKbps, r.u32());
  READ(frameLossPercent, r.f32());
  READ(trustedDeviceCount, r.u32());
  return out;
}

CallResult<CameraSlotInfo> decode_slot(ReplyReader& r) {
  CameraSlotInfo out;
  READ(slot, r.u8());
  READ(label, r.text());
  READ(deviceName, optional_text(r));
  READ(platform, optional_text(r));
  READ(isConnected, r.boolean());
  READ(isActive, r.boolean());
  READ(isSecondary, r.boolean());
  READ(isAudioSource, r.boolean());
  READ(transport, r.text());
  READ(fps, r.f32());
  READ(rttMs, r.f32());
  return out;
}

CallResult<ConnectedDeviceInfo> decode_connected(ReplyReader& r) {
  ConnectedDeviceInfo out;
  READ(slot, r.u8());
  // Plain texts here, unlike the optional deviceName and platform of a camera slot: no flag
  // precedes them.
  READ(deviceId, r.text());
  READ(deviceName, r.text());
  READ(platform, r.text());
  READ(remoteAddress, r.text());
  READ(transport, r.text());
  READ(activeLens, r.text());
  READ(isActive, r.boolean());
  READ(isSecondary, r.boolean());
  READ(isAudioSource, r.boolean());
  READ(isAudioPinned, r.boolean());
  READ(fps, r.f32());
  READ(bitrateKbps, r.u32());
  READ(rttMs, r.f32());
  READ(audioLevel, r.f32());
  READ(videoFramesReceived, r.u64());
  READ(connectedSeconds, r.u64());
  return out;
}

CallResult<TrustedDeviceInfo> decode_trusted(ReplyReader& r) {
  TrustedDeviceInfo out;
  READ(deviceId, r.text());
  READ(name, r.text());
  READ(platform, r.text());
  READ(fingerprint, r.text());
  READ(remoteAddress, r.text());
  READ(trustedAt, r.u64());
  return out;
}

CallResult<PendingConnectionRequestInfo> decode_pending(ReplyReader& r) {
  PendingConnectionRequestInfo out;
  READ(requestId, r.u64());
  READ(deviceId, r.text());
  READ(deviceName, r.text());
  READ(platform, r.text());
  READ(remoteAddress, r.text());
  READ(verificationCode, r.text());
  READ(verificationWords, r.text());
  READ(alreadyTrusted, r.boolean());
  return out;
}

CallResult<PairingQrInfo> decode_pairing_qr(ReplyReader& r) {
  PairingQrInfo out;
  READ(qrPayload, r.text());
  READ(deviceId, r.text());
  {
    // A text takes at least the 4 bytes of its length, so 20 remaining bytes can hold 5 endpoints
    // at most.
    VX_TRY(n, r.count(4));
    for (std::size_t i = 0; i < n; ++i) {
      VX_TRY(e, r.text());
      out.endpoints.push_back(std::move(e));
    }
  }
  READ(expiresAt, r.u64());
  READ(ttlSeconds, r.u64());
  return out;
}

CallResult<UsbPhoneInfo> decode_usb_phone(ReplyReader& r) {
  UsbPhoneInfo out;
  READ(id, r.text());
  READ(platform, r.text());
  READ(displayName, r.text());
  READ(transport, r.text());
  READ(serialOrIp, r.text());
  return out;
}

// Values arrive as 32-bit floats while StudioFx sends doubles: 2.0 survives exactly, 0.1 does not.
CallResult<StudioFxSnapshot> decode_fx(ReplyReader& r) {
  StudioFxSnapshot out;
  READ(exposureEv, r.f32());
  READ(contrast, r.f32());
  READ(saturation, r.f32());
  READ(temperature, r.f32());
  READ(tint, r.f32());
  READ(bokehStrength, r.f32());
  READ(zoom, r.f32());
  READ(lutIntensity, r.f32());
  READ(lutTitle, optional_text(r));
  // Has its own flag, independent of the one for lutTitle.
  READ_OPT(lutSize, u32);
  READ(accelerator, r.text());
  return out;
}

CallResult<CoreInfo> decode_core_info(ReplyReader& r) {
  CoreInfo out;
  READ(appVersion, r.text());
  READ(deviceId, r.text());
  READ(deviceName, r.text());
  READ(fingerprint, r.text());
  READ(virtualCameraBackend, r.text());
  READ(audioSinkBackend, r.text());
  READ(accelerator, r.text());
  READ(compositorShaderValid, r.boolean());
  READ(protocolId, r.text());
  return out;
}

#undef READ
#undef READ_OPT

}  // namespace app::bridge
