// The receiver end to end on loopback, inside the private test namespace:
// test phones pair, stream and misbehave against a real receiver.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/crypto/pairing_offer.h"
#include "core/discovery/mdns.h"
#include "core/media/nal_units.h"
#include "core/service/pairing_qr.h"
#include "core/service/phone_admission.h"
#include "core/service/session_status.h"
#include "core/wire/fragmenter.h"
#include "core/wire/media_header.h"
#include "platform/decode/video_decoder.h"
#include "tests/e2e/e2e_support.h"
#include "tests/phone_client/phone_client.h"
#include "tests/support/udp_relay.h"

namespace vx_test {
namespace {

namespace svc = core::service;
namespace crypto = core::crypto;
using core::wire::ControlMessage;

// The codec argument for send_frame. Frames from synthetic_frame carry it too although their bytes
// are random, so a test that needs decodable pictures must take its frames from clip_access_units.
constexpr std::uint8_t H264 = 1;

// Reads the code as a phone would, at the present time. A payload that does not parse is recorded
// as a failure and a default offer is returned, because a function with a return value cannot use
// the ASSERT macros.
crypto::PairingOffer scan(const svc::PairingQrInfo& qr) {
  auto offer = crypto::parse_pairing_uri(qr.qr_payload, svc::unix_time_now());
  EXPECT_TRUE(offer);
  return offer ? *offer : crypto::PairingOffer{};
}

// Takes the first four bytes of the address as IPv4, so the offer's first endpoint must not be
// IPv6. Inside the namespace that holds, since the code lists loopback alone.
asio::ip::udp::endpoint first_endpoint(const crypto::PairingOffer& offer) {
  const auto& e = offer.endpoints.at(0);
  EXPECT_FALSE(e.is_v6());
  asio::ip::address_v4::bytes_type b{e.ip[0], e.ip[1], e.ip[2], e.ip[3]};
  return {asio::ip::address_v4(b), e.port};
}

// Gives a still open connection a text of its own, so that a comparison with an expected reason
// fails with a readable message instead of reading an empty optional.
std::string close_reason(const std::optional<core::quic::ConnectionClose>& c) {
  return c ? c->reason : std::string("<open>");
}

// A phone paired through a fresh pairing code.
std::unique_ptr<PhoneClient> paired_phone(svc::CoreState& core,
                                          std::uint16_t port,
                                          const std::string& name) {
  // Each call makes a new code because a nonce admits one phone: a second phone with the same
  // offer would be refused. The desktop's fingerprint is set before pairing, and a refusal is
  // recorded here while the phone is still returned to the caller.
  auto qr = svc::create_pairing_qr(core, port);
  EXPECT_TRUE(qr);
  auto offer = scan(*qr);
  auto phone = std::make_unique<PhoneClient>(short_idle());
  phone->expect_desktop(offer.fingerprint);
  auto r = phone->pair(first_endpoint(offer), name, offer.nonce);
  EXPECT_TRUE(r && r->accepted) << name;
  return phone;
}

using E2e = ReceiverFixture;

// Follows one admission through each place that records it: the pinned key, the device list, the
// persisted trust and the status text. The second half then shows that this stored trust is enough
// without a nonce.
TEST_F(E2e, QrCodePairsThenPinnedPhoneReturnsByAutoAccept) {
  auto qr = svc::create_pairing_qr(*core_, std::nullopt);
  ASSERT_TRUE(qr) << qr.error();
  // No route in the namespace: only the loopback endpoint, on the running
  // receiver's port.
  EXPECT_EQ(qr->endpoints,
            std::vector<std::string>{"127.0.0.1:" + std::to_string(port_)});
  auto offer = scan(*qr);

  PhoneClient phone(short_idle());
  phone.expect_desktop(offer.fingerprint);
  auto response = phone.pair(first_endpoint(offer), "Pixel 9", offer.nonce);
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->accepted);
  EXPECT_FALSE(response->reason);
  // The desktop's Capabilities are the first message after the pairing answer. Tests that look for
  // a later message have to read this one away first.
  auto caps = phone.next_message();
  ASSERT_TRUE(caps);
  EXPECT_TRUE(std::holds_alternative<ControlMessage::Capabilities>(caps->value));

  EXPECT_TRUE(core_->peer_trust->is_pinned(phone.public_key()));
  {
    // The braces end the read access before the phone leaves further down, when the receiver has
    // to change this list.
    auto devices = core_->connected_devices.read();
    ASSERT_EQ((*devices)->size(), 1u);
    const auto& d = (*devices)->at(0);
    EXPECT_EQ(d.device_name, "Pixel 9");
    EXPECT_EQ(d.transport, "USB");
    EXPECT_EQ(d.peer_key, phone.public_key());
    // Before any media: the handshake's round-trip estimate.
    EXPECT_GT(d.rtt_ms, 0.0f);
  }
  {
    auto persisted = core_->persisted.read();
    ASSERT_EQ((*persisted)->trusted_devices.size(), 1u);
    EXPECT_EQ((*persisted)->trusted_devices[0].device_id,
              crypto::short_device_id(phone.public_key()));
  }
  EXPECT_TRUE(eventually(
      [&] { return (*core_->session.read())->status == "Live: Pixel 9"; }));

  phone.close();
  // The seat must be free before the same key comes back. Otherwise the second pairing would
  // replace a live connection, which is a different path, checked in the four-phone test.
  ASSERT_TRUE(eventually([&] { return seated() == 0; }));

  // Later, with no code: the pinned key and auto-accept let it in.
  PhoneClient again(phone, 0);
  auto second = again.pair(loopback(), "Pixel 9");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->accepted);
  EXPECT_EQ(seated(), 1u);
}

