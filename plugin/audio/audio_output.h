// Plays the chosen phone's audio on a render device: a short FIFO filled by
// the core's audio callback and drained by a time-critical render thread that
// resamples by linear interpolation and fades out instead of clicking.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "platform/audio/render_endpoint.h"

namespace vx_texture {

// One active render device as the app lists it.
struct RenderDeviceInfo {
  std::string id;    // endpoint id
  std::string name;  // friendly name, "Windows Audio Output" when unknown
  bool is_virtual_cable = false;
};

// Returns the active render devices in the sound server's order; empty when
// the server cannot be asked.
std::vector<RenderDeviceInfo> EnumerateRenderDevices(
    platform::audio::AudioEndpoints& endpoints);

// Returns true when the name, ASCII letters compared in lower case, holds
// "cable input", "vb-audio", "voicemeeter", "virtual audio" or "vantorelix".
bool IsVirtualCableName(std::string_view name);

// The plug-in's audio output. Start, Stop and SetPrivacyMute run on the main
// thread; PushSamples on the core's worker threads; the render thread runs
// between Start and Stop. Not copyable.
class AudioOutput {
 public:
  // At most this many samples wait in the FIFO after a normal push (100 ms
  // at 48 kHz).
  static constexpr std::size_t FIFO_MAX_SAMPLES = 4800;
  // Starts `body` on `thread`; returns the error when no thread could be
  // made. Tests inject a failing one.
  using ThreadLauncher =
      std::function<std::error_code(std::thread&, std::function<void()>)>;

  explicit AudioOutput(
      std::shared_ptr<platform::audio::AudioEndpoints> endpoints,
      ThreadLauncher launch = {});
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Restarts the output on `device_id` (empty: the default device) and
  // returns "Audio output active -> " and the device name ("Windows Default
  // Audio Output" when `device_name` is empty), whether or not the render
  // thread then opens the device. Fails with the thread's error, with the
  // output stopped.
  tl::expected<std::string, std::error_code> Start(
      std::string_view device_id, std::string_view device_name);
  // Ends the render thread (within one 50 ms wait) and empties the FIFO.
  void Stop();
  // While on, the FIFO stays empty and the output fades to silence.
  void SetPrivacyMute(bool on);
  // Queues `length` bytes of 16-bit mono samples at `sample_rate`; ignored
  // while not running or muted, or when shorter than one sample. Rates
  // outside 8000..192000 keep the previous one.
  void PushSamples(const std::int16_t* samples, std::size_t length,
                   std::uint32_t sample_rate);

  bool is_running() const { return running_.load(); }
  std::size_t queued_samples() const;
  platform::audio::AudioEndpoints& endpoints() { return *endpoints_; }

 private:
  void AudioRenderThread();
  // Renders `n` frames of `scratch_` from the FIFO.
  void FillScratch(std::uint32_t n, bool muted, double step);
  void ReleaseRenderState(
      std::unique_ptr<platform::audio::RenderStream> stream);

  std::shared_ptr<platform::audio::AudioEndpoints> endpoints_;
  ThreadLauncher launch_;
  mutable std::mutex mutex_;  // guards fifo_; taken alone
  std::deque<float> fifo_;
  std::vector<float> scratch_;  // render thread only
  std::atomic<std::uint32_t> source_rate_{48000};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> privacy_muted_{false};
  std::string device_id_;  // written before the thread starts
  std::string device_name_;
  std::thread thread_;
  // Resampler state, render thread only; kept across rounds.
  float last_ = 0.0f;
  double phase_ = 0.0;
};

// Starts the output on the first listed virtual cable and returns Start's
// result; returns the empty text and changes nothing when there is none.
tl::expected<std::string, std::error_code> AutoStartOnVirtualCable(
    AudioOutput& output);

}  // namespace vx_texture
