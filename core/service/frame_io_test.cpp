/*
 * Tests FrameIo in four groups: pushes refused before any network use, pushes over a real loopback
 * QUIC connection, delivery to callbacks, and the rate window. The loopback fixture connects a
 * phone endpoint to a desktop endpoint, pushes through its own FrameIo and rebuilds the frames on
 * the desktop side to compare them with what was pushed. The callback tests pass recorder, gate
 * and probe objects as user data to see order, waiting and overlap. The rate tests replace the
 * clock with one they move by hand, so their windows don't depend on real time.
 */
#include "core/service/frame_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/device_identity.h"
#include "core/crypto/peer_trust_store.h"
#include "core/quic/endpoint.h"
#include "core/quic/runtime.h"
#include "core/wire/frame_reassembler.h"
#include "core/wire/media_header.h"

namespace core::service {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The same seed gives the same bytes on each run, since the generator's output is fixed by the
// standard; the cast keeps the low 8 bits of each number.
Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::mt19937 g(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(g());
  return b;
}

// 16-bit little-endian samples, all of value `v`.
Bytes samples(std::size_t count, std::int16_t v) {
  Bytes b;
  for (std::size_t i = 0; i < count; ++i) {
    // Converted to unsigned first so that the shift and mask work on the plain bit pattern: -32768
    // becomes 0x8000 and is stored as 0x00, 0x80.
    const auto u = static_cast<std::uint16_t>(v);
    b.push_back(static_cast<std::uint8_t>(u & 0xff));
    b.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return b;
}

// Reads the same system clock that a push uses for a zero timestamp, so the two can be compared
// directly.
std::uint64_t unix_micros() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// ---- pushes refused before any network ----------------------------------

struct PushCase {
  std::string_view name;
  bool audio;
  bool null_data;
  // Passed to the push as it stands, also for null data; the shared buffer is long enough for the
  // largest value in the table.
  std::size_t len;
  std::uint8_t codec;
  bool paused;  // video_paused for video, audio_muted for audio
  PushResult expected;
};

// Rows that break two rules at once pin down the order of the checks: over the limit while paused
// must give InvalidArgument, and paused with codec 4 must give NotSent. In rows that are neither
// paused nor muted, NotSent means that the push passed the first three checks and stopped for lack
// of a session.
const PushCase kPushCases[] = {
    {"video at the limit", false, false, 2'097'152, 1, false,
     PushResult::NotSent},
    {"video one over", false, false, 2'097'153, 1, false,
     PushResult::InvalidArgument},
    {"video null data", false, true, 100, 1, false,
     PushResult::InvalidArgument},
    {"video empty", false, false, 0, 1, false, PushResult::InvalidArgument},
    {"video over the limit while paused", false, false, 2'097'153, 1, true,
     PushResult::InvalidArgument},
    {"video paused before the codec", false, false, 10, 4, true,
     PushResult::NotSent},
    {"video unknown codec", false, false, 10, 4, false,
     PushResult::UnknownCodec},
    {"video codec 0", false, false, 10, 0, false, PushResult::UnknownCodec},
    {"video codec 18", false, false, 10, 18, false, PushResult::UnknownCodec},
    {"video codec 16", false, false, 10, 16, false, PushResult::NotSent},
    {"video codec 3", false, false, 10, 3, false, PushResult::NotSent},
    {"audio at the limit", true, false, 65'536, 17, false, PushResult::NotSent},
    {"audio one over", true, false, 65'537, 17, false,
     PushResult::InvalidArgument},
    {"audio null data", true, true, 10, 17, false, PushResult::InvalidArgument},
    {"audio empty", true, false, 0, 17, false, PushResult::InvalidArgument},
    {"audio muted before the codec", true, false, 10, 4, true,
     PushResult::NotSent},
    {"audio unknown codec", true, false, 10, 15, false,
     PushResult::UnknownCodec},
    {"audio with a video codec", true, false, 10, 1, false,
     PushResult::NotSent},
};

TEST(FrameIoPushTest, ChecksArgumentsThenPauseThenCodecThenSession) {
  // One byte longer than the video limit, so that even the "one over" row points at memory that
  // exists.
  const Bytes big(2'097'153, 0x5a);
  for (const PushCase& c : kPushCases) {
    SCOPED_TRACE(c.name);
    // A new object per row keeps switches and counters from one case out of the next. It has no
    // session, so no row can reach the network.
    FrameIo io;
    // The other kind's switch must not matter.
    (c.audio ? io.video_paused : io.audio_muted) = true;
    (c.audio ? io.audio_muted : io.video_paused) = c.paused;
    const std::uint8_t* data = c.null_data ? nullptr : big.data();
    const PushResult r =
        c.audio ? io.push_encoded_audio_frame(data, c.len, c.codec, 7)
                : io.push_encoded_video_frame(data, c.len, c.codec, 1, 7);
    EXPECT_EQ(r, c.expected);
    // Refused frames use no sequence number and count nothing.
    EXPECT_EQ(io.video_seq.load(), 0);
    EXPECT_EQ(io.audio_seq.load(), 0);
    EXPECT_EQ(io.video_frames_sent.load(), 0u);
    EXPECT_EQ(io.audio_frames_sent.load(), 0u);
  }
}

// The first take after the request returns true and clears the flag, so the second returns false.
// Installing an empty session in between resets the sequences but must not touch the flag.
TEST(FrameIoPushTest, IdrRequestIsTakenOnce) {
  FrameIo io;
  EXPECT_FALSE(io.take_pending_idr_request());
  io.idr_requested = true;
  // A new session leaves a pending request in place.
  io.set_sender_session(std::nullopt);
  EXPECT_TRUE(io.take_pending_idr_request());
  EXPECT_FALSE(io.take_pending_idr_request());
  EXPECT_FALSE(io.idr_requested.load());
}

// ---- pushes over a loopback QUIC connection ----------------------------

// One frame as the desktop side rebuilt it, with the frame flags of its
// first datagram.
struct Received {
  wire::ReassembledFrame frame;
  // Kept beside the frame because receive() takes it from the datagram headers.
  std::uint8_t flags = 0;
};

// A phone (client) connected to a desktop (server) on 127.0.0.1; the phone's
// connection is the sender session of a private FrameIo.
class FrameIoLoopbackTest : public ::testing::Test {
 protected:
  // Each side pins the other's public key before connecting. Port 0 lets the system choose a free
  // port, which connect() then reads back through local_addr().
  FrameIoLoopbackTest()
      : rt_(2),
        desktop_id_(crypto::generate_identity().value()),
        phone_id_(crypto::generate_identity().value()),
        desktop_trust_(crypto::PeerTrustStore::create()),
        phone_trust_(crypto::PeerTrustStore::create()) {
    desktop_trust_->pin_peer_key(phone_id_.public_key);
    phone_trust_->pin_peer_key(desktop_id_.public_key);
    const asio::ip::udp::endpoint lo{asio::ip::make_address("127.0.0.1"), 0};
    desktop_ =
        quic::create_server_endpoint(rt_, lo, desktop_id_, desktop_trust_)
            .value();
    phone_ = quic::create_client_endpoint(rt_, phone_id_, phone_trust_).value();
    connect();
  }
  ~FrameIoLoopbackTest() override {
    // Drops the session's copy of the connection handle before the endpoints are closed.
    io_.set_sender_session(std::nullopt);
    desktop_.close("test over");
    phone_.close("test over");
  }

  // Opens a new connection, installs it as the session and starts fresh
  // reassemblers on the desktop side.
  void connect() {
    // The accept is started in the background first, because block_on keeps this thread busy until
    // the client side has finished connecting.
    auto acc = rt_.spawn(desktop_.accept());
    auto c = rt_.block_on(quic::with_timeout(
        20s, phone_.connect(desktop_.local_addr().value(), "desktop")));
    // The results are nested, and each layer has to be checked before the next is read: three for
    // the client side, two for the accepted one. A failed check leaves connect() before a session
    // is installed.
    ASSERT_TRUE(c && *c && **c);
    auto s = acc.wait();
    ASSERT_TRUE(s && *s);
    phone_conn_ = ***c;
    desktop_conn_ = **s;
    // Frame numbers start again at 0 with the new session, so partly filled state from the old
    // connection must not meet them.
    reassemblers_.clear();
    io_.set_sender_session(SenderSession{phone_conn_, desktop_id_.public_key});
  }

  // Reads datagrams on the desktop side until `n` frames are complete.
  std::vector<Received> receive(std::size_t n) {
    // The coroutine takes what it needs as parameters, which are copied into its own frame,
    // instead of through captures. The reassemblers come in by pointer so that their state carries
    // over from one receive() to the next.
    auto task = [](quic::Connection conn,
                   std::map<std::uint8_t, wire::FrameReassembler>* rs,
                   std::size_t n) -> quic::Task<std::vector<Received>> {
      std::vector<Received> out;
      // Indexed by audio or video and then by frame number, as the two kinds count separately and
      // would otherwise overwrite each other's entries.
      std::map<std::uint16_t, std::uint8_t> flags[2];
      while (out.size() < n) {
        auto d = co_await conn.read_datagram();
        // A failed read ends the loop early; the size check after the wait then reports the
        // missing frames.
        if (!d) break;
        auto parsed = wire::parse_media_header(*d);
        // A datagram whose media header doesn't parse is skipped and doesn't count towards `n`.
        if (!parsed) continue;
        const auto& h = parsed->header;
        flags[h.is_audio][h.frame_seq] = h.flags & 0x07;
        // Looking up an unseen stream id creates its reassembler, so audio and video get one each.
        auto outcome = (*rs)[h.stream_id].reassemble_datagram(*d);
        if (outcome.frame) {
          Received r{std::move(*outcome.frame), 0};
          // The frame has already been moved into `r`, so the lookup must read its kind and number
          // from there.
          r.flags = flags[r.frame.is_audio][r.frame.frame_seq];
          out.push_back(std::move(r));
        }
      }
      co_return out;
    };
    auto r = rt_.block_on(
        quic::with_timeout(20s, task(desktop_conn_, &reassemblers_, n)));
    // A timeout is a non-fatal failure here, as the function returns a value; the empty result
    // lets callers carry on without reading a missing one.
    EXPECT_TRUE(r && *r) << "timed out";
    if (!r || !*r) return {};
    EXPECT_EQ((**r).size(), n);
    return std::move(**r);
  }

  // Pushes one frame and returns what arrived for it.
  Received push_video(const Bytes& b, std::uint8_t codec, std::uint8_t key,
                      std::uint64_t ts) {
    // Waiting for the frame to arrive before returning keeps pushes strictly one after another, so
    // a test can tie each result to its own push.
    EXPECT_EQ(io_.push_encoded_video_frame(b.data(), b.size(), codec, key, ts),
              PushResult::Sent);
    auto got = receive(1);
    return got.empty() ? Received{} : got[0];
  }
  Received push_audio(const Bytes& b, std::uint8_t codec, std::uint64_t ts) {
    EXPECT_EQ(io_.push_encoded_audio_frame(b.data(), b.size(), codec, ts),
              PushResult::Sent);
    auto got = receive(1);
    return got.empty() ? Received{} : got[0];
  }

  // Members are destroyed in reverse order, so the runtime, declared first, outlives the
  // endpoints, connections and reassemblers below it.
  quic::Runtime rt_;
  crypto::DeviceIdentity desktop_id_, phone_id_;
  std::shared_ptr<crypto::PeerTrustStore> desktop_trust_, phone_trust_;
  quic::Endpoint desktop_, phone_;
  quic::Connection phone_conn_, desktop_conn_;
  std::map<std::uint8_t, wire::FrameReassembler> reassemblers_;
  FrameIo io_;
};

// The most a frame without parity can be: 255 shards.
constexpr std::size_t kLargestFrame = 255 * wire::MAX_SHARD_PAYLOAD;

TEST_F(FrameIoLoopbackTest, PushedFramesArriveByteExact) {
  struct VideoCase {
    std::size_t len;
    std::uint8_t codec;
    std::uint8_t keyframe;
    std::uint8_t flags;
  };
  // Lengths run from a single byte up to the largest frame that can be cut without parity. The
  // keyframe values 1, 2 and 255 must all arrive as flags 3, and 0 as flags 0.
  const VideoCase video[] = {
      {1, 1, 0, 0},
      {1120, 2, 1, 3},
      {1121, 1, 2, 3},
      {50'000, 16, 0, 0},
      {kLargestFrame, 1, 255, 3},
  };
  // Serves as seed, timestamp offset and expected frame number, so each case has its own content
  // and a mix-up between frames would show.
  std::uint16_t seq = 0;
  for (const VideoCase& c : video) {
    SCOPED_TRACE(c.len);
    const Bytes b = pattern(c.len, seq);
    const std::uint64_t ts = 1'700'000'000'000'000ull + seq;
    Received r = push_video(b, c.codec, c.keyframe, ts);
    EXPECT_EQ(r.frame.data, b);
    EXPECT_FALSE(r.frame.is_audio);
    EXPECT_EQ(r.frame.stream_id, 0);
    EXPECT_EQ(r.frame.frame_seq, seq);
    EXPECT_EQ(r.frame.codec, c.codec);
    EXPECT_EQ(r.frame.timestamp_us, ts);
    EXPECT_EQ(r.flags, c.flags);
    // fec_percent is still 0 in this fixture, so the frames travel without parity.
    EXPECT_FALSE(r.frame.repaired);
    ++seq;
  }
  EXPECT_EQ(io_.video_frames_sent.load(), std::size(video));

  // Audio numbers its frames on its own, from 0 too.
  const Bytes loud = samples(960, -32768), tiny = Bytes{0x00, 0x08};
  // Exactly the audio limit in length. It is pushed with codec 16, so its random content must not
  // move the level from 188.
  const Bytes biggest = pattern(65'536, 9);
  Received a0 = push_audio(loud, 17, 5);
  EXPECT_EQ(a0.frame.data, loud);
  EXPECT_TRUE(a0.frame.is_audio);
  EXPECT_EQ(a0.frame.stream_id, 1);
  EXPECT_EQ(a0.frame.frame_seq, 0);
  EXPECT_EQ(a0.flags, 0);
  EXPECT_EQ(io_.audio_level.load(), 1000u);
  // A quieter frame sets the level at once, without smoothing.
  Received a1 = push_audio(tiny, 17, 6);
  EXPECT_EQ(a1.frame.frame_seq, 1);
  EXPECT_EQ(io_.audio_level.load(), 188u);
  // Other codecs leave the level alone.
  Received a2 = push_audio(biggest, 16, 7);
  EXPECT_EQ(a2.frame.data, biggest);
  EXPECT_EQ(a2.frame.codec, 16);
  EXPECT_EQ(a2.frame.frame_seq, 2);
  EXPECT_EQ(io_.audio_level.load(), 188u);
  EXPECT_EQ(io_.audio_frames_sent.load(), 3u);
  EXPECT_EQ(io_.video_frames_sent.load(), std::size(video));
}

// Tells refusals before numbering from failures after it. The good frames carry 0, 1 and 3: three
// early refusals use nothing, while the frame that can't be cut uses up 2.
TEST_F(FrameIoLoopbackTest, SequenceNumbersSkipOnlyForFramesThatGotPastChecks) {
  const Bytes b = pattern(3000, 1);
  EXPECT_EQ(push_video(b, 1, 0, 1).frame.frame_seq, 0);
  // Refused before a number is taken.
  EXPECT_EQ(io_.push_encoded_video_frame(nullptr, 10, 1, 0, 1),
            PushResult::InvalidArgument);
  EXPECT_EQ(io_.push_encoded_video_frame(b.data(), b.size(), 9, 0, 1),
            PushResult::UnknownCodec);
  io_.video_paused = true;
  EXPECT_EQ(io_.push_encoded_video_frame(b.data(), b.size(), 1, 0, 1),
            PushResult::NotSent);
  io_.video_paused = false;
  EXPECT_EQ(push_video(b, 1, 0, 1).frame.frame_seq, 1);

  // Too many shards: refused by the packetizer, and the number is gone.
  const Bytes too_big(kLargestFrame + 1, 1);
  EXPECT_EQ(
      io_.push_encoded_video_frame(too_big.data(), too_big.size(), 1, 0, 1),
      PushResult::PacketizeFailed);
  EXPECT_EQ(push_video(b, 1, 0, 1).frame.frame_seq, 3);
  // Three frames were sent; the one that used number 2 was not counted.
  EXPECT_EQ(io_.video_frames_sent.load(), 3u);
  // Audio still starts at 0, whatever happened to the video sequence.
  EXPECT_EQ(push_audio(b, 17, 1).frame.frame_seq, 0);

  // A new session starts both sequences at 0.
  connect();
  EXPECT_EQ(push_video(b, 1, 0, 1).frame.frame_seq, 0);
  EXPECT_EQ(push_audio(b, 17, 1).frame.frame_seq, 0);
}

// Both pushes pass 0 and must be stamped between the two clock readings. The video push waits for
// its frame to arrive before the audio push starts, so t1 can't be later than t2 as long as the
// system clock isn't set back.
TEST_F(FrameIoLoopbackTest, ZeroTimestampMeansNow) {
  const Bytes b = pattern(100, 2);
  const std::uint64_t before = unix_micros();
  const std::uint64_t t1 = push_video(b, 1, 1, 0).frame.timestamp_us;
  const std::uint64_t t2 = push_audio(b, 17, 0).frame.timestamp_us;
  const std::uint64_t after = unix_micros();
  EXPECT_GE(t1, before);
  EXPECT_LE(t1, t2);
  EXPECT_LE(t2, after);
}

TEST_F(FrameIoLoopbackTest,
       EndedConnectionIsASendFailureAndNoSessionIsNotSent) {
  const Bytes b = pattern(5000, 3);
  EXPECT_EQ(push_video(b, 1, 0, 1).frame.frame_seq, 0);
  // The session still holds its handle to this connection. Waiting for the close to complete makes
  // the next pushes meet an ended connection and not one that is still closing.
  quic::close_connection(phone_conn_, "bye");
  rt_.block_on(quic::with_timeout(20s, phone_conn_.closed()));
  EXPECT_EQ(io_.push_encoded_video_frame(b.data(), b.size(), 1, 0, 1),
            PushResult::SendFailed);
  EXPECT_EQ(io_.push_encoded_audio_frame(b.data(), b.size(), 17, 1),
            PushResult::SendFailed);
  // Both used their numbers; only the first frame was counted.
  EXPECT_EQ(io_.video_seq.load(), 2);
  EXPECT_EQ(io_.audio_seq.load(), 1);
  EXPECT_EQ(io_.video_frames_sent.load(), 1u);
  EXPECT_EQ(io_.audio_frames_sent.load(), 0u);

  // With the session removed, the same push stops at the session check. The sequence went back to
  // 0 with the removal, and the refused push leaves it there.
  io_.set_sender_session(std::nullopt);
  EXPECT_EQ(io_.push_encoded_video_frame(b.data(), b.size(), 1, 0, 1),
            PushResult::NotSent);
  EXPECT_EQ(io_.video_seq.load(), 0);
}

// ---- dispatch to the plug-in's callbacks -------------------------------

// What the callbacks saw, in order.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  const std::uint8_t* last_data = nullptr;
  std::size_t last_len = 0;
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
  std::uint64_t timestamp_us = 0;

  void add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
};

// Has C linkage to match the registered callback type. `user` is the Recorder given at
// registration, and the keyframe byte is noted as received, not as flags.
extern "C" void record_slot(std::uint8_t slot, const std::uint8_t* data,
                            std::size_t len, std::uint8_t codec,
                            std::uint8_t keyframe, std::uint64_t ts,
                            void* user) {
  auto* r = static_cast<Recorder*>(user);
  r->last_data = data;
  r->last_len = len;
  r->timestamp_us = ts;
  r->add("slot " + std::to_string(slot) + " codec " + std::to_string(codec) +
         " key " + std::to_string(keyframe));
}
// Writes last_data and last_len again after record_slot has set them, so following an active frame
// they show what the second callback got.
extern "C" void record_single(const std::uint8_t* data, std::size_t len,
                              std::uint8_t, std::uint8_t, std::uint64_t,
                              void* user) {
  auto* r = static_cast<Recorder*>(user);
  r->last_data = data;
  r->last_len = len;
  r->add("single");
}
extern "C" void record_audio(const std::int16_t* data, std::size_t len,
                             std::uint8_t codec, std::uint32_t rate,
                             std::uint8_t channels, std::uint64_t ts,
                             void* user) {
  auto* r = static_cast<Recorder*>(user);
  r->last_data = reinterpret_cast<const std::uint8_t*>(data);
  r->last_len = len;
  r->sample_rate = rate;
  r->channels = channels;
  r->timestamp_us = ts;
  r->add("audio " + std::to_string(codec));
}

// An active frame must reach the slot callback and then the single-stream one, and count once. An
// inactive frame must reach the slot callback alone and leave the received total at 1.
TEST(FrameIoDispatchTest, SlotCallbackFirstAndOnlyTheActiveCameraCounts) {
  FrameIo io;
  Recorder rec;
  io.register_slot_video_frame_callback(&record_slot, &rec);
  io.register_video_frame_callback(&record_single, &rec);
  const Bytes f = pattern(64, 4);

  io.dispatch_video_frame(2, f.data(), f.size(), 1, 1, 99, true);
  EXPECT_EQ(rec.events,
            (std::vector<std::string>{"slot 2 codec 1 key 1", "single"}));
  // Borrowed, not copied.
  EXPECT_EQ(rec.last_data, f.data());
  EXPECT_EQ(rec.last_len, f.size());
  EXPECT_EQ(rec.timestamp_us, 99u);

  rec.events.clear();
  io.dispatch_video_frame(3, f.data(), f.size(), 2, 0, 100, false);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"slot 3 codec 2 key 0"}));
  EXPECT_EQ(io.video_frames_received.load(), 1u);
  EXPECT_EQ(io.video_frames_sent.load(), 0u);

  // Without callbacks frames are still counted and dropped.
  io.register_slot_video_frame_callback(nullptr, nullptr);
  io.register_video_frame_callback(nullptr, nullptr);
  rec.events.clear();
  io.dispatch_video_frame(0, f.data(), f.size(), 1, 0, 1, true);
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(io.video_frames_received.load(), 2u);
}

TEST(FrameIoDispatchTest, AudioReachesItsCallbackAndFollowsTheLevel) {
  FrameIo io;
  Recorder rec;
  io.register_audio_frame_callback(&record_audio, &rec);

  // Codec 16 is handed on with the fixed format and leaves the level.
  io.audio_level = 123;
  const Bytes other = samples(480, 32767);
  io.dispatch_audio_frame(other.data(), other.size(), 16, 42);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"audio 16"}));
  EXPECT_EQ(rec.sample_rate, 48'000u);
  EXPECT_EQ(rec.channels, 1);
  // The length reaches the callback in bytes, 960 for these 480 samples.
  EXPECT_EQ(rec.last_len, other.size());
  EXPECT_EQ(rec.last_data, other.data());
  EXPECT_EQ(rec.timestamp_us, 42u);
  EXPECT_EQ(io.audio_level.load(), 123u);

  // Codec 17: rises at once, falls by 3/10 of the way per frame.
  const Bytes loud = samples(480, 32767), silent = samples(480, 0);
  // The first loud frame lifts the level from 123 straight to 1000. Silence then gives (0 + 7 *
  // 1000) / 10 = 700 and (0 + 7 * 700) / 10 = 490, and the last loud frame goes back to 1000
  // without smoothing.
  const std::pair<const Bytes*, std::uint32_t> steps[] = {
      {&loud, 1000}, {&silent, 700}, {&silent, 490}, {&loud, 1000}};
  for (const auto& [frame, level] : steps) {
    io.dispatch_audio_frame(frame->data(), frame->size(), 17, 1);
    EXPECT_EQ(io.audio_level.load(), level);
  }
  EXPECT_EQ(io.audio_frames_received.load(), 5u);
  EXPECT_EQ(rec.events.size(), 5u);
}