// Sends phones down the road where the desktop user decides. Auto-accept is switched off after the
// receiver has started, so even a pinned phone is queued, and the test plays the user by taking
// the request and sending a decision.
class Approval : public ReceiverFixture {
 protected:
  void customise(svc::ReceiverOptions& o) override {
    // Short, because one case waits for it to run out. The answered cases must take the request
    // and send their decision within the same 400 ms, or the phone is declined.
    o.approval_timeout = 400ms;
  }
  void SetUp() override {
    ReceiverFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so this one
    // still goes on. Without a core there is no setting to change.
    if (!core_) return;
    (*core_->persisted.write())->auto_accept_trusted = false;
  }
  // Polls the queue until it holds a request and takes the first by map order, so it suits tests
  // with one phone waiting at a time. Returns nullopt when no request comes before the polling
  // gives up.
  std::optional<svc::PendingApproval> take_request() {
    std::optional<svc::PendingApproval> out;
    eventually([&] {
      auto q = core_->pending_approvals.lock();
      if ((*q)->empty()) return false;
      // Moved out before the erase destroys the entry, and under the same lock. The decision
      // sender moves with it, so the caller can answer later without holding the queue.
      out.emplace(std::move((*q)->begin()->second));
      (*q)->erase((*q)->begin());
      return true;
    });
    return out;
  }
};

TEST_F(Approval, BothSidesShowTheSameCodeAndTheAnswerDecides) {
  struct Case {
    std::optional<svc::ApprovalDecision> answer;  // none: let it time out
    bool admitted;
    bool trusted;
  };
  // The two positive answers both seat the phone and differ in whether its key is pinned. A denial
  // and a time-out look alike to the phone: it gets the declined reply, then the declined close.
  const Case cases[] = {
      {svc::ApprovalDecision::AllowOnce, true, false},
      {svc::ApprovalDecision::AlwaysTrust, true, true},
      {svc::ApprovalDecision::Deny, false, false},
      {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? static_cast<int>(*c.answer) : -1);
    PhoneClient phone(short_idle());
    // There is no code here: the phone is given the desktop's key directly and sends its request
    // without a nonce, so the user's decision is what admits it.
    phone.pin_desktop(core_->identity.public_key);
    ASSERT_TRUE(phone.connect(loopback()));
    ASSERT_TRUE(phone.send_pair_request("Waiting Phone"));

    std::optional<svc::PendingApproval> request;
    // In the time-out case the request stays in the queue. The check below that the queue is empty
    // then shows that the receiver removed it itself.
    if (c.answer) {
      request = take_request();
      ASSERT_TRUE(request);
      auto code = phone.verification_code();
      ASSERT_TRUE(code);
      EXPECT_EQ(request->verification_code, code->code);
      EXPECT_EQ(request->verification_words, code->words);
      EXPECT_EQ(request->verification_code.size(), 4u);
      EXPECT_FALSE(request->already_trusted);
      request->decision_sender.send(*c.answer);
    }
    auto response = phone.pair_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->accepted, c.admitted);
    EXPECT_EQ(core_->peer_trust->is_pinned(phone.public_key()), c.trusted);
    if (!c.admitted) {
      EXPECT_EQ(response->reason, std::string(svc::REPLY_DECLINED));
      EXPECT_EQ(close_reason(phone.wait_closed()), svc::CLOSE_DECLINED);
      EXPECT_TRUE((*core_->pending_approvals.lock())->empty());
    } else {
      EXPECT_EQ(seated(), 1u);
      phone.close();
      ASSERT_TRUE(eventually([&] { return seated() == 0; }));
    }
    // The cases share one core, so trust given in one is taken back before another starts.
    if (c.trusted) core_->peer_trust->revoke_peer(phone.public_key());
  }
}

// Keeps the SetUp of Approval but replaces its 400 ms limit. With the short limit the first phones
// could be declined and leave the queue before the eighth had joined it.
class FullQueue : public Approval {
 protected:
  void customise(svc::ReceiverOptions& o) override {
    o.approval_timeout = 20s;
  }
};

TEST_F(FullQueue, NinthWaitingPhoneIsRefused) {
  std::vector<std::unique_ptr<PhoneClient>> waiting;
  for (int i = 0; i < 8; ++i) {
    auto p = std::make_unique<PhoneClient>(short_idle());
    p->pin_desktop(core_->identity.public_key);
    ASSERT_TRUE(p->connect(loopback()));
    ASSERT_TRUE(p->send_pair_request("Phone " + std::to_string(i)));
    // The clients are kept alive until the test ends, so that their connections stay open while
    // they wait for an answer.
    waiting.push_back(std::move(p));
  }
  // Sending a request does not mean that it is queued yet. Without this wait the ninth phone could
  // take one of the eight places and be left waiting instead of refused.
  ASSERT_TRUE(eventually(
      [&] { return (*core_->pending_approvals.lock())->size() == 8; }));
  PhoneClient ninth(short_idle());
  ninth.pin_desktop(core_->identity.public_key);
  ASSERT_TRUE(ninth.connect(loopback()));
  ASSERT_TRUE(ninth.send_pair_request("Ninth"));
  auto r = ninth.pair_response();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->accepted);
  EXPECT_EQ(r->reason, std::string(svc::REPLY_QUEUE_FULL));
  EXPECT_EQ(close_reason(ninth.wait_closed()), svc::CLOSE_QUEUE_FULL);
}

TEST_F(Approval, PinnedPhoneIsQueuedAsTrustedUnlessAutoAcceptAdmitsIt) {
  crypto::PairingNonce wrong{};
  wrong.fill(0x77);
  struct Case {
    const char* name;
    crypto::PairingNonce nonce;
    bool auto_accept;
    bool queued;  // else admitted at once
  };
  // For a pinned key the nonce does not decide: the same wrong nonce is queued with auto-accept
  // off and admitted with it on. An unknown phone with a wrong nonce is refused outright, as the
  // bad-peer test shows.
  const Case cases[] = {
      {"no nonce, auto-accept off", {}, false, true},
      {"wrong nonce, auto-accept off", wrong, false, true},
      {"wrong nonce, auto-accept on", wrong, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (*core_->persisted.write())->auto_accept_trusted = c.auto_accept;
    PhoneClient phone(short_idle());
    phone.pin_desktop(core_->identity.public_key);
    // Pinned before the phone connects, so the receiver already knows the key when the request
    // arrives.
    core_->peer_trust->pin_peer_key(phone.public_key());
    ASSERT_TRUE(phone.connect(loopback()));
    ASSERT_TRUE(phone.send_pair_request("Pinned Phone", c.nonce));
    // In the third case nobody answers. If that phone were queued by mistake, its request would
    // run into the 400 ms limit and the acceptance check below would fail.
    if (c.queued) {
      auto request = take_request();
      ASSERT_TRUE(request);
      EXPECT_TRUE(request->already_trusted);
      request->decision_sender.send(svc::ApprovalDecision::AllowOnce);
    }
    auto response = phone.pair_response();
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->accepted) << response->reason.value_or("");
    EXPECT_EQ(seated(), 1u);
    phone.close();
    ASSERT_TRUE(eventually([&] { return seated() == 0; }));
    EXPECT_TRUE((*core_->pending_approvals.lock())->empty());
  }
}

