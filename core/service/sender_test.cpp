// The sender role: the pure rules (labels, gates, the desktop list, the
// commands' effects) and, inside the private test namespace, connects and
// sessions against a real desktop receiver and a scripted desktop.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto/pairing_offer.h"
#include "core/crypto/sas_code.h"
#include "core/discovery/peer_records.h"
#include "core/quic/endpoint.h"
#include "core/service/connected_devices.h"
#include "core/service/core_state.h"
#include "core/service/desktop_receiver.h"
#include "core/service/device_lists.h"
#include "core/service/control_stream.h"
#include "core/service/frame_io.h"
#include "core/service/pairing_qr.h"
#include "core/service/sender_connection.h"
#include "core/service/sender_session.h"
#include "core/service/test_core.h"

namespace core::service {
namespace {

using namespace std::chrono_literals;
using wire::CameraCommand;
using wire::ControlMessage;

// Tests that open sockets skip themselves unless the variable is exactly "1"; unset counts as no.
bool in_test_netns() {
  const char* v = std::getenv("VX_IN_NETNS");
  return v && std::string(v) == "1";
}

// Polls on the calling thread, so `done` may use the test's locals and may have effects, such as
// consuming a pending IDR request. The condition is tested before the deadline, so it runs at
// least once even with a zero timeout.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(SenderRules, ResolutionLabelsAndFrameRateBounds) {
  // Takes the values on both sides of each bound, 1919 and 1920, 3839 and 3840, and the largest
  // value the type holds.
  const std::pair<std::uint16_t, std::string_view> widths[] = {
      {0, "720p"},     {1280, "720p"},  {1919, "720p"}, {1920, "1080p"},
      {3839, "1080p"}, {3840, "4K"},    {65535, "4K"}};
  for (auto [w, label] : widths) EXPECT_EQ(resolution_label(w), label) << w;
  const std::pair<std::uint8_t, std::uint8_t> fps[] = {
      {0, 15}, {10, 15}, {15, 15}, {30, 30}, {60, 60}, {120, 60}, {255, 60}};
  // The cast makes a failure print a number; a uint8_t would be streamed as a character.
  for (auto [in, out] : fps) EXPECT_EQ(clamp_fps_target(in), out) << int(in);
}

TEST(SenderRules, VersionGateOfTheDesktop) {
  struct Case {
    std::uint16_t proto_major, min_peer_major;
    std::optional<std::string> prompt;
  };
  // The pairs are the desktop's major version and the lowest major it accepts from its peer. 0/2
  // breaks both rules and shows which prompt wins; 2/1 shows that a newer desktop still fits while
  // it accepts 1.
  const Case cases[] = {
      {1, 1, std::nullopt},
      {2, 1, std::nullopt},
      {1, 2, std::string(PROMPT_UPDATE_MOBILE)},
      {0, 2, std::string(PROMPT_UPDATE_MOBILE)},
      {0, 1, "Update Windows app at " + std::string(VX_MAKER_WEB_HOST)},
      {0, 0, "Update Windows app at " + std::string(VX_MAKER_WEB_HOST)},
  };
  for (const auto& c : cases) {
    ControlMessage::Capabilities caps;
    caps.proto_major = c.proto_major;
    caps.min_peer_major = c.min_peer_major;
    EXPECT_EQ(desktop_version_gate(caps), c.prompt)
        << c.proto_major << "/" << c.min_peer_major;
  }
}

// One session and one set of flags run through the whole test, so each step starts from what the
// earlier ones left and their order matters.
TEST(SenderRules, CommandsChangeTheSessionAndThePushFlags) {
  FrameIo io;
  SessionState s;
  auto apply = [&](CameraCommand::Variant v) {
    apply_camera_command(CameraCommand{std::move(v)}, s, io);
  };
  // 3840 is the first width labelled "4K", and 120 is cut to the upper bound of 60.
  apply(CameraCommand::StreamConfig{3840, 2160, 120, wire::CodecId::H264, 9000});
  EXPECT_EQ(s.resolution_label, "4K");
  EXPECT_EQ(s.fps_target, 60);
  apply(CameraCommand::SetLens{wire::CameraLens::UltraWide});
  EXPECT_EQ(s.active_lens, "Ultra-Wide 0.5x");
  apply(CameraCommand::SetLens{wire::CameraLens::Telephoto});
  EXPECT_EQ(s.active_lens, "Telephoto");
  apply(CameraCommand::SetMirror{true, false});
  EXPECT_TRUE(s.mirror_horizontal);
  apply(CameraCommand::SetOledBatterySaver{false});
  EXPECT_FALSE(s.oled_battery_saver);

  // Mute silences audio only; a pause silences both and un-pausing clears
  // the earlier mute as well.
  io.audio_level = 700;
  apply(CameraCommand::SetAudioMuted{true});
  EXPECT_TRUE(io.audio_muted);
  EXPECT_FALSE(io.video_paused);
  EXPECT_EQ(io.audio_level, 0u);
  EXPECT_FALSE(s.virtual_mic_active);
  // Raises the level again, because the mute has already zeroed it and the pause's own reset would
  // not show.
  io.audio_level = 500;
  apply(CameraCommand::SetPaused{true});
  EXPECT_TRUE(io.video_paused);
  EXPECT_TRUE(io.audio_muted);
  EXPECT_TRUE(s.privacy_shutter);
  EXPECT_EQ(io.audio_level, 0u);
  const std::uint8_t frame[] = {0, 0, 0, 1, 0x65};
  EXPECT_EQ(io.push_encoded_video_frame(frame, sizeof frame, 1, 1, 0),
            PushResult::NotSent);
  EXPECT_EQ(io.push_encoded_audio_frame(frame, sizeof frame, 17, 0),
            PushResult::NotSent);
  apply(CameraCommand::SetPaused{false});
  EXPECT_FALSE(io.video_paused);
  EXPECT_FALSE(io.audio_muted);
  EXPECT_FALSE(s.privacy_shutter);

  // Reserved commands change nothing.
  const SessionState before = s;
  apply(CameraCommand::Reserved3{true, 1u, 2u, 0.5f});
  EXPECT_EQ(s, before);
}

// Builds a peer with one IPv4 and one IPv6 address. An empty `fp` or `with_address` false makes a
// peer that the desktop list has to drop.
discovery::DiscoveredPeer peer(std::string id, std::string name,
                               std::string fp, bool with_address = true) {
  discovery::DiscoveredPeer p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.fingerprint = std::move(fp);
  if (with_address) {
    p.addresses.push_back(SocketAddress::v4({10, 0, 0, 7}, 48291));
    std::array<std::uint8_t, 16> v6{};
    // Bytes fe 80, then zeros and a final 1, are fe80::1, which the list must print in brackets
    // before the port.
    v6[0] = 0xfe;
    v6[1] = 0x80;
    v6[15] = 1;
    p.addresses.push_back(SocketAddress::v6(v6, 48291));
  }
  p.capabilities = {"video"};
  return p;
}

TEST(SenderRules, DiscoveredDesktopsFilteredMarkedAndOrdered) {
  // One entry matches by fingerprint, another by id.
  const std::unordered_set<std::string> fingerprints = {"FP-BETA", "other"};
  // The first id belongs to no peer here: a trust entry for an absent desktop must neither add a
  // row nor disturb the others.
  const std::unordered_set<std::string> trusted_ids = {"zzzzzzzzzzzz", "id-gamma"};

  // Seven peers go in and five come out. "Aardvark" has no fingerprint and "Aaron" no address, and
  // both would sort to the front if they were kept. "id-gamma" shows a fingerprint that no trust
  // entry has, so only its id can mark it.
  const std::vector<discovery::DiscoveredPeer> peers = {
      peer("id-alpha", "alpha", "FP-ALPHA"),
      peer("id-beta", "Beta", "FP-BETA"),
      peer("id-nofp", "Aardvark", ""),
      peer("id-noaddr", "Aaron", "FP-X", false),
      peer("id-upper", "Beta", "FP-UPPER"),
      peer("id-gamma", "Gamma", "FP-GAMMA-NEW"),
      peer("id-prefix", "Bet", "FP-BET"),
  };
  auto list = desktops_from_peers(peers, fingerprints, trusted_ids);
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.id);
  // Trusted first (by fingerprint, by id), then byte order: upper case
  // before lower case, a prefix before its extension, equal names stable.
  EXPECT_EQ(ids, (std::vector<std::string>{"id-beta", "id-gamma", "id-prefix",
                                           "id-upper", "id-alpha"}));
  EXPECT_TRUE(list[0].already_trusted);
  EXPECT_TRUE(list[1].already_trusted);
  EXPECT_FALSE(list[2].already_trusted);
  EXPECT_EQ(list[0].addresses,
            (std::vector<std::string>{"10.0.0.7:48291", "[fe80::1]:48291"}));
  EXPECT_EQ(list[0].name, "Beta");
  EXPECT_EQ(list[0].fingerprint, "FP-BETA");

