// The method channel "com.vantorelix/texture": the sixteen methods, their
// arguments, defaults and clamps, and their replies.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/common/contain.h"
#include "plugin/effects/studio_fx.h"
#include "plugin/vx_texture_plugin.h"

namespace vx_texture {
namespace {

using platform::embedding::EncodableList;
using platform::embedding::EncodableMap;
using platform::embedding::EncodableValue;
using platform::embedding::find_argument;
using platform::embedding::MethodCall;
using platform::embedding::MethodResult;

constexpr char kBackendName[] =
    "Windows Multi-Slot MF H.264/HEVC Decoder & NV12 Compositor -> Win11 MFCreateVirtualCamera";
// A String method whose work threw answers this.
constexpr char kCallFailed[] = "Plug-in call failed.";

// An argument counts only with its accepted type; anything else is absent.
std::optional<bool> bool_arg(const EncodableValue& args, const char* key) {
  // No conversion takes place: an integer 1 is not taken as true, and the caller sees the argument
  // as missing.
  const EncodableValue* v = find_argument(args, key);
  if (v == nullptr) return std::nullopt;
  if (const bool* b = v->get_if<bool>()) return *b;
  return std::nullopt;
}

// A double or a 64-bit integer counts as absent here, so a primarySlot of 2.0 leaves the current
// slot in place.
std::optional<std::int32_t> int_arg(const EncodableValue& args, const char* key) {
  const EncodableValue* v = find_argument(args, key);
  if (v == nullptr) return std::nullopt;
  if (const auto* i = v->get_if<std::int32_t>()) return *i;
  return std::nullopt;
}

// Texture ids also come as 64-bit integers.
std::optional<std::int64_t> texture_id_arg(const EncodableValue& args) {
  const EncodableValue* v = find_argument(args, "textureId");
  if (v == nullptr) return std::nullopt;
  if (const auto* i = v->get_if<std::int32_t>()) return *i;
  if (const auto* l = v->get_if<std::int64_t>()) return *l;
  return std::nullopt;
}

// A double or a 32-bit integer, as a float. NaN counts as not given, so it
// never reaches the geometry's float-to-integer steps.
std::optional<float> number_arg(const EncodableValue& args, const char* key) {
  const EncodableValue* v = find_argument(args, key);
  if (v == nullptr) return std::nullopt;
  if (const double* d = v->get_if<double>()) {
    if (std::isnan(*d)) return std::nullopt;
    return static_cast<float>(*d);
  }
  // A caller may write a whole number such as a zoom of 1 without a fraction, which arrives as an
  // integer and must still count.
  if (const auto* i = v->get_if<std::int32_t>()) return static_cast<float>(*i);
  return std::nullopt;
}

std::optional<std::string> string_arg(const EncodableValue& args, const char* key) {
  const EncodableValue* v = find_argument(args, key);
  if (v == nullptr) return std::nullopt;
  if (const auto* s = v->get_if<std::string>()) return *s;
  return std::nullopt;
}

// Pulls any index into the four slots: -1 becomes 0 and 7 becomes 3. The layout's slots use it;
// clearSlotFrame rejects such an index instead.
std::uint8_t clamp_slot(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 3)); }

bool is_map(const EncodableValue& args) { return args.get_if<EncodableMap>() != nullptr; }

// The shape of a reply after a failure, so the caller still gets the type it expects from that
// method.
enum class ReplyKind { Null, False, Text, List, Map, Error };

// What a method answers when its work threw.
ReplyKind failure_reply(const std::string& method) {
  if (method == "setAudioOutputConfig" || method == "registerVirtualCameraDriver" ||
      method == "setVirtualCameraEnabled" || method == "getBackendName") {
    return ReplyKind::Text;
  }
  if (method == "attachLiveVideoSink") return ReplyKind::False;
  if (method == "listAudioOutputDevices") return ReplyKind::List;
  if (method == "getVirtualCameraDriverStatus") return ReplyKind::Map;
  if (method == "createPreviewTexture" || method == "presentTestFrame" ||
      method == "disposePreviewTexture") {
    return ReplyKind::Error;
  }
  return ReplyKind::Null;
}

}  // namespace

