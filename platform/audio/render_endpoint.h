// Render devices and shared-mode, event-driven render streams: the sound
// server's side of the audio output. One interface, so the render loop is
// written once over the real server and over the test fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio_error.h"

namespace platform::audio {

// How the device's mix format carries one sample.
enum class SampleKind {
  Float32,  // 32-bit IEEE float
  Int16,    // 16-bit signed integer
  Other,    // anything else; only silence is written
};

// The stream's interleaved format, as the device mixes it.
struct MixFormat {
  SampleKind kind = SampleKind::Float32;
  std::uint32_t sample_rate = 48000;  // frames per second; 0 when unknown
  std::uint16_t channels = 1;
  std::uint16_t bytes_per_sample = 4;
  std::uint32_t block_align() const {
    return std::uint32_t{channels} * bytes_per_sample;
  }
};

// One active render device.
struct DeviceEntry {
  std::string id;                   // stable endpoint id
  std::optional<std::string> name;  // friendly name, when it has one
};

enum class WaitResult { Signalled, TimedOut, Failed };

// A render stream opened on one device. The device keeps a buffer of
// buffer_frames(); the device consumes it from the front and signals after
// each period. Owned and called by one render thread; does I/O.
class RenderStream {
 public:
  virtual ~RenderStream() = default;

  virtual MixFormat mix_format() const = 0;
  // Returns the device buffer's size in frames (at least one period).
  virtual std::uint32_t buffer_frames() const = 0;
  // Starts consumption. Fails with StreamFailed.
  [[nodiscard]] virtual Result<void> start() = 0;
  // Waits for the device's period signal for at most `timeout`.
  virtual WaitResult wait(std::chrono::milliseconds timeout) = 0;
  // Returns the frames written but not yet consumed. Fails with
  // NotStarted or StreamFailed.
  [[nodiscard]] virtual Result<std::uint32_t> padding() = 0;
  // Returns room for `frames` frames (at most buffer_frames() − padding()),
  // or null when that is not free; release_buffer() hands it to the device.
  virtual std::uint8_t* get_buffer(std::uint32_t frames) = 0;
  virtual void release_buffer(std::uint32_t frames) = 0;
  // Stops consumption; what was written and not played is dropped.
  virtual void stop() = 0;
};

// The render devices of the sound server. Safe to call from any thread.
class AudioEndpoints {
 public:
  virtual ~AudioEndpoints() = default;

  // Returns the active render devices in the server's order. Fails with
  // NoSession.
  [[nodiscard]] virtual Result<std::vector<DeviceEntry>>
  list_render_devices() = 0;
  // Opens a stream on the device `id` with a buffer of at least
  // `min_buffer`. Fails with NoSession, DeviceNotFound, NoFormat or
  // StreamFailed.
  [[nodiscard]] virtual Result<std::unique_ptr<RenderStream>> open(
      std::string_view id, std::chrono::milliseconds min_buffer) = 0;
  // The same on the console's default render device; fails with
  // NoDefaultDevice instead of DeviceNotFound.
  [[nodiscard]] virtual Result<std::unique_ptr<RenderStream>> open_default(
      std::chrono::milliseconds min_buffer) = 0;
};

}  // namespace platform::audio
