/*
 * Runs a live Media Foundation video source from construction to shutdown. Construct builds the
 * event queue, attribute stores, descriptors and stream once; Start and Stop queue the source's
 * events and drive the stream; BuildSample paints one NV12 sample per call. A requested type
 * travels from Start through ApplyRequestedMediaType into the size and rate members and the
 * source's own type handler, which BuildSample reads again for each sample. mutex_ guards the
 * shared state, and the private type and drawing helpers expect their caller to hold it. Shutdown
 * empties the members, after which the methods that need them answer MF_E_SHUTDOWN.
 */
#include "vcam/source/media_source.h"

#include <cstring>

#include "platform/shm/ring_path.h"
#include "vcam/source/media_stream.h"
#include "vcam/source/nv12_draw.h"
#include "vcam/source/queue_forwarding.h"
#include "vcam/source/server_object_count.h"

namespace vantorelix::winmf {

using namespace platform::mf;
using platform::com::ComPtr;
using platform::com::E_NOINTERFACE;
using platform::com::E_POINTER;
using platform::com::failed;
using platform::com::IUnknown;
using platform::com::S_OK;
using platform::com::succeeded;

// The source's constructor adds one and its destructor takes it off, so a value above an earlier
// reading means an object is still referenced somewhere.
std::atomic<std::int32_t> ServerObjectCount{0};

namespace {

struct Format {
  std::uint32_t width, height, fps;
};
// The first row is also the default: Construct makes it the current type and sets the size and
// rate members to match. Construct writes the row count as a plain 4 in its arrays, loop and
// descriptor call, so a new row needs those changed too.
constexpr Format kFormats[] = {
    {1280, 720, 30}, {1280, 720, 60}, {1920, 1080, 30}, {1920, 1080, 60}};

// Both limits are inclusive: 640x360, 642x362 and 1920x1080 pass, 1281x720 does not. The upper
// limits keep w * h * 3 / 2 at 3,110,400 or less, so the 32-bit sizes computed for samples cannot
// overflow.
bool SizeAccepted(std::uint32_t w, std::uint32_t h) {
  // Odd sizes would make the chroma rows end one byte past the sample.
  return w >= 640 && w <= 1920 && h >= 360 && h <= 1080 && w % 2 == 0 &&
         h % 2 == 0;
}

// A rate outside 15 to 60 becomes 30. The result is therefore never 0, which BuildSample relies on
// when it divides by it.
std::uint32_t SampleRate(std::uint32_t fps) {
  return fps >= 15 && fps <= 60 ? fps : 30;
}

// Runs on both the stream's attribute store and its stream descriptor, so a client reads the same
// five values from either.
void SetStreamAttributes(IMFAttributes* a) {
  a->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, PINNAME_VIDEO_CAPTURE);
  a->SetUINT32(MF_DEVICESTREAM_STREAM_ID, 0);
  a->SetUINT32(MF_DEVICESTREAM_FRAMESERVER_SHARED, 1);
  a->SetUINT32(MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, 1);
  a->SetUINT32(MF_DEVICESTREAM_MAX_FRAME_BUFFERS, 2);
}

// One refusal shared by properties, methods and events. The byte count is optional; when given it
// is zeroed, so the caller does not read a stale length.
HRESULT KsAnswer(std::uint32_t* bytes_returned) {
  if (bytes_returned) *bytes_returned = 0;
  return kKsNotFound;
}

}  // namespace