  // Without trust data nobody is trusted.
  auto untrusted = desktops_from_peers(peers, {}, {});
  for (const auto& d : untrusted) EXPECT_FALSE(d.already_trusted) << d.id;
  // With the trusted group empty the names alone decide, and "Bet" comes before both "Beta"
  // entries.
  EXPECT_EQ(untrusted.front().id, "id-prefix");
}

TEST(SenderRules, DiscoveryTimeIsClamped) {
  // Both bounds are themselves allowed: 300 and 4000 pass unchanged, while 0 is raised and 5000 is
  // cut.
  const std::pair<std::uint32_t, std::int64_t> cases[] = {
      {0, 300}, {300, 300}, {1500, 1500}, {4000, 4000}, {5000, 4000}};
  for (auto [in, out] : cases) EXPECT_EQ(clamp_discovery_time(in).count(), out);
}

TEST(SenderRules, VerificationTextJoinsCodeAndWordsWithAMiddleDot) {
  // C2 B7 is the UTF-8 form of the middle dot U+00B7. The space after it also ends the hex escape,
  // which would otherwise take in further hex digits.
  EXPECT_EQ(verification_text({"0421", "amber-falcon"}),
            "0421 \xC2\xB7 amber-falcon");
}

TEST(SenderQueries, PendingCodeQueryCreatesNoCore) {
  // Asserted first, because a core already published in this process would make the checks below
  // meaningless.
  ASSERT_EQ(published_core_state(), nullptr);
  EXPECT_EQ(get_pending_mobile_sas(), std::nullopt);
  EXPECT_EQ(published_core_state(), nullptr);
}

