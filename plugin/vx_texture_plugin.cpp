/*
 * Builds the plug-in, hands it to the registrar and takes it down again, and links the slot
 * threads, the compositor, the ring and the preview. Decoded pictures come in on slot threads
 * through the StoreSlot methods and go to the compositor, which calls back through the
 * PresentTarget methods to write the ring and present the preview. The live texture's id is an
 * atomic read without a lock, while the texture map has its own mutex. The intake, which starts
 * the slot threads, is made last and stopped before the audio, the camera and the ring.
 */
#include "plugin/vx_texture_plugin.h"

#include "core/common/contain.h"
#include "platform/audio/pipewire_endpoints.h"
#include "plugin/vcam_host/virtual_camera_host.h"

namespace vx_texture {

using platform::embedding::MethodCall;
using platform::embedding::MethodChannel;
using platform::embedding::MethodResult;

// The flag is set as the last step inside core::contain, so a throw on the way or a null registrar
// leaves it false, and the noexcept boundary is never crossed by an exception.
bool RegisterWithRegistrar(VxPluginRegistrarRef ref, VxTexturePluginOptions options) noexcept {
  bool registered = false;
  core::contain([&] {
    auto* r = platform::embedding::PluginRegistrarManager::GetInstance()->GetRegistrar(ref);
    if (r != nullptr) registered = VxTexturePlugin::AttachToRegistrar(r, std::move(options)) != nullptr;
  });
  return registered;
}

VxTexturePlugin* VxTexturePlugin::AttachToRegistrar(
    platform::embedding::PluginRegistrar* registrar, VxTexturePluginOptions options) {
  MethodChannel channel(registrar->messenger(), kTextureChannelName);
  auto plugin = std::make_unique<VxTexturePlugin>(registrar->texture_registrar(),
                                                  std::move(options));
  // Taken before the move below empties `plugin`. It stays valid as long as the registrar keeps
  // the plug-in, and the handler captures it on those terms.
  VxTexturePlugin* raw = plugin.get();
  // Registered first: a plug-in the registrar could not take is gone, and
  // no handler is left on it.
  registrar->AddPlugin(std::move(plugin));
  // The handler stays with the messenger; the engine clears it before it
  // destroys the plug-in.
  channel.SetMethodCallHandler([raw](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    raw->DispatchMethodCall(call, std::move(result));
  });
  return raw;
}

// Members are built in the order the header declares them, so the ring exists before the
// compositor receives *this as its target. Each part of `options` is moved out once; the intake's
// part waits for the body.
VxTexturePlugin::VxTexturePlugin(platform::embedding::TextureRegistrar* texture_registrar,
                                 VxTexturePluginOptions options)
    : texture_registrar_(texture_registrar),
      compositor_(*this, std::move(options.clock)),
      vcam_(options.virtual_camera ? std::move(options.virtual_camera)
                                   : std::make_unique<VirtualCameraHost>()),
      audio_(options.audio_endpoints
                 ? std::move(options.audio_endpoints)
                 : std::make_shared<platform::audio::PipeWireEndpoints>()) {
  // Without a ring, pictures are still composed and previewed.
  (void)ring_.OpenFrameRing();
  // Throws after stopping the slots it started; the ring closes with its
  // member.
  PictureSink& sink = *this;
  // Slot threads may call StoreSlotFrame before this assignment is even done, so the ring is
  // opened earlier and nothing they reach may be set up after this line.
  intake_ = std::make_unique<FrameIntake>(sink, compositor_.primary_slot, &audio_,
                                          std::move(options.intake));
}

// Runs only for a plug-in whose constructor finished, so intake_ is set here. Producers go first:
// once the callbacks are off and the slots stopped, no slot thread composes into a ring that is
// about to end.
VxTexturePlugin::~VxTexturePlugin() {
  DetachFrameCallbacks();
  intake_->StopSlots();
  audio_.Stop();
  vcam_->StopVirtualCamera();
  // The studio ends: its ring goes, as a named object goes with its last
  // handle.
  compositor_.WithComposeLock([this] { ring_.EndFrameRing(); });
  std::lock_guard lock(textures_mutex_);
  for (auto& [id, texture] : textures_) {
    if (id >= 0 && texture_registrar_ != nullptr) {
      // Ownership moves to a shared_ptr because std::function needs a copyable callable. The
      // callback's copy keeps the texture alive until the registrar lets go of it; the emptied map
      // entry stays until clear(), so the loop's iterators hold.
      std::shared_ptr<plugin::preview::PreviewTexture> keep(std::move(texture));
      texture_registrar_->UnregisterTexture(id, [keep] {});
    }
  }
  textures_.clear();
}

void VxTexturePlugin::DetachFrameCallbacks() {
  // Cleared before the callbacks go, so a PresentPreview that loads the id from here on returns at
  // once.
  live_texture_id_.store(-1, std::memory_order_release);
  intake_->DetachFrameCallbacks();
}

// The caller holds textures_mutex_. An unknown id is ignored. The record leaves the map before the
// registrar is told, so PresentPreview can no longer find it.
void VxTexturePlugin::UnregisterTextureLocked(std::int64_t id) {
  auto it = textures_.find(id);
  if (it == textures_.end()) return;
  std::shared_ptr<plugin::preview::PreviewTexture> keep(std::move(it->second));
  textures_.erase(it);
  // The engine may still draw it until the notice comes.
  if (texture_registrar_ != nullptr) texture_registrar_->UnregisterTexture(id, [keep] {});
}

bool VxTexturePlugin::WriteRingFrame(std::uint32_t width, std::uint32_t height,
                                     std::uint32_t stride, std::uint32_t pixel_format,
                                     std::uint64_t timestamp_100ns, const std::uint8_t* data,
                                     std::uint32_t data_size) {
  return ring_.WriteRingFrame(width, height, stride, pixel_format, timestamp_100ns, data,
                              data_size);
}

const std::uint8_t* VxTexturePlugin::WriteRingFrameInPlace(
    std::uint32_t width, std::uint32_t height, std::uint32_t stride, std::uint32_t pixel_format,
    std::uint64_t timestamp_100ns, std::uint32_t data_size,
    const std::function<void(std::uint8_t*)>& fill) {
  return ring_.WriteRingFrameInPlace(width, height, stride, pixel_format, timestamp_100ns,
                                     data_size, fill);
}

void VxTexturePlugin::SetRingPrivacy(bool on) { ring_.SetRingPrivacy(on); }

void VxTexturePlugin::ResetRingSequence() { ring_.ResetRingSequence(); }

void VxTexturePlugin::PresentPreview(const std::uint8_t* data, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t stride) {
  // Loaded once, so the lookup and the mark below use the same id even if the platform thread
  // changes it meanwhile. An id with no record in the map is dropped without a mark.
  const std::int64_t id = live_texture_id_.load(std::memory_order_acquire);
  if (id < 0 || texture_registrar_ == nullptr) return;
  {
    std::lock_guard lock(textures_mutex_);
    auto it = textures_.find(id);
    if (it == textures_.end()) return;
    it->second->PublishNv12Frame(data, width, height, stride);
  }
  // Called after the map's lock is released, so the registrar is not entered with it held.
  texture_registrar_->MarkTextureFrameAvailable(id);
}

void VxTexturePlugin::StoreSlotFrame(std::uint8_t slot, const std::uint8_t* data,
                                     std::uint32_t width, std::uint32_t height,
                                     std::uint32_t stride, std::uint64_t timestamp_100ns,
                                     bool preview_allowed) {
  compositor_.StoreSlotFrame(slot, data, width, height, stride, timestamp_100ns,
                             preview_allowed);
}

void VxTexturePlugin::StoreSlotPicture(std::uint8_t slot,
                                       const platform::decode::Nv12Picture& picture,
                                       std::uint64_t timestamp_100ns, bool preview_allowed) {
  compositor_.StoreSlotPicture(slot, picture, timestamp_100ns, preview_allowed);
}

}  // namespace vx_texture