// On success the caller owns the one reference in `out`; on failure `out` holds null. The sizes
// and rates are not range-checked here. The largest of kFormats, 1920x1080 at 60, gives a bit rate
// of 1,492,992,000, which still fits the 32-bit attribute.
HRESULT CreateNv12MediaType(std::uint32_t width, std::uint32_t height,
                            std::uint32_t fps, IMFMediaType** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ComPtr<IMFMediaType> t;
  HRESULT hr = MFCreateMediaType(t.put());
  // NV12 is a full luma plane followed by a half-height plane of interleaved chroma, hence 3 / 2:
  // 1280x720 takes 921,600 + 460,800 = 1,382,400 bytes.
  const std::uint32_t size = width * height * 3 / 2;
  // Keeps the first failure. The argument is evaluated before the call, so the setters after a
  // failed one still run, but their results no longer change hr.
  auto step = [&hr](HRESULT r) {
    if (succeeded(hr)) hr = r;
  };
  if (succeeded(hr)) {
    step(t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video));
    step(t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12));
    step(MFSetAttributeSize(t.get(), MF_MT_FRAME_SIZE, width, height));
    step(MFSetAttributeRatio(t.get(), MF_MT_FRAME_RATE, fps, 1));
    step(MFSetAttributeRatio(t.get(), MF_MT_FRAME_RATE_RANGE_MIN, 15, 1));
    // The range ends at the type's own rate, so a 30 type states 15 to 30 and a 60 type 15 to 60.
    step(MFSetAttributeRatio(t.get(), MF_MT_FRAME_RATE_RANGE_MAX, fps, 1));
    step(MFSetAttributeRatio(t.get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1));
    step(t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive));
    step(t->SetUINT32(MF_MT_DEFAULT_STRIDE, width));
    step(t->SetUINT32(MF_MT_SAMPLE_SIZE, size));
    // Bits per second of uncompressed video: 1,382,400 bytes * 30 * 8 = 331,776,000 for 1280x720
    // at 30.
    step(t->SetUINT32(MF_MT_AVG_BITRATE, fps * size * 8));
    step(t->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, 1));
    step(t->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1));
  }
  if (failed(hr)) return hr;
  // The two colour attributes are not required: their results are ignored and the type is handed
  // out even if they fail. They bring the 13 items set above to 15.
  t->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT709);
  t->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235);
  *out = t.detach();
  return S_OK;
}

// Returns the object with the single reference that refs_ starts at, so the caller takes it over
// without adding another. Construct reports nothing, which is why an incomplete source is returned
// like a complete one.
VantorelixMediaSource* VantorelixMediaSource::Create(
    std::shared_ptr<PacingClock> clock) {
  auto* s = new (std::nothrow)
      VantorelixMediaSource(clock ? std::move(clock) : MonotonicPacingClock());
  if (s) s->Construct();
  return s;
}

VantorelixMediaSource::VantorelixMediaSource(std::shared_ptr<PacingClock> clock)
    : clock_(std::move(clock)) {
  ServerObjectCount.fetch_add(1);
}

VantorelixMediaSource::~VantorelixMediaSource() {
  ServerObjectCount.fetch_sub(1);
}

// Builds the parts in order of dependence and stops at the first failure, leaving the later
// members null for the public methods to test. mutex_ is held to the end and std::mutex is not
// recursive, so nothing called from here may call back into a method that locks it.
void VantorelixMediaSource::Construct() {
  std::lock_guard lock(mutex_);
  if (failed(MFCreateEventQueue(event_queue_.put()))) return;

  if (failed(MFCreateAttributes(source_attributes_.put(), 8))) return;
  source_attributes_->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE,
                              MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
  source_attributes_->SetString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME,
                                kFriendlyName);
  source_attributes_->SetUINT32(
      MF_VIRTUALCAMERA_PROVIDE_ASSOCIATED_CAMERA_SOURCES, 0);

  if (failed(MFCreateAttributes(stream_attributes_.put(), 8))) return;
  SetStreamAttributes(stream_attributes_.get());

  // raw only borrows the pointers. The references belong to types, which must outlive the calls
  // that read raw.
  ComPtr<IMFMediaType> types[4];
  IMFMediaType* raw[4];
  for (int i = 0; i < 4; ++i) {
    const Format& f = kFormats[i];
    if (failed(CreateNv12MediaType(f.width, f.height, f.fps, types[i].put())))
      return;
    raw[i] = types[i].get();
  }

  ComPtr<IMFStreamDescriptor> sd;
  // Identifier 0 is the one GetStreamAttributes and the allocator methods accept; they refuse
  // other numbers.
  if (failed(MFCreateStreamDescriptor(0, 4, raw, sd.put()))) return;
  SetStreamAttributes(sd.get());
  ComPtr<IMFMediaTypeHandler> handler;
  // Making the first type current gives RefreshCurrentMediaType something to read even when no
  // client picks a type.
  if (failed(sd->GetMediaTypeHandler(handler.put())) ||
      failed(handler->SetCurrentMediaType(raw[0])))
    return;

  stream_descriptor_ = sd;
  width_ = 1280;
  height_ = 720;
  frame_rate_ = pacing_frame_rate_ = 30;

  IMFStreamDescriptor* streams[] = {sd.get()};
  if (failed(MFCreatePresentationDescriptor(1, streams,
                                            presentation_descriptor_.put())))
    return;
  // Clones handed to clients start from this selection, and Start leaves a deselected stream
  // alone.
  presentation_descriptor_->SelectStream(0);

  stream_ = ComPtr<VantorelixMediaStream>::attach(
      VantorelixMediaStream::Create(this, sd.get(), clock_));
  if (!stream_) return;

  // The result is not examined. The source works without a ring: as long as no frame can be read,
  // BuildSample draws the placeholder.
  ring_reader_.OpenFrameRingReader(platform::shm::FrameRingName());
}