// Input that is refused must be refused before the current link is ended, since ending it is the
// first lasting effect of a connect.
TEST(SenderQueries, FailuresBeforeAnyDialLeaveTheLinkAlone) {
  auto core = testing::make_private_core("Phone Test");
  ASSERT_TRUE(core);
  // Any well-formed fingerprint will do, as no case gets as far as a dial.
  const std::string good_fp = crypto::fingerprint_text(
      crypto::fingerprint_of(crypto::PeerPublicKey{}));
  struct Case {
    std::vector<std::string> addresses;
    std::string fingerprint;
    std::string error;
  };
  // The second fingerprint has 42 base64 characters, 252 bits, which hold only 31 whole bytes; 32
  // bytes need 43 characters. The third row wraps a good fingerprint in white space, including the
  // ideographic space U+3000, and the error about addresses shows that it was trimmed and
  // accepted. Its addresses fail as a host name, by a leading blank and by a scope id.
  const Case cases[] = {
      {{"127.0.0.1:1"}, "not base64!",
       "invalid desktop fingerprint: malformed pairing URI: invalid "
       "fingerprint encoding"},
      // 31 bytes.
      {{"127.0.0.1:1"}, std::string(41, 'A') + "A",
       "invalid desktop fingerprint: malformed pairing URI: fingerprint "
       "must be 32 bytes"},
      {{"desktop.local:48291", " 127.0.0.1:1", "[fe80::1%eth0]:1"},
       " \n" + good_fp + "\t\xE3\x80\x80", std::string(NO_VALID_DISCOVERED_ADDRESS)},
      {{}, good_fp, std::string(NO_VALID_DISCOVERED_ADDRESS)},
  };
  (*core->session.write())->status = "Sentinel";
  for (const auto& c : cases) {
    auto r = connect_to_discovered_desktop(core, c.addresses, c.fingerprint,
                                           "Desk");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // A connect that had gone on to end the link would have replaced the text with "Ready".
  EXPECT_EQ((*core->session.read())->status, "Sentinel");
  // Calls the lower function directly, because connect_to_discovered_desktop() reports an empty
  // list with a text of its own.
  auto empty = connect_and_pair(core, {}, crypto::Fingerprint{},
                                crypto::PairingNonce{}, "Desk");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), NO_ENDPOINT_TO_CONNECT);

  auto expired = connect_to_desktop_qr(
      core, "vx://p1?fp=" + good_fp + "&ep=127.0.0.1:1&n=AAAAAAAAAAAAAAAAAAAAAA&t=5");
  ASSERT_FALSE(expired);
  // The message goes on with the current time, so only its start can be compared; rfind with
  // position 0 matches nowhere else.
  EXPECT_EQ(expired.error().rfind("pairing URI expired (exp=5, now=", 0), 0u)
      << expired.error();
}

// The worker belongs to a second runtime made by the test, so the refusal is not limited to
// threads of the core's own runtime.
TEST(SenderQueries, ConnectOnARuntimeWorkerRefusesInsteadOfWaiting) {
  auto core = testing::make_private_core("Phone Test");
  ASSERT_TRUE(core);
  SocketAddress a = SocketAddress::v4({127, 0, 0, 1}, 9);
  // The inputs are parameters, which the coroutine frame keeps for itself; captures would live in
  // the lambda object instead.
  auto task = [](std::shared_ptr<CoreState> c, SocketAddress addr)
      -> quic::Task<std::string> {
    auto r = connect_and_pair(c, {addr}, crypto::Fingerprint{},
                              crypto::PairingNonce{}, "Desk");
    co_return r ? std::string("connected") : r.error();
  };
  quic::Runtime other(1);
  auto r = other.block_on(task(core, a));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, CONNECT_ON_RUNTIME_THREAD);
}

TEST(SenderQueries, LastDesktopIdOfANewInstallationIsNone) {
  auto core = testing::make_private_core("Phone Test");
  ASSERT_TRUE(core);
  auto id = get_last_connected_desktop_id(core);
  // Two layers are checked: the call succeeds, and the optional inside it is empty. A new
  // installation is not an error.
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, std::nullopt);
}