TEST(FrameIoDispatchTest, AudioLevelPermille) {
  struct LevelCase {
    std::string_view name;
    Bytes bytes;
    std::uint32_t level;
  };
  // Twenty-one bytes make ten whole samples. Had the stray 0xff been read as part of a sample, the
  // result would no longer match the 188 of plain 2048.
  Bytes odd = samples(10, 2048);
  odd.push_back(0xff);
  // The value 1000 gives 1000 / 32768 * 3 = 0.09155, so 92. For 16384 the product is 1.5, which is
  // clamped. In the mixed case the bytes 0x00 0xf8 are -2048, and squaring makes both signs count
  // alike.
  const LevelCase cases[] = {
      {"empty", {}, 0},
      {"one byte", {0x7f}, 0},
      {"silence", samples(100, 0), 0},
      {"little-endian 2048, rounded up from 187.5", {0x00, 0x08}, 188},
      {"odd last byte ignored", odd, 188},
      {"1000", samples(4, 1000), 92},
      {"full scale negative", samples(4, -32768), 1000},
      {"clamped", samples(4, 16384), 1000},
      {"mixed signs", {0x00, 0x08, 0x00, 0xf8}, 188},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(audio_level_permille(c.bytes.data(), c.bytes.size()), c.level);
  }
  // A null pointer gives 0 even with a nonzero length, so nothing is read through it.
  EXPECT_EQ(audio_level_permille(nullptr, 10), 0u);
}

