/*
 * Backs the render stream interface with memory, so a test plays the part of the hardware. Streams
 * keep no state of their own: position, flags and written bytes live in the shared FakeDevice
 * under its mutex. Opening leaves the buffer full, consume() makes room and signals, and the
 * stream then waits, asks for padding, takes a staging buffer and releases it into the written
 * bytes. One condition variable serves both sides.
 */
#include "platform/audio/fake_endpoints.h"

namespace platform::audio {

class FakeStream : public RenderStream {
 public:
  explicit FakeStream(std::shared_ptr<FakeDevice> device)
      : device_(std::move(device)) {}
  ~FakeStream() override {
    std::lock_guard lock(device_->mutex_);
    device_->open_ = false;
    device_->started_ = false;
  }

  MixFormat mix_format() const override { return device_->config_.format; }
  std::uint32_t buffer_frames() const override {
    return device_->config_.buffer_frames;
  }
  Result<void> start() override {
    std::lock_guard lock(device_->mutex_);
    device_->started_ = true;
    device_->changed_.notify_all();
    return {};
  }
  WaitResult wait(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(device_->mutex_);
    // Starts and writes notify the same variable, so the predicate filters those wake-ups out. A
    // signal raised before this call returns at once, and several consume() calls before one
    // wait() collapse into a single signal.
    if (!device_->changed_.wait_for(lock, timeout,
                                    [&] { return device_->signalled_; })) {
      return WaitResult::TimedOut;
    }
    device_->signalled_ = false;  // auto-reset, like the device's event
    return WaitResult::Signalled;
  }
  Result<std::uint32_t> padding() override {
    std::lock_guard lock(device_->mutex_);
    if (!device_->started_) return tl::unexpected(AudioError::NotStarted);
    if (device_->config_.fail_padding) {
      return tl::unexpected(AudioError::StreamFailed);
    }
    return device_->padding_;
  }
  std::uint8_t* get_buffer(std::uint32_t frames) override {
    std::lock_guard lock(device_->mutex_);
    if (frames + device_->padding_ > device_->config_.buffer_frames) {
      return nullptr;
    }
    // Filled with a non-zero pattern, so bytes the caller leaves untouched show up in written()
    // instead of passing for silence. The pointer holds until the next get_buffer().
    device_->staging_.assign(
        std::size_t{frames} * device_->config_.format.block_align(), 0xA5);
    return device_->staging_.data();
  }
  void release_buffer(std::uint32_t frames) override {
    {
      std::lock_guard lock(device_->mutex_);
      const std::size_t bytes =
          std::size_t{frames} * device_->config_.format.block_align();
      // `frames` must not exceed the last get_buffer() request, or this range runs past the end of
      // staging_.
      device_->written_.insert(device_->written_.end(),
                               device_->staging_.begin(),
                               device_->staging_.begin() + bytes);
      device_->padding_ += frames;
    }
    device_->changed_.notify_all();
  }
  void stop() override {
    std::lock_guard lock(device_->mutex_);
    device_->started_ = false;
  }

 private:
  std::shared_ptr<FakeDevice> device_;
};

void FakeDevice::consume(std::uint32_t frames) {
  {
    std::lock_guard lock(mutex_);
    // Clamped because the count is unsigned: consuming 480 frames with 100 queued leaves 0 rather
    // than wrapping. The stream is signalled even then.
    padding_ -= std::min(frames, padding_);
    signalled_ = true;
  }
  changed_.notify_all();
}

bool FakeDevice::wait_written(std::size_t bytes,
                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Counts bytes over the device's whole life, across streams, and may return with more than asked
  // for.
  return changed_.wait_for(lock, timeout,
                           [&] { return written_.size() >= bytes; });
}

bool FakeDevice::wait_started(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return started_; });
}

std::vector<std::uint8_t> FakeDevice::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

int FakeDevice::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

bool FakeDevice::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

Result<std::vector<DeviceEntry>> FakeEndpoints::list_render_devices() {
  std::vector<DeviceEntry> out;
  for (const auto& d : devices_)
    out.push_back({d->config().id, d->config().name});
  return out;
}

Result<std::unique_ptr<RenderStream>> FakeEndpoints::open(
    std::string_view id, std::chrono::milliseconds) {
  for (const auto& d : devices_) {
    // With duplicate ids the first listed device wins.
    if (d->config().id == id) return open_device(d);
  }
  return tl::unexpected(AudioError::DeviceNotFound);
}

Result<std::unique_ptr<RenderStream>> FakeEndpoints::open_default(
    std::chrono::milliseconds) {
  if (devices_.empty()) return tl::unexpected(AudioError::NoDefaultDevice);
  return open_device(devices_.front());
}

Result<std::unique_ptr<RenderStream>> FakeEndpoints::open_device(
    const std::shared_ptr<FakeDevice>& device) {
  std::lock_guard lock(device->mutex_);
  if (device->config_.fail_open)
    return tl::unexpected(AudioError::StreamFailed);
  device->open_ = true;
  // No room until the test consumes: with 480 frames, consume(160) lets get_buffer() grant up to
  // 160.
  device->padding_ = device->config_.buffer_frames;
  ++device->opens_;
  return std::make_unique<FakeStream>(device);
}

}  // namespace platform::audio