// Short enough that a silent address is given up soon, long enough that a
// handshake on a loaded machine (a sanitizer build, every core busy) is not.
std::shared_ptr<const quic::TransportSettings> short_idle() {
  auto s = std::make_shared<quic::TransportSettings>();
  // The keep-alive below is far shorter than this, about thirteen fit into one idle period, so a
  // live but quiet link does not time out.
  s->idle_timeout = 4000ms;
  s->keep_alive_interval = 300ms;
  return s;
}

// Frames the desktop hands to the slot callback.
struct Collected {
  // The receiver's callback appends while the test polls count(), so both sides take this lock.
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> frames;
  static void on_frame(std::uint8_t, const std::uint8_t* data, std::size_t len,
                       std::uint8_t, std::uint8_t, std::uint64_t, void* user) {
    // The callback is a plain function with a user pointer, so the object comes in through `user`
    // and must outlive the registration.
    auto* self = static_cast<Collected*>(user);
    std::lock_guard lock(self->mu);
    // Copies the bytes, so nothing here depends on `data` after the callback returns.
    self->frames.emplace_back(data, data + len);
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return frames.size();
  }
};

// A phone core and a desktop core in one process, the desktop's receiver on
// loopback.
class SenderLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns before the cores are made, so both pointers stay null; TearDown() and
    // derived fixtures have to check for that.
    if (!in_test_netns()) GTEST_SKIP() << "needs the private test namespace";
    desktop_ = testing::make_private_core("Desk Test");
    phone_ = testing::make_private_core("Phone Test");
    ASSERT_TRUE(desktop_ && phone_);
    ReceiverOptions o;
    o.transport = short_idle();
    // The tests dial by address, so the desktop need not be announced on the network.
    o.register_mdns = false;
    o.beacon_timing.receive_slice = 50ms;
    o.approval_timeout = 3s;
    // Kept short so that a seat is freed well inside the five seconds that eventually() waits by
    // default.
    o.disconnect_grace = 200ms;
    // Port 0 lets the system pick a free port, and the call returns the one it got.
    auto port = start_desktop_receiver(desktop_, 0, o);
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    options_.transport = short_idle();
    // frame_io() is shared by the whole process, so a pause, a mute or an IDR request left by an
    // earlier test would leak into this one.
    frame_io().video_paused = false;
    frame_io().audio_muted = false;
    (void)frame_io().take_pending_idr_request();
  }

  void TearDown() override {
    // A skipped set-up made no cores, and there is nothing to take down.
    if (!phone_) return;
    (void)disconnect_mobile_session(phone_);
    if (desktop_) (void)stop_desktop_receiver(desktop_);
    // Every task holds its core; the last reference must go here, not on a
    // runtime worker.
    EXPECT_TRUE(eventually([&] { return phone_.use_count() == 1; }, 10s));
    // The wait matters as much as the check: the resets below must drop the last references.
    EXPECT_TRUE(eventually([&] { return desktop_.use_count() == 1; }, 10s));
    phone_.reset();
    desktop_.reset();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string desktop_fp() const {
    return crypto::fingerprint_text(crypto::identity_fingerprint(desktop_->identity));
  }
  // Returns the number of phones the desktop lists as connected, 0 also when the lock is poisoned.
  std::size_t seated() const {
    auto d = desktop_->connected_devices.read();
    return d ? (*d)->size() : 0;
  }
  std::string status() const { return (*phone_->session.read())->status; }

  Expected<SessionStatusSnapshot, std::string> connect_by_qr() {
    auto qr = create_pairing_qr(*desktop_, port_);
    // EXPECT and an early return stand in for ASSERT, which cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(qr);
    if (!qr) return unexpected(std::string("no code"));
    return connect_to_desktop_qr(phone_, qr->qr_payload, options_);
  }
  // Connects by address and fingerprint without a pairing code, so the outcome depends on pins
  // from an earlier link or on an answer at the desktop.
  Expected<SessionStatusSnapshot, std::string> connect_by_pin() {
    return connect_to_discovered_desktop(phone_, {address()}, desktop_fp(),
                                         "Desk", options_);
  }

  std::shared_ptr<CoreState> desktop_, phone_;
  std::uint16_t port_ = 0;
  SenderOptions options_;
};

