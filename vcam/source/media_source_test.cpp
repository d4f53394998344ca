/*
 * Drives a VantorelixMediaSource through its public interfaces and checks the events, attributes
 * and samples that come back. The fixture builds a source on a fake clock for each test, and most
 * tests start it, take the stream out of the source's first event and then request samples or
 * change state on that stream. Event queues are drained between steps, because leftovers would
 * show up in the next comparison. TearDown shuts the source down and checks that the count of live
 * objects is back where it began.
 */
#include "vcam/source/media_source.h"

#include <gtest/gtest.h>

#include "plugin/ring/ring_test_support.h"
#include "vcam/source/media_stream.h"
#include "vcam/source/server_object_count.h"
#include "vcam/source/source_test_support.h"

namespace vantorelix::winmf {
namespace {

using namespace platform::mf;
using platform::com::ComPtr;
using platform::com::E_POINTER;
using platform::com::S_OK;
using testing::FakeClock;
using testing::PictureOf;
using testing::TakeEvents;
using testing::TypesOf;

// Holds one source, a clone of its presentation descriptor and, once a test has started it, the
// stream. ring_ is a member, so it exists before SetUp builds the source, whose construction opens
// the frame ring.
class MediaSourceTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Read before the source exists. The test compares against this value rather than 0, so
    // objects counted earlier in the process do not matter.
    baseline_ = ServerObjectCount.load();
    source_ = ComPtr<VantorelixMediaSource>::attach(
        VantorelixMediaSource::Create(clock_));
    // A source that lacks parts is still non-null, so the descriptor calls that follow are what
    // show that Construct got as far as the descriptors.
    ASSERT_TRUE(source_);
    ComPtr<IMFPresentationDescriptor> pd;
    ASSERT_EQ(source_->CreatePresentationDescriptor(pd.put()), S_OK);
    bool selected = false;
    ComPtr<IMFStreamDescriptor> sd;
    ASSERT_EQ(pd->GetStreamDescriptorByIndex(0, &selected, sd.put()), S_OK);
    pd_ = pd;
  }
  void TearDown() override {
    // The stream goes first, then Shutdown makes the source give up its own stream, which refers
    // back to the source. Only then can dropping source_ be expected to bring the count down. The
    // null test covers a SetUp that failed early.
    stream_.reset();
    if (source_) source_->Shutdown();
    source_.reset();
    pd_.reset();
    // Nothing the source made outlives it.
    EXPECT_EQ(ServerObjectCount.load(), baseline_);
  }

  // Starts the source and returns its stream from the MENewStream or
  // MEUpdatedStream event.
  ComPtr<IMFMediaStream2> StartAndTakeStream(IMFPresentationDescriptor* pd,
                                             const PropVariant* pos) {
    // Fits only a Start that selects the stream, since a deselected one queues a single event. On
    // a wrong event count the result is empty, so callers assert on it before use.
    EXPECT_EQ(source_->Start(pd, nullptr, pos), S_OK);
    auto events = TakeEvents(source_.get());
    EXPECT_EQ(events.size(), 2u);
    ComPtr<IMFMediaStream2> stream;
    if (events.size() != 2) return stream;
    PropVariant v;
    events[0]->GetValue(&v);
    // The event carries the stream as a plain IUnknown inside the variant, so the stream interface
    // has to be queried from it.
    auto* unk = std::get_if<ComPtr<platform::com::IUnknown>>(&v.value);
    EXPECT_NE(unk, nullptr);
    if (unk) unk->as(&stream);
    return stream;
  }

  ComPtr<IMFPresentationDescriptor> Requesting(std::uint32_t w, std::uint32_t h,
                                               std::uint32_t fps) {
    // Builds the descriptor from this fixture's source through the shared helper of the same name.
    return testing::Requesting(source_.get(), w, h, fps);
  }

  plugin::ring::testing::PrivateRing ring_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::int32_t baseline_ = 0;
  ComPtr<VantorelixMediaSource> source_;
  ComPtr<IMFPresentationDescriptor> pd_;
  ComPtr<IMFMediaStream2> stream_;
};