// Each interface is a separate base with its own address, so the cast must name the right base
// before the pointer becomes void*. IUnknown is reached through IMFMediaSourceEx every time, which
// gives clients one stable pointer to compare for identity. A refused interface leaves null in
// `out` and the count unchanged.
HRESULT VantorelixMediaSource::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  void* p = nullptr;
  if (iid == IUnknown::IID || iid == IMFMediaEventGenerator::IID ||
      iid == IMFMediaSource::IID || iid == IMFMediaSourceEx::IID)
    p = static_cast<IMFMediaSourceEx*>(this);
  else if (iid == IMFGetService::IID)
    p = static_cast<IMFGetService*>(this);
  else if (iid == IKsControl::IID)
    p = static_cast<IKsControl*>(this);
  else if (iid == IMFSampleAllocatorControl::IID)
    p = static_cast<IMFSampleAllocatorControl*>(this);
  *out = p;
  if (!p) return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

std::uint32_t VantorelixMediaSource::AddRef() {
  // Relaxed order is enough here, because a caller adding a reference already holds one.
  return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint32_t VantorelixMediaSource::Release() {
  // The release half publishes this thread's writes and the acquire half lets the thread that
  // reaches 0 see those of the others before it destroys the object.
  std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    Shutdown();
    delete this;
  }
  return left;
}

HRESULT VantorelixMediaSource::GetEvent(std::uint32_t flags,
                                        IMFMediaEvent** event) {
  // The four event methods share this shape: the helper receives the mutex, the flag and the
  // queue, and the lambda makes one call on the queue it is given. GetEvent may block, so mutex_
  // must not be held across it, or QueueEvent and Shutdown could not get in.
  return ForwardToQueue(
      mutex_, shutdown_, event_queue_,
      [&](IMFMediaEventQueue* q) { return q->GetEvent(flags, event); });
}

HRESULT VantorelixMediaSource::BeginGetEvent(IMFAsyncCallback* callback,
                                             IUnknown* state) {
  return ForwardToQueue(
      mutex_, shutdown_, event_queue_,
      [&](IMFMediaEventQueue* q) { return q->BeginGetEvent(callback, state); });
}

HRESULT VantorelixMediaSource::EndGetEvent(IMFAsyncResult* result,
                                           IMFMediaEvent** event) {
  return ForwardToQueue(
      mutex_, shutdown_, event_queue_,
      [&](IMFMediaEventQueue* q) { return q->EndGetEvent(result, event); });
}

HRESULT VantorelixMediaSource::QueueEvent(MediaEventType type,
                                          const GUID& extended_type,
                                          HRESULT status,
                                          const PropVariant* value) {
  return ForwardToQueue(
      mutex_, shutdown_, event_queue_, [&](IMFMediaEventQueue* q) {
        return q->QueueEventParamVar(type, extended_type, status, value);
      });
}