TEST_F(SenderLink, QrCodeLinksPinsAndStreamsThenThePinReconnects) {
  Collected got;
  // The callback keeps a pointer to the local `got` until it is replaced at the end of the test.
  frame_io().register_slot_video_frame_callback(&Collected::on_frame, &got);

  auto r = connect_by_qr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, "Streaming");
  EXPECT_EQ(r->transport, "Wi-Fi");
  // The latency is half the round trip plus a fixed 18: a round trip of 10 gives 23.
  EXPECT_FLOAT_EQ(r->latency_ms, r->rtt_ms / 2 + 18);
  EXPECT_EQ(r->trusted_device_count, 1u);
  // Installing the link raised this request, and taking it clears it again.
  EXPECT_TRUE(frame_io().take_pending_idr_request());
  EXPECT_EQ(get_pending_mobile_sas(*phone_), std::nullopt);

  // The id is derived from the desktop's key, so the stored last desktop and the trust entry must
  // both agree with it.
  const std::string desk_id = crypto::short_device_id(desktop_->identity.public_key);
  EXPECT_EQ(*get_last_connected_desktop_id(phone_), desk_id);
  {
    auto store = phone_->persisted.read();
    ASSERT_EQ((*store)->trusted_devices.size(), 1u);
    const auto& t = (*store)->trusted_devices[0];
    EXPECT_EQ(t.device_id, desk_id);
    EXPECT_EQ(t.name, "Vantorelix Desktop");
    EXPECT_EQ(t.platform, "Desktop");
    EXPECT_EQ(t.remote_address, address());
  }
  EXPECT_TRUE(phone_->peer_trust->is_pinned(desktop_->identity.public_key));
  // The phone's connect can return before the desktop has listed the phone, hence the polling.
  ASSERT_TRUE(eventually([&] { return seated() == 1; }));
  {
    auto d = desktop_->connected_devices.read();
    EXPECT_EQ((*d)->at(0).device_name, phone_->device_name);
  }

  // Pushed frames reach the desktop's slot callback.
  std::vector<std::uint8_t> frame(5000, 0x42);
  frame[0] = 0, frame[1] = 0, frame[2] = 0, frame[3] = 1, frame[4] = 0x65;
  ASSERT_TRUE(eventually([&] {
    // Pushes a new copy on each round until one has arrived; each of these pushes must already
    // count as sent.
    EXPECT_EQ(frame_io().push_encoded_video_frame(frame.data(), frame.size(),
                                                  1, 1, 0),
              PushResult::Sent);
    return got.count() > 0;
  }));
  {
    std::lock_guard lock(got.mu);
    // Compares all 5000 bytes, so a frame that was cut or padded on the way fails too.
    EXPECT_EQ(got.frames.back(), frame);
  }

  ASSERT_TRUE(disconnect_mobile_session(phone_));
  // "Ready" from the disconnect and the reader's "Disconnected" are not
  // ordered against each other.
  EXPECT_THAT(status(), ::testing::AnyOf("Ready", "Disconnected"));
  EXPECT_EQ((*phone_->session.read())->bitrate_kbps, 0u);
  // No waiting is needed, because the disconnect removes the sender session before it returns.
  EXPECT_EQ(frame_io().push_encoded_video_frame(frame.data(), frame.size(), 1,
                                                1, 0),
            PushResult::NotSent);
  // Looks at the shared pointer inside the locked slot; false means that the disconnect took the
  // link out.
  EXPECT_FALSE(phone_->mobile_session.lock().value()->operator bool());
  ASSERT_TRUE(eventually([&] { return seated() == 0; }));
  // The reader ends on the closed connection and clears the queue.
  ASSERT_TRUE(eventually([&] { return !(*phone_->mobile_outbound.lock())->has_value(); }));

  // Both sides pinned each other: no code, no question.
  auto again = connect_by_pin();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, "Streaming");
  EXPECT_EQ(get_pending_mobile_sas(*phone_), std::nullopt);
  // `got` is a local of this test, so the callback has to go before it does.
  frame_io().register_slot_video_frame_callback(nullptr, nullptr);

  // The last desktop survives a restart of the phone's core.
  ASSERT_TRUE(phone_->store_path);
  // Opens the same directory with a second core, so the id must have been written to the file and
  // not only kept in memory.
  auto restarted =
      CoreState::create("Phone Test", phone_->store_path->parent_path().string());
  ASSERT_TRUE(restarted);
  EXPECT_EQ(*get_last_connected_desktop_id(*restarted), desk_id);
}

// With automatic acceptance off, a connect by fingerprint waits until the test answers in place of
// the desktop's user.
class SenderApproval : public SenderLink {
 protected:
  void SetUp() override {
    SenderLink::SetUp();
    // A skip in the base SetUp() returns only from that function, so this one still runs and would
    // meet a null core.
    if (!desktop_) return;
    (*desktop_->persisted.write())->auto_accept_trusted = false;
  }
};