// The answer is sent after the phone has closed its connection. The user's choice must still be
// stored, while the seat taken for the phone must not remain.
TEST_F(Approval, AlwaysTrustForAPhoneThatLeftKeepsTheTrustAndNoRecord) {
  PhoneClient phone(short_idle());
  phone.pin_desktop(core_->identity.public_key);
  ASSERT_TRUE(phone.connect(loopback()));
  ASSERT_TRUE(phone.send_pair_request("Impatient Phone"));
  auto request = take_request();
  ASSERT_TRUE(request);
  phone.close("gave up");
  ASSERT_TRUE(phone.wait_closed());
  request->decision_sender.send(svc::ApprovalDecision::AlwaysTrust);

  // Seated, trusted, then unseated again when the reply cannot be written.
  const std::string id = crypto::short_device_id(phone.public_key());
  // The decision is acted on by the receiver's own task, so the stored record is polled for. Once
  // it is there the pin can be checked directly.
  ASSERT_TRUE(eventually([&] {
    auto persisted = core_->persisted.read();
    const auto& list = (*persisted)->trusted_devices;
    return std::any_of(list.begin(), list.end(),
                       [&](const auto& d) { return d.device_id == id; });
  }));
  EXPECT_TRUE(core_->peer_trust->is_pinned(phone.public_key()));
  ASSERT_TRUE(eventually([&] { return seated() == 0; }));
  EXPECT_TRUE(eventually([&] {
    return (*core_->session.read())->status == "Listening (Waiting for Phone)";
  }));
  // Seeing no seat once is not enough, as that could also be the moment before the phone is
  // seated. The count is read again after a pause to catch a late change.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seated(), 0u);
}

// With 20 s to wait, the approval cannot time out inside the 5 s that the test allows, so an early
// end must come from the stop.
class LongApproval : public Approval {
 protected:
  void customise(svc::ReceiverOptions& o) override {
    o.approval_timeout = 20s;
  }
};

TEST_F(LongApproval, StopEndsAPhoneWaitingForApproval) {
  PhoneClient phone(short_idle());
  phone.pin_desktop(core_->identity.public_key);
  ASSERT_TRUE(phone.connect(loopback()));
  ASSERT_TRUE(phone.send_pair_request("Waiting Phone"));
  // Makes sure that the stop meets a phone which is already in the queue, and not one whose
  // request is still on its way.
  ASSERT_TRUE(eventually(
      [&] { return (*core_->pending_approvals.lock())->size() == 1; }));
  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc::stop_desktop_receiver(core_));
  EXPECT_TRUE((*core_->pending_approvals.lock())->empty());
  // The endpoint's close reaches the phone before the denial could.
  EXPECT_EQ(close_reason(phone.wait_closed()), "server shutdown");
  EXPECT_FALSE(phone.pair_response(50ms));
  EXPECT_EQ(seated(), 0u);
  EXPECT_FALSE(core_->peer_trust->is_pinned(phone.public_key()));
  // The waiting task took the closed queue as a denial and ended, long
  // before its 20 s limit.
  EXPECT_TRUE(eventually([&] { return core_.use_count() == 1; }, 5s));
  // A use count of one means that the fixture alone holds the core, so the waiting task is gone.
  // The clock, started just before the stop, shows that it did not simply sit out its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s);
}

// Making a second code does not cancel the first: the older nonce still admits one phone and is
// then used up.
TEST_F(E2e, OlderCodesNonceAdmitsOnceThroughTheNonceTable) {
  auto older = scan(*svc::create_pairing_qr(*core_, port_));
  auto newer = scan(*svc::create_pairing_qr(*core_, port_));
  ASSERT_NE(older.nonce, newer.nonce);
  struct Case {
    const char* name;
    const crypto::PairingOffer& offer;
    bool admitted;
  };
  // The order matters: the second row is refused because the first has spent the same nonce. Rows
  // one and three are admitted, which gives the two seats counted at the end.
  const Case cases[] = {
      {"older code, first phone", older, true},
      {"older code, second phone", older, false},
      {"newer code", newer, true},
  };
  // Holding the clients keeps the admitted phones connected. A phone that left would free its seat
  // and spoil the final count.
  std::vector<std::unique_ptr<PhoneClient>> kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto phone = std::make_unique<PhoneClient>(short_idle());
    phone->expect_desktop(c.offer.fingerprint);
    auto r = phone->pair(first_endpoint(c.offer), c.name, c.offer.nonce);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->accepted, c.admitted);
    EXPECT_EQ(core_->peer_trust->is_pinned(phone->public_key()), c.admitted);
    if (!c.admitted) {
      EXPECT_EQ(r->reason, std::string(svc::REPLY_INVALID_NONCE));
      EXPECT_EQ(close_reason(phone->wait_closed()), svc::CLOSE_INVALID_NONCE);
    }
    kept.push_back(std::move(phone));
  }
  EXPECT_EQ(seated(), 2u);
}

// ---- media -------------------------------------------------------------