HRESULT VantorelixMediaSource::GetCharacteristics(
    std::uint32_t* characteristics) {
  if (!characteristics) return E_POINTER;
  *characteristics = MFMEDIASOURCE_IS_LIVE;
  return S_OK;
}

// The clone keeps a client's selecting and deselecting away from the source's own descriptor.
// Media Foundation clones a presentation descriptor shallowly, so the stream descriptor inside,
// with its type handler, is still the source's.
HRESULT VantorelixMediaSource::CreatePresentationDescriptor(
    IMFPresentationDescriptor** descriptor) {
  if (!descriptor) return E_POINTER;
  std::lock_guard lock(mutex_);
  if (shutdown_ || !presentation_descriptor_) return MF_E_SHUTDOWN;
  return presentation_descriptor_->Clone(descriptor);
}

// Size and rate are judged separately, and a missing or refused one keeps its previous value.
// After 1920x1080 at 60, a request for 1280x720 at 10 gives 1280x720 at 60.
void VantorelixMediaSource::ApplyType(IMFMediaType* type) {
  std::uint32_t w = 0, h = 0;
  if (succeeded(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &w, &h)) &&
      SizeAccepted(w, h)) {
    width_ = w;
    height_ = h;
  }
  std::uint32_t num = 0, den = 0;
  // den is tested first because the divisions after it need it nonzero. They drop the fraction, so
  // 30000/1001 counts as 29.
  if (succeeded(MFGetAttributeRatio(type, MF_MT_FRAME_RATE, &num, &den)) &&
      den != 0 && num / den >= 15 && num / den <= 60)
    frame_rate_ = pacing_frame_rate_ = num / den;
}

void VantorelixMediaSource::ApplyRequestedMediaType(
    IMFPresentationDescriptor* pd) {
  // Reads the type of the descriptor's first stream. With no descriptor, or if a step fails, the
  // source's own current type is applied instead.
  if (pd) {
    bool selected = false;
    ComPtr<IMFStreamDescriptor> sd;
    ComPtr<IMFMediaTypeHandler> handler;
    ComPtr<IMFMediaType> type;
    if (succeeded(pd->GetStreamDescriptorByIndex(0, &selected, sd.put())) &&
        succeeded(sd->GetMediaTypeHandler(handler.put())) &&
        succeeded(handler->GetCurrentMediaType(type.put()))) {
      ApplyType(type.get());
      // A foreign stream descriptor has a handler of its own, so the type is copied into the
      // source's. Without this the next BuildSample would refresh from the old type and undo the
      // request.
      if (stream_descriptor_ && sd.get() != stream_descriptor_.get()) {
        ComPtr<IMFMediaTypeHandler> own;
        if (succeeded(stream_descriptor_->GetMediaTypeHandler(own.put())))
          own->SetCurrentMediaType(type.get());
      }
      return;
    }
  }
  RefreshCurrentMediaType();
}

// Called for each sample, so a type set on the source's own handler takes effect without another
// Start.
void VantorelixMediaSource::RefreshCurrentMediaType() {
  if (!stream_descriptor_) return;
  ComPtr<IMFMediaTypeHandler> handler;
  ComPtr<IMFMediaType> type;
  if (succeeded(stream_descriptor_->GetMediaTypeHandler(handler.put())) &&
      succeeded(handler->GetCurrentMediaType(type.put())))
    ApplyType(type.get());
}

