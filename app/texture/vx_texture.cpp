/*
 * Each operation here packs its arguments into an encodable map, sends them by name over one
 * method channel and waits in a coroutine for the reply. All of them go through `call`, which
 * turns the channel's three callbacks into one `Reply` of kind value, error or missing. An
 * operation then decides what a missing plug-in or a null value means to its own caller: an error,
 * a harmless default or a fallback text. Errors come back as `PlatformError` values inside the
 * result, and a value of an unexpected type becomes an error too.
 */
#include "app/texture/vx_texture.h"

#include "app/text/utf8_text.h"

namespace app::texture {

namespace e = platform::embedding;
using Kind = MethodChannelVxTexture::Reply::Kind;

namespace {

// Keys are wrapped as std::string values, and the reply readers below build their lookup keys the
// same way. An empty list gives an empty map, which is not the same as the null value that calls
// without arguments send.
e::EncodableValue map(std::initializer_list<std::pair<const char*, e::EncodableValue>> entries) {
  e::EncodableMap m;
  // Elements of an initializer_list are const, so each value is copied into the map, not moved.
  for (const auto& [k, v] : entries) m.emplace(e::EncodableValue(std::string(k)), v);
  return e::EncodableValue(std::move(m));
}

// Encodes as UTF-8, the reverse of `text::fromUtf8`. This function shares its name with the
// namespace `app::text`; `text::` still finds the namespace, because lookup before `::` ignores
// functions.
e::EncodableValue text(const QString& s) { return e::EncodableValue(s.toStdString()); }

// Integers travel as int32 when they fit, else int64, as the codec does.
e::EncodableValue integer(std::int64_t v) {
  // 640 goes out as int32, while 2147483648, one above INT32_MAX, goes out as int64. A receiver
  // must therefore accept both widths for the same argument.
  if (v >= INT32_MIN && v <= INT32_MAX) return e::EncodableValue(static_cast<std::int32_t>(v));
  return e::EncodableValue(v);
}

// The error for operations that cannot do without the plug-in. The plain setters and the status
// texts do not use it, since they treat a missing plug-in as success.
PlatformError missing() {
  return PlatformError{QString::fromLatin1(kMissingPluginCode),
                       QStringLiteral("No implementation found for the method on channel com.vantorelix/texture")};
}
// The method name is put into the message, as in "getBackendName replied with a value of the wrong
// type", so the failing call can be told from the error alone.
PlatformError wrong_type(const char* method) {
  return PlatformError{QStringLiteral("BAD_REPLY"),
                       QStringLiteral("%1 replied with a value of the wrong type").arg(QLatin1String(method))};
}

// Takes either width, since the sender picks it by the size of the number. Null gives nullopt like
// any wrong type, so a caller that treats null differently has to test for it first.
std::optional<std::int64_t> as_integer(const e::EncodableValue& v) {
  if (const auto* i = v.get_if<std::int32_t>()) return *i;
  if (const auto* l = v.get_if<std::int64_t>()) return *l;
  return std::nullopt;
}

}  // namespace

// The channel name is repeated in the text of `missing()`; change the two together.
MethodChannelVxTexture::MethodChannelVxTexture(e::BinaryMessenger* messenger)
    : channel_(messenger, "com.vantorelix/texture") {}

// Turns the callback interface into something a coroutine can await. The three handlers each
// finish the wait through the same `done`, so a caller gets one `Reply` and switches on its kind.
async::CallbackAwaiter<MethodChannelVxTexture::Reply> MethodChannelVxTexture::call(
    const char* method, e::EncodableValue args) {
  // The lambda owns its copies of the name and arguments, so it does not depend on the caller's
  // pointers when it runs. It holds `this` as a plain pointer, so this object has to be alive at
  // that point.
  return async::awaitCallback<Reply>([this, method = std::string(method),
                                      args = std::move(args)](std::function<void(Reply)> done) {
    channel_.InvokeMethod(
        method, args,
        std::make_unique<e::MethodResultFunctions>(
            [done](const e::EncodableValue& v) { done(Reply{Kind::Value, v, {}}); },
            [done](const std::string& code, const std::string& message, const e::EncodableValue&) {
              // Code and message are kept; the error's third part, the details, is dropped. The
              // value stays default, which is why callers look at the kind before they read the
              // value.
              done(Reply{Kind::Error, {},
                         PlatformError{text::fromUtf8(code), text::fromUtf8(message)}});
            },
            [done] { done(Reply{Kind::Missing, {}, {}}); }));
  });
}

// Setters: a missing plug-in is ignored; any other failure passes on.
#define VX_SETTER_BODY(method, args)                                  \
  auto c = call(method, args);                                        \
  Reply r = co_await c;                                               \
  if (r.kind == Kind::Error) co_return core::unexpected(r.error);     \
  co_return PluginResult<void>()

// Null counts as success and yields a placeholder name, while a value that is not a string is an
// error.
VxTexturePlatform::Op<QString> MethodChannelVxTexture::getBackendName() {
  auto c = call("getBackendName", {});
  Reply r = co_await c;
  if (r.kind == Kind::Missing) co_return core::unexpected(missing());
  if (r.kind == Kind::Error) co_return core::unexpected(r.error);
  if (r.value.is_null()) co_return QStringLiteral("Unknown Native Surface");
  const auto* s = r.value.get_if<std::string>();
  if (s == nullptr) co_return core::unexpected(wrong_type("getBackendName"));
  co_return text::fromUtf8(*s);
}

VxTexturePlatform::Op<std::int64_t> MethodChannelVxTexture::createPreviewTexture() {
  // The size asked for is fixed at 640 by 360.
  auto c = call("createPreviewTexture", map({{"width", integer(640)}, {"height", integer(360)}}));
  Reply r = co_await c;
  if (r.kind == Kind::Missing) co_return core::unexpected(missing());
  if (r.kind == Kind::Error) co_return core::unexpected(r.error);
  if (r.value.is_null()) {
    co_return core::unexpected(PlatformError{QStringLiteral("TEXTURE_ALLOC_FAILED"),
                                             QStringLiteral("Native texture registrar returned null textureId.")});
  }
  // The optional is tested, not the number, so a texture id of 0 is passed on as a valid id.
  auto id = as_integer(r.value);
  if (!id) co_return core::unexpected(wrong_type("createPreviewTexture"));
  co_return *id;
}

// Unlike the setters below, this reports a missing plug-in as an error. The reply's value is not
// looked at.
VxTexturePlatform::Op<void> MethodChannelVxTexture::disposePreviewTexture(std::int64_t textureId) {
  auto c = call("disposePreviewTexture", map({{"textureId", integer(textureId)}}));
  Reply r = co_await c;
  if (r.kind == Kind::Missing) co_return core::unexpected(missing());
  if (r.kind == Kind::Error) co_return core::unexpected(r.error);
  co_return PluginResult<void>();
}

// A missing plug-in and a null reply both give a successful false. Callers have to check the value
// as well as the error to know whether the sink was attached.
VxTexturePlatform::Op<bool> MethodChannelVxTexture::attachLiveVideoSink(std::int64_t textureId) {
  auto c = call("attachLiveVideoSink", map({{"textureId", integer(textureId)}}));
  Reply r = co_await c;
  if (r.kind == Kind::Missing) co_return false;
  if (r.kind == Kind::Error) co_return core::unexpected(r.error);
  if (r.value.is_null()) co_return false;
  const auto* b = r.value.get_if<bool>();
  if (b == nullptr) co_return core::unexpected(wrong_type("attachLiveVideoSink"));
  co_return *b;
}

VxTexturePlatform::Op<void> MethodChannelVxTexture::presentTestFrame(std::int64_t textureId,
                                                                      std::int64_t frameIndex) {
  auto c = call("presentTestFrame",
                map({{"textureId", integer(textureId)}, {"frameIndex", integer(frameIndex)}}));
  Reply r = co_await c;
  if (r.kind == Kind::Missing) co_return core::unexpected(missing());
  if (r.kind == Kind::Error) co_return core::unexpected(r.error);
  co_return PluginResult<void>();
}

VxTexturePlatform::Op<void> MethodChannelVxTexture::clearSlotFrame(std::int64_t slotIndex) {
  // The macro puts `co_await` and `co_return` into this body, which makes the setter itself a
  // coroutine. The commas inside `map(...)` do not split the macro's arguments because the
  // parentheses enclose them.
  VX_SETTER_BODY("clearSlotFrame", map({{"slotIndex", integer(slotIndex)}}));
}

VxTexturePlatform::Op<void> MethodChannelVxTexture::setWatermarkEnabled(bool enabled) {
  VX_SETTER_BODY("setWatermarkEnabled", map({{"enabled", e::EncodableValue(enabled)}}));
}

VxTexturePlatform::Op<void> MethodChannelVxTexture::setPrivacyShutter(bool enabled) {
  VX_SETTER_BODY("setPrivacyShutter", map({{"enabled", e::EncodableValue(enabled)}}));
}

VxTexturePlatform::Op<void> MethodChannelVxTexture::setMirrorHorizontal(bool enabled) {
  VX_SETTER_BODY("setMirrorHorizontal", map({{"enabled", e::EncodableValue(enabled)}}));
}

// The strings are taken by value so that the coroutine's frame holds its own copy. The numbers are
// sent as doubles without any range check, so a zoom of 1.0 stays a double and does not become an
// integer.
VxTexturePlatform::Op<void> MethodChannelVxTexture::setStudioFx(QString lutTitle, double exposureEv,
                                                                 double contrast, double saturation,
                                                                 double temperature, double zoom) {
  VX_SETTER_BODY("setStudioFx", map({{"exposureEv", e::EncodableValue(exposureEv)},
                                     {"contrast", e::EncodableValue(contrast)},
                                     {"saturation", e::EncodableValue(saturation)},
                                     {"temperature", e::EncodableValue(temperature)},
                                     {"zoom", e::EncodableValue(zoom)},
                                     {"lutTitle", text(lutTitle)}}));
}

VxTexturePlatform::Op<void> MethodChannelVxTexture::setMultiCamLayout(QString layoutMode,
                                                                       std::int64_t primarySlot,
                                                                       std::int64_t secondarySlot) {
  // Neither the mode's text nor the slot numbers are checked here; they are sent as given.
  VX_SETTER_BODY("setMultiCamLayout", map({{"layoutMode", text(layoutMode)},
                                           {"primarySlot", integer(primarySlot)},
                                           {"secondarySlot", integer(secondarySlot)}}));
}

namespace {
// A String reply: the text, the null fallback, or the missing fallback.
PluginResult<QString> status_text(const MethodChannelVxTexture::Reply& r, const char* method,
                                  const QString& when_null, const QString& when_missing) {
  // A missing plug-in gives a successful result here, so the caller sees a text to show and no
  // error. Only an error reply or a non-string value fails.
  if (r.kind == Kind::Missing) return when_missing;
  if (r.kind == Kind::Error) return core::unexpected(r.error);
  if (r.value.is_null()) return when_null;
  const auto* s = r.value.get_if<std::string>();
  if (s == nullptr) return core::unexpected(wrong_type(method));
  return text::fromUtf8(*s);
}
}  // namespace

// `enabled` also picks the text for a null reply: with false, null reads as "Virtual Camera
// disabled".
VxTexturePlatform::Op<QString> MethodChannelVxTexture::setVirtualCameraEnabled(bool enabled) {
  auto c = call("setVirtualCameraEnabled", map({{"enabled", e::EncodableValue(enabled)}}));
  Reply r = co_await c;
  co_return status_text(r, "setVirtualCameraEnabled",
                        enabled ? QStringLiteral("Virtual Camera enabled")
                                : QStringLiteral("Virtual Camera disabled"),
                        QStringLiteral("Virtual Camera unsupported on current test platform"));
}

VxTexturePlatform::Op<QString> MethodChannelVxTexture::registerVirtualCameraDriver() {
  auto c = call("registerVirtualCameraDriver", {});
  Reply r = co_await c;
  co_return status_text(r, "registerVirtualCameraDriver",
                        QStringLiteral("Virtual Camera registration completed"),
                        QStringLiteral("Virtual Camera registration unsupported on current platform"));
}

VxTexturePlatform::Op<VirtualCameraDriverStatus> MethodChannelVxTexture::getVirtualCameraDriverStatus() {
  auto c = call("getVirtualCameraDriverStatus", {});
  Reply r = co_await c;
  if (r.kind == Kind::Missing) {
    co_return VirtualCameraDriverStatus{
        false, true, false, QStringLiteral("Virtual Camera driver check unsupported on current platform")};
  }
  if (r.kind == Kind::Error) co_return core::unexpected(r.error);
  if (r.value.is_null()) {
    co_return VirtualCameraDriverStatus{true, true, false, QStringLiteral("Virtual Camera status unavailable")};
  }
  const auto* m = r.value.get_if<e::EncodableMap>();
  if (m == nullptr) co_return core::unexpected(wrong_type("getVirtualCameraDriverStatus"));
  // Starting values for a map reply. Keys absent from the map leave them as they are, so an empty
  // map returns exactly this with an empty message.
  VirtualCameraDriverStatus s{true, false, false, QString()};
  // Returns false only when the key is present with a value that is not a bool, which includes an
  // explicit null. An absent key is fine and leaves `out` untouched.
  auto flag = [&](const char* key, bool& out) -> bool {
    auto it = m->find(e::EncodableValue(std::string(key)));
    if (it == m->end()) return true;
    const auto* b = it->second.get_if<bool>();
    if (b == nullptr) return false;
    out = *b;
    return true;
  };
  if (!flag("supported", s.supported) || !flag("installed", s.installed) ||
      !flag("updateRequired", s.updateRequired)) {
    // One bad flag fails the whole status, and the fields already read are discarded.
    co_return core::unexpected(wrong_type("getVirtualCameraDriverStatus"));
  }
  if (auto it = m->find(e::EncodableValue(std::string("message"))); it != m->end()) {
    const auto* t = it->second.get_if<std::string>();
    if (t == nullptr) co_return core::unexpected(wrong_type("getVirtualCameraDriverStatus"));
    s.message = text::fromUtf8(*t);
  }
  co_return s;
}

VxTexturePlatform::Op<std::vector<AudioOutputDevice>> MethodChannelVxTexture::listAudioOutputDevices() {
  auto c = call("listAudioOutputDevices", {});
  Reply r = co_await c;
  std::vector<AudioOutputDevice> out;
  // An error reply carries no value: it is looked at before the null.
  if (r.kind == Kind::Missing) co_return out;
  if (r.kind == Kind::Error) co_return core::unexpected(r.error);
  if (r.value.is_null()) co_return out;
  const auto* list = r.value.get_if<e::EncodableList>();
  if (list == nullptr) co_return core::unexpected(wrong_type("listAudioOutputDevices"));
  for (const auto& item : *list) {
    const auto* m = item.get_if<e::EncodableMap>();
    // An entry that is not a map is skipped, but a map with a field of the wrong type fails the
    // whole list. So [5, {"id": "a"}] gives one device named "Audio Device", while [{"id": 7}]
    // gives an error.
    if (m == nullptr) continue;
    AudioOutputDevice d{QString(), QStringLiteral("Audio Device"), false};
    // The returned pointer leads into `r`, which lives until the coroutine ends, so nothing is
    // copied before the type is known.
    auto get = [&](const char* key) -> const e::EncodableValue* {
      auto it = m->find(e::EncodableValue(std::string(key)));
      return it == m->end() ? nullptr : &it->second;
    };
    bool ok = true;
    if (const auto* v = get("id")) {
      const auto* t = v->get_if<std::string>();
      ok = ok && t != nullptr;
      if (t) d.id = text::fromUtf8(*t);
    }
    if (const auto* v = get("name")) {
      const auto* t = v->get_if<std::string>();
      ok = ok && t != nullptr;
      if (t) d.name = text::fromUtf8(*t);
    }
    if (const auto* v = get("isVirtualCable")) {
      const auto* b = v->get_if<bool>();
      ok = ok && b != nullptr;
      if (b) d.isVirtualCable = *b;
    }
    // Tested once after all three fields; devices collected from earlier entries are dropped with
    // the error.
    if (!ok) co_return core::unexpected(wrong_type("listAudioOutputDevices"));
    out.push_back(std::move(d));
  }
  co_return out;
}

VxTexturePlatform::Op<QString> MethodChannelVxTexture::setAudioOutputConfig(bool enabled, QString deviceId,
                                                                             QString deviceName) {
  // The device id and name are sent even when `enabled` is false.
  auto c = call("setAudioOutputConfig", map({{"enabled", e::EncodableValue(enabled)},
                                             {"deviceId", text(deviceId)},
                                             {"deviceName", text(deviceName)}}));
  Reply r = co_await c;
  co_return status_text(r, "setAudioOutputConfig",
                        enabled ? QStringLiteral("Audio output active") : QStringLiteral("Audio output stopped"),
                        QStringLiteral("Audio output unsupported on current platform"));
}

}  // namespace app::texture