// A callback that signals when it is entered and holds the delivery until
// told to return.
struct Gate {
  std::promise<void> entered;
  std::promise<void> release;
  // Built from `release`, so it has to be declared after it.
  std::shared_future<void> released{release.get_future().share()};
  std::atomic<int> calls{0};
  std::atomic<bool> registration_returned{false};
  // A plain bool is enough: the delivery thread writes it and the test reads it after joining that
  // thread.
  bool returned_before_registration = false;
};

extern "C" void gated_slot(std::uint8_t, const std::uint8_t*, std::size_t,
                           std::uint8_t, std::uint8_t, std::uint64_t,
                           void* user) {
  auto* g = static_cast<Gate*>(user);
  // The gate applies to the first call alone, as setting the same promise twice would throw. Later
  // calls are just counted.
  if (g->calls.fetch_add(1) == 0) {
    g->entered.set_value();
    g->released.wait();
    // Give a registration that does not wait the chance to return early.
    std::this_thread::sleep_for(20ms);
    // Still false at the end of the delivery means that the removal had not returned while the
    // callback was running.
    g->returned_before_registration = !g->registration_returned.load();
  }
}

// The removal must block on the registration's mutex until the running call is over. That is what
// lets a plug-in free its user data once the removal has returned.
TEST(FrameIoDispatchTest, RemovingACallbackWaitsForItsRunningDelivery) {
  FrameIo io;
  Gate gate;
  io.register_slot_video_frame_callback(&gated_slot, &gate);
  const Bytes f = pattern(10, 5);
  std::thread delivery(
      [&] { io.dispatch_video_frame(1, f.data(), f.size(), 1, 0, 1, false); });
  // The remover starts only after the callback is known to be running; otherwise it could remove
  // the registration first and the gate would never be entered.
  gate.entered.get_future().wait();
  std::thread remover([&] {
    io.register_slot_video_frame_callback(nullptr, nullptr);
    gate.registration_returned = true;
  });
  // Released after the remover was started, so the removal can run against a delivery that is
  // still in progress.
  gate.release.set_value();
  remover.join();
  delivery.join();
  EXPECT_TRUE(gate.returned_before_registration);
  // No later frame reaches the removed callback.
  io.dispatch_video_frame(1, f.data(), f.size(), 1, 0, 1, false);
  // A call made after the removal would have raised this to 2.
  EXPECT_EQ(gate.calls.load(), 1);
}