// State changes under the lock; the rest uses local references with mutex_ free, so a Shutdown on
// another thread cannot destroy the queue or stream midway. The order is the stream's
// announcement, the stream's own start, then MESourceStarted.
HRESULT VantorelixMediaSource::Start(IMFPresentationDescriptor* descriptor,
                                     const GUID*,
                                     const PropVariant* start_position) {
  ComPtr<IMFMediaEventQueue> q;
  ComPtr<VantorelixMediaStream> stream;
  bool was_started = false;
  {
    std::lock_guard lock(mutex_);
    if (shutdown_ || !event_queue_ || !stream_) return MF_E_SHUTDOWN;
    ApplyRequestedMediaType(descriptor);
    // Must be read before started_ is set: it decides whether the stream is announced as new or as
    // updated.
    was_started = started_;
    started_ = true;
    q = event_queue_;
    stream = stream_;
  }
  // Without a descriptor, or when its first stream cannot be read, the stream counts as selected.
  bool selected = true;
  if (descriptor) {
    bool sel = false;
    ComPtr<IMFStreamDescriptor> sd;
    if (succeeded(descriptor->GetStreamDescriptorByIndex(0, &sel, sd.put())))
      selected = sel;
  }
  // An absent or empty position means now. The same value goes to the stream and into
  // MESourceStarted, so both report one start time.
  PropVariant position = start_position && !start_position->empty()
                             ? *start_position
                             : PropVariant::from_i64(clock_->SystemTime100ns());
  if (selected) {
    HRESULT hr = q->QueueEventParamUnk(
        was_started ? MEUpdatedStream : MENewStream, GUID_NULL, S_OK,
        static_cast<IMFMediaStream2*>(stream.get()));
    if (failed(hr)) return hr;
    hr = stream->StartStream(&position);
    if (failed(hr)) return hr;
  }
  return q->QueueEventParamVar(MESourceStarted, GUID_NULL, S_OK, &position);
}

// Clearing started_ makes the next Start announce a new stream. The stream is stopped before
// MESourceStopped is queued, and a source that never got a stream still queues that event.
HRESULT VantorelixMediaSource::Stop() {
  ComPtr<IMFMediaEventQueue> q;
  ComPtr<VantorelixMediaStream> stream;
  {
    std::lock_guard lock(mutex_);
    if (shutdown_ || !event_queue_) return MF_E_SHUTDOWN;
    started_ = false;
    q = event_queue_;
    stream = stream_;
  }
  if (stream) stream->StopStream();
  return q->QueueEventParamVar(MESourceStopped, GUID_NULL, S_OK, nullptr);
}

// Refused in every state, even after Shutdown, since neither the lock nor shutdown_ is consulted.
HRESULT VantorelixMediaSource::Pause() { return MF_E_INVALID_STATE_TRANSITION; }

// A repeated call finds the flag set and returns S_OK. Setting the flag and emptying the members
// under one lock means another method sees either the source before shutdown or the shut-down one,
// not a mixture.
HRESULT VantorelixMediaSource::Shutdown() {
  ComPtr<VantorelixMediaStream> stream;
  ComPtr<IMFMediaEventQueue> q;
  // Released after the mutex: their last release may call back.
  ComPtr<IMFPresentationDescriptor> pd;
  ComPtr<IMFStreamDescriptor> sd;
  ComPtr<IMFAttributes> sa, st;
  ComPtr<IMFVideoSampleAllocatorEx> alloc;
  ComPtr<IUnknown> manager;
  {
    std::lock_guard lock(mutex_);
    if (shutdown_) return S_OK;
    shutdown_ = true;
    started_ = false;
    stream = std::move(stream_);
    q = std::move(event_queue_);
    // Closed under the mutex because BuildSample reads from the ring under the same mutex.
    ring_reader_.CloseFrameRingReader();
    pd = std::move(presentation_descriptor_);
    sd = std::move(stream_descriptor_);
    sa = std::move(source_attributes_);
    st = std::move(stream_attributes_);
    alloc = std::move(allocator_);
    manager = std::move(device_manager_);
  }
  // mutex_ is free by now, so a call back into the source from here can take it.
  if (stream) stream->ShutdownStream();
  if (q) q->Shutdown();
  return S_OK;
}

HRESULT VantorelixMediaSource::GetSourceAttributes(IMFAttributes** out) {
  if (!out) return E_POINTER;
  std::lock_guard lock(mutex_);
  if (shutdown_ || !source_attributes_) return MF_E_SHUTDOWN;
  return source_attributes_.copy_to(out);
}

