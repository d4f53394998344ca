// A render device in memory for exact tests: the test decides when the
// device consumes frames, and reads back every frame the stream wrote.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/audio/render_endpoint.h"

namespace platform::audio {

// Shared by the fake endpoints, their streams and the test; every method is
// safe from any thread.
class FakeDevice {
 public:
  struct Config {
    std::string id = "fake-device";
    std::optional<std::string> name = "Fake Output";
    MixFormat format{};
    std::uint32_t buffer_frames = 480;
    bool fail_open = false;     // open() fails with StreamFailed
    bool fail_padding = false;  // padding() fails once started
  };
  explicit FakeDevice(Config config) : config_(std::move(config)) {}

  const Config& config() const { return config_; }

  // The device plays `frames` frames from the front of its buffer and
  // signals the stream.
  void consume(std::uint32_t frames);
  // Waits until the stream has written `bytes` bytes in all; false after
  // `timeout`.
  bool wait_written(std::size_t bytes, std::chrono::milliseconds timeout);
  // Every byte the stream released, in order.
  std::vector<std::uint8_t> written() const;
  // Waits until a stream has been opened and started; false after
  // `timeout`. A stream opens with its buffer full, so it writes nothing
  // until the test consumes.
  bool wait_started(std::chrono::milliseconds timeout);
  // Streams opened so far, and whether one is open now.
  int opens() const;
  bool is_open() const;

 private:
  friend class FakeStream;
  friend class FakeEndpoints;
  Config config_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t padding_ = 0;
  bool signalled_ = false;
  bool open_ = false;
  bool started_ = false;
  int opens_ = 0;
  std::vector<std::uint8_t> staging_;
  std::vector<std::uint8_t> written_;
};

class FakeEndpoints : public AudioEndpoints {
 public:
  // `devices` in listing order; the first is the default.
  explicit FakeEndpoints(std::vector<std::shared_ptr<FakeDevice>> devices)
      : devices_(std::move(devices)) {}

  Result<std::vector<DeviceEntry>> list_render_devices() override;
  Result<std::unique_ptr<RenderStream>> open(
      std::string_view id, std::chrono::milliseconds min_buffer) override;
  Result<std::unique_ptr<RenderStream>> open_default(
      std::chrono::milliseconds min_buffer) override;

 private:
  Result<std::unique_ptr<RenderStream>> open_device(
      const std::shared_ptr<FakeDevice>& device);
  std::vector<std::shared_ptr<FakeDevice>> devices_;
};

}  // namespace platform::audio
