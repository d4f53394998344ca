// The plug-in's side of the core's frame hand-over: binds the core library
// at run time (the module the app already loaded, else loaded by name),
// registers C callbacks that copy each access unit into its camera slot's
// queue, runs the four slot decoders, and passes audio frames to the audio
// output. The module handle is never freed.
//
// Threads: the callbacks run on the core's worker threads under the core's
// registration mutex and only copy and queue; Attach and Detach run on the
// platform thread with no plug-in lock held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/exports/vx_ffi.h"
#include "plugin/intake/slot_decoder.h"

namespace vx_texture {

class AudioOutput;

struct FrameIntakeSettings {
  // The core library's module name; tests name a stand-in so that a test
  // process never holds two cores.
  std::string core_module = "libvx_ffi.so";
  // Makes the slot threads; tests inject a failing one.
  ThreadLauncher launch;
};

class FrameIntake {
 public:
  using Settings = FrameIntakeSettings;

  // Starts the four slot threads. When one cannot start, the started ones
  // are stopped and joined and std::system_error (resource unavailable)
  // is thrown. `audio` may be null; `primary_slot` receives single-stream
  // frames.
  FrameIntake(PictureSink& sink, const std::atomic<std::uint8_t>& primary_slot,
              AudioOutput* audio, Settings settings = {});
  FrameIntake(const FrameIntake&) = delete;
  FrameIntake& operator=(const FrameIntake&) = delete;
  // Detaches, then stops the slots.
  ~FrameIntake();

  // Binds the core and registers the callbacks: the slot callback, else the
  // single-stream one, and the audio callback (then starts the audio output
  // on a virtual cable when there is one). True when a video callback was
  // registered.
  bool AttachFrameCallbacks();
  // Registers (null, null) for each kind the bound core offers; afterwards
  // no callback runs. Nothing when no core was bound.
  void DetachFrameCallbacks();

  // Copies the unit into the slot's queue; slot >= 4 does nothing.
  void EnqueueSlotFrame(std::uint8_t slot, const std::uint8_t* data, std::size_t len,
                        std::uint8_t codec, bool keyframe, std::uint64_t timestamp_us);
  void ClearSlotQueue(std::uint8_t slot);
  // Stops and joins the four slot threads (queued frames are discarded).
  void StopSlots();

  SlotDecoder& slot(std::uint8_t index) { return *slots_[index]; }
  bool core_bound() const { return core_module_ != nullptr; }

  // The callbacks the core is given; `user_data` is the intake.
  static void OnSlotVideoFrame(std::uint8_t slot, const std::uint8_t* data, std::size_t len,
                               std::uint8_t codec, std::uint8_t keyframe,
                               std::uint64_t timestamp_us, void* user_data);
  static void OnVideoFrame(const std::uint8_t* data, std::size_t len, std::uint8_t codec,
                           std::uint8_t keyframe, std::uint64_t timestamp_us, void* user_data);
  static void OnAudioFrame(const std::int16_t* data, std::size_t len, std::uint8_t codec,
                           std::uint32_t sample_rate, std::uint8_t channels,
                           std::uint64_t timestamp_us, void* user_data);

 private:
  void* symbol(const char* name) const;

  const std::atomic<std::uint8_t>& primary_slot_;
  AudioOutput* audio_;
  Settings settings_;
  void* core_module_ = nullptr;  // never freed
  std::array<std::unique_ptr<SlotDecoder>, 4> slots_;
};

}  // namespace vx_texture
