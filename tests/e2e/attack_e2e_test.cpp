// The receiver under hostile peers on loopback, inside the private test
// namespace: handshake floods, junk, and connections that never speak,
// while a real phone streams beside them.
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/crypto/pairing_offer.h"
#include "core/service/pairing_qr.h"
#include "core/service/phone_admission.h"
#include "tests/attack/flood_client.h"
#include "tests/e2e/e2e_support.h"
#include "tests/phone_client/phone_client.h"

namespace vx_test {
namespace {

namespace svc = core::service;
namespace crypto = core::crypto;
using Clock = std::chrono::steady_clock;

class AttackE2e : public ReceiverFixture {
 protected:
  // A phone paired through a fresh pairing code, or null.
  std::unique_ptr<PhoneClient> pair_phone(const std::string& name) {
    auto qr = svc::create_pairing_qr(*core_, port_);
    if (!qr) return nullptr;
    auto offer = crypto::parse_pairing_uri(qr->qr_payload, svc::unix_time_now());
    if (!offer) return nullptr;
    auto phone = std::make_unique<PhoneClient>(short_idle());
    phone->expect_desktop(offer->fingerprint);
    auto r = phone->pair(loopback(), name, offer->nonce);
    if (!r || !r->accepted) return nullptr;
    return phone;
  }
  core::quic::Endpoint::Load load() {
    auto rx = core_->receiver.lock();
    return (**rx)->endpoint.load();
  }
  const crypto::PeerPublicKey& desktop_key() const {
    return core_->identity.public_key;
  }
};

class UnadmittedCap : public AttackE2e {
  void customise(svc::ReceiverOptions& o) override { o.max_unadmitted = 4; }
};

TEST_F(UnadmittedCap, SilentPeersBeyondTheCapGoOldestFirstAndAPhoneStillPairs) {
  IdlePeers idle;
  ASSERT_EQ(idle.connect(loopback(), desktop_key(), 4, 2, 64 << 10), 4u);
  // The receiver counts them in as it accepts them, after the handshake;
  // the later four must find the first four counted.
  ASSERT_TRUE(eventually([&] {
    const auto l = load();
    return l.connections == 4 && l.handshakes == 0;
  }, 20s));
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(idle.connect(loopback(), desktop_key(), 4, 2, 64 << 10), 4u);
  ASSERT_TRUE(eventually([&] { return idle.open() == 4; }))
      << idle.open() << " still open";
  const auto closes = idle.closes();
  for (std::size_t i = 0; i < closes.size(); ++i) {
    SCOPED_TRACE(i);
    if (i < 4) {
      ASSERT_TRUE(closes[i].has_value());
      EXPECT_EQ(closes[i]->reason, svc::CLOSE_EXPECTED_PAIR_REQUEST);
    } else {
      EXPECT_FALSE(closes[i].has_value());
    }
  }
  // The phone takes the place of the oldest silent one left.
  auto phone = pair_phone("Real Phone");
  ASSERT_TRUE(phone);
  EXPECT_EQ(seated(), 1u);
  EXPECT_TRUE(eventually([&] { return idle.open() == 3; }));
}

class FirstMessageLimit : public AttackE2e {
  void customise(svc::ReceiverOptions& o) override {
    o.first_message_timeout = 300ms;
  }
};

TEST_F(FirstMessageLimit, APeerThatNeverSpeaksIsClosedWhenItsTimeRunsOut) {
  IdlePeers idle;
  // One opens no stream at all, one starts its first message and stuffs
  // another stream.
  ASSERT_EQ(idle.connect(loopback(), desktop_key(), 1, 0, 0), 1u);
  ASSERT_EQ(idle.connect(loopback(), desktop_key(), 1, 2, 32 << 10), 1u);
  const auto started = Clock::now();
  // Well before the default 30 s, however slow the machine.
  ASSERT_TRUE(eventually([&] { return idle.open() == 0; }, 10s));
  EXPECT_GE(Clock::now() - started, 200ms);
  for (const auto& c : idle.closes()) {
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->reason, svc::CLOSE_EXPECTED_PAIR_REQUEST);
  }
  // A phone that speaks at once is not held to it afterwards.
  auto phone = pair_phone("Prompt Phone");
  ASSERT_TRUE(phone);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(phone->close_state().has_value());
  EXPECT_EQ(seated(), 1u);
}

TEST_F(AttackE2e, APhoneKeepsStreamingThroughFloodsAndANewOneStillPairs) {
  SlotFrames frames;
  const auto first_started = Clock::now();
  auto phone = pair_phone("Streaming Phone");
  ASSERT_TRUE(phone);
  const auto unloaded = Clock::now() - first_started;
  constexpr int kFrames = 90;  // 3 s at 30 fps
  std::atomic<bool> streaming{true};
  std::thread sender([&] {
    std::vector<std::uint8_t> frame(6000, 0x11);
    const auto start = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
      std::this_thread::sleep_until(start + i * 33'333us);
      phone->send_frame(false, static_cast<std::uint16_t>(i), 1, i % 30 == 0,
                        1000 + i, frame, 0.0f);
    }
    streaming = false;
  });

  // Initials that never continue, junk for unknown connections and
  // connections that never speak, all at once.
  FloodClient flood(loopback());
  IdlePeers idle;
  std::thread junk([&] {
    FloodClient j(loopback());
    for (int i = 0; i < 4000 && streaming; ++i) {
      j.send_junk(1200);
      if (i % 50 == 49) std::this_thread::sleep_for(1ms);
    }
  });
  std::thread idlers([&] { idle.connect(loopback(), desktop_key(), 40, 2, 64 << 10); });
  flood.send_initials(600, 2s);
  const auto during = load();
  idlers.join();
  junk.join();
  sender.join();

  const svc::ReceiverOptions defaults;
  const core::quic::TransportSettings transport;
  EXPECT_LE(during.handshakes, transport.max_half_open);
  // The closes of the silent ones beyond the cap reach them a little later.
  EXPECT_TRUE(eventually([&] { return idle.open() <= defaults.max_unadmitted; }))
      << idle.open() << " silent peers still open";
  EXPECT_TRUE(eventually([&] { return frames.count(0) >= kFrames * 9 / 10; }))
      << frames.count(0) << " of " << kFrames << " frames";
  EXPECT_FALSE(phone->close_state().has_value());

  // Still above the threshold: a new phone goes through a Retry and pairs.
  flood.send_initials(100, 200ms);
  const auto started = Clock::now();
  auto second = pair_phone("Second Phone");
  ASSERT_TRUE(second);
  // Not held up by the flood: about as quick as the first pairing, which
  // on a busy machine (a sanitizer build, every core taken) is slow too.
  const auto took = Clock::now() - started;
  EXPECT_LT(took, std::max<Clock::duration>(2s, 3 * unloaded))
      << "the first pairing took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(unloaded).count() << " ms";
  EXPECT_EQ(seated(), 2u);
}

}  // namespace
}  // namespace vx_test
