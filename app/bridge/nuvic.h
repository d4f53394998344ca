// The studio's half of the call bridge: finds and loads the core library
// once, checks that it was built for the same bridge layout, and calls each
// core operation by its function id. Sync calls run inside the call on the
// UI thread; async ones return a task that resumes on the UI thread when the
// core posts the reply, or with a State error when the application quits
// first (the core posts nothing after that). All of it runs on the UI (Qt
// event loop) thread.
#pragma once

#include <QObject>
#include <QString>
#include <filesystem>
#include <optional>
#include <vector>

#include "app/async/task.h"
#include "app/bridge/argument_buffer.h"
#include "app/bridge/call_error.h"
#include "app/bridge/records.h"
#include "core/exports/vx_ffi.h"

namespace app::bridge {

// The ids and modes of the shared function table.
enum class FunctionId : std::int32_t {
#define VX_BRIDGE_PARAM(kind, name)
#define VX_BRIDGE_FUNCTION(id, name, mode, params, result) name = id,
#include "core/bridge/function_table.def"
#undef VX_BRIDGE_FUNCTION
#undef VX_BRIDGE_PARAM
};

enum class CallMode { Sync, Async };
constexpr CallMode mode_of(FunctionId f) {
  switch (f) {
#define VX_BRIDGE_PARAM(kind, name)
#define VX_BRIDGE_FUNCTION(id, name, mode, params, result) \
  case FunctionId::name:                                   \
    return CallMode::mode;
#include "core/bridge/function_table.def"
#undef VX_BRIDGE_FUNCTION
#undef VX_BRIDGE_PARAM
  }
  return CallMode::Sync;
}

// The core's bridge exports, bound by name.
struct VantorelixNuvicWire {
  int32_t (*content_hash)() = nullptr;
  BridgeSyncReply (*dispatch_sync)(int32_t, uint8_t*, int32_t, int32_t) = nullptr;
  void (*dispatch_async)(int32_t, int64_t, uint8_t*, int32_t, int32_t) = nullptr;
  uint8_t* (*allocate_buffer)(int32_t) = nullptr;
  uint8_t* (*resize_buffer)(uint8_t*, int32_t, int32_t) = nullptr;
  void (*release_sync_reply)(BridgeSyncReply) = nullptr;
  void (*register_post_function)(BridgePostFn) = nullptr;
  bool (*init_messaging)(int32_t) = nullptr;
  BridgeShutdownHook (*create_shutdown_hook)() = nullptr;
};

// Where the core library may be, in the order tried.
struct LibraryCandidate {
  std::filesystem::path path;
  QString how;  // for diagnostics: how the library was found
};
// The core library next to the executable, then in the folder the setting
// VX_FFI_DIR names. (The current directory is never searched: a library
// left in whatever folder the studio was started from would run.)
std::vector<LibraryCandidate> desktopLibraryCandidates(const std::filesystem::path& exe_dir,
                                                       const char* dir_setting);
// The first candidate that exists; an error testing one fails the search.
CallResult<std::optional<LibraryCandidate>> locateDesktopLibrary(
    const std::filesystem::path& exe_dir, const char* dir_setting);

class VantorelixNuvicApi;

class VantorelixCoreLoader {
 public:
  // Loads and checks the core library and sets up the bridge, once per
  // process; a failed attempt changes nothing, so the next call searches
  // again. Fails with Load, Lookup or ContentHash.
  static CallResult<void> ensureInitialized();
  static bool isInitialized();
};

class VantorelixNuvic {
 public:
  static VantorelixNuvic& instance();
  // The API; a State error before initialisation.
  CallResult<VantorelixNuvicApi*> api();

 private:
  friend class VantorelixCoreLoader;
  VantorelixNuvic() = default;
  CallResult<void> init(void* handle, const QString& how);
  void* handle_ = nullptr;
  QString how_;
  VantorelixNuvicWire wire_;
  VantorelixNuvicApi* api_ = nullptr;
};

// One function per core operation the studio uses.
class VantorelixNuvicApi {
 public:
  explicit VantorelixNuvicApi(const VantorelixNuvicWire& wire) : wire_(wire) {}

