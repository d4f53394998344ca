/*
 * Carries 16-bit samples from the pushing threads to a render device. PushSamples converts them to
 * floats and queues them under the mutex; the render thread asks the stream how much room it has,
 * lets FillScratch make that many frames from the queue at the device's rate, and copies them to
 * each channel. Start and Stop control the thread, and atomics carry the stop, running and mute
 * flags and the source rate between threads without the lock.
 */
#include "plugin/audio/audio_output.h"

#include <algorithm>
#include <cstring>

#include "core/common/thread_name.h"
#include "platform/audio/thread_priority.h"

namespace vx_texture {

namespace audio = platform::audio;

namespace {

// The shared-mode buffer asked of the device.
constexpr std::chrono::milliseconds BUFFER_DURATION{20};
constexpr std::chrono::milliseconds WAIT_TIMEOUT{50};
constexpr float FADE_FACTOR = 0.92f;

std::error_code launch_thread(std::thread& thread, std::function<void()> body) {
  try {
    thread = std::thread(std::move(body));
    return {};
  } catch (const std::system_error& e) {
    return e.code();
  }
}

}  // namespace

std::vector<RenderDeviceInfo> EnumerateRenderDevices(
    audio::AudioEndpoints& endpoints) {
  auto list = endpoints.list_render_devices();
  if (!list) return {};
  std::vector<RenderDeviceInfo> out;
  out.reserve(list->size());
  for (auto& d : *list) {
    RenderDeviceInfo info;
    info.id = std::move(d.id);
    info.name = d.name.value_or("Windows Audio Output");
    info.is_virtual_cable = IsVirtualCableName(info.name);
    out.push_back(std::move(info));
  }
  return out;
}

bool IsVirtualCableName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view marker : {"cable input", "vb-audio", "voicemeeter",
                                  "virtual audio", "vantorelix"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Only the first cable is tried: when Start fails on it, its error is returned and no other cable
// follows.
tl::expected<std::string, std::error_code> AutoStartOnVirtualCable(
    AudioOutput& output) {
  for (const RenderDeviceInfo& d : EnumerateRenderDevices(output.endpoints())) {
    if (d.is_virtual_cable) return output.Start(d.id, d.name);
  }
  return std::string();
}

AudioOutput::AudioOutput(std::shared_ptr<audio::AudioEndpoints> endpoints,
                         ThreadLauncher launch)
    : endpoints_(std::move(endpoints)),
      launch_(launch ? std::move(launch) : ThreadLauncher(launch_thread)) {}

AudioOutput::~AudioOutput() { Stop(); }

tl::expected<std::string, std::error_code> AudioOutput::Start(
    std::string_view device_id, std::string_view device_name) {
  // The old thread has to be joined first: it reads device_id_ without a lock, and assigning to a
  // joinable std::thread would end the program.
  Stop();
  {
    std::lock_guard lock(mutex_);
    fifo_.clear();
  }
  stop_requested_ = false;
  device_id_ = device_id;
  device_name_ =
      device_name.empty() ? "Windows Default Audio Output" : device_name;
  // Set before the launch, because a thread that fails to open a device clears it at once and a
  // later write here would undo that.
  running_ = true;
  if (std::error_code ec = launch_(thread_, [this] { AudioRenderThread(); })) {
    // Nothing will drain the FIFO: pushes must be ignored again.
    running_ = false;
    return tl::unexpected(ec);
  }
  return "Audio output active -> " + device_name_;
}

void AudioOutput::Stop() {
  stop_requested_ = true;
  // Turns new pushes away before the queue is emptied below. The joinable check lets Stop run
  // twice or without a Start.
  running_ = false;
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  fifo_.clear();
}

void AudioOutput::SetPrivacyMute(bool on) {
  // The flag goes first: in the other order, a push between the two steps would leave samples to
  // be played after unmuting.
  privacy_muted_ = on;
  if (on) {
    std::lock_guard lock(mutex_);
    fifo_.clear();
  }
}

void AudioOutput::PushSamples(const std::int16_t* samples, std::size_t length,
                              std::uint32_t sample_rate) {
  if (!running_ || privacy_muted_ || samples == nullptr || length < 2) return;
  if (sample_rate >= 8000 && sample_rate <= 192000) source_rate_ = sample_rate;
  const std::size_t n = length / 2;
  std::lock_guard lock(mutex_);
  // The oldest samples make room: 4700 queued and 480 new are 5180, so 380 go. When n alone
  // reaches the limit, the whole old queue goes and the push is still queued in full.
  if (fifo_.size() + n > FIFO_MAX_SAMPLES) {
    const std::size_t drop = fifo_.size() + n - FIFO_MAX_SAMPLES;
    if (drop >= fifo_.size()) {
      fifo_.clear();
    } else {
      fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<long>(drop));
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    fifo_.push_back(static_cast<float>(samples[i]) / 32768.0f);
  }
}

std::size_t AudioOutput::queued_samples() const {
  std::lock_guard lock(mutex_);
  return fifo_.size();
}

// phase_ is the position between the first two queued samples, and step the source samples per
// output frame, such as 44100 / 48000 = 0.91875. The lock is held throughout, so pushes wait
// meanwhile.
void AudioOutput::FillScratch(std::uint32_t n, bool muted, double step) {
  std::lock_guard lock(mutex_);
  std::uint32_t i = 0;
  if (!muted && step == 1.0 && phase_ == 0.0) {
    // At the mix rate each frame is the next sample as it is (a + (b - a) *
    // 0), and the phase stays 0: copied in bulk, the fade after.
    const auto m =
        static_cast<std::uint32_t>(std::min<std::size_t>(n, fifo_.size()));
    std::copy_n(fifo_.begin(), m, scratch_.begin());
    fifo_.erase(fifo_.begin(), fifo_.begin() + m);
    if (m > 0) last_ = scratch_[m - 1];
    i = m;
  }
  for (; i < n; ++i) {
    if (muted || fifo_.empty()) {
      last_ *= FADE_FACTOR;
    } else {
      // A phase left over from a FIFO that ran dry would extrapolate past the
      // second sample; catch up first, so the phase lies between a and b.
      while (phase_ >= 1.0 && fifo_.size() > 1) {
        fifo_.pop_front();
        phase_ -= 1.0;
      }
      // With 0.2 and 0.4 queued, phase 0 and a step of 0.5, the frames are 0.2 and 0.3, then 0.2
      // is dropped. A last lone sample is held, as b equals a.
      const double a = fifo_[0];
      const double b = fifo_.size() > 1 ? fifo_[1] : fifo_[0];
      last_ = static_cast<float>(a + (b - a) * phase_);
      phase_ += step;
      while (phase_ >= 1.0 && !fifo_.empty()) {
        fifo_.pop_front();
        phase_ -= 1.0;
      }
    }
    scratch_[i] = last_;
  }
}

void AudioOutput::AudioRenderThread() {
  // Threads the sound server's client makes for the stream inherit this
  // thread's name and priority: its data thread must be time-critical too,
  // and have a name of its own.
  core::set_thread_name("vx-audio-pw");
  audio::raise_to_time_critical();
  audio::Result<std::unique_ptr<audio::RenderStream>> opened =
      tl::unexpected(audio::AudioError::DeviceNotFound);
  if (!device_id_.empty())
    opened = endpoints_->open(device_id_, BUFFER_DURATION);
  // A device that is gone falls back to the default one.
  if (!opened) opened = endpoints_->open_default(BUFFER_DURATION);
  if (!opened) return ReleaseRenderState(nullptr);
  core::set_thread_name("vx-audio-render");
  std::unique_ptr<audio::RenderStream> stream = std::move(*opened);
  const std::uint32_t buffer = stream->buffer_frames();
  if (buffer == 0) return ReleaseRenderState(std::move(stream));
  const audio::MixFormat format = stream->mix_format();
  const std::uint32_t block = format.block_align();
  const double mix_rate = format.sample_rate != 0 ? format.sample_rate : 48000;
  if (!stream->start()) return ReleaseRenderState(std::move(stream));
  scratch_.assign(buffer, 0.0f);
  last_ = 0.0f;
  phase_ = 0.0;

  while (!stop_requested_) {
    const audio::WaitResult w = stream->wait(WAIT_TIMEOUT);
    if (stop_requested_ || w == audio::WaitResult::Failed) break;
    const auto padding = stream->padding();
    if (!padding) break;
    // A full buffer has no room, and the check also keeps the unsigned subtraction below from
    // wrapping.
    if (*padding >= buffer) continue;
    const std::uint32_t n = buffer - *padding;
    std::uint8_t* out = stream->get_buffer(n);
    if (out == nullptr) continue;
    if (scratch_.size() < n) scratch_.resize(n);
    const bool muted = privacy_muted_;
    const double step = source_rate_.load() / mix_rate;
    FillScratch(n, muted, step);

    switch (format.kind) {
      case audio::SampleKind::Float32:
        if (format.channels == 1) {
          std::memcpy(out, scratch_.data(), std::size_t{n} * 4);
          break;
        }
        // Each channel gets the same sample: with 8-byte stereo frames, channel 1 of frame 3 lies
        // at 3 * 8 + 4 = 28.
        for (std::uint32_t i = 0; i < n; ++i) {
          for (std::uint16_t c = 0; c < format.channels; ++c) {
            std::memcpy(out + std::size_t{i} * block + c * 4u, &scratch_[i], 4);
          }
        }
        break;
      case audio::SampleKind::Int16:
        for (std::uint32_t i = 0; i < n; ++i) {
          // Clamped first because converting an out-of-range float to an integer is undefined; 0.5
          // becomes 16383.
          const auto v = static_cast<std::int16_t>(
              std::clamp(scratch_[i], -1.0f, 1.0f) * 32767.0f);
          for (std::uint16_t c = 0; c < format.channels; ++c) {
            std::memcpy(out + std::size_t{i} * block + c * 2u, &v, 2);
          }
        }
        break;
      // A sample kind not handled above gets silence, while FillScratch has still drained the
      // queue as usual.
      case audio::SampleKind::Other:
        std::memset(out, 0, std::size_t{n} * block);
        break;
    }
    stream->release_buffer(n);
  }
  ReleaseRenderState(std::move(stream));
}

// Each way out of the render thread ends here, so running_ also drops when the device fails
// without a Stop, and pushes are ignored until the next Start.
void AudioOutput::ReleaseRenderState(
    std::unique_ptr<audio::RenderStream> stream) {
  if (stream) stream->stop();
  stream.reset();
  running_ = false;
}

}  // namespace vx_texture