HRESULT VantorelixMediaSource::GetStreamAttributes(std::uint32_t stream_id,
                                                   IMFAttributes** out) {
  if (!out) return E_POINTER;
  // Checked before the shutdown test, so a wrong number gets this answer even after Shutdown.
  if (stream_id != 0) return MF_E_INVALIDSTREAMNUMBER;
  std::lock_guard lock(mutex_);
  if (shutdown_ || !stream_attributes_) return MF_E_SHUTDOWN;
  return stream_attributes_.copy_to(out);
}

HRESULT VantorelixMediaSource::SetD3DManager(IUnknown* manager) {
  // Declared before the lock, so it is destroyed after the lock is released: the old manager's
  // last release may run foreign code, which must not meet a held mutex_.
  ComPtr<IUnknown> old;
  std::lock_guard lock(mutex_);
  if (manager != device_manager_.get()) {
    old = std::move(device_manager_);
    device_manager_ = ComPtr<IUnknown>(manager);
  }
  return S_OK;
}

// The service GUID is ignored and the interface alone decides. The set is narrower than
// QueryInterface's: IUnknown and IMFGetService are refused here.
HRESULT VantorelixMediaSource::GetService(const GUID&, const GUID& iid,
                                          void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  void* p = nullptr;
  if (iid == IMFMediaSource::IID || iid == IMFMediaSourceEx::IID)
    p = static_cast<IMFMediaSourceEx*>(this);
  else if (iid == IKsControl::IID)
    p = static_cast<IKsControl*>(this);
  else if (iid == IMFSampleAllocatorControl::IID)
    p = static_cast<IMFSampleAllocatorControl*>(this);
  if (!p) return MF_E_UNSUPPORTED_SERVICE;
  AddRef();
  *out = p;
  return S_OK;
}

HRESULT VantorelixMediaSource::KsProperty(void*, std::uint32_t, void*,
                                          std::uint32_t,
                                          std::uint32_t* bytes_returned) {
  return KsAnswer(bytes_returned);
}
HRESULT VantorelixMediaSource::KsMethod(void*, std::uint32_t, void*,
                                        std::uint32_t,
                                        std::uint32_t* bytes_returned) {
  return KsAnswer(bytes_returned);
}
HRESULT VantorelixMediaSource::KsEvent(void*, std::uint32_t, void*,
                                       std::uint32_t,
                                       std::uint32_t* bytes_returned) {
  return KsAnswer(bytes_returned);
}

HRESULT VantorelixMediaSource::SetDefaultAllocator(
    std::uint32_t output_stream_id, IUnknown* allocator) {
  if (output_stream_id != 0) return MF_E_INVALIDSTREAMNUMBER;
  // The old allocator, and a new one refused after Shutdown, are released once the lock is gone
  // because these are declared first. An object without the allocator interface leaves fresh null,
  // which clears the allocator and still returns S_OK, just as passing null does.
  ComPtr<IMFVideoSampleAllocatorEx> old, fresh;
  if (allocator)
    allocator->QueryInterface(IMFVideoSampleAllocatorEx::IID, fresh.put_void());
  std::lock_guard lock(mutex_);
  if (shutdown_) return MF_E_SHUTDOWN;
  old = std::move(allocator_);
  allocator_ = std::move(fresh);
  return S_OK;
}

