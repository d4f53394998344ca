// The studio app's native plug-in: one object per registration that owns the
// method channel's handler, the preview textures, the four slot decoders,
// the compositor and its studio settings, the frame ring's writer, the
// virtual camera host and the audio output.
//
// Threads that come in: the platform thread (registration, every channel
// call, destruction), the core's worker threads (frame callbacks), the four
// slot threads (decode, compose, publish, preview), the audio render thread
// and the engine's raster thread (pixel buffers). Lock order: the compose
// mutex, a slot's frame mutex, the effects mutex, the texture-map mutex, a
// texture's own mutex; queue and audio FIFO mutexes are taken alone, and no
// plug-in lock is held while the core's registration exports run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/audio/render_endpoint.h"
#include "platform/embedding/method_channel.h"
#include "platform/embedding/plugin_registrar.h"
#include "platform/embedding/texture_registrar.h"
#include "plugin/audio/audio_output.h"
#include "plugin/compositor/compositor.h"
#include "plugin/intake/frame_intake.h"
#include "plugin/preview/preview_texture.h"
#include "plugin/ring/frame_ring_writer.h"
#include "plugin/virtual_camera_control.h"

namespace vx_texture {

inline constexpr char kTextureChannelName[] = "com.vantorelix/texture";
inline constexpr char kPluginName[] = "VxTexturePluginCApi";

// What the plug-in is built with; the defaults are the product's.
struct VxTexturePluginOptions {
  FrameIntakeSettings intake;
  // Null: the sound server's devices.
  std::shared_ptr<platform::audio::AudioEndpoints> audio_endpoints;
  // Null: a VirtualCameraHost with the product's settings.
  std::unique_ptr<VirtualCameraControl> virtual_camera;
  // Steady milliseconds for the grid's interval; empty: the steady clock.
  Compositor::Clock clock;
};

// What the registration export does: attaches a plug-in to the engine's
// registrar `ref`. Nothing escapes into the engine: a plug-in that cannot
// be built is simply not registered (false), as with no such registrar.
bool RegisterWithRegistrar(VxPluginRegistrarRef ref, VxTexturePluginOptions options = {}) noexcept;

class VxTexturePlugin : public platform::embedding::Plugin,
                        private PresentTarget,
                        private PictureSink {
 public:
  // Builds the channel, the plug-in and its handler, and gives the plug-in
  // to the registrar. Throws what the constructor throws, leaving nothing
  // registered. Returns the plug-in, which the registrar owns.
  static VxTexturePlugin* AttachToRegistrar(platform::embedding::PluginRegistrar* registrar,
                                            VxTexturePluginOptions options = {});

  // Opens the frame ring and starts the slot threads; throws
  // std::system_error when a slot thread cannot start (nothing is left
  // running). `texture_registrar` is borrowed and may be null.
  VxTexturePlugin(platform::embedding::TextureRegistrar* texture_registrar,
                  VxTexturePluginOptions options = {});
  VxTexturePlugin(const VxTexturePlugin&) = delete;
  VxTexturePlugin& operator=(const VxTexturePlugin&) = delete;
  // Unregisters the frame callbacks first, then stops the slots, the audio
  // and the camera, closes the ring and unregisters the textures.
  ~VxTexturePlugin() override;

  // Answers one method call; nothing escapes it.
  void DispatchMethodCall(const platform::embedding::MethodCall& call,
                          std::unique_ptr<platform::embedding::MethodResult> result);

  // For tests: the settings and the live texture.
  const Compositor& compositor() const { return compositor_; }
  std::int64_t live_texture_id() const { return live_texture_id_.load(); }

 private:
  void Dispatch(const platform::embedding::MethodCall& call,
                platform::embedding::MethodResult& result);
  void ComposeNow() { compositor_.ComposeAndPresent(0, true); }
  void DetachFrameCallbacks();
  // Unregisters the texture; its record lives until the registrar is done.
  void UnregisterTextureLocked(std::int64_t id);

  // PresentTarget, under the compose mutex.
  bool WriteRingFrame(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                      std::uint32_t pixel_format, std::uint64_t timestamp_100ns,
                      const std::uint8_t* data, std::uint32_t data_size) override;
  const std::uint8_t* WriteRingFrameInPlace(
      std::uint32_t width, std::uint32_t height, std::uint32_t stride,
      std::uint32_t pixel_format, std::uint64_t timestamp_100ns, std::uint32_t data_size,
      const std::function<void(std::uint8_t*)>& fill) override;
  void SetRingPrivacy(bool on) override;
  void ResetRingSequence() override;
  void PresentPreview(const std::uint8_t* data, std::uint32_t width, std::uint32_t height,
                      std::uint32_t stride) override;
  // PictureSink, on slot threads.
  void StoreSlotFrame(std::uint8_t slot, const std::uint8_t* data, std::uint32_t width,
                      std::uint32_t height, std::uint32_t stride, std::uint64_t timestamp_100ns,
                      bool preview_allowed) override;
  void StoreSlotPicture(std::uint8_t slot, const platform::decode::Nv12Picture& picture,
                        std::uint64_t timestamp_100ns, bool preview_allowed) override;

  platform::embedding::TextureRegistrar* texture_registrar_;
  std::mutex textures_mutex_;  // guards textures_
  std::unordered_map<std::int64_t, std::unique_ptr<plugin::preview::PreviewTexture>> textures_;
  std::atomic<std::int64_t> live_texture_id_{-1};

  plugin::ring::FrameRingWriter ring_;
  Compositor compositor_;
  std::unique_ptr<VirtualCameraControl> vcam_;
  AudioOutput audio_;
  // Last: its threads start once everything they reach exists.
  std::unique_ptr<FrameIntake> intake_;
};

}  // namespace vx_texture