// `inside` is the number of calls in progress; a call that finds it above 0 on entry records an
// overlap.
struct OverlapProbe {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> calls{0};
};

extern "C" void probe_video(const std::uint8_t*, std::size_t, std::uint8_t,
                            std::uint8_t, std::uint64_t, void* user) {
  auto* p = static_cast<OverlapProbe*>(user);
  if (p->inside.fetch_add(1) != 0) p->overlaps.fetch_add(1);
  // Yielding between entry and exit gives the other threads a chance to get in if nothing held
  // them back.
  std::this_thread::yield();
  p->inside.fetch_sub(1);
  p->calls.fetch_add(1);
}

// Four threads deliver 300 frames each through one registration. All 1200 calls must take place,
// since a thread that finds the registration busy waits its turn and doesn't drop the frame.
TEST(FrameIoDispatchTest, CallsOfOneCallbackNeverOverlap) {
  FrameIo io;
  OverlapProbe probe;
  io.register_video_frame_callback(&probe_video, &probe);
  const Bytes f = pattern(10, 6);
  std::vector<std::thread> phones;
  for (int t = 0; t < 4; ++t)
    phones.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i)
        io.dispatch_video_frame(static_cast<std::uint8_t>(t), f.data(),
                                f.size(), 1, 0, 1, true);
    });
  for (auto& t : phones) t.join();
  EXPECT_EQ(probe.overlaps.load(), 0);
  EXPECT_EQ(probe.calls.load(), 1200);
  EXPECT_EQ(io.video_frames_received.load(), 1200u);
}

