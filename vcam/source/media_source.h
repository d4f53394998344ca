// The virtual camera's media source: one NV12 video stream in four formats,
// announced as a video-capture device named "Vantorelix Camera", fed from
// the frame ring.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/mf/media_source.h"
#include "plugin/ring/frame_ring_format.h"
#include "vcam/ring/frame_ring_reader.h"
#include "vcam/source/pacing_clock.h"

namespace vantorelix::winmf {

using platform::com::GUID;
using platform::com::HRESULT;

inline constexpr const char* kFriendlyName = "Vantorelix Camera";

class VantorelixMediaStream;

// Returns a new NV12 media type of `width` × `height` at `fps` frames per
// second, with every attribute the camera's formats carry.
HRESULT CreateNv12MediaType(std::uint32_t width, std::uint32_t height,
                            std::uint32_t fps,
                            platform::mf::IMFMediaType** out);

// The source: built by the class factory or an activation object, driven by
// the camera service from any thread. Reference counted; the stream it owns
// holds a reference to it until Shutdown, which the camera service (or the
// last Release) calls. All state sits behind one mutex that is never held
// while an event queue is called.
class VantorelixMediaSource final
    : public platform::mf::IMFMediaSourceEx,
      public platform::mf::IMFGetService,
      public platform::mf::IKsControl,
      public platform::mf::IMFSampleAllocatorControl {
 public:
  // Builds a source paced by `clock` (the monotonic clock when null). A
  // part that cannot be built leaves the source answering MF_E_SHUTDOWN
  // where it needs that part. Null only when out of memory.
  static VantorelixMediaSource* Create(
      std::shared_ptr<PacingClock> clock = nullptr);

  VantorelixMediaSource(const VantorelixMediaSource&) = delete;
  VantorelixMediaSource& operator=(const VantorelixMediaSource&) = delete;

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
  // IMFMediaSource
  HRESULT GetCharacteristics(std::uint32_t* characteristics) override;
  HRESULT CreatePresentationDescriptor(
      platform::mf::IMFPresentationDescriptor** descriptor) override;
  HRESULT Start(platform::mf::IMFPresentationDescriptor* descriptor,
                const GUID* time_format,
                const platform::mf::PropVariant* start_position) override;
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Shutdown() override;
  // IMFMediaSourceEx
  HRESULT GetSourceAttributes(platform::mf::IMFAttributes** out) override;
  HRESULT GetStreamAttributes(std::uint32_t stream_id,
                              platform::mf::IMFAttributes** out) override;
  HRESULT SetD3DManager(platform::com::IUnknown* manager) override;
  // IMFGetService
  HRESULT GetService(const GUID& service, const GUID& iid, void** out) override;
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
  // IMFSampleAllocatorControl
  HRESULT SetDefaultAllocator(std::uint32_t output_stream_id,
                              platform::com::IUnknown* allocator) override;
  HRESULT GetAllocatorUsage(
      std::uint32_t output_stream_id, std::uint32_t* input_stream_id,
      platform::mf::MFSampleAllocatorUsage* usage) override;

  // Makes the source's attributes exactly `from`'s items, then sets the
  // source type again. For the activation object; results not reported.
  void AdoptAttributes(platform::mf::IMFAttributes* from);

  // For the stream: the frame rate its pacing uses (15..60, else 30).
  std::uint32_t PacingFrameRate();
  // For the stream: builds one sample of the current format under the
  // mutex: the slate under privacy, else the newest ring frame copied or
  // scaled, else the placeholder.
  HRESULT BuildSample(platform::mf::IMFSample** out);

 private:
  explicit VantorelixMediaSource(std::shared_ptr<PacingClock> clock);
  ~VantorelixMediaSource();

  void Construct();
  // Both run under the mutex.
  void ApplyRequestedMediaType(platform::mf::IMFPresentationDescriptor* pd);
  void RefreshCurrentMediaType();
  void ApplyType(platform::mf::IMFMediaType* type);
  // Draws the sample's picture; under the mutex.
  void Draw(std::uint8_t* dst, std::uint32_t pitch, std::uint32_t w,
            std::uint32_t h, bool privacy, bool ring_frame);
  HRESULT DrawIntoAllocatorSample(std::uint32_t w, std::uint32_t h,
                                  bool privacy, bool ring_frame,
                                  platform::mf::IMFSample** out);

  std::atomic<std::uint32_t> refs_{1};
  const std::shared_ptr<PacingClock> clock_;
  std::mutex mutex_;
  bool shutdown_ = false;
  bool started_ = false;
  std::uint32_t width_ = 1280, height_ = 720;
  std::uint32_t frame_rate_ = 30, pacing_frame_rate_ = 30;
  std::uint64_t placeholder_counter_ = 0;
  platform::com::ComPtr<platform::mf::IMFMediaEventQueue> event_queue_;
  platform::com::ComPtr<platform::mf::IMFAttributes> source_attributes_;
  platform::com::ComPtr<platform::mf::IMFAttributes> stream_attributes_;
  platform::com::ComPtr<platform::mf::IMFPresentationDescriptor>
      presentation_descriptor_;
  platform::com::ComPtr<platform::mf::IMFStreamDescriptor> stream_descriptor_;
  platform::com::ComPtr<VantorelixMediaStream> stream_;
  platform::com::ComPtr<platform::com::IUnknown> device_manager_;
  platform::com::ComPtr<platform::mf::IMFVideoSampleAllocatorEx> allocator_;
  vcam::ring::FrameRingReader ring_reader_;
  std::vector<std::uint8_t> frame_buffer_;
  plugin::ring::FrameRingSlotHeader frame_header_{};
};

}  // namespace vantorelix::winmf
