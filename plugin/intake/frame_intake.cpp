/*
 * Connects the core's C callbacks to four slot decoders and the audio output. Attaching looks the
 * registration functions up by name and hands over static callbacks with the raw `this` as user
 * data; a video callback then copies its unit into one slot's queue, and that slot's thread takes
 * it from there. Because the core holds the raw pointer, the callbacks must be detached before the
 * object goes away.
 */
#include "plugin/intake/frame_intake.h"

#include <dlfcn.h>

#include "core/common/contain.h"
#include "plugin/audio/audio_output.h"

namespace vx_texture {

FrameIntake::FrameIntake(PictureSink& sink, const std::atomic<std::uint8_t>& primary_slot,
                         AudioOutput* audio, Settings settings)
    : primary_slot_(primary_slot), audio_(audio), settings_(std::move(settings)) {
  for (std::uint8_t i = 0; i < slots_.size(); ++i) {
    slots_[i] = std::make_unique<SlotDecoder>(i, sink);
  }
  // All four decoders exist before the first thread starts, so StopSlots can walk the whole array
  // whichever start fails; one that was not started has no thread to join.
  for (auto& slot : slots_) {
    if (slot->Start(settings_.launch)) {
      // Joinable threads must not be left behind by the throw.
      StopSlots();
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "slot decoder thread");
    }
  }
}

// Detaching comes first: registration waits for a callback in progress, so none can reach the
// slots while they are being destroyed.
FrameIntake::~FrameIntake() {
  DetachFrameCallbacks();
  StopSlots();
}

void* FrameIntake::symbol(const char* name) const {
  return core_module_ ? dlsym(core_module_, name) : nullptr;
}

bool FrameIntake::AttachFrameCallbacks() {
  // A bound module is kept, so attaching again after a detach reuses the handle and just registers
  // anew.
  if (core_module_ == nullptr) {
    const char* name = settings_.core_module.c_str();
    core_module_ = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (core_module_ == nullptr) core_module_ = dlopen(name, RTLD_NOW);
  }
  if (core_module_ == nullptr) return false;

  bool video = false;
  using SlotRegister = void (*)(VxSlotVideoFrameCallback, void*);
  using VideoRegister = void (*)(VxVideoFrameCallback, void*);
  using AudioRegister = void (*)(VxAudioFrameCallback, void*);
  // At most one video kind is registered; with both, a core could have the same frame queued
  // twice.
  if (auto reg = reinterpret_cast<SlotRegister>(symbol("vx_register_slot_video_frame_callback"))) {
    reg(&FrameIntake::OnSlotVideoFrame, this);
    video = true;
  } else if (auto single =
                 reinterpret_cast<VideoRegister>(symbol("vx_register_video_frame_callback"))) {
    single(&FrameIntake::OnVideoFrame, this);
    video = true;
  }
  // Registered even without an audio output; OnAudioFrame then returns early. Audio has no say in
  // the result, so a core offering audio alone gives false.
  if (auto reg = reinterpret_cast<AudioRegister>(symbol("vx_register_audio_frame_callback"))) {
    reg(&FrameIntake::OnAudioFrame, this);
    if (audio_ != nullptr) (void)AutoStartOnVirtualCable(*audio_);
  }
  return video;
}

void FrameIntake::DetachFrameCallbacks() {
  if (core_module_ == nullptr) return;
  using SlotRegister = void (*)(VxSlotVideoFrameCallback, void*);
  using VideoRegister = void (*)(VxVideoFrameCallback, void*);
  using AudioRegister = void (*)(VxAudioFrameCallback, void*);
  if (auto reg = reinterpret_cast<SlotRegister>(symbol("vx_register_slot_video_frame_callback"))) {
    reg(nullptr, nullptr);
  }
  // Both video kinds are cleared where offered, though attaching set at most one, so the choice
  // need not be remembered.
  if (auto reg = reinterpret_cast<VideoRegister>(symbol("vx_register_video_frame_callback"))) {
    reg(nullptr, nullptr);
  }
  if (auto reg = reinterpret_cast<AudioRegister>(symbol("vx_register_audio_frame_callback"))) {
    reg(nullptr, nullptr);
  }
}

void FrameIntake::EnqueueSlotFrame(std::uint8_t slot, const std::uint8_t* data, std::size_t len,
                                   std::uint8_t codec, bool keyframe,
                                   std::uint64_t timestamp_us) {
  // This bound also covers OnVideoFrame, which passes the primary slot on unchecked: a primary of
  // 4 or more drops the frame.
  if (slot >= slots_.size() || !slots_[slot]) return;
  EncodedFrame frame;
  frame.data.assign(data, data + len);
  frame.codec = codec;
  frame.keyframe = keyframe;
  frame.timestamp_us = timestamp_us;
  slots_[slot]->Enqueue(std::move(frame));
}

void FrameIntake::ClearSlotQueue(std::uint8_t slot) {
  if (slot < slots_.size() && slots_[slot]) slots_[slot]->ClearQueue();
}

void FrameIntake::StopSlots() {
  for (auto& slot : slots_) {
    if (slot) slot->Stop();
  }
}

// The callbacks run inside the core: nothing may escape them. A copy that
// cannot be made drops the frame.
void FrameIntake::OnSlotVideoFrame(std::uint8_t slot, const std::uint8_t* data, std::size_t len,
                                   std::uint8_t codec, std::uint8_t keyframe,
                                   std::uint64_t timestamp_us, void* user_data) {
  if (user_data == nullptr || data == nullptr || len == 0 || slot >= 4) return;
  core::contain([&] {
    static_cast<FrameIntake*>(user_data)->EnqueueSlotFrame(slot, data, len, codec, keyframe != 0,
                                                           timestamp_us);
  });
}

void FrameIntake::OnVideoFrame(const std::uint8_t* data, std::size_t len, std::uint8_t codec,
                               std::uint8_t keyframe, std::uint64_t timestamp_us,
                               void* user_data) {
  if (user_data == nullptr || data == nullptr || len == 0) return;
  auto* self = static_cast<FrameIntake*>(user_data);
  core::contain([&] {
    // The primary is read for each unit, so a change takes effect without registering again.
    self->EnqueueSlotFrame(self->primary_slot_.load(std::memory_order_acquire), data, len, codec,
                           keyframe != 0, timestamp_us);
  });
}

void FrameIntake::OnAudioFrame(const std::int16_t* data, std::size_t len, std::uint8_t codec,
                               std::uint32_t sample_rate, std::uint8_t, std::uint64_t,
                               void* user_data) {
  // `len` counts bytes, so 2 is one 16-bit sample and 960 bytes are 480 samples.
  if (user_data == nullptr || data == nullptr || len < 2 || codec != 17) return;
  auto* self = static_cast<FrameIntake*>(user_data);
  if (self->audio_ == nullptr) return;
  core::contain([&] { self->audio_->PushSamples(data, len, sample_rate); });
}

}  // namespace vx_texture