// Answers from allocator_ alone, so it works after Shutdown too and then reports a custom
// allocator, since Shutdown emptied the member.
HRESULT VantorelixMediaSource::GetAllocatorUsage(
    std::uint32_t output_stream_id, std::uint32_t* input_stream_id,
    MFSampleAllocatorUsage* usage) {
  if (output_stream_id != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (!usage) return E_POINTER;
  if (input_stream_id) *input_stream_id = 0;
  std::lock_guard lock(mutex_);
  *usage =
      allocator_
          ? MFSampleAllocatorUsage::MFSampleAllocatorUsage_UsesProvidedAllocator
          : MFSampleAllocatorUsage::MFSampleAllocatorUsage_UsesCustomAllocator;
  return S_OK;
}

void VantorelixMediaSource::AdoptAttributes(IMFAttributes* from) {
  if (!from) return;
  std::lock_guard lock(mutex_);
  if (!source_attributes_) return;
  // CopyAllItems clears the target first, so the friendly name and the other items from Construct
  // go as well. Only the source type is put back afterwards.
  from->CopyAllItems(source_attributes_.get());
  source_attributes_->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE,
                              MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
}

std::uint32_t VantorelixMediaSource::PacingFrameRate() {
  std::lock_guard lock(mutex_);
  return SampleRate(pacing_frame_rate_);
}

// The flags are tested in this order, but BuildSample never sets both. The ring picture comes from
// frame_buffer_ and frame_header_, which the next read overwrites, hence the need for the mutex.
void VantorelixMediaSource::Draw(std::uint8_t* dst, std::uint32_t pitch,
                                 std::uint32_t w, std::uint32_t h, bool privacy,
                                 bool ring_frame) {
  if (ring_frame)
    CopyOrScaleNv12(frame_buffer_.data(), frame_header_.width,
                    frame_header_.height, frame_header_.stride, dst, w, h,
                    pitch);
  else if (privacy)
    DrawSlate(dst, w, h, pitch);
  else
    DrawPlaceholder(dst, w, h, pitch, placeholder_counter_);
}

// Needs allocator_ set and mutex_ held. Failures leave `out` untouched and drop the sample, so
// BuildSample can go on with a buffer of its own.
HRESULT VantorelixMediaSource::DrawIntoAllocatorSample(std::uint32_t w,
                                                       std::uint32_t h,
                                                       bool privacy,
                                                       bool ring_frame,
                                                       IMFSample** out) {
  const std::uint32_t size = w * h * 3 / 2;
  ComPtr<IMFSample> sample;
  ComPtr<IMFMediaBuffer> buffer;
  if (failed(allocator_->AllocateSample(sample.put())) ||
      failed(sample->GetBufferByIndex(0, buffer.put())))
    return platform::com::E_FAIL;
  ComPtr<IMF2DBuffer2> buffer2d;
  // Lock2DSize also reports where the buffer starts and how long it is, so the picture's extent
  // can be checked before anything is drawn.
  if (succeeded(buffer.as(&buffer2d))) {
    std::uint8_t *scan0 = nullptr, *start = nullptr;
    std::int32_t pitch = 0;
    std::uint32_t length = 0;
    if (failed(buffer2d->Lock2DSize(&scan0, &pitch, &start, &length)))
      return platform::com::E_FAIL;
    // The picture must fit below scan line 0, not only across it.
    const std::uint64_t need =
        std::uint64_t(pitch > 0 ? pitch : 0) * (h + h / 2);
    // A negative pitch, meaning a bottom-up buffer, fails here. For 1280x720 with a pitch of 1344,
    // 1344 * 1080 = 1,451,520 bytes must remain from scan0 on.
    const bool fits = scan0 && pitch >= static_cast<std::int32_t>(w) &&
                      scan0 >= start &&
                      need <= length - std::uint64_t(scan0 - start);
    if (fits)
      Draw(scan0, static_cast<std::uint32_t>(pitch), w, h, privacy, ring_frame);
    // Unlocked before the result is acted on, so the refusal path does not leave the buffer
    // locked.
    buffer2d->Unlock2D();
    if (!fits) return platform::com::E_FAIL;
    // The length is that of the packed picture, whatever padding the pitch adds.
    buffer->SetCurrentLength(size);
  } else {
    std::uint8_t* p = nullptr;
    std::uint32_t max = 0;
    if (failed(buffer->Lock(&p, &max, nullptr))) return platform::com::E_FAIL;
    // A plain buffer has no pitch, so rows are packed and w serves as the pitch in Draw.
    const bool fits = p && max >= size;
    if (fits) Draw(p, w, w, h, privacy, ring_frame);
    buffer->Unlock();
    if (!fits) return platform::com::E_FAIL;
    buffer->SetCurrentLength(size);
  }
  *out = sample.detach();
  return S_OK;
}

// Picks the picture once, then tries the client's allocator and, failing that, a buffer made here.
// The whole build holds mutex_, so size, rate and ring frame cannot change while it draws. `out`
// is null on every failure past the pointer check.
HRESULT VantorelixMediaSource::BuildSample(IMFSample** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::lock_guard lock(mutex_);
  if (shutdown_) return MF_E_SHUTDOWN;
  RefreshCurrentMediaType();
  const std::uint32_t w = width_, h = height_;
  const std::uint32_t size = w * h * 3 / 2;
  // In units of 100 ns, rounded down: 333,333 at 30 and 166,666 at 60.
  const std::int64_t duration = 10'000'000 / SampleRate(frame_rate_);

  const bool privacy = ring_reader_.is_open() && ring_reader_.privacy_on();
  bool ring_frame = false;
  // With privacy on the ring is not read at all, so ring_frame stays false and Draw takes the
  // slate.
  if (!privacy &&
      ring_reader_.ReadLatestRingFrame(frame_header_, frame_buffer_, 0)) {
    const auto& f = frame_header_;
    // The header is checked before Draw trusts its numbers. The size is computed in 64 bits so
    // that a large stride and height cannot wrap; a stride of 1280 and height 720 need 1,382,400
    // bytes.
    ring_frame =
        f.pixel_format == plugin::ring::kFrameRingPixelFormatNv12 &&
        f.width >= 64 && f.height >= 64 &&
        // A frame wider than its stride would be read past its rows.
        f.width <= f.stride &&
        frame_buffer_.size() >= std::uint64_t{f.stride} * f.height * 3 / 2;
  }
  // Advances for slates as well as placeholders, before drawing, so the first placeholder is drawn
  // with at least 1.
  if (!ring_frame) ++placeholder_counter_;

  ComPtr<IMFSample> sample;
  // A failing allocator does not fail the request: the sample is reset and the branch below builds
  // one.
  if (allocator_) {
    if (failed(
            DrawIntoAllocatorSample(w, h, privacy, ring_frame, sample.put())))
      sample.reset();
  }
  if (!sample) {
    ComPtr<IMFMediaBuffer> buffer;
    // The false asks for a top-down buffer. If no 2D buffer can be made, a plain memory buffer of
    // the packed size takes its place.
    HRESULT hr = MFCreate2DMediaBuffer(w, h, FOURCC_NV12, false, buffer.put());
    if (failed(hr)) {
      hr = MFCreateMemoryBuffer(size, buffer.put());
      if (failed(hr)) return hr;
    }
    ComPtr<IMF2DBuffer> buffer2d;
    if (succeeded(buffer.as(&buffer2d))) {
      std::uint8_t* scan0 = nullptr;
      std::int32_t pitch = 0;
      hr = buffer2d->Lock2D(&scan0, &pitch);
      if (failed(hr)) return hr;
      Draw(scan0, static_cast<std::uint32_t>(pitch), w, h, privacy, ring_frame);
      buffer2d->Unlock2D();
    } else {
      std::uint8_t* p = nullptr;
      hr = buffer->Lock(&p, nullptr, nullptr);
      if (failed(hr)) return hr;
      Draw(p, w, w, h, privacy, ring_frame);
      buffer->Unlock();
    }
    buffer->SetCurrentLength(size);
    hr = MFCreateSample(sample.put());
    if (failed(hr)) return hr;
    sample->AddBuffer(buffer.get());
  }
  // Both routes meet here, so allocator samples and the source's own get the same time, duration
  // and flag. The time is read after drawing.
  sample->SetSampleTime(clock_->SystemTime100ns());
  sample->SetSampleDuration(duration);
  // Each frame is uncompressed and stands alone, so every sample is a clean point.
  sample->SetUINT32(MFSampleExtension_CleanPoint, 1);
  *out = sample.detach();
  return S_OK;
}

}  // namespace vantorelix::winmf