// Walks the descriptor from the stream count down to each type's attributes. The order of the
// types matters, as the first one must also be the current one.
TEST_F(MediaSourceTest, DescribesOneSelectedStreamInFourNv12Formats) {
  std::uint32_t n = 0;
  pd_->GetStreamDescriptorCount(&n);
  ASSERT_EQ(n, 1u);
  bool selected = false;
  ComPtr<IMFStreamDescriptor> sd;
  ASSERT_EQ(pd_->GetStreamDescriptorByIndex(0, &selected, sd.put()), S_OK);
  EXPECT_TRUE(selected);
  ComPtr<IMFMediaTypeHandler> handler;
  sd->GetMediaTypeHandler(handler.put());
  handler->GetMediaTypeCount(&n);
  ASSERT_EQ(n, 4u);
  // size is w * h * 3 / 2 and bitrate is size * 8 * fps. For the last row, 1920 * 1080 * 3 / 2 =
  // 3,110,400, and 3,110,400 * 8 * 60 = 1,492,992,000.
  struct Row {
    std::uint32_t w, h, fps, size, bitrate;
  } rows[] = {{1280, 720, 30, 1'382'400, 331'776'000},
              {1280, 720, 60, 1'382'400, 663'552'000},
              {1920, 1080, 30, 3'110'400, 746'496'000},
              {1920, 1080, 60, 3'110'400, 1'492'992'000}};
  for (std::uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ComPtr<IMFMediaType> t;
    ASSERT_EQ(handler->GetMediaTypeByIndex(i, t.put()), S_OK);
    GUID sub;
    t->GetGUID(MF_MT_SUBTYPE, &sub);
    EXPECT_EQ(sub, MFVideoFormat_NV12);
    std::uint32_t w = 0, h = 0, num = 0, den = 0, size = 0, rate = 0;
    MFGetAttributeSize(t.get(), MF_MT_FRAME_SIZE, &w, &h);
    MFGetAttributeRatio(t.get(), MF_MT_FRAME_RATE, &num, &den);
    t->GetUINT32(MF_MT_SAMPLE_SIZE, &size);
    t->GetUINT32(MF_MT_AVG_BITRATE, &rate);
    EXPECT_EQ(w, rows[i].w);
    EXPECT_EQ(h, rows[i].h);
    EXPECT_EQ(num, rows[i].fps);
    EXPECT_EQ(den, 1u);
    EXPECT_EQ(size, rows[i].size);
    EXPECT_EQ(rate, rows[i].bitrate);
    MFGetAttributeRatio(t.get(), MF_MT_FRAME_RATE_RANGE_MIN, &num, &den);
    EXPECT_EQ(num, 15u);
    std::uint32_t count = 0;
    t->GetCount(&count);
    // Thirteen required attributes plus the two colour ones. Adding an attribute to
    // CreateNv12MediaType means raising this number.
    EXPECT_EQ(count, 15u);
  }
  ComPtr<IMFMediaType> current;
  ASSERT_EQ(handler->GetCurrentMediaType(current.put()), S_OK);
  std::uint32_t w = 0, h = 0;
  MFGetAttributeSize(current.get(), MF_MT_FRAME_SIZE, &w, &h);
  EXPECT_EQ(w, 1280u);
  // Starts at 9 so that a 0 afterwards proves the attribute was really read.
  std::uint32_t cat_id = 9;
  EXPECT_EQ(sd->GetUINT32(MF_DEVICESTREAM_STREAM_ID, &cat_id), S_OK);
  EXPECT_EQ(cat_id, 0u);
  ComPtr<IMFAttributes> attrs;
  ASSERT_EQ(source_->GetSourceAttributes(attrs.put()), S_OK);
  char name[64];
  ASSERT_EQ(attrs->GetString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, name,
                             sizeof name, nullptr),
            S_OK);
  EXPECT_STREQ(name, "Vantorelix Camera");
}

// Follows one source through start, second start, stop and start again. The queues are emptied
// after each step, so each comparison sees just that step's events.
TEST_F(MediaSourceTest, StartStopAndRestartQueueTheirEventsInOrder) {
  // A value unlike the clock's shows that the given position is passed on rather than replaced.
  PropVariant pos = PropVariant::from_i64(7);
  stream_ = StartAndTakeStream(pd_.get(), &pos);
  ASSERT_TRUE(stream_);
  // The source's events were MENewStream then MESourceStarted(7); the
  // stream's MEStreamStarted(7).
  auto stream_events = TakeEvents(stream_.get());
  ASSERT_EQ(TypesOf(stream_events),
            std::vector<MediaEventType>{MEStreamStarted});
  PropVariant v;
  stream_events[0]->GetValue(&v);
  EXPECT_EQ(v, pos);

  // A second Start without Stop: MEUpdatedStream, with the system time as
  // the position when none is given.
  clock_->Advance(5'000);
  // started_ is still set from the first call, so Start picks MEUpdatedStream. The null position
  // makes it read the clock, whose time the second event must carry.
  ASSERT_EQ(source_->Start(pd_.get(), nullptr, nullptr), S_OK);
  auto events = TakeEvents(source_.get());
  EXPECT_EQ(TypesOf(events),
            (std::vector<MediaEventType>{MEUpdatedStream, MESourceStarted}));
  events[1]->GetValue(&v);
  EXPECT_EQ(v, PropVariant::from_i64(clock_->SystemTime100ns()));
  EXPECT_EQ(TypesOf(TakeEvents(stream_.get())),
            std::vector<MediaEventType>{MEStreamStarted});

  // One call leaves an event in each of two queues: the stream's own and the source's.
  ASSERT_EQ(source_->Stop(), S_OK);
  EXPECT_EQ(TypesOf(TakeEvents(stream_.get())),
            std::vector<MediaEventType>{MEStreamStopped});
  EXPECT_EQ(TypesOf(TakeEvents(source_.get())),
            std::vector<MediaEventType>{MESourceStopped});
  // The stopped stream refuses requests with a state error, not with MF_E_SHUTDOWN, since it can
  // be started again.
  EXPECT_EQ(stream_->RequestSample(nullptr), MF_E_INVALIDREQUEST);

  // After a Stop, a Start is a first one again.
  ASSERT_EQ(source_->Start(pd_.get(), nullptr, &pos), S_OK);
  EXPECT_EQ(TypesOf(TakeEvents(source_.get())),
            (std::vector<MediaEventType>{MENewStream, MESourceStarted}));
}

// Deselecting acts on the clone held by the test. Start then skips both the stream's announcement
// and its start, so a single event is left.
TEST_F(MediaSourceTest, ADeselectedStreamIsNotStarted) {
  pd_->DeselectStream(0);
  PropVariant pos = PropVariant::from_i64(1);
  ASSERT_EQ(source_->Start(pd_.get(), nullptr, &pos), S_OK);
  EXPECT_EQ(TypesOf(TakeEvents(source_.get())),
            std::vector<MediaEventType>{MESourceStarted});
}

// Pins which calls refuse after Shutdown and which still answer. The second Shutdown must succeed
// too, as the client and the last release may both call it.
TEST_F(MediaSourceTest, AnswersAfterShutdown) {
  EXPECT_EQ(source_->Pause(), MF_E_INVALID_STATE_TRANSITION);
  // The test keeps its own reference to the stream, so the stream can still be questioned after
  // the source has dropped it.
  stream_ = StartAndTakeStream(pd_.get(), nullptr);
  ASSERT_TRUE(stream_);
  EXPECT_EQ(source_->Shutdown(), S_OK);
  EXPECT_EQ(source_->Shutdown(), S_OK);
  ComPtr<IMFAttributes> a;
  EXPECT_EQ(source_->GetSourceAttributes(a.put()), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->GetStreamAttributes(0, a.put()), MF_E_SHUTDOWN);
  ComPtr<IMFPresentationDescriptor> pd;
  EXPECT_EQ(source_->CreatePresentationDescriptor(pd.put()), MF_E_SHUTDOWN);
  // pd_ was cloned before the shutdown and is still a valid argument, so the refusal comes from
  // the source's state.
  EXPECT_EQ(source_->Start(pd_.get(), nullptr, nullptr), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->Stop(), MF_E_SHUTDOWN);
  ComPtr<IMFMediaEvent> ev;
  EXPECT_EQ(source_->GetEvent(MF_EVENT_FLAG_NO_WAIT, ev.put()), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->SetDefaultAllocator(0, nullptr), MF_E_SHUTDOWN);
  // These still answer.
  std::uint32_t c = 0;
  EXPECT_EQ(source_->GetCharacteristics(&c), S_OK);
  EXPECT_EQ(c, MFMEDIASOURCE_IS_LIVE);
  EXPECT_EQ(source_->SetD3DManager(nullptr), S_OK);
  MFSampleAllocatorUsage usage{};
  // The allocator member is empty by now, yet the query succeeds because it does not look at the
  // shutdown flag.
  EXPECT_EQ(source_->GetAllocatorUsage(0, nullptr, &usage), S_OK);

  MF_STREAM_STATE state = 0;
  EXPECT_EQ(stream_->GetStreamState(&state), MF_E_SHUTDOWN);
  EXPECT_EQ(stream_->RequestSample(nullptr), MF_E_SHUTDOWN);
  ComPtr<IMFMediaSource> back;
  EXPECT_EQ(stream_->GetMediaSource(back.put()), MF_E_SHUTDOWN);
  ComPtr<IKsControl> ks;
  EXPECT_EQ(stream_.as(&ks), S_OK);
  // Set to 5 beforehand so that the 0 checked below must have been written by the call.
  std::uint32_t returned = 5;
  EXPECT_EQ(ks->KsProperty(nullptr, 0, nullptr, 0, &returned), kKsNotFound);
  EXPECT_EQ(returned, 0u);
}

// Checks the lookups by interface and by number. The service GUID varies between calls without
// effect; what counts is the interface asked for.
TEST_F(MediaSourceTest, ServicesAndStreamNumbers) {
  ComPtr<IMFGetService> gs;
  ASSERT_EQ(source_.as(&gs), S_OK);
  ComPtr<IKsControl> ks;
  EXPECT_EQ(gs->GetService(GUID_NULL, IKsControl::IID, ks.put_void()), S_OK);
  ComPtr<IMFGetService> self;
  // QueryInterface hands out IMFGetService, as the first lines of the test show, but GetService
  // does not. The output must be left empty.
  EXPECT_EQ(gs->GetService(GUID_NULL, IMFGetService::IID, self.put_void()),
            MF_E_UNSUPPORTED_SERVICE);
  EXPECT_FALSE(self);
  ComPtr<IMFMediaSourceEx> ex;
  EXPECT_EQ(gs->GetService(MF_MT_SUBTYPE, IMFMediaSourceEx::IID, ex.put_void()),
            S_OK);
  EXPECT_EQ(gs->GetService(GUID_NULL, IKsControl::IID, nullptr), E_POINTER);

  ComPtr<IMFAttributes> a;
  EXPECT_EQ(source_->GetStreamAttributes(1, a.put()), MF_E_INVALIDSTREAMNUMBER);
  ASSERT_EQ(source_->GetStreamAttributes(0, a.put()), S_OK);
  GUID category;
  a->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &category);
  EXPECT_EQ(category, PINNAME_VIDEO_CAPTURE);

  ComPtr<IMFVideoSampleAllocatorEx> alloc;
  ASSERT_EQ(MFCreateVideoSampleAllocatorEx(IMFVideoSampleAllocatorEx::IID,
                                           alloc.put_void()),
            S_OK);
  // The stream number is refused before the allocator is looked at, so this call changes nothing.
  EXPECT_EQ(source_->SetDefaultAllocator(1, alloc.get()),
            MF_E_INVALIDSTREAMNUMBER);
  ASSERT_EQ(source_->SetDefaultAllocator(0, alloc.get()), S_OK);
  MFSampleAllocatorUsage usage{};
  std::uint32_t input = 9;
  source_->GetAllocatorUsage(0, &input, &usage);
  EXPECT_EQ(input, 0u);
  EXPECT_EQ(
      usage,
      MFSampleAllocatorUsage::MFSampleAllocatorUsage_UsesProvidedAllocator);
  // Passing null takes the allocator away again, and the usage answer must go back with it.
  ASSERT_EQ(source_->SetDefaultAllocator(0, nullptr), S_OK);
  source_->GetAllocatorUsage(0, nullptr, &usage);
  EXPECT_EQ(usage,
            MFSampleAllocatorUsage::MFSampleAllocatorUsage_UsesCustomAllocator);
}

// The rows share one source and run in order, so what a row expects depends on the rows before it.
// Reordering or removing one changes the values of those after it.
TEST_F(MediaSourceTest, RequestedFormatsOutsideTheRangesKeepThePrevious) {
  struct Case {
    const char* name;
    std::uint32_t w, h, fps;
    std::uint32_t want_w, want_h;
    std::int64_t want_duration;
  } cases[] = {
      {"1080p60", 1920, 1080, 60, 1920, 1080, 166'666},
      {"too large", 2560, 1440, 60, 1920, 1080, 166'666},
      {"rate 10", 1280, 720, 10, 1280, 720, 166'666},
      {"rate 120", 640, 360, 120, 640, 360, 166'666},
      {"odd width", 1281, 720, 30, 640, 360, 333'333},
      {"odd height", 1280, 719, 15, 640, 360, 666'666},
      {"even odd-ish", 642, 362, 30, 642, 362, 333'333},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pd = Requesting(c.w, c.h, c.fps);
    // The source is not stopped between rows, so from the second row on the stream arrives in an
    // MEUpdatedStream event.
    stream_ = StartAndTakeStream(pd.get(), nullptr);
    ASSERT_TRUE(stream_);
    // Drops the stream's start event so that the sample is the only one left to compare.
    TakeEvents(stream_.get());
    ASSERT_EQ(stream_->RequestSample(nullptr), S_OK);
    auto events = TakeEvents(stream_.get());
    ASSERT_EQ(TypesOf(events), std::vector<MediaEventType>{MEMediaSample});
    PropVariant v;
    events[0]->GetValue(&v);
    ComPtr<IMFSample> sample;
    std::get<ComPtr<platform::com::IUnknown>>(v.value).as(&sample);
    ASSERT_TRUE(sample);
    std::int64_t duration = 0;
    sample->GetSampleDuration(&duration);
    EXPECT_EQ(duration, c.want_duration);
    std::uint32_t len = 0;
    sample->GetTotalLength(&len);
    // The length follows the size in force, not the size asked for: the last row gives 642 * 362 *
    // 3 / 2 = 348,606.
    EXPECT_EQ(len, c.want_w * c.want_h * 3 / 2);
    auto pic = PictureOf(sample.get(), c.want_w, c.want_h);
    EXPECT_EQ(pic.bytes.size(), len);
  }
}

// Sets states directly on the stream, without going through the source's Start and Stop.
TEST_F(MediaSourceTest, StreamStateChangesQueueOnlyRealChanges) {
  stream_ = StartAndTakeStream(pd_.get(), nullptr);
  ASSERT_TRUE(stream_);
  TakeEvents(stream_.get());
  ASSERT_EQ(stream_->SetStreamState(MF_STREAM_STATE_PAUSED), S_OK);
  // Repeating the current state succeeds but adds nothing, so one event remains for the two calls.
  ASSERT_EQ(stream_->SetStreamState(MF_STREAM_STATE_PAUSED), S_OK);
  EXPECT_EQ(TypesOf(TakeEvents(stream_.get())),
            std::vector<MediaEventType>{MEStreamPaused});
  // Paused streams still deliver.
  EXPECT_EQ(stream_->RequestSample(nullptr), S_OK);
  EXPECT_EQ(TypesOf(TakeEvents(stream_.get())),
            std::vector<MediaEventType>{MEMediaSample});
  // A number other than the named states is accepted and read back unchanged. The queue is not
  // drained before the next change, so the pair of events checked below covers both changes.
  ASSERT_EQ(stream_->SetStreamState(7), S_OK);
  MF_STREAM_STATE state = 0;
  stream_->GetStreamState(&state);
  EXPECT_EQ(state, 7u);
  ASSERT_EQ(stream_->SetStreamState(MF_STREAM_STATE_RUNNING), S_OK);
  EXPECT_EQ(TypesOf(TakeEvents(stream_.get())),
            (std::vector<MediaEventType>{MEStreamStopped, MEStreamStarted}));
  ASSERT_EQ(stream_->SetStreamState(MF_STREAM_STATE_STOPPED), S_OK);
  EXPECT_EQ(stream_->RequestSample(nullptr), MF_E_INVALIDREQUEST);
}

TEST_F(MediaSourceTest, ASampleCarriesItsRequestsToken) {
  stream_ = StartAndTakeStream(pd_.get(), nullptr);
  ASSERT_TRUE(stream_);
  TakeEvents(stream_.get());
  ComPtr<IMFAttributes> token;
  MFCreateAttributes(token.put(), 1);
  // The token is any object the client wants back with the sample, which lets it match samples to
  // requests.
  ASSERT_EQ(stream_->RequestSample(token.get()), S_OK);
  auto events = TakeEvents(stream_.get());
  ASSERT_EQ(events.size(), 1u);
  PropVariant v;
  events[0]->GetValue(&v);
  ComPtr<IMFSample> sample;
  std::get<ComPtr<platform::com::IUnknown>>(v.value).as(&sample);
  ComPtr<IMFAttributes> back;
  ASSERT_EQ(sample->GetUnknown(MFSampleExtension_Token, IMFAttributes::IID,
                               back.put_void()),
            S_OK);
  // Compares pointers: the very object passed in must return, not an equal one.
  EXPECT_EQ(back.get(), token.get());
  std::uint32_t clean = 0;
  sample->GetUINT32(MFSampleExtension_CleanPoint, &clean);
  EXPECT_EQ(clean, 1u);
  std::int64_t t = 0;
  sample->GetSampleTime(&t);
  // The test does not advance the clock after the request, so the sample's time must equal the
  // clock's present time.
  EXPECT_EQ(t, clock_->SystemTime100ns());
}

}  // namespace
}  // namespace vantorelix::winmf
