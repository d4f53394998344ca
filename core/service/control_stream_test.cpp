/*
 * Tests the framing, the version gate and the reader and writer tasks over a real QUIC connection
 * on loopback. The fixture connects a phone and a desktop endpoint, and its helpers block the test
 * thread on one task at a time under a time limit. Tests write good or deliberately broken frames
 * at one end and check what the other end reads, queues or logs. Whatever must run at the same
 * time as the test thread is spawned on the runtime and joined later.
 */
#include "core/service/control_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "core/common/log.h"
#include "core/crypto/device_identity.h"
#include "core/crypto/peer_trust_store.h"
#include "core/quic/endpoint.h"
#include "core/service/maker_site.h"

namespace core::service {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using wire::ControlMessage;
using wire::TransportError;
using Bytes = std::vector<std::uint8_t>;
using Caps = ControlMessage::Capabilities;

// Port 0 lets the system pick a free port, which the fixture reads back from the server before
// dialing.
const udp::endpoint LOOPBACK_ANY_PORT{asio::ip::make_address("127.0.0.1"), 0};

Bytes frame_of(const ControlMessage& m) {
  return wire::encode_control_message(m).value();
}

// The length is written as given and need not match the payload, which lets tests announce more
// bytes than they send.
Bytes raw_frame(std::uint32_t len, const Bytes& payload) {
  Bytes out = {static_cast<std::uint8_t>(len >> 24),
               static_cast<std::uint8_t>(len >> 16),
               static_cast<std::uint8_t>(len >> 8),
               static_cast<std::uint8_t>(len)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The fixed values return in the log test: minor 7, platform Ios and features 0x1F, which is
// printed as 31.
ControlMessage caps(std::uint16_t major, std::uint16_t min_peer,
                    std::string app = "2.3.4") {
  return ControlMessage{
      Caps{major, 7, min_peer, std::move(app), wire::PeerPlatform::Ios, 0x1F}};
}

ControlMessage disconnect(std::string reason) {
  return ControlMessage{ControlMessage::Disconnect{std::move(reason)}};
}

// Records the events of the log facade while installed.
class LogRecorder {
 public:
  LogRecorder() {
    // The sink runs on whichever thread logs, here mostly a runtime thread, so the mutex guards
    // the list against the test thread.
    log::set_sink([this](const log::Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    });
  }
  // Replaces the sink, because the installed one holds a pointer to this object.
  ~LogRecorder() { log::set_sink({}); }

  // Waits until `n` events have arrived; false after a generous limit.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    // The condition looks at the stored list, so events that came before this call count as well.
    return cv_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
  }
  std::vector<log::Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<log::Event> events_;
};

// One loopback QUIC connection between a desktop (server) and a phone
// (client), each pinning the other's key.
class ControlStreamTest : public ::testing::Test {
 protected:
  ControlStreamTest()
      : rt_(4),
        desktop_id_(crypto::generate_identity().value()),
        phone_id_(crypto::generate_identity().value()) {
    auto desktop_trust = crypto::PeerTrustStore::create();
    auto phone_trust = crypto::PeerTrustStore::create();
    desktop_trust->pin_peer_key(phone_id_.public_key);
    phone_trust->pin_peer_key(desktop_id_.public_key);
    server_ = quic::create_server_endpoint(rt_, LOOPBACK_ANY_PORT, desktop_id_,
                                           desktop_trust)
                  .value();
    client_ = quic::create_client_endpoint(rt_, phone_id_, phone_trust).value();
    // The accept has to run in the background before the dial, because run() blocks this thread
    // until the connection is made.
    auto accepted = rt_.spawn(server_.accept());
    auto dialed = run(client_.connect(server_.local_addr().value(),
                                      "desktop.vantorelix.local"));
    phone_ = dialed.value();
    // The first value() unwraps the end of the spawned task, the second the result of the accept
    // itself.
    desktop_ = accepted.wait().value().value();
  }
  ~ControlStreamTest() override {
    server_.close("test over");
    client_.close("test over");
  }

  // Runs `t` to its end, failing the test instead of hanging.
  template <class T>
  T run(quic::Task<T> t,
        std::source_location where = std::source_location::current()) {
    // The result has two layers, the runtime's and the time limit's. An error inside T passes
    // through both and is left to the caller.
    auto r = rt_.block_on(quic::with_timeout(20s, std::move(t)));
    EXPECT_TRUE(r.has_value() && r->has_value())
        << "timed out at line " << where.line();
    return std::move(**r);
  }

  // Opens a stream from the phone with `first` (not empty: the desktop
  // learns of a stream from its first bytes) written on it and returns
  // the phone's and the desktop's ends.
  std::pair<quic::BiStream, quic::BiStream> open_stream(const Bytes& first) {
    auto phone = run(phone_.open_bi()).value();
    EXPECT_TRUE(run(phone.send.write_all(first)).has_value());
    auto desktop = run(desktop_.accept_bi()).value();
    return {std::move(phone), std::move(desktop)};
  }

  void write(const quic::SendStream& s, const Bytes& bytes) {
    EXPECT_TRUE(run(s.write_all(bytes)).has_value());
  }

  // The default argument is evaluated at the call, so a timeout names the line of the test and not
  // this helper.
  ControlReadResult read(
      const quic::RecvStream& s,
      std::source_location where = std::source_location::current()) {
    return run(read_control_message(s), where);
  }

  // Declared first and so destroyed last, after the endpoints and connections that run on it.
  quic::Runtime rt_;
  crypto::DeviceIdentity desktop_id_, phone_id_;
  quic::Endpoint server_, client_;
  quic::Connection desktop_, phone_;
};

TEST_F(ControlStreamTest, MessagesRoundTripInOrderUpToTheLargestPayload) {
  // 1 tag byte + 3 length bytes + 65,532 = the largest payload, 65,536.
  const std::vector<ControlMessage> messages = {
      caps(1, 1),
      ControlMessage{ControlMessage::KeyframeRequest{0, 513}},
      disconnect(std::string(65'532, 'r')),
      ControlMessage{ControlMessage::PairResponse{true, std::nullopt}},
  };
  ASSERT_EQ(frame_of(messages[2]).size(), 4u + 65'536u);
  // The first message travels from phone to desktop; the loop below then sends all four the other
  // way.
  auto [phone, desktop] = open_stream(frame_of(messages[0]));
  ControlReadResult first = read(desktop.recv);
  ASSERT_TRUE(first.is_message());
  EXPECT_EQ(first.message(), messages[0]);
  // Written by a task of its own: the largest frame is more than the
  // stream's flow-control window takes before the phone reads.
  auto writer =
      rt_.spawn([](const quic::SendStream& s,
                   const std::vector<ControlMessage>& ms) -> quic::Task<bool> {
        // The lambda captures nothing, because captures would die with the lambda object while the
        // coroutine still runs. Its reference parameters point at locals of the test, which live
        // until the join.
        for (const auto& m : ms)
          if (!co_await write_control_message(s, m)) co_return false;
        co_return true;
      }(desktop.send, messages));
  for (const auto& m : messages) {
    ControlReadResult r = read(phone.recv);
    ASSERT_TRUE(r.is_message());
    EXPECT_EQ(r.message(), m);
  }
  EXPECT_TRUE(run(writer.join()).value());
}

TEST_F(ControlStreamTest, UnencodableMessageWritesNothing) {
  // Four zero bytes are a complete frame of length 0. They open the stream and are read as one
  // skipped frame, so the stream is in step afterwards.
  auto [phone, desktop] = open_stream({0, 0, 0, 0});
  EXPECT_TRUE(read(desktop.recv).is_skipped());
  // The byte 0xff cannot occur in UTF-8 text, so this reason does not encode.
  auto bad = run(write_control_message(desktop.send, disconnect("bad \xff")));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, TransportError::Kind::Protocol);
  ASSERT_TRUE(run(write_control_message(desktop.send, disconnect("ok"))));
  // Any byte left by the failed write would come first here and spoil this frame's prefix.
  ControlReadResult r = read(phone.recv);
  ASSERT_TRUE(r.is_message());
  EXPECT_EQ(r.message(), disconnect("ok"));
}

TEST_F(ControlStreamTest, ReaderSkipsUndecodableFramesAndStopsAtOversizedOnes) {
  auto [phone, desktop] = open_stream(raw_frame(0, {}));
  write(phone.send, raw_frame(1, {11}));  // no message has tag 11
  write(phone.send,
        frame_of(ControlMessage{ControlMessage::KeyframeRequest{1, 9}}));
  // One byte over the limit, with 16 bytes behind it. The read fails on the prefix alone and does
  // not wait for the remaining payload.
  write(phone.send, raw_frame(65'537, Bytes(16, 0)));

  // The first skip is the empty frame, the second the one with tag 11; the key-frame request after
  // them must still decode.
  EXPECT_TRUE(read(desktop.recv).is_skipped());
  EXPECT_TRUE(read(desktop.recv).is_skipped());
  ControlReadResult keyframe = read(desktop.recv);
  ASSERT_TRUE(keyframe.is_message());
  EXPECT_EQ(keyframe.message(),
            (ControlMessage{ControlMessage::KeyframeRequest{1, 9}}));
  ControlReadResult oversized = read(desktop.recv);
  ASSERT_TRUE(oversized.is_failed());
  EXPECT_EQ(wire::to_text(oversized.error()),
            "protocol error: payload exceeds maximum size: 65537 > 65536");
}

TEST_F(ControlStreamTest, StreamEndingMidFrameFailsAsConnectionError) {
  // The prefix promises 10 bytes but only 3 follow.
  auto [phone, desktop] = open_stream(raw_frame(10, {1, 2, 3}));
  // Ending the stream turns the missing 7 bytes into an early end; without this the read would go
  // on waiting for them.
  ASSERT_TRUE(phone.send.finish());
  ControlReadResult r = read(desktop.recv);
  ASSERT_TRUE(r.is_failed());
  EXPECT_EQ(r.error().kind, TransportError::Kind::Connection);
}

// One announced version pair and its expected verdict. Both flags false means accepted, and no row
// sets both.
struct GateCase {
  std::uint16_t major, min_peer;
  bool refused_desktop_too_old, refused_mobile_too_old;
};

TEST(VersionGateTest, RefusesPeersWhoseProtocolDoesNotFit) {
  // The pair 0/2 breaks both rules and must give the desktop reason, while 2/0 and 2/1 show that a
  // newer phone is accepted as long as it needs no more than major 1.
  const GateCase cases[] = {
      {1, 1, false, false}, {2, 1, false, false}, {2, 0, false, false},
      {0, 2, true, false},  {3, 2, true, false},  {0, 0, false, true},
      {0, 1, false, true},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "/" << c.min_peer);
    const auto m = caps(c.major, c.min_peer, "9.9");
    auto reason = version_gate_reason(std::get<Caps>(m.value));
    if (c.refused_desktop_too_old) {
      EXPECT_EQ(reason,
                "Desktop app (v1.0.0) is older than Mobile (v9.9). "
                "Update Windows app at " +
                    std::string(MAKER_WEB_HOST) + ".");
    } else if (c.refused_mobile_too_old) {
      EXPECT_EQ(reason,
                "Mobile app (v9.9) is older than Desktop (v1.0.0). "
                "Please update Vantorelix on Google Play.");
    } else {
      EXPECT_EQ(reason, std::nullopt);
    }
  }
}

TEST_F(ControlStreamTest, ReaderLogsEachCapabilitiesAndIgnoresOtherMessages) {
  // Installed before the reader starts, so that the first announcement is not missed.
  LogRecorder recorder;
  auto [out_tx, out_rx] = make_outbound_queue();
  auto [phone, desktop] = open_stream(frame_of(caps(2, 1, "2.3.4")));
  // A null core is enough, because the reader never looks into it.
  auto reader = rt_.spawn(
      run_control_reader(std::move(desktop.recv), nullptr, out_tx, 3));
  write(phone.send,
        frame_of(ControlMessage{ControlMessage::KeyframeRequest{}}));
  write(phone.send, frame_of(ControlMessage{ControlMessage::PairRequest{}}));
  write(phone.send, frame_of(caps(1, 0, "2.3.5")));
  write(phone.send, frame_of(disconnect("bye")));
  // The Disconnect ends the reader, and after that it logs nothing more, so the events can be read
  // without waiting.
  EXPECT_TRUE(run(reader.join()).has_value());

  // Both announcements fitted: nothing was queued for the phone.
  EXPECT_FALSE(out_rx.try_recv().has_value());
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 2u);
  const log::Event& e = events[0];
  EXPECT_EQ(e.level, log::Level::Info);
  EXPECT_EQ(e.target, "vx_ffi::api");
  EXPECT_EQ(e.message, "negotiated protocol capabilities with mobile peer");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"slot", "3"},
      {"peer_app", "2.3.4"},
      {"peer_proto_major", "2"},
      {"peer_proto_minor", "7"},
      {"peer_platform", "Ios"},
      {"peer_features", "31"}};
  ASSERT_EQ(e.fields.size(), want.size());
  // Compared by position, so the order of the fields counts and not just their presence.
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(e.fields[i].name, want[i].first);
    EXPECT_EQ(e.fields[i].value, want[i].second);
  }
  // Index 1 is the app version, because the slot comes first.
  EXPECT_EQ(events[1].fields[1].value, "2.3.5");
}

TEST_F(ControlStreamTest, RefusalReachesThePhoneThroughTheWriter) {
  auto [out_tx, out_rx] = make_outbound_queue();
  // An accepted announcement first, then one that needs a newer desktop.
  auto [phone, desktop] = open_stream(frame_of(caps(1, 1)));
  // Major 0 with a minimum of 2 fails both checks, and the desktop reason is the one that must
  // arrive.
  write(phone.send, frame_of(caps(0, 2, "3.0.0")));
  // The writer answers on a second stream, so that what the phone reads
  // depends on the queue alone and not on the reader's stream half.
  auto [phone_in, desktop_out] = open_stream({0, 0, 0, 0});
  // The zero frame that opened this second stream is never read; only the direction from desktop
  // to phone matters here.
  auto writer = rt_.spawn(
      run_control_writer(std::move(out_rx), std::move(desktop_out.send)));
  // The sender is moved in, not copied. A copy kept by the test would hold the queue open and the
  // writer would never end.
  auto reader = rt_.spawn(run_control_reader(std::move(desktop.recv), nullptr,
                                             std::move(out_tx), 0));
  EXPECT_TRUE(run(reader.join()).has_value());

  // The refusal is the first thing the phone reads, which shows that the accepted announcement
  // before it queued nothing.
  ControlReadResult r = read(phone_in.recv);
  ASSERT_TRUE(r.is_message());
  EXPECT_EQ(r.message(),
            disconnect("Desktop app (v1.0.0) is older than Mobile (v3.0.0). "
                       "Update Windows app at vantorelix.com."));
  // The reader held the last sender: the writer ends and finishes the
  // stream, which the phone sees as the end.
  EXPECT_TRUE(run(writer.join()).has_value());
  ControlReadResult end = read(phone_in.recv);
  ASSERT_TRUE(end.is_failed());
  EXPECT_EQ(end.error().kind, TransportError::Kind::Connection);
}

TEST_F(ControlStreamTest, WriterEndsWhenTheStreamFails) {
  auto [out_tx, out_rx] = make_outbound_queue();
  // A single byte is enough to open the stream, as the test reads nothing from it.
  auto [phone, desktop] = open_stream({0});
  auto writer =
      rt_.spawn(run_control_writer(std::move(out_rx), std::move(desktop.send)));
  desktop_.close(std::span<const std::uint8_t>{});
  // Keep offering until a write meets the closed connection.
  auto ended =
      run([](OutboundSender tx, quic::JoinHandle<void> w) -> quic::Task<bool> {
        // The writer sleeps in the queue and notices the closed connection only when it has
        // something to write, hence the repeated offers. 2000 rounds of 5 ms make about 10 s,
        // within the 20 s limit of run().
        for (int i = 0; i < 2000 && !w.is_finished(); ++i) {
          (void)tx.try_send(disconnect("x"));
          co_await quic::sleep_for(5ms);
        }
        co_return w.is_finished();
      }(out_tx, writer));
  // The test still holds out_tx, so the queue is open and the failed write must be what ended the
  // writer.
  EXPECT_TRUE(ended);
}

TEST_F(ControlStreamTest, ReadersDisconnectWaitsForRoomInAFullQueue) {
  LogRecorder recorder;
  auto [out_tx, out_rx] = make_outbound_queue();
  const ControlMessage studio{ControlMessage::CameraControl{}};
  for (std::size_t i = 0; i < OUTBOUND_QUEUE_CAPACITY; ++i)
    ASSERT_TRUE(out_tx.try_send(studio));
  // A studio command finds the queue full and is dropped.
  EXPECT_EQ(out_tx.try_send(studio).error(), quic::SendError::Full);

  auto [phone, desktop] = open_stream(frame_of(caps(0, 0, "0.9")));
  auto reader = rt_.spawn(
      run_control_reader(std::move(desktop.recv), nullptr, out_tx, 1));
  // The reader logs the announcement just before it checks the versions, so this event means that
  // the refusal comes next.
  ASSERT_TRUE(recorder.wait_for(1));
  // The refusal is being queued; with no room the reader must still wait.
  ASSERT_TRUE(rt_.block_on(quic::sleep_for(50ms)));
  EXPECT_FALSE(reader.is_finished());

  // Taking one message frees one place, which lets the waiting send finish and the reader end.
  ASSERT_TRUE(out_rx.try_recv().has_value());
  EXPECT_TRUE(run(reader.join()).has_value());
  std::vector<ControlMessage> queued;
  while (auto m = out_rx.try_recv()) queued.push_back(std::move(*m));
  // One of the 64 was taken out and the refusal came in: 63 + 1 = 64, with the refusal last
  // because the queue keeps its order.
  ASSERT_EQ(queued.size(), OUTBOUND_QUEUE_CAPACITY);
  EXPECT_EQ(queued.back(),
            disconnect("Mobile app (v0.9) is older than Desktop (v1.0.0). "
                       "Please update Vantorelix on Google Play."));
}

}  // namespace
}  // namespace core::service