TEST_F(SenderApproval, BothSidesShowOneCodeAndTheDesktopDecides) {
  struct Case {
    std::string answer;
    std::optional<std::string> error;
  };
  // The denial comes first, while the phone has no trust entry yet; only then does an empty list
  // after it prove that the failed connect stored nothing.
  const Case cases[] = {
      {"deny", "QUIC connection error: Connection declined on Desktop"},
      {"allow_once", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Expected<SessionStatusSnapshot, std::string> result =
        unexpected(std::string("not run"));
    // The connect blocks until the desktop has decided, and this thread has to give the answer, so
    // the connect needs a thread of its own.
    std::thread connect([&] { result = connect_by_pin(); });

    std::optional<std::string> shown;
    // EXPECT rather than ASSERT: an early return would destroy a thread that is still joinable,
    // which terminates the process.
    EXPECT_TRUE(eventually([&] {
      shown = get_pending_mobile_sas(*phone_);
      return shown.has_value();
    }));
    std::optional<PendingConnectionRequestInfo> request;
    EXPECT_TRUE(eventually([&] {
      auto list = get_pending_connection_requests(desktop_);
      if (!list || list->empty()) return false;
      request = list->front();
      return true;
    }));
    // When one side showed nothing no answer is sent, and join() waits for the connect to end by
    // itself.
    if (request && shown) {
      // Both ends work out the code separately, so equal texts show that they see the same
      // pairing.
      EXPECT_EQ(*shown, request->verification_code + " \xC2\xB7 " +
                            request->verification_words);
      EXPECT_TRUE(respond_connection_request(desktop_, request->request_id,
                                             c.answer));
    }
    // Joining comes before the result is read, since the other thread writes it.
    connect.join();
    // Holds for both answers: the code is gone once the connect has returned, whether it failed or
    // not.
    EXPECT_EQ(get_pending_mobile_sas(*phone_), std::nullopt);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_TRUE((*phone_->persisted.read())->trusted_devices.empty());
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->status, "Streaming");
      EXPECT_EQ((*phone_->persisted.read())->trusted_devices.size(), 1u);
    }
  }
}

// The desktop's messages and how each ends (or keeps) the link.
TEST_F(SenderLink, DesktopCommandsApplyAndEachEndingLeavesItsStatus) {
  ASSERT_TRUE(connect_by_qr());
  // The messages below are addressed to slot 0, so the phone must be seated before they are sent.
  ASSERT_TRUE(eventually([&] { return seated() == 1; }));
  (void)frame_io().take_pending_idr_request();

  auto to_phone = [&](ControlMessage m) { send_to_slot(*desktop_, 0, std::move(m)); };
  to_phone(ControlMessage{ControlMessage::CameraControl{
      CameraCommand{CameraCommand::StreamConfig{1280, 720, 10, wire::CodecId::H264, 2000}}}});
  to_phone(ControlMessage{ControlMessage::CameraControl{
      CameraCommand{CameraCommand::SetPaused{true}}}});
  // Serves as a barrier. The reader handles messages in order, so once this request shows, the two
  // commands before it have been applied. The request raised by the connect itself was consumed
  // above and cannot be mistaken for it.
  to_phone(ControlMessage{ControlMessage::KeyframeRequest{0, 7}});
  ASSERT_TRUE(eventually([&] { return frame_io().take_pending_idr_request(); }));
  {
    auto s = phone_->session.read();
    EXPECT_EQ((*s)->resolution_label, "720p");
    // The desktop asked for 10, which is raised to the lower bound.
    EXPECT_EQ((*s)->fps_target, 15);
    EXPECT_TRUE((*s)->privacy_shutter);
  }
  EXPECT_TRUE(frame_io().video_paused);
  to_phone(ControlMessage{ControlMessage::CameraControl{
      CameraCommand{CameraCommand::SetPaused{false}}}});
  // Waits until the pause is lifted, because a flag still set could by itself explain the refused
  // pushes further down.
  ASSERT_TRUE(eventually([&] { return !frame_io().video_paused; }));

  auto caps = [](std::uint16_t major, std::uint16_t min_peer) {
    ControlMessage::Capabilities c;
    c.proto_major = major;
    c.proto_minor = 0;
    c.min_peer_major = min_peer;
    c.app_version = "9.9.9";
    c.platform = wire::PeerPlatform::Windows;
    return ControlMessage{c};
  };
  struct Case {
    ControlMessage message;
    std::string status;
  };
  // Two Disconnects, with and without a reason, then two version announcements. 0/2 breaks both
  // version rules and must give the mobile prompt, 0/1 only the one about the desktop.
  const Case cases[] = {
      {ControlMessage{ControlMessage::Disconnect{"Disconnected from Desktop"}},
       "Disconnected from Desktop"},
      {ControlMessage{ControlMessage::Disconnect{""}}, "Disconnected"},
      {caps(0, 2), "Update Vantorelix on Google Play"},
      {caps(0, 1), "Update Windows app at " + std::string(VX_MAKER_WEB_HOST)},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The first case uses the link made by the pairing code; each later one needs a new link,
    // because the case before it ended the last.
    if (!first) {
      auto r = connect_by_pin();
      ASSERT_TRUE(r) << r.error();
    }
    first = false;
    // A fitting protocol keeps the link: the request after it still counts.
    to_phone(caps(1, 1));
    to_phone(ControlMessage{ControlMessage::KeyframeRequest{}});
    ASSERT_TRUE(eventually([&] { return frame_io().take_pending_idr_request(); }));
    EXPECT_EQ(status(), "Streaming");

    to_phone(c.message);
    ASSERT_TRUE(eventually([&] { return status() == c.status; })) << status();
    // Needs no polling: the reader writes the status after it has emptied the slot, so the text
    // seen above implies this.
    EXPECT_FALSE((*phone_->mobile_outbound.lock())->has_value());
    const std::uint8_t au[] = {0, 0, 0, 1, 0x65, 1};
    EXPECT_EQ(frame_io().push_encoded_video_frame(au, sizeof au, 1, 1, 0),
              PushResult::NotSent);
    // The link stays stored until the next connect or disconnect.
    EXPECT_TRUE(phone_->mobile_session.lock().value()->operator bool());
  }
}

