// Render devices of the PipeWire session: its Audio/Sink nodes, with a
// stream per opened device that behaves like a shared-mode device buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/audio/render_endpoint.h"

namespace platform::audio {

// Maps a SPA audio format id to the kind of samples the stream writes: F32
// (any layout or byte order of it) is float, S16 is 16-bit, the rest other.
SampleKind sample_kind_of_spa_format(std::uint32_t spa_format);

// Frames of the device buffer: max(`min_buffer`, 2 × `quantum`) at `rate`,
// so one graph cycle never finds it empty.
std::uint32_t device_buffer_frames(std::chrono::milliseconds min_buffer,
                                   std::uint32_t quantum, std::uint32_t rate);

// Each call connects to the session named by the environment
// (PIPEWIRE_REMOTE / XDG_RUNTIME_DIR) on its own; nothing is kept between
// calls. Safe from any thread.
class PipeWireEndpoints : public AudioEndpoints {
 public:
  PipeWireEndpoints();

  Result<std::vector<DeviceEntry>> list_render_devices() override;
  // Returns the node.name of the console's default sink. Fails with
  // NoSession or NoDefaultDevice.
  [[nodiscard]] Result<std::string> default_device_id();
  // Targets the sink by its node.name.
  Result<std::unique_ptr<RenderStream>> open(
      std::string_view id, std::chrono::milliseconds min_buffer) override;
  // Leaves the target to the session manager, which links the stream to
  // the default sink and moves it there when its sink goes away.
  Result<std::unique_ptr<RenderStream>> open_default(
      std::chrono::milliseconds min_buffer) override;

 private:
  Result<std::unique_ptr<RenderStream>> open_sink(
      std::optional<std::string_view> id, std::chrono::milliseconds min_buffer);
};

}  // namespace platform::audio