// Annex-B access units of a real H.264 clip made by the ffmpeg tool, in
// 4:2:0 as a phone's encoder gives them.
std::vector<std::vector<std::uint8_t>> clip_access_units() {
  const auto dir = svc::testing::make_temp_dir();
  const auto clip = dir / "clip.h264";
  // Sixty frames with at most 15 from one key frame to the next. The tests rely on the count of 60
  // and on key frames at units 0 and 15, and assert both before using the clip.
  const std::string cmd =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
      "testsrc=size=320x240:rate=30 -frames:v 60 -c:v libx264 -g 15 "
      "-pix_fmt yuv420p "
      "-bsf:v h264_mp4toannexb -f h264 '" +
      clip.string() + "'";
  // When ffmpeg is absent or fails the result is empty, and the size check in each calling test
  // stops it there.
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(clip, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  return h264_access_units(bytes);
}

// Looks through the whole access unit, because parameter sets (types 7 and 8) can stand before the
// picture. Type 5 is a slice of an IDR picture, from which decoding can start.
bool is_key_unit(const std::vector<std::uint8_t>& au) {
  for (const auto& nal : core::media::split_nal_units(au, core::wire::CodecId::H264))
    if (nal.type == 5) return true;
  return false;
}

TEST_F(E2e, RealClipArrivesByteExactInOrder) {
  const auto units = clip_access_units();
  ASSERT_EQ(units.size(), 60u);
  // Declared before the phone, so it is in place when the first frame arrives and is destroyed
  // after the phone.
  SlotFrames frames;
  auto phone = paired_phone(*core_, port_, "Clip Phone");
  for (std::size_t i = 0; i < units.size(); ++i) {
    phone->send_frame(false, static_cast<std::uint16_t>(i), H264,
                      is_key_unit(units[i]), 1000 + i, units[i], 0.0f);
    // Spreads the datagrams out. These frames are sent with a parity share of zero, so one dropped
    // in a burst could not be rebuilt and the count would never reach 60.
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(eventually([&] { return frames.count(0) >= units.size(); }));
  const auto got = frames.of_slot(0);
  ASSERT_EQ(got.size(), units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(got[i].bytes, units[i]) << "frame " << i;
    EXPECT_EQ(got[i].timestamp_us, 1000 + i);
    EXPECT_EQ(got[i].keyframe, is_key_unit(units[i]) ? 1 : 0);
  }
}

// A phone whose encoder hands out its parameter sets once, at the start,
// as hardware encoders give their codec configuration: the layout turns to
// its slot later, and the slot decodes from the next key frame, which
// reaches it behind the sets.
TEST_F(E2e, ASlotShownAfterTheParameterSetsWentDecodesFromTheNextKeyFrame) {
  const auto units = clip_access_units();
  ASSERT_GE(units.size(), 30u);
  ASSERT_TRUE(is_key_unit(units[0]));
  ASSERT_TRUE(is_key_unit(units[15]));
  // Unit 15 is cut in two: its parameter sets (types 7 and 8) and everything else. The phone later
  // sends the second part alone, and the first part serves to build the bytes expected from the
  // slot.
  std::vector<std::uint8_t> sets, key;
  for (const auto& nal :
       core::media::split_nal_units(units[15], core::wire::CodecId::H264)) {
    const bool set = nal.type == 7 || nal.type == 8;
    auto& to = set ? sets : key;
    // The start code is put back before each NAL unit, so that both parts are Annex-B streams
    // again and can be joined by appending one to the other.
    to.insert(to.end(), {0, 0, 0, 1});
    to.insert(to.end(), nal.bytes.begin(), nal.bytes.end());
  }
  ASSERT_FALSE(sets.empty());

  (*core_->session.write())->active_camera_slot = 1;
  // The active camera is slot 1 by now, while the phone, the first to be seated, takes slot 0. Its
  // opening group, with the parameter sets, therefore goes out while another slot is shown.
  SlotFrames frames;
  auto phone = paired_phone(*core_, port_, "Once Phone");
  for (std::uint16_t i = 0; i < 15; ++i)
    phone->send_frame(false, i, H264, is_key_unit(units[i]), 1000 + i, units[i], 0.0f);
  (*core_->session.write())->active_camera_slot = 0;
  // Sequence number and timestamp go on from the frames before: unit 15 has time 1000 + 15. That
  // time is how the frame is found again among those the slot received.
  phone->send_frame(false, 15, H264, true, 1015, key, 0.0f);
  // The rest of its group of pictures, past the decoder's reordering delay.
  for (std::uint16_t i = 16; i < 30; ++i)
    phone->send_frame(false, i, H264, false, 1000 + i, units[i], 0.0f);
  // The last unit sent is 29, with time 1000 + 29 = 1029. Once it has arrived, the key frame and
  // those after it can be examined.
  ASSERT_TRUE(eventually([&] {
    const auto got = frames.of_slot(0);
    return !got.empty() && got.back().timestamp_us == 1029;
  }));
  // Whether the switch came before some of the first frames or not, the
  // slot decodes from the key frame that came without its sets.
  auto got = frames.of_slot(0);
  const auto from = std::find_if(got.begin(), got.end(),
                                 [](const auto& f) { return f.timestamp_us == 1015; });
  ASSERT_NE(from, got.end());
  std::vector<std::uint8_t> with_sets = sets;
  with_sets.insert(with_sets.end(), key.begin(), key.end());
  // The phone sent `key` alone, so the sets in front must come from those the receiver kept from
  // the earlier frames.
  EXPECT_EQ(from->bytes, with_sets);
  EXPECT_EQ(from->keyframe, 1);

  // A new decoder is given nothing from before the key frame, so it yields pictures only if that
  // frame really brings its parameter sets along.
  auto decoder = platform::decode::VideoDecoder::create(platform::decode::VideoCodec::H264);
  ASSERT_TRUE(decoder.has_value());
  int pictures = 0;
  for (auto f = from; f != got.end(); ++f) {
    (void)(*decoder)->send(f->bytes, static_cast<std::int64_t>(f->timestamp_us),
                           f->keyframe != 0);
    // The loop ends in two ways: the result itself is false, or it holds no picture, which means
    // the decoder wants more input.
    while (auto p = (*decoder)->receive()) {
      if (!*p) break;
      ++pictures;
    }
  }
  // One picture is enough. The decoder may hold some back for reordering and is not flushed here,
  // so an exact count would not be reliable.
  EXPECT_GT(pictures, 0);
}

// The seed fixes the content, so a frame can be made again and a failure repeats. The bytes are no
// valid video, which suits tests that compare what arrives and do not decode it.
std::vector<std::uint8_t> synthetic_frame(std::size_t len, std::uint32_t seed) {
  std::vector<std::uint8_t> f(len);
  std::mt19937 rng(seed);
  for (auto& b : f) b = static_cast<std::uint8_t>(rng());
  return f;
}

TEST_F(E2e, ParityRecoversTenPercentLoss) {
  SlotFrames frames;
  auto phone = paired_phone(*core_, port_, "Lossy Phone");
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> sent;
  std::size_t dropped = 0;
  for (std::uint16_t seq = 0; seq < 60; ++seq) {
    // Sizes run from 2000 to 2000 + 700 * 19 = 15300 bytes, so that frames of few and of many
    // datagrams are both tried.
    auto frame = synthetic_frame(2000 + 700 * (seq % 20), seq);
    // Rounds (size + 4) / 1120 up: 2000 bytes give 2 data datagrams, 15300 give 14. This must
    // agree with the way send_frame splits the frame, or the limit on losses below would be wrong.
    const std::size_t data = (frame.size() + 4 + 1119) / 1120;
    const std::size_t parity = core::wire::fec_parity_count(
        static_cast<std::uint8_t>(data), 0.3f);
    // 10 % random loss, never more of one frame than its parity covers.
    std::size_t lost_here = 0;
    phone->send_frame(false, seq, H264, seq % 15 == 0, seq, frame, 0.3f, [&] {
      // Called for each datagram, where returning false drops it. Parity datagrams can be lost as
      // well, but with no more than `parity` gone in total at least `data` of them remain, which
      // is what the recovery needs.
      const bool lose = rng() % 10 == 0 && lost_here < parity;
      lost_here += lose;
      return !lose;
    });
    dropped += lost_here;
    sent.push_back(std::move(frame));
    std::this_thread::sleep_for(1ms);
  }
  // Makes sure the run really lost something, as it would otherwise pass without using parity. The
  // generator has a fixed seed, so the losses are the same each time.
  EXPECT_GT(dropped, 20u);
  ASSERT_TRUE(eventually([&] { return frames.count(0) >= sent.size(); }));
  const auto got = frames.of_slot(0);
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(got[i].bytes, sent[i]) << i;
}

TEST_F(E2e, LostFramesAskForKeyFramesNoFasterThanTheThrottle) {
  SlotFrames frames;
  auto phone = paired_phone(*core_, port_, "Dropping Phone");
  (void)phone->next_message();  // Capabilities
  std::vector<std::uint16_t> lost;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint16_t seq = 0; seq < 60; ++seq) {
    auto frame = synthetic_frame(3000, seq);
    // Hits 2, 6, 10 and so on up to 58: 15 of the 60 frames. The other 45 are the number waited
    // for below.
    if (seq % 4 == 2) {
      // Only its first datagram arrives: the frame is given up once the
      // next one completes.
      lost.push_back(seq);
      // True for the first datagram alone. A frame of 3000 bytes needs three, and with no parity
      // the other two cannot be replaced.
      int n = 0;
      phone->send_frame(false, seq, H264, false, seq, frame, 0.0f,
                        [&] { return n++ == 0; });
    } else {
      phone->send_frame(false, seq, H264, false, seq, frame, 0.0f);
    }
    // Stretches the run to at least 600 ms, so that it covers more than one throttle interval of
    // 250 ms.
    std::this_thread::sleep_for(10ms);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(eventually([&] { return frames.count(0) >= 45; }));

  std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint16_t>>
      requests;
  // Ends after 300 ms of silence, a little longer than the throttle interval. Messages that are
  // not key frame requests are passed over.
  while (auto m = phone->next_message(300ms)) {
    if (auto* k = std::get_if<ControlMessage::KeyframeRequest>(&m->value))
      requests.emplace_back(std::chrono::steady_clock::now(), k->frame_seq);
  }
  ASSERT_GE(requests.size(), 1u);
  // 15 losses over the run, at most one request per 250 ms.
  const auto max_requests =
      static_cast<std::size_t>(took / std::chrono::milliseconds(250)) + 1;
  // For a run of 640 ms the limit is 640 / 250 + 1 = 3, for requests at about 0, 250 and 500 ms.
  // The next check adds that there are fewer requests than losses, so several losses share one.
  EXPECT_LE(requests.size(), max_requests);
  EXPECT_LT(requests.size(), lost.size());
  for (const auto& [at, seq] : requests)
    EXPECT_NE(std::find(lost.begin(), lost.end(), seq), lost.end()) << seq;
}

// ---- slots -------------------------------------------------------------

TEST_F(E2e, FourPhonesSeatedFifthRefused) {
  std::vector<std::unique_ptr<PhoneClient>> phones;
  for (int i = 0; i < 4; ++i)
    phones.push_back(paired_phone(*core_, port_, "Cam " + std::to_string(i)));
  {
    auto devices = core_->connected_devices.read();
    ASSERT_EQ((*devices)->size(), 4u);
    // Phones paired one after another take slots 0 to 3 in that order, and the device list is
    // keyed by slot.
    for (std::uint8_t s = 0; s < 4; ++s)
      EXPECT_EQ((*devices)->at(s).device_name, "Cam " + std::to_string(s));
  }
  // The fifth phone brings a fresh and valid code, so the lack of a free slot is the one thing
  // left to refuse it.
  auto qr = svc::create_pairing_qr(*core_, port_);
  auto offer = scan(*qr);
  PhoneClient fifth(short_idle());
  fifth.expect_desktop(offer.fingerprint);
  auto r = fifth.pair(first_endpoint(offer), "Fifth", offer.nonce);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->accepted);
  EXPECT_EQ(r->reason, std::string(svc::REPLY_SLOTS_FULL));
  EXPECT_EQ(close_reason(fifth.wait_closed()), svc::CLOSE_SLOTS_FULL);
  EXPECT_EQ(seated(), 4u);
  // Trust comes only with a seat.
  EXPECT_FALSE(core_->peer_trust->is_pinned(fifth.public_key()));

  // The phone of slot 2 reconnects: same slot, old connection replaced.
  PhoneClient again(*phones[2], 0);
  // Comes back with the key of slot 2 and no nonce while the four seats are taken. It is admitted
  // because its key already owns a seat, so no free one is needed.
  auto back = again.pair(loopback(), "Cam 2 again");
  ASSERT_TRUE(back && back->accepted);
  EXPECT_EQ(close_reason(phones[2]->wait_closed()), svc::CLOSE_REPLACED);
  {
    auto devices = core_->connected_devices.read();
    EXPECT_EQ((*devices)->size(), 4u);
    EXPECT_EQ((*devices)->at(2).device_name, "Cam 2 again");
  }
  // The replaced connection's task ends without touching the new record.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seated(), 4u);
  // The grid shows slot 2 as well. A frame arriving there proves that the new connection took over
  // the slot's media and not just its record.
  SlotFrames frames;
  auto frame = synthetic_frame(500, 1);
  (*core_->session.write())->layout_mode = "grid";
  again.send_frame(false, 0, H264, true, 5, frame, 0.0f);
  ASSERT_TRUE(eventually([&] { return frames.count(2) == 1; }));
}

TEST_F(E2e, StopEndsEveryStreamingSessionWithServerShutdown) {
  std::vector<std::unique_ptr<PhoneClient>> phones;
  for (int i = 0; i < 3; ++i)
    phones.push_back(paired_phone(*core_, port_, "Live " + std::to_string(i)));
  std::atomic<bool> streaming{true};
  std::vector<std::thread> senders;
  for (auto& p : phones) {
    // The thread gets its own copy of the phone's pointer, since `p` changes with the loop.
    // `streaming` is shared by reference, so the threads must be joined before it goes out of
    // scope.
    senders.emplace_back([&, phone = p.get()] {
      std::uint16_t seq = 0;
      while (streaming) {
        auto f = synthetic_frame(4000, seq);
        phone->send_frame(false, seq, H264, false, seq, f, 0.2f);
        ++seq;
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  std::this_thread::sleep_for(100ms);
  // The process-wide rates as a second of streaming leaves them.
  svc::frame_io().measured_fps_x10 = 300;
  // Values that are not zero are planted here, so that the zeros checked later prove that the stop
  // reset them.
  svc::frame_io().bitrate_kbps = 4000;
  ASSERT_TRUE(svc::stop_desktop_receiver(core_));
  for (auto& p : phones)
    EXPECT_EQ(close_reason(p->wait_closed()), "server shutdown");
  // The senders run on through the stop and the closes, so the receiver is shut down under live
  // traffic.
  streaming = false;
  for (auto& t : senders) t.join();
  EXPECT_EQ(seated(), 0u);
  // Copies the session, so that the checks below read one fixed state and the read access ends
  // with this statement.
  const auto session = **core_->session.read();
  EXPECT_EQ(session.status, "Ready");
  EXPECT_FALSE(session.receiver_port);
  auto snapshot = svc::get_session_status(core_);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->status, "Ready");
  EXPECT_EQ(snapshot->measured_fps, 0.0f);
  EXPECT_EQ(snapshot->bitrate_kbps, 0u);
  EXPECT_FALSE(core_->peer_trust->accept_pairing_clients());
  // TearDown stops again (allowed while stopped) and checks that no task
  // still holds the core.
}

// ---- bad peers ---------------------------------------------------------

TEST_F(E2e, BadPeersAreRefusedWhileAStreamingPhoneGoesOn) {
  SlotFrames frames;
  auto good = paired_phone(*core_, port_, "Good Phone");
  std::uint16_t seq = 0;
  // Sends one frame from the good phone and counts it. `seq` is therefore also the number of
  // frames that must have arrived by each check below.
  auto stream_one = [&] {
    auto f = synthetic_frame(1500, seq);
    good->send_frame(false, seq, H264, false, seq, f, 0.0f);
    ++seq;
  };

  struct Case {
    const char* name;
    std::function<void(PhoneClient&)> act;
    std::optional<std::string> reply;
    std::string close;
  };
  // A message starts with a four-byte length, high byte first, so this announces 65537 bytes. No
  // body follows: the length alone must end the connection.
  const std::vector<std::uint8_t> too_long = {0x00, 0x01, 0x00, 0x01};
  const std::vector<std::uint8_t> empty_frame = {0, 0, 0, 0};
  const Case cases[] = {
      {"wrong nonce",
       [](PhoneClient& p) {
         crypto::PairingNonce n{};
         n.fill(0x5a);
         p.send_pair_request("Guess", n);
       },
       std::string(svc::REPLY_INVALID_NONCE), std::string(svc::CLOSE_INVALID_NONCE)},
      {"capabilities first",
       [](PhoneClient& p) {
         ControlMessage caps = svc::local_capabilities();
         p.send_message(caps);
       },
       std::nullopt, std::string(svc::CLOSE_EXPECTED_PAIR_REQUEST)},
      {"over-long length",
       [&](PhoneClient& p) { p.write_raw(too_long); }, std::nullopt,
       std::string(svc::CLOSE_EXPECTED_PAIR_REQUEST)},
      {"empty frame", [&](PhoneClient& p) { p.write_raw(empty_frame); },
       std::nullopt, std::string(svc::CLOSE_EXPECTED_PAIR_REQUEST)},
      {"garbage",
       [](PhoneClient& p) {
         // The length is right, five bytes for the five that follow, but the body is not a
         // message. This reaches the decoding step that the over-long length never gets to.
         std::vector<std::uint8_t> g = {0, 0, 0, 5, 0xff, 0xfe, 0xfd, 0xfc, 0xfb};
         p.write_raw(g);
       },
       std::nullopt, std::string(svc::CLOSE_EXPECTED_PAIR_REQUEST)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Open pairing lets the unknown phone through TLS; the admission
    // decides.
    PhoneClient bad(short_idle());
    bad.pin_desktop(core_->identity.public_key);
    ASSERT_TRUE(bad.connect(loopback()));
    c.act(bad);
    // The close is awaited first. A reply would have been sent before it, so a short 50 ms wait is
    // enough to tell whether there was one.
    auto closed = bad.wait_closed();
    EXPECT_EQ(close_reason(closed), c.close);
    auto r = bad.pair_response(50ms);
    if (c.reply) {
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->accepted);
      EXPECT_EQ(r->reason, c.reply);
    } else {
      EXPECT_FALSE(r);
    }
    EXPECT_TRUE((*core_->pending_approvals.lock())->empty());
    // The good phone sends a frame after each bad peer, so a session disturbed by one of them
    // shows up as a missing frame.
    stream_one();
  }

  // Random datagrams from the admitted phone are ignored.
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> junk(1 + rng() % 1100);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    good->send_datagram(std::move(junk));
  }
  stream_one();
  // Five bad peers and the frame after the junk make `seq` 6 here. The frames have no parity, so
  // the count is reached when each of them got through.
  ASSERT_TRUE(eventually([&] { return frames.count(0) >= static_cast<std::size_t>(seq); }));
  EXPECT_EQ(seated(), 1u);

  // With pairing closed, an unknown key does not get past the handshake.
  core_->peer_trust->set_accept_pairing_clients(false);
  PhoneClient stranger(short_idle());
  stranger.pin_desktop(core_->identity.public_key);
  EXPECT_FALSE(stranger.connect(loopback()));
  stream_one();
  ASSERT_TRUE(eventually([&] { return frames.count(0) >= static_cast<std::size_t>(seq); }));
  EXPECT_EQ(seated(), 1u);
}

// ---- mends -------------------------------------------------------------

TEST_F(E2e, StalledHandshakeHoldsUpNoOtherPhone) {
  // The client's datagrams reach the receiver but none of the answers come
  // back, so its handshake starts and never finishes.
  UdpRelay relay({asio::ip::address_v4::loopback(), port_}, {}, 1);
  // Set before the client connects, so that not even the first answer can slip through to it.
  relay.hold_server_packets(true);
  auto stalled = std::make_unique<PhoneClient>(short_idle());
  stalled->pin_desktop(core_->identity.public_key);
  std::thread stuck([&] {
    (void)stalled->connect({asio::ip::address_v4::loopback(), relay.addr().port()});
  });
  // Waits for proof that the stalled phone has begun to send. Otherwise the second phone could be
  // in before there was a handshake to hold it up.
  ASSERT_TRUE(eventually([&] { return relay.client_packets() > 0; }));
  // The stalled handshake is still in progress while this phone gets in.
  auto phone = paired_phone(*core_, port_, "Unhindered");
  EXPECT_EQ(seated(), 1u);
  // The thread uses the stalled client and the relay, so it has to end before they are destroyed.
  stuck.join();
}

TEST_F(E2e, VersionGateRefusalReachesThePhoneAndEndsTheSession) {
  SlotFrames frames;
  auto phone = paired_phone(*core_, port_, "Old Phone");
  ASSERT_TRUE(phone->next_message());  // the desktop's Capabilities
  ControlMessage::Capabilities old;
  old.proto_major = 0;
  old.proto_minor = 9;
  old.app_version = "0.9.0";
  ASSERT_TRUE(phone->send_message(ControlMessage{old}));
  auto m = phone->next_message();
  ASSERT_TRUE(m);
  auto* d = std::get_if<ControlMessage::Disconnect>(&m->value);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->reason.empty());
  // The desktop closes the connection, so the old phone feeds no slot.
  EXPECT_EQ(close_reason(phone->wait_closed()), svc::CLOSE_SESSION_ENDED);
  // Read without polling: the seat must already be free when the phone sees the close. The frame
  // sent afterwards gets 50 ms to turn up, and must not.
  EXPECT_EQ(seated(), 0u);
  auto f = synthetic_frame(800, 2);
  phone->send_frame(false, 0, H264, true, 1, f, 0.0f);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(frames.count(0), 0u);
}

TEST_F(E2e, PhoneSendingDisconnectEndsItsSessionWhole) {
  auto phone = paired_phone(*core_, port_, "Leaving Phone");
  ControlMessage bye{ControlMessage::Disconnect{"bye"}};
  ASSERT_TRUE(phone->send_message(bye));
  auto closed = phone->wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, svc::CLOSE_SESSION_ENDED);
  // The seat is checked at once, as it is given up before the close reaches the phone. The status
  // text may follow a moment later and is polled.
  EXPECT_EQ(seated(), 0u);
  EXPECT_TRUE(eventually([&] {
    return (*core_->session.read())->status == "Listening (Waiting for Phone)";
  }));
}

TEST_F(E2e, PhoneDyingMidStreamLeavesWithTheIdleTimeout) {
  SlotFrames frames;
  // Once it is cut the phone is silent, as a phone that died.
  UdpRelay relay({asio::ip::address_v4::loopback(), port_}, {}, 1);
  auto qr = svc::create_pairing_qr(*core_, port_);
  auto offer = scan(*qr);
  PhoneClient phone(short_idle());
  phone.expect_desktop(offer.fingerprint);
  auto r = phone.pair({asio::ip::address_v4::loopback(), relay.addr().port()},
                      "Doomed Phone", offer.nonce);
  ASSERT_TRUE(r && r->accepted);
  for (std::uint16_t seq = 0; seq < 10; ++seq) {
    auto f = synthetic_frame(3000, seq);
    phone.send_frame(false, seq, H264, seq == 0, seq, f, 0.0f);
  }
  // Waits for the ten frames before the relay is cut, so that none is still on its way and the
  // later count of exactly 10 holds.
  ASSERT_TRUE(eventually([&] { return frames.count(0) == 10; }));
  relay.blackhole(true);
  for (std::uint16_t seq = 10; seq < 20; ++seq) {
    auto f = synthetic_frame(3000, seq);
    phone.send_frame(false, seq, H264, false, seq, f, 0.0f);
  }
  // The idle time-out (4 s here) ends the media path and with it the
  // session.
  ASSERT_TRUE(eventually([&] { return seated() == 0; }, 10s));
  EXPECT_EQ(frames.count(0), 10u);
  EXPECT_TRUE(eventually([&] {
    return (*core_->session.read())->status == "Listening (Waiting for Phone)";
  }));
  // The slot is free again.
  auto next = paired_phone(*core_, port_, "Next Phone");
  // The list is keyed by slot, so this shows that the new phone got slot 0 back and not the next
  // one.
  EXPECT_EQ((*core_->connected_devices.read())->count(0), 1u);
}

// Other test processes in the namespace run beacons too: this one gets a
// port of its own.
std::uint16_t free_udp_port() {
  // Binding with port 0 lets the system choose a free port, and getsockname reads which one. The
  // socket is closed again so that the beacon can bind the port itself.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class OwnBeacon : public ReceiverFixture {
 protected:
  void customise(svc::ReceiverOptions& o) override {
    o.beacon_port = beacon_port_;
  }
  // Chosen while the fixture is constructed, which is before SetUp runs, so the port is known when
  // the options are customised.
  std::uint16_t beacon_port_ = free_udp_port();
};

TEST_F(OwnBeacon, BeaconAnswersAQueryWithTheBoundPort) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(beacon_port_);
  const std::string query = "VXD1|Q";
  std::string answer;
  // The beacon thread may still be starting: ask a few times.
  for (int i = 0; i < 25 && answer.empty(); ++i) {
    ::sendto(fd, query.data(), query.size(), 0,
             reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[512];
    // With the 200 ms receive time-out an unanswered query returns -1 here and leaves `answer`
    // empty, so the loop asks again, for about 5 s at most.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) answer.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.rfind("VXD1|A|", 0), 0u) << answer;
  EXPECT_NE(answer.find(crypto::identity_short_id(core_->identity)),
            std::string::npos);
  // The bars on both sides make the match exact: port 4000 would not be found inside 40001.
  EXPECT_NE(answer.find("|p=" + std::to_string(port_) + "|"), std::string::npos)
      << answer;
  EXPECT_NE(answer.find(crypto::fingerprint_text(
                crypto::identity_fingerprint(core_->identity))),
            std::string::npos);
}

class WithMdns : public ReceiverFixture {
 protected:
  void customise(svc::ReceiverOptions& o) override { o.register_mdns = true; }
  void SetUp() override {
    const char* avahi = std::getenv("VX_AVAHI_RUNNING");
    // Skips before the base SetUp, so no receiver is started or registered when there is no daemon
    // to register with.
    if (!avahi || std::string(avahi) != "1")
      GTEST_SKIP() << "needs the test namespace's avahi daemon";
    ReceiverFixture::SetUp();
  }
};

TEST_F(WithMdns, ServiceIsBrowsableWithTheBoundPort) {
  {
    auto rt = core_->receiver.lock();
    ASSERT_TRUE((**rt)->mdns) << "registration failed";
  }
  const std::string id = crypto::identity_short_id(core_->identity);
  std::optional<core::discovery::DiscoveredPeer> found;
  // A registration can take a while to become visible, so up to ten rounds of 500 ms are made.
  // Peers are matched by this core's short id, as others may be announced too.
  for (int i = 0; i < 10 && !found; ++i) {
    auto peers = core::discovery::browse_mdns(500ms);
    ASSERT_TRUE(peers);
    for (const auto& p : *peers)
      if (p.id == id) found = p;
  }
  ASSERT_TRUE(found);
  ASSERT_FALSE(found->addresses.empty());
  EXPECT_EQ(found->addresses.front().port, port_);
  EXPECT_EQ(found->capabilities,
            (std::vector<std::string>{"h264", "pcm16", "quic"}));
}

// Works without the receiver fixture because starting and stopping are themselves under test: the
// wanted port is taken, and each call is made twice.
TEST(E2eLifecycle, PortTakenFallsBackStartTwiceStopTwice) {
  if (!in_test_netns()) GTEST_SKIP() << "needs the private test namespace";
  auto core = svc::testing::make_private_core("Lifecycle");
  ASSERT_TRUE(core);
  int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(svc::DEFAULT_RECEIVER_PORT);
  // Taken by this socket, or already by another test process: either way
  // the receiver cannot have it.
  if (::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Any other error would mean that the port may still be free, and the fallback below would not
    // be tested.
    ASSERT_EQ(errno, EADDRINUSE);
  }

  svc::ReceiverOptions options;
  options.register_mdns = false;
  options.beacon_timing.receive_slice = 50ms;
  auto port = svc::start_desktop_receiver(core, svc::DEFAULT_RECEIVER_PORT,
                                          options);
  ASSERT_TRUE(port) << port.error();
  EXPECT_NE(*port, svc::DEFAULT_RECEIVER_PORT);
  EXPECT_EQ((*core->session.read())->receiver_port, *port);
  EXPECT_EQ((*core->session.read())->status, "Listening (Waiting for Phone)");
  EXPECT_TRUE(core->peer_trust->accept_pairing_clients());
  // A start while running changes nothing: it returns the port in use and ignores the 40000 asked
  // for.
  EXPECT_EQ(svc::start_desktop_receiver(core, 40000, options), *port);
  auto qr = svc::create_pairing_qr(*core, std::nullopt);
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->endpoints.back(), "127.0.0.1:" + std::to_string(*port));

  EXPECT_TRUE(svc::stop_desktop_receiver(core));
  // After the stop neither the running receiver nor its pairing offer is left. The second stop
  // finds nothing to end and still reports success.
  EXPECT_FALSE((*core->receiver.lock())->get());
  EXPECT_FALSE((*core->pairing_offer.lock())->has_value());
  EXPECT_TRUE(svc::stop_desktop_receiver(core));
  EXPECT_EQ((*core->session.read())->status, "Ready");
  ::close(blocker);

  svc::testing::poison(core->receiver);
  // Once the lock is poisoned, start and stop both return an error value and do not throw, and
  // neither leaves a task holding the core.
  EXPECT_EQ(svc::start_desktop_receiver(core, 0, options).error(),
            "receiver state lock poisoned");
  EXPECT_EQ(svc::stop_desktop_receiver(core).error(),
            "receiver state lock poisoned");
  EXPECT_TRUE(eventually([&] { return core.use_count() == 1; }));
}

}  // namespace
}  // namespace vx_test