void VxTexturePlugin::DispatchMethodCall(const MethodCall& call,
                                         std::unique_ptr<MethodResult> result) {
  // Without a result the method's work is not run either.
  if (!result) return;
  // Dispatch finishes before this returns, so passing the result by reference is enough; the
  // unique_ptr keeps it alive for the failure reply as well.
  core::contain([&] { Dispatch(call, *result); },
                [&] {
                  // Ignored by the result when it was answered already; a
                  // reply that cannot be made is dropped.
                  core::contain([&] {
                    switch (failure_reply(call.method)) {
                      case ReplyKind::Text: result->Success(EncodableValue(kCallFailed)); break;
                      case ReplyKind::False: result->Success(EncodableValue(false)); break;
                      case ReplyKind::List: result->Success(EncodableValue(EncodableList{})); break;
                      case ReplyKind::Map: result->Success(EncodableValue(EncodableMap{})); break;
                      case ReplyKind::Error: result->Error("INTERNAL", kCallFailed); break;
                      case ReplyKind::Null: result->Success(); break;
                    }
                  });
                });
}

// A chain of name comparisons in which each branch answers exactly once before returning. The
// setters treat a missing or mistyped argument as "leave it as it is" and still reply with
// success.
void VxTexturePlugin::Dispatch(const MethodCall& call, MethodResult& result) {
  const std::string& m = call.method;
  const EncodableValue& args = call.arguments;

  if (m == "getBackendName") {
    result.Success(EncodableValue(kBackendName));
  } else if (m == "setMultiCamLayout") {
    // Each of the three arguments is optional, so a caller can change the primary slot alone. All
    // stores come before the single ComposeNow, so one compose covers the whole change.
    if (auto name = string_arg(args, "layoutMode")) {
      compositor_.layout.store(LayoutFromName(*name), std::memory_order_release);
    }
    if (auto p = int_arg(args, "primarySlot")) {
      compositor_.primary_slot.store(clamp_slot(*p), std::memory_order_release);
    }
    if (auto s = int_arg(args, "secondarySlot")) {
      compositor_.secondary_slot.store(clamp_slot(*s), std::memory_order_release);
    }
    ComposeNow();
    result.Success();
  } else if (m == "clearSlotFrame") {
    // Only a real slot changes anything; any other index leaves the ring
    // and the pictures alone.
    auto slot = int_arg(args, "slotIndex");
    if (slot && *slot >= 0 && *slot < 4) {
      const auto s = static_cast<std::uint8_t>(*slot);
      // The queue goes first: a unit still waiting there could otherwise be decoded after the slot
      // was invalidated and store a picture again.
      intake_->ClearSlotQueue(s);
      compositor_.InvalidateSlot(s);
      // The frame mutex is released before composing, which takes the
      // compose mutex first.
      compositor_.ComposeOrReset();
    }
    result.Success();
  } else if (m == "setWatermarkEnabled") {
    // Nothing is recomposed when the flag is absent.
    if (auto on = bool_arg(args, "enabled")) {
      compositor_.watermark_enabled.store(*on, std::memory_order_release);
      ComposeNow();
    }
    result.Success();
  } else if (m == "setPrivacyShutter") {
    if (auto on = bool_arg(args, "enabled")) {
      // One flag drives sound and picture together, sound first.
      audio_.SetPrivacyMute(*on);
      compositor_.SetPrivacyShutter(*on);
    }
    result.Success();
  } else if (m == "setMirrorHorizontal") {
    if (auto on = bool_arg(args, "enabled")) {
      compositor_.mirror_horizontal.store(*on, std::memory_order_release);
      ComposeNow();
    }
    result.Success();
  } else if (m == "setStudioFx") {
    if (is_map(args)) {
      const std::string title = string_arg(args, "lutTitle").value_or("");
      // The platform thread is the only writer of the settings.
      plugin::effects::StudioFxSettings fx = compositor_.studio_fx();
      if (auto v = number_arg(args, "exposureEv")) fx.exposure_ev = *v;
      if (auto v = number_arg(args, "contrast")) fx.contrast = *v;
      if (auto v = number_arg(args, "saturation")) fx.saturation = *v;
      if (auto v = number_arg(args, "temperature")) fx.temperature = *v;
      if (auto v = number_arg(args, "zoom")) fx.zoom = *v;
      // The look is not carried over like the numbers: it is chosen anew on every call, even one
      // without lutTitle.
      fx.look = plugin::effects::LookFromLutTitle(title);
      compositor_.SetStudioFx(fx);
      ComposeNow();
    }
    result.Success();
  } else if (m == "createPreviewTexture") {
    if (!is_map(args) || texture_registrar_ == nullptr) {
      result.Error("INVALID_ARGS", "Expected width and height map.");
      return;
    }
    // The default is applied first, then the limits: absent gives 640, 10 gives 64 and 8000 gives
    // 3840. Clamping while still signed matters, since -1 cast to unsigned would be 4294967295 and
    // end up at the upper limit.
    const auto width = static_cast<std::uint32_t>(std::clamp(int_arg(args, "width").value_or(640), 64, 3840));
    const auto height = static_cast<std::uint32_t>(std::clamp(int_arg(args, "height").value_or(360), 64, 2160));
    auto texture = std::make_unique<plugin::preview::PreviewTexture>(width, height);
    // The registrar is handed a pointer into the PreviewTexture. Moving the unique_ptr into the
    // map later does not move the object, so that pointer stays valid.
    const std::int64_t id = texture_registrar_->RegisterTexture(texture->texture());
    texture->set_texture_id(id);
    {
      // An id the registrar hands out again is the new texture's now: the
      // old record goes, the registration stays.
      std::lock_guard lock(textures_mutex_);
      textures_[id] = std::move(texture);
    }
    // Called only once the entry is in the map and the mutex is released.
    texture_registrar_->MarkTextureFrameAvailable(id);
    result.Success(EncodableValue(id));
  } else if (m == "attachLiveVideoSink") {
    if (!is_map(args)) {
      result.Error("INVALID_ARGS", "Expected textureId.");
      return;
    }
    // The id is stored before the callbacks are attached, so the first frame already finds its
    // target. A map without a usable id stores -1, which stands for no texture.
    live_texture_id_.store(texture_id_arg(args).value_or(-1), std::memory_order_release);
    result.Success(EncodableValue(intake_->AttachFrameCallbacks()));
  } else if (m == "listAudioOutputDevices") {
    EncodableList devices;
    // With no devices the reply is an empty list, the same as after a failure.
    for (const RenderDeviceInfo& d : EnumerateRenderDevices(audio_.endpoints())) {
      devices.emplace_back(EncodableMap{{EncodableValue("id"), EncodableValue(d.id)},
                                        {EncodableValue("name"), EncodableValue(d.name)},
                                        {EncodableValue("isVirtualCable"),
                                         EncodableValue(d.is_virtual_cable)}});
    }
    result.Success(EncodableValue(std::move(devices)));
  } else if (m == "setAudioOutputConfig") {
    // Only an explicit true starts the output; a missing map, a missing flag or false all stop it.
    if (is_map(args) && bool_arg(args, "enabled").value_or(false)) {
      auto started = audio_.Start(string_arg(args, "deviceId").value_or(""),
                                  string_arg(args, "deviceName").value_or(""));
      // A start that yields no text is still answered through Success, with the failure text as
      // the string, so the caller has one reply type to handle.
      result.Success(EncodableValue(started ? *started : std::string(kCallFailed)));
      return;
    }
    audio_.Stop();
    result.Success(EncodableValue("Audio output stopped"));
  } else if (m == "registerVirtualCameraDriver") {
    // The ring is reopened under the compose mutex: slot threads write it.
    const std::string text = vcam_->RegisterVirtualCameraDriver(
        [this] { compositor_.WithComposeLock([this] { (void)ring_.OpenFrameRing(); }); });
    result.Success(EncodableValue(text));
  } else if (m == "getVirtualCameraDriverStatus") {
    const VirtualCameraDriverStatus s = vcam_->GetVirtualCameraDriverStatus();
    result.Success(EncodableValue(EncodableMap{
        {EncodableValue("supported"), EncodableValue(s.supported)},
        {EncodableValue("installed"), EncodableValue(s.installed)},
        {EncodableValue("updateRequired"), EncodableValue(s.updateRequired)},
        {EncodableValue("message"), EncodableValue(s.message)}}));
  } else if (m == "setVirtualCameraEnabled") {
    // The conditions are tested in order: a request to stop, then whether the system has the
    // camera API, then whether the COM server is registered. StartVirtualCamera is reached only
    // when all of them pass. Every outcome, refusals included, is a plain string sent as success.
    if (!is_map(args) || !bool_arg(args, "enabled").value_or(false)) {
      vcam_->StopVirtualCamera();
      result.Success(EncodableValue("Vantorelix Camera stopped"));
    } else if (!vcam_->IsVirtualCameraApiAvailable()) {
      result.Success(EncodableValue(
          "Windows 10 detected \u2014 install DirectShow fallback (vx_dshow_vcam.dll)"));
    } else if (!vcam_->IsComServerRegistered()) {
      result.Success(EncodableValue(
          "One-time setup required: click 'Register Virtual Cam (Admin)' to expose Vantorelix "
          "Camera in Chrome/OBS/Zoom."));
    } else {
      const platform::com::HRESULT hr = vcam_->StartVirtualCamera(kVirtualCameraFriendlyName);
      if (platform::com::failed(hr)) {
        // HRESULT is signed and failures are negative. The cast makes access denied print as
        // 0x80070005; without it the digits would be those of the magnitude behind a minus sign.
        result.Success(EncodableValue(
            fmt::format("MFCreateVirtualCamera HRESULT 0x{:x}", static_cast<std::uint32_t>(hr))));
      } else {
        result.Success(EncodableValue(
            "Vantorelix Camera active in Windows 11 (visible in Chrome, Zoom, OBS, Teams)"));
      }
    }
  } else if (m == "presentTestFrame") {
    // Live pictures own the preview.
    if (compositor_.live_frames.load(std::memory_order_acquire)) {
      result.Success();
      return;
    }
    if (!is_map(args) || texture_registrar_ == nullptr) {
      result.Error("INVALID_ARGS", "Expected textureId and frameIndex.");
      return;
    }
    const std::int64_t id = texture_id_arg(args).value_or(-1);
    const std::int32_t frame_index = int_arg(args, "frameIndex").value_or(0);
    {
      // Held while the pattern is drawn, so disposePreviewTexture cannot remove the texture
      // meanwhile. The early return releases it too.
      std::lock_guard lock(textures_mutex_);
      auto it = textures_.find(id);
      if (it == textures_.end()) {
        result.Error("NOT_FOUND", "Unknown textureId.");
        return;
      }
      // A negative index wraps on the cast, so -1 is passed as 4294967295.
      it->second->FillTestPattern(static_cast<std::uint32_t>(frame_index));
    }
    texture_registrar_->MarkTextureFrameAvailable(id);
    result.Success();
  } else if (m == "disposePreviewTexture") {
    if (!is_map(args)) {
      result.Error("INVALID_ARGS", "Expected textureId.");
      return;
    }
    // An absent id is -1, which names no texture: it must not match a live
    // texture id of -1 and unregister the callbacks.
    const std::optional<std::int64_t> id = texture_id_arg(args);
    // When the live texture is being disposed of, the callbacks are detached before its record
    // goes, so frames stop being aimed at it first.
    if (id && *id >= 0 && *id == live_texture_id_.load(std::memory_order_acquire)) {
      DetachFrameCallbacks();
    }
    if (id) {
      // UnregisterTextureLocked is called with the mutex already held. Without an id this step is
      // skipped and the reply is still success.
      std::lock_guard lock(textures_mutex_);
      UnregisterTextureLocked(*id);
    }
    result.Success();
  } else {
    // An unknown name gets its own reply, distinct from the null that the setters send.
    result.NotImplemented();
  }
}

}  // namespace vx_texture
