// The studio's client of the plug-in: each operation is one call on the
// method channel "com.vantorelix/texture", its reply turned into a typed
// value, with fixed fallbacks where no plug-in answers (so the studio still
// starts without one). Calls and completions run on the UI thread.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/async/task.h"
#include "core/common/expected.h"
#include "platform/embedding/binary_messenger.h"
#include "platform/embedding/method_channel.h"

namespace app::texture {

struct VirtualCameraDriverStatus {
  bool supported = true;
  bool installed = false;
  bool updateRequired = false;
  QString message;
};

struct AudioOutputDevice {
  QString id;
  QString name;
  bool isVirtualCable = false;
};

// A call that failed: the plug-in's error reply, a missing plug-in where
// the operation has no fallback, or a reply of the wrong type.
struct PlatformError {
  QString code;
  QString message;
};

template <class T>
using PluginResult = core::Expected<T, PlatformError>;

inline constexpr const char* kMissingPluginCode = "MISSING_PLUGIN";

class VxTexturePlatform {
 public:
  template <class T>
  using Op = async::Task<PluginResult<T>>;
  virtual ~VxTexturePlatform() = default;

  virtual Op<QString> getBackendName() = 0;
  virtual Op<std::int64_t> createPreviewTexture() = 0;
  virtual Op<void> disposePreviewTexture(std::int64_t textureId) = 0;
  virtual Op<bool> attachLiveVideoSink(std::int64_t textureId) = 0;
  virtual Op<void> presentTestFrame(std::int64_t textureId, std::int64_t frameIndex) = 0;
  virtual Op<void> clearSlotFrame(std::int64_t slotIndex) = 0;
  virtual Op<void> setWatermarkEnabled(bool enabled) = 0;
  virtual Op<void> setPrivacyShutter(bool enabled) = 0;
  virtual Op<void> setMirrorHorizontal(bool enabled) = 0;
  virtual Op<void> setStudioFx(QString lutTitle, double exposureEv, double contrast,
                               double saturation, double temperature, double zoom) = 0;
  virtual Op<void> setMultiCamLayout(QString layoutMode, std::int64_t primarySlot,
                                     std::int64_t secondarySlot) = 0;
  virtual Op<QString> setVirtualCameraEnabled(bool enabled) = 0;
  virtual Op<QString> registerVirtualCameraDriver() = 0;
  virtual Op<VirtualCameraDriverStatus> getVirtualCameraDriverStatus() = 0;
  virtual Op<std::vector<AudioOutputDevice>> listAudioOutputDevices() = 0;
  virtual Op<QString> setAudioOutputConfig(bool enabled, QString deviceId, QString deviceName) = 0;
};

// Over the method channel of `messenger` (borrowed).
class MethodChannelVxTexture : public VxTexturePlatform {
 public:
  explicit MethodChannelVxTexture(platform::embedding::BinaryMessenger* messenger);

  Op<QString> getBackendName() override;
  Op<std::int64_t> createPreviewTexture() override;
  Op<void> disposePreviewTexture(std::int64_t textureId) override;
  Op<bool> attachLiveVideoSink(std::int64_t textureId) override;
  Op<void> presentTestFrame(std::int64_t textureId, std::int64_t frameIndex) override;
  Op<void> clearSlotFrame(std::int64_t slotIndex) override;
  Op<void> setWatermarkEnabled(bool enabled) override;
  Op<void> setPrivacyShutter(bool enabled) override;
  Op<void> setMirrorHorizontal(bool enabled) override;
  Op<void> setStudioFx(QString lutTitle, double exposureEv, double contrast, double saturation,
                       double temperature, double zoom) override;
  Op<void> setMultiCamLayout(QString layoutMode, std::int64_t primarySlot,
                             std::int64_t secondarySlot) override;
  Op<QString> setVirtualCameraEnabled(bool enabled) override;
  Op<QString> registerVirtualCameraDriver() override;
  Op<VirtualCameraDriverStatus> getVirtualCameraDriverStatus() override;
  Op<std::vector<AudioOutputDevice>> listAudioOutputDevices() override;
  Op<QString> setAudioOutputConfig(bool enabled, QString deviceId, QString deviceName) override;

  // What a reply turned into: a value, an error reply, or no plug-in.
  struct Reply {
    enum class Kind { Value, Error, Missing } kind = Kind::Missing;
    platform::embedding::EncodableValue value;
    PlatformError error;
  };
  // One call on the channel, resumed on the UI thread with its reply.
  async::CallbackAwaiter<Reply> call(const char* method, platform::embedding::EncodableValue args);

 private:
  platform::embedding::MethodChannel channel_;
};

// The facade the controller holds; forwards to the current platform.
class VxTexture {
 public:
  explicit VxTexture(std::shared_ptr<VxTexturePlatform> platform) : platform_(std::move(platform)) {}
  VxTexturePlatform& operator*() const { return *platform_; }
  VxTexturePlatform* operator->() const { return platform_.get(); }

 private:
  std::shared_ptr<VxTexturePlatform> platform_;
};

}  // namespace app::texture