TEST_F(SenderLink, StoppedDesktopEndsTheSessionAsDisconnected) {
  ASSERT_TRUE(connect_by_qr());
  ASSERT_TRUE(stop_desktop_receiver(desktop_));
  // Waits for any change of the status and compares afterwards, so a wrong text fails at once with
  // its value instead of as a timeout.
  ASSERT_TRUE(eventually([&] { return status() != "Streaming"; }));
  EXPECT_EQ(status(), "Disconnected");
  EXPECT_FALSE((*phone_->mobile_outbound.lock())->has_value());
}

// An older link's reader that ends after a newer link is in place leaves
// the newer link's session, queue and status alone.
TEST_F(SenderLink, OldReaderEndingLateKeepsTheNewerLink) {
  ASSERT_TRUE(connect_by_qr());
  ASSERT_TRUE(eventually([&] { return seated() == 1; }));
  // The newer link borrows the old connection, so frames can still be pushed without a second
  // dial.
  quic::Connection old_connection = phone_->mobile_session.lock().value()->get()->connection;
  crypto::PeerPublicKey key = desktop_->identity.public_key;

  // A newer link installs itself while the old reader still runs.
  auto [tx, rx] = quic::make_channel<ControlMessage>(MOBILE_OUTBOUND_CAPACITY);
  // Makes the old reader's generation outdated and drops the old queue's sender, but starts no
  // tasks for the new link.
  install_link_streaming(*phone_, next_link_generation(),
                         SenderSession{old_connection, key}, std::move(tx));
  (*phone_->session.write())->status = "Streaming";

  // If the old reader ignored its generation, the status would become "bye" and the new queue
  // would vanish.
  send_to_slot(*desktop_, 0, ControlMessage{ControlMessage::Disconnect{"bye"}});
  // The old reader is done once only the test holds the core.
  ASSERT_TRUE(eventually([&] { return phone_.use_count() == 1; }));
  EXPECT_EQ(status(), "Streaming");
  ASSERT_TRUE((*phone_->mobile_outbound.lock())->has_value());
  // Sends through the stored sender and receives at `rx`, which proves that the slot holds this
  // very queue and not merely some queue.
  EXPECT_TRUE((*phone_->mobile_outbound.lock())->value().try_send(
      ControlMessage{ControlMessage::KeyframeRequest{}}));
  EXPECT_TRUE(rx.try_recv().has_value());
  const std::uint8_t au[] = {0, 0, 0, 1, 0x65, 1};
  // NotSent is what a push reports without a sender session, so another result shows that the
  // session is still in place.
  EXPECT_NE(frame_io().push_encoded_video_frame(au, sizeof au, 1, 1, 0),
            PushResult::NotSent);
  // The link made by hand has no reader that would clear its session.
  set_sender_session(std::nullopt);
}

// Reconnecting back to back: whenever the old reader ends, the new link is
// the one that streams.
TEST_F(SenderLink, ReconnectsNeverLoseTheNewSession) {
  ASSERT_TRUE(connect_by_qr());
  // Which of the old reader and the new link gets to the gate first can differ from round to
  // round, so several rounds are run.
  for (int i = 0; i < 5; ++i) {
    // There is no disconnect before this; the connect ends the current link itself.
    auto r = connect_by_pin();
    ASSERT_TRUE(r) << r.error();
    // Old readers are gone when only the test and the newest reader hold
    // the core.
    ASSERT_TRUE(eventually([&] { return phone_.use_count() == 2; }));
    EXPECT_EQ(status(), "Streaming");
    EXPECT_TRUE((*phone_->mobile_outbound.lock())->has_value());
    const std::uint8_t au[] = {0, 0, 0, 1, 0x65, 1};
    // Sent shows that the session in place belongs to a live connection and not to the one just
    // replaced.
    EXPECT_EQ(frame_io().push_encoded_video_frame(au, sizeof au, 1, 1, 0),
              PushResult::Sent);
  }
}