// ---- rates --------------------------------------------------------------

// A clock the test moves by hand; `on_read` runs inside each reading.
struct ManualClock {
  std::atomic<Timestamp::rep> ns{0};
  std::function<void()> on_read;
  Timestamp operator()() {
    // Inside record_frame_stats the clock is read with the window's mutex held, so this hook runs
    // at the moment when other threads find the window busy.
    if (on_read) on_read();
    return Timestamp(std::chrono::nanoseconds(ns.load()));
  }
  void set(std::chrono::nanoseconds t) { ns = t.count(); }
};

TEST(FrameIoStatsTest, WindowClosesAfterOneSecond) {
  ManualClock clock;
  // The lambda refers to `clock` itself, so later set() calls reach the object. The clock couldn't
  // be stored directly, as std::function needs a copyable target and an atomic member rules that
  // out.
  FrameIo io([&] { return clock(); });
  for (int i = 0; i < 10; ++i) io.record_frame_stats(1000, 1);
  // One millisecond short of a full window: the frame is added, but the rates stay at 0.
  clock.set(999ms);
  io.record_frame_stats(1000, 0);
  EXPECT_EQ(io.measured_fps_x10.load(), 0u);
  EXPECT_EQ(io.bitrate_kbps.load(), 0u);
  clock.set(1000ms);
  // The frame that closes the window belongs to it, making 12 frames and 12,000 bytes. Sent and
  // received frames go into the same window.
  io.record_frame_stats(1000, 1);
  EXPECT_EQ(io.measured_fps_x10.load(), 120u);  // 12 frames in 1 s
  EXPECT_EQ(io.bitrate_kbps.load(), 96u);       // 96,000 bits in 1 s
  EXPECT_EQ(io.video_frames_received.load(), 11u);
  EXPECT_EQ(io.video_frames_sent.load(), 1u);

  // The next window starts where that one closed: 1.5 s, 3 frames.
  clock.set(1500ms);
  io.record_frame_stats(500, 0);
  io.record_frame_stats(500, 0);
  // At 1500 ms only half a second had passed since the last close. This frame closes the window
  // after 1.5 s, with 10 * 3 / 1.5 = 20 tenths of a frame per second.
  clock.set(2500ms);
  io.record_frame_stats(500, 0);
  EXPECT_EQ(io.measured_fps_x10.load(), 20u);
  EXPECT_EQ(io.bitrate_kbps.load(), 8u);  // 12,000 bits / 1.5 s

  io.reset_rates();
  EXPECT_EQ(io.measured_fps_x10.load(), 0u);
  EXPECT_EQ(io.bitrate_kbps.load(), 0u);
  // The reset clears the two rates but no totals: one frame sent in the first window and three in
  // the second.
  EXPECT_EQ(io.video_frames_sent.load(), 4u);
}