  CallResult<CoreInfo> initCore(const QString& device_name,
                                const std::optional<QString>& storage_dir = std::nullopt);
  async::Task<CallResult<std::uint16_t>> startDesktopReceiver(std::int64_t port);
  async::Task<CallResult<void>> stopDesktopReceiver();
  async::Task<CallResult<PairingQrInfo>> createPairingQr(std::optional<std::int64_t> port);
  CallResult<SessionStatusSnapshot> getSessionStatus();
  CallResult<std::vector<CameraSlotInfo>> getMultiCamSlots();
  CallResult<std::vector<ConnectedDeviceInfo>> getConnectedDevices();
  CallResult<std::vector<TrustedDeviceInfo>> getTrustedDevices();
  CallResult<bool> revokeTrustedDevice(const QString& device_id);
  CallResult<bool> getAutoAcceptTrusted();
  CallResult<bool> setAutoAcceptTrusted(bool enabled);
  CallResult<std::vector<PendingConnectionRequestInfo>> getPendingConnectionRequests();
  CallResult<void> respondConnectionRequest(std::uint64_t request_id, const QString& decision);
  async::Task<CallResult<std::vector<UsbPhoneInfo>>> scanUsbPhones();
  CallResult<SessionStatusSnapshot> setAudioSourceSlot(std::optional<std::int64_t> slot);
  CallResult<SessionStatusSnapshot> disconnectConnectedDevice(std::int64_t slot);
  CallResult<SessionStatusSnapshot> setMultiCamLayout(const QString& layout_mode,
                                                      std::optional<std::int64_t> primary_slot,
                                                      std::optional<std::int64_t> secondary_slot);
  struct StudioControl {
    std::optional<bool> privacyShutter{};
    std::optional<bool> mirrorHorizontal{};
    std::optional<bool> oledBatterySaver{};
    std::optional<bool> virtualCameraActive{};
    std::optional<bool> virtualMicActive{};
    std::optional<bool> aiNoiseCancellation{};
    std::optional<std::int64_t> activeCameraSlot{};
    std::optional<QString> activeLens{};
    std::optional<QString> resolutionLabel{};
    std::optional<std::int64_t> fpsTarget{};
  };
  CallResult<SessionStatusSnapshot> updateStudioControl(const StudioControl& c);
  CallResult<StudioFxSnapshot> getStudioFx();
  struct StudioFx {
    std::optional<double> exposureEv{};
    std::optional<double> contrast{};
    std::optional<double> saturation{};
    std::optional<double> temperature{};
    std::optional<double> tint{};
    std::optional<double> bokehStrength{};
    std::optional<double> zoom{};
    std::optional<double> lutIntensity{};
  };
  CallResult<StudioFxSnapshot> updateStudioFx(const StudioFx& fx);
  CallResult<StudioFxSnapshot> loadCubeLut(const QString& cube_text);

  template <class T>
  using Decoder = CallResult<T> (*)(ReplyReader&);

 private:
  ArgumentBuffer args() const { return ArgumentBuffer(wire_); }
  template <class T>
  CallResult<T> sync(FunctionId id, ArgumentBuffer a, Decoder<T> decode);
  template <class T>
  async::Task<CallResult<T>> async(FunctionId id, ArgumentBuffer a, Decoder<T> decode);

  const VantorelixNuvicWire& wire_;
};

// Reads a reply: its tag, then the value with `decode`, and nothing after
// (bytes left over would be records lost).
template <class T>
CallResult<T> decode_reply(std::span<const std::uint8_t> reply,
                           CallResult<T> (*decode)(ReplyReader&)) {
  ReplyReader r(reply);
  auto tag = r.u8();
  if (!tag) return core::unexpected(tag.error());
  switch (*tag) {
    case 0: {
      auto v = decode(r);
      if (!v) return v;
      auto end = r.finish();
      if (!end) return core::unexpected(end.error());
      return v;
    }
    case 1:
    case 3: {
      auto text = r.text();
      if (!text) return core::unexpected(text.error());
      return call_error(*tag == 1 ? CallError::Kind::Core : CallError::Kind::Panic, *text);
    }
    case 2:
      return call_error(CallError::Kind::Unsupported, QStringLiteral("unexpected close-of-stream reply"));
    default:
      return call_error(CallError::Kind::Unsupported,
                        QStringLiteral("unsupported reply message with tag %1").arg(*tag));
  }
}


}  // namespace app::bridge