// A desktop that answers the pair request as the test says.
class ScriptedDesktop {
 public:
  // Starts listening at once and serves exactly one connection, so each attempt in a test needs an
  // object of its own.
  explicit ScriptedDesktop(std::function<ControlMessage()> answer) {
    auto id = crypto::generate_identity();
    identity_ = *id;
    auto trust = crypto::PeerTrustStore::create();
    // The phone's key is unknown to this new trust store, so clients that come to pair have to be
    // let in.
    trust->set_accept_pairing_clients(true);
    auto ep = quic::create_server_endpoint(
        runtime_, {asio::ip::address_v4::loopback(), 0}, identity_, trust);
    endpoint_ = *ep;
    port_ = endpoint_.local_addr()->port();
    task_ = runtime_.spawn(serve(endpoint_, std::move(answer)));
  }
  ~ScriptedDesktop() {
    // Closing the endpoint ends a pending accept or an open connection, so the wait below returns
    // even if no phone ever came.
    quic::close_server_endpoint(endpoint_);
    (void)task_.wait();
  }
  std::string fingerprint() const {
    return crypto::fingerprint_text(crypto::identity_fingerprint(identity_));
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // A static coroutine with parameters taken by value, so its frame holds its own endpoint handle
  // and answer and does not reach into the object.
  static quic::Task<void> serve(quic::Endpoint endpoint,
                                std::function<ControlMessage()> answer) {
    auto conn = co_await endpoint.accept();
    if (!conn) co_return;
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return;
    // Reads the pair request before answering; a failed or skipped read ends the script without a
    // reply.
    auto request = co_await read_control_message(bi->recv);
    if (!request.is_message()) co_return;
    // After the reply the coroutine waits for the connection to close. Returning earlier would
    // drop its handle while the phone may still be reading.
    const ControlMessage reply = answer();
    (void)co_await write_control_message(bi->send, reply);
    (void)co_await conn->closed();
  }

  // Declared first and so destroyed last, after the endpoint and the task handle that depend on
  // it.
  quic::Runtime runtime_{1};
  crypto::DeviceIdentity identity_;
  quic::Endpoint endpoint_;
  std::uint16_t port_ = 0;
  quic::JoinHandle<void> task_;
};

TEST(SenderPairing, DesktopAnswersOtherThanAcceptanceFailWithTheirTexts) {
  if (!in_test_netns()) GTEST_SKIP() << "needs the private test namespace";
  auto phone = testing::make_private_core("Phone Test");
  ASSERT_TRUE(phone);
  // The default idle timeout: nothing here waits one out, and a short one
  // can end a handshake on a loaded machine before the answer comes.
  SenderOptions options;
  struct Case {
    ControlMessage answer;
    std::string error;
  };
  // A missing reason is replaced by the standard text, while an empty one is kept as it is, so
  // that message ends after the colon. The last case sends a valid message of the wrong kind.
  const Case cases[] = {
      {ControlMessage{ControlMessage::PairResponse{false, std::nullopt}},
       "QUIC connection error: pairing rejected by desktop"},
      {ControlMessage{ControlMessage::PairResponse{false, std::string()}},
       "QUIC connection error: "},
      {ControlMessage{ControlMessage::PairResponse{false, std::string("No room")}},
       "QUIC connection error: No room"},
      {local_capabilities(), "QUIC connection error: unexpected pairing response"},
  };
  for (const auto& c : cases) {
    ScriptedDesktop desk([&] { return c.answer; });
    auto r = connect_to_discovered_desktop(phone, {desk.address()},
                                           desk.fingerprint(), "Desk", options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // A refused pairing must leave nothing behind: no code on show, no trust entry and no stored
    // link.
    EXPECT_EQ(get_pending_mobile_sas(*phone), std::nullopt);
    EXPECT_TRUE((*phone->persisted.read())->trusted_devices.empty());
    EXPECT_FALSE(phone->mobile_session.lock().value()->operator bool());
  }
}

TEST(SenderPairing, DeadFirstAddressFallsThroughToTheNext) {
  if (!in_test_netns()) GTEST_SKIP() << "needs the private test namespace";
  auto phone = testing::make_private_core("Phone Test");
  ASSERT_TRUE(phone);
  SenderOptions options;
  options.transport = short_idle();
  // This desktop accepts whoever asks, so only the choice of address decides the result.
  ScriptedDesktop desk(
      [] { return ControlMessage{ControlMessage::PairResponse{true, std::nullopt}}; });
  // A bound socket that never answers.
  asio::io_context io;
  // As the port is bound, the system sends back no "port unreachable", and the attempt has to run
  // into its timeout; that is why the short settings are used.
  asio::ip::udp::socket silent(io, {asio::ip::address_v4::loopback(), 0});
  const std::string dead =
      "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  // "nonsense" is dropped as unparsable without failing the call, the silent address is tried and
  // given up, and the third one answers.
  auto r = connect_to_discovered_desktop(phone, {"nonsense", dead, desk.address()},
                                         desk.fingerprint(), "Desk", options);
  ASSERT_TRUE(r) << r.error();
  {
    auto store = phone->persisted.read();
    ASSERT_EQ((*store)->trusted_devices.size(), 1u);
    // The address that answered is stored, not the first of the list.
    EXPECT_EQ((*store)->trusted_devices[0].remote_address, desk.address());
  }
  ASSERT_TRUE(disconnect_mobile_session(phone));
  EXPECT_EQ((*phone->session.read())->measured_fps, 0);
  // The tasks of the link hold the core, so the test waits until its own reference is the last.
  EXPECT_TRUE(eventually([&] { return phone.use_count() == 1; }));
}

}  // namespace
}  // namespace core::service