TEST(FrameIoStatsTest, FrameArrivingWhileTheWindowIsBusyDoesNotWait) {
  ManualClock clock;
  FrameIo io([&] { return clock(); });
  clock.set(1000ms);
  bool inner_done = false;
  std::atomic<bool> armed{true};
  // Installed after construction, because the constructor reads the clock too and would set the
  // hook off too early.
  clock.on_read = [&] {
    // Clears itself on first use, so another clock reading can't start a second nested frame.
    if (!armed.exchange(false)) return;
    // Another thread's frame while this one holds the window.
    auto other =
        std::async(std::launch::async, [&] { io.record_frame_stats(4000, 0); });
    // If the frame waited for the window it could not finish here, as this thread holds the window
    // until the hook returns.
    inner_done = other.wait_for(10s) == std::future_status::ready;
  };
  io.record_frame_stats(1000, 1);
  ASSERT_TRUE(inner_done);
  // Its frame went into the window the first thread closed.
  EXPECT_EQ(io.measured_fps_x10.load(), 20u);
  EXPECT_EQ(io.bitrate_kbps.load(), 40u);
  EXPECT_EQ(io.video_frames_sent.load(), 1u);
  EXPECT_EQ(io.video_frames_received.load(), 1u);
}

}  // namespace
}  // namespace core::service
