// The virtual camera's one video stream: paces sample requests to the
// source's frame rate and delivers each sample as an MEMediaSample event.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/com/com_ptr.h"
#include "platform/mf/media_source.h"
#include "vcam/source/pacing_clock.h"

namespace vantorelix::winmf {

using platform::com::GUID;
using platform::com::HRESULT;

class VantorelixMediaSource;

// Made and owned by VantorelixMediaSource, which it references until it is
// shut down; called by the camera service from any thread. Its mutex is
// never held while waiting, while a sample is built or while its event
// queue is called.
class VantorelixMediaStream final : public platform::mf::IMFMediaStream2,
                                    public platform::mf::IKsControl {
 public:
  // Null when out of memory; a stream without its event queue answers
  // MF_E_SHUTDOWN.
  static VantorelixMediaStream* Create(
      VantorelixMediaSource* source,
      platform::mf::IMFStreamDescriptor* descriptor,
      std::shared_ptr<PacingClock> clock);

  VantorelixMediaStream(const VantorelixMediaStream&) = delete;
  VantorelixMediaStream& operator=(const VantorelixMediaStream&) = delete;

  // IUnknown
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  // IMFMediaEventGenerator
  HRESULT GetEvent(std::uint32_t flags,
                   platform::mf::IMFMediaEvent** event) override;
  HRESULT BeginGetEvent(platform::mf::IMFAsyncCallback* callback,
                        platform::com::IUnknown* state) override;
  HRESULT EndGetEvent(platform::mf::IMFAsyncResult* result,
                      platform::mf::IMFMediaEvent** event) override;
  HRESULT QueueEvent(platform::mf::MediaEventType type,
                     const GUID& extended_type, HRESULT status,
                     const platform::mf::PropVariant* value) override;
  // IMFMediaStream
  HRESULT GetMediaSource(platform::mf::IMFMediaSource** out) override;
  HRESULT GetStreamDescriptor(platform::mf::IMFStreamDescriptor** out) override;
  HRESULT RequestSample(platform::com::IUnknown* token) override;
  // IMFMediaStream2
  HRESULT SetStreamState(platform::mf::MF_STREAM_STATE state) override;
  HRESULT GetStreamState(platform::mf::MF_STREAM_STATE* state) override;
  // IKsControl
  HRESULT KsProperty(void* property, std::uint32_t property_length, void* data,
                     std::uint32_t data_length,
                     std::uint32_t* bytes_returned) override;
  HRESULT KsMethod(void* method, std::uint32_t method_length, void* data,
                   std::uint32_t data_length,
                   std::uint32_t* bytes_returned) override;
  HRESULT KsEvent(void* event, std::uint32_t event_length, void* data,
                  std::uint32_t data_length,
                  std::uint32_t* bytes_returned) override;

  // For the source: running from now, MEStreamStarted with `start_position`
  // (the system time when null or empty).
  HRESULT StartStream(const platform::mf::PropVariant* start_position);
  // For the source's Stop: stopped, MEStreamStopped.
  void StopStream();
  // For the source's Shutdown: stops, drops the source and shuts the queue.
  void ShutdownStream();

 private:
  VantorelixMediaStream(VantorelixMediaSource* source,
                        platform::mf::IMFStreamDescriptor* descriptor,
                        std::shared_ptr<PacingClock> clock);
  ~VantorelixMediaStream();

  std::atomic<std::uint32_t> refs_{1};
  const std::shared_ptr<PacingClock> clock_;
  std::mutex mutex_;
  bool shutdown_ = false;
  platform::mf::MF_STREAM_STATE state_ = platform::mf::MF_STREAM_STATE_STOPPED;
  std::int64_t deadline_ns_ = 0;  // next sample due; 0 = none yet
  std::shared_ptr<PacingTimer> timer_;
  platform::com::ComPtr<VantorelixMediaSource> source_;
  platform::com::ComPtr<platform::mf::IMFStreamDescriptor> descriptor_;
  platform::com::ComPtr<platform::mf::IMFMediaEventQueue> event_queue_;
};

// The system error 1170 (property set not found) every kernel-streaming
// request is answered with.
inline constexpr HRESULT kKsNotFound = platform::com::make_hresult(0x80070492);

}  // namespace vantorelix::winmf
