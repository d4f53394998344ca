/*
 * Exercises the device operations against a private core, checking both the returned values and
 * the state left behind in the maps, the session, the pins, the phone queues and the store on
 * disk. The fixture's helpers put requests, phones and trust entries into the core directly, so no
 * receiver has to run. Lock failures are produced by poisoning a lock, usually as a test's last
 * step because the list behind it is unreadable from then on. A second fixture adds a real
 * loopback connection to observe how the phone's end is closed.
 */
#include "core/service/device_lists.h"

#include <functional>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto/device_identity.h"
#include "core/quic/endpoint.h"
#include "core/service/connected_devices.h"
#include "core/service/seated_phones.h"
#include "core/service/studio_controls.h"
#include "core/service/test_core.h"
#include "core/storage/trust_store_file.h"

namespace core::service {
namespace {

using testing::make_private_core;
using testing::poison;
using testing::reset_frame_counters;
using testing::SeatedPhones;
using wire::ControlMessage;

// The denied rows mark the edges of the match: the beginning of a valid word ("allow"), a leading
// blank, and a hyphen where an underscore belongs.
TEST(ApprovalDecisionTest, AnswerTexts) {
  struct Case {
    const char* text;
    ApprovalDecision want;
  } cases[] = {
      {"allow_once", ApprovalDecision::AllowOnce},
      {"ALLOW_ONCE", ApprovalDecision::AllowOnce},
      {"once", ApprovalDecision::AllowOnce},
      {"Accept", ApprovalDecision::AllowOnce},
      {"always_trust", ApprovalDecision::AlwaysTrust},
      {"Trust", ApprovalDecision::AlwaysTrust},
      {"accept_TRUST", ApprovalDecision::AlwaysTrust},
      {"deny", ApprovalDecision::Deny},
      {"", ApprovalDecision::Deny},
      {"allow", ApprovalDecision::Deny},
      {" once", ApprovalDecision::Deny},
      {"always-trust", ApprovalDecision::Deny},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_approval_decision(c.text), c.want) << '"' << c.text << '"';
}

// Gives each test its own core. The frame counters are reached through frame_io() and not through
// that core, so they are reset both before and after a test. phones_ is optional because it needs
// a core, which exists only once SetUp has run; being declared after core_, it is destroyed first.
class DeviceListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_frame_counters();
    core_ = make_private_core();
    ASSERT_TRUE(core_);
    phones_.emplace(core_);
  }
  void TearDown() override { reset_frame_counters(); }

  // Queues a request and returns the end its task would wait on.
  quic::OneshotReceiver<ApprovalDecision> queue_request(std::uint64_t id,
                                                        std::string name) {
    // The sending end moves into the queue entry, so destroying that entry also ends the wait of
    // whoever holds the receiving end.
    auto [tx, rx] = quic::make_oneshot<ApprovalDecision>();
    auto pending = core_->pending_approvals.lock();
    EXPECT_TRUE(pending);
    (*pending)->insert_or_assign(
        id, PendingApproval{id, "dev-" + name, name, "Android", "10.0.0.5",
                            "1234", "apple-river", false, std::move(tx)});
    // The explicit move is needed: rx names a part of a structured binding, which a return
    // statement does not move by itself.
    return std::move(rx);
  }

  // Two layers come back. The outer one says whether the wait itself worked and is expected to
  // hold; the inner optional is empty when the sender went away without an answer.
  std::optional<ApprovalDecision> wait(
      const quic::OneshotReceiver<ApprovalDecision>& rx) {
    auto got = core_->runtime.block_on(rx.recv());
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }

  // The write lock ends with this call, so the operation under test can take it afterwards. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void edit_session(const std::function<void(SessionState&)>& f) {
    auto s = core_->session.write();
    ASSERT_TRUE(s);
    f(**s);
  }

  void edit_devices(const std::function<void(ConnectedDeviceMap&)>& f) {
    auto d = core_->connected_devices.write();
    ASSERT_TRUE(d);
    f(**d);
  }

  // Trusts and pins a key made of `fill`, the way admission does.
  storage::TrustedDevice add_trusted(std::uint8_t fill, std::string name) {
    crypto::PeerPublicKey key;
    key.bytes.fill(fill);
    storage::TrustedDevice t{crypto::short_device_id(key),
                             name,
                             "Android",
                             crypto::public_key_text(key),
                             crypto::fingerprint_text(crypto::fingerprint_of(key)),
                             "10.0.0." + std::to_string(fill),
                             1'700'000'000u + fill};
    core_->peer_trust->pin_peer_key(key);
    auto store = core_->persisted.write();
    EXPECT_TRUE(store);
    // Changes the store in memory only; a test that needs the entry on disk calls
    // persist_trust_store() afterwards.
    storage::upsert_trusted_device(**store, t);
    return t;
  }

  // Loads the store afresh from the directory that holds the core's file, so the result shows what
  // was saved and not what memory holds.
  storage::TrustStore on_disk() {
    auto loaded =
        storage::load_trust_store(core_->store_path->parent_path().string());
    EXPECT_TRUE(loaded);
    return loaded ? loaded->store : storage::TrustStore{};
  }

  std::shared_ptr<CoreState> core_;
  std::optional<SeatedPhones> phones_;
};

TEST_F(DeviceListsTest, EachAnswerReachesItsWaitingTask) {
  struct Case {
    const char* text;
    ApprovalDecision want;
  } cases[] = {
      {"ALLOW_ONCE", ApprovalDecision::AllowOnce},
      {"trust", ApprovalDecision::AlwaysTrust},
      {"deny", ApprovalDecision::Deny},
      {"", ApprovalDecision::Deny},
      {"maybe", ApprovalDecision::Deny},
  };
  // A fresh id per case keeps the answers apart, although each request is gone by the time the
  // next is queued.
  std::uint64_t id = 10;
  for (const Case& c : cases) {
    auto rx = queue_request(id, "P");
    // The answer is sent before anyone waits for it; the channel keeps the value until wait()
    // collects it.
    ASSERT_TRUE(respond_connection_request(core_, id, c.text));
    EXPECT_EQ(wait(rx), c.want) << '"' << c.text << '"';
    ++id;
  }
  EXPECT_TRUE(get_pending_connection_requests(core_)->empty());
}

// Requests are queued as 9, 3, 5 and must be listed as 3, 5, 9, so the order comes from the ids
// and not from arrival.
TEST_F(DeviceListsTest, AnsweringOneRequestLeavesTheOthersInOrder) {
  auto rx9 = queue_request(9, "Nine");
  auto rx3 = queue_request(3, "Three");
  auto rx5 = queue_request(5, "Five");
  auto list = get_pending_connection_requests(core_);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0],
            (PendingConnectionRequestInfo{3, "dev-Three", "Three", "Android",
                                          "10.0.0.5", "1234", "apple-river",
                                          false}));
  EXPECT_EQ((*list)[1].request_id, 5u);
  EXPECT_EQ((*list)[2].request_id, 9u);

  // Takes out the middle request, which shows that the neighbours on both sides keep their places.
  ASSERT_TRUE(respond_connection_request(core_, 5, "accept"));
  EXPECT_EQ(wait(rx5), ApprovalDecision::AllowOnce);
  list = get_pending_connection_requests(core_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].request_id, 3u);
  EXPECT_EQ((*list)[1].request_id, 9u);

  // Already answered and never queued ids succeed and change nothing.
  EXPECT_TRUE(respond_connection_request(core_, 5, "trust"));
  // Id 77 was never queued, whereas 5 was answered above; both take the same path, where extract()
  // yields an empty node.
  EXPECT_TRUE(respond_connection_request(core_, 77, "trust"));
  EXPECT_EQ(get_pending_connection_requests(core_)->size(), 2u);
}

TEST_F(DeviceListsTest, RequestDroppedUnansweredGivesItsTaskNoValue) {
  auto rx = queue_request(1, "P");
  {
    auto pending = core_->pending_approvals.lock();
    ASSERT_TRUE(pending);
    (*pending)->clear();  // as a stopping receiver does
  }
  // Clearing the queue destroyed the sender, so the wait ends with no value instead of blocking.
  EXPECT_EQ(wait(rx), std::nullopt);
  // A second wait on the same receiver ends the same way, and a task that falls back to Deny
  // treats the lost request as refused.
  EXPECT_EQ(wait(rx).value_or(ApprovalDecision::Deny), ApprovalDecision::Deny);
}

// The inner scope destroys the receiving end while the request is still queued. Answering must
// then remove the request and report success, although nobody gets the decision.
TEST_F(DeviceListsTest, AnswerForATaskAlreadyGoneIsNotAnError) {
  { auto rx = queue_request(4, "P"); }
  EXPECT_TRUE(respond_connection_request(core_, 4, "allow_once"));
  EXPECT_TRUE(get_pending_connection_requests(core_)->empty());
}

// The error must win over the lookup: id 1 is not queued, which would count as success with a
// working lock.
TEST_F(DeviceListsTest, PoisonedApprovalQueue) {
  poison(core_->pending_approvals);
  EXPECT_EQ(get_pending_connection_requests(core_).error(),
            "pending_approvals lock poisoned");
  EXPECT_EQ(respond_connection_request(core_, 1, "deny").error(),
            "pending_approvals lock poisoned");
}

TEST_F(DeviceListsTest, ConnectedDevicesWithTheirRoles) {
  phones_->seat({{0, "A"}, {1, "B", "USB"}, {2, "C"}});
  // Taken before the listing reads its own clock, so the times checked below can be slightly
  // larger than the offsets set here, but not smaller.
  const std::uint64_t now = unix_time_now();
  edit_devices([&](ConnectedDeviceMap& m) {
    m.at(0).connected_at = now;
    m.at(1).connected_at = now - 30;
    m.at(2).connected_at = now + 3600;  // the clock was set back since
    m.at(1).fps = 29.5f;
    m.at(1).bitrate_kbps = 4000;
    m.at(1).rtt_ms = 12.5f;
    m.at(1).audio_level = 0.5f;
    m.at(1).video_frames_received = 77;
    m.at(1).remote_address = "127.0.0.1";
    m.at(1).active_lens = "Front";
  });
  auto list = get_connected_devices(core_);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  const ConnectedDeviceInfo& b = (*list)[1];
  // Compares the whole record at once. The connected time depends on the clock, so the expected
  // record borrows the actual value and the range checks after it do the real test.
  EXPECT_EQ(b, (ConnectedDeviceInfo{1, "id-B", "B", "Android", "127.0.0.1",
                                    "USB", "Front", false, true, false, false,
                                    29.5f, 4000, 12.5f, 0.5f, 77,
                                    b.connected_seconds}));
  // 30 seconds were set; the upper bound leaves room for a slow run.
  EXPECT_GE(b.connected_seconds, 30u);
  EXPECT_LT(b.connected_seconds, 60u);
  EXPECT_LT((*list)[0].connected_seconds, 30u);
  // The start lies 3600 seconds ahead, where a plain unsigned subtraction would wrap to a huge
  // number.
  EXPECT_EQ((*list)[2].connected_seconds, 0u);

  struct Role {
    bool active, secondary, audio, pinned;
  };
  // Fetches the list anew on each call, so it reflects the latest session edit. Slots 0, 1 and 2
  // are all seated, so an index into the result equals the slot number.
  auto roles = [&] {
    std::vector<Role> out;
    auto list = get_connected_devices(core_);
    EXPECT_TRUE(list);
    for (const auto& d : list.value_or(std::vector<ConnectedDeviceInfo>{}))
      out.push_back({d.is_active, d.is_secondary, d.is_audio_source,
                     d.is_audio_pinned});
    return out;
  };
  auto r = roles();
  EXPECT_TRUE(r[0].active && r[0].audio && !r[0].pinned && !r[0].secondary);
  EXPECT_TRUE(r[1].secondary && !r[1].audio);

  // Pinning slot 2 moves the audio mark away from slot 0 but leaves slot 0 the active camera.
  edit_session([](SessionState& s) { s.audio_source_slot = 2; });
  r = roles();
  EXPECT_TRUE(r[0].active && !r[0].audio && !r[0].pinned);
  EXPECT_TRUE(r[2].audio && r[2].pinned && !r[2].active);

  // Losing the session must not fail the list: the pin on 2 disappears and audio falls back to
  // slot 0.
  poison(core_->session);  // defaults: active 0, secondary 1, no pin
  r = roles();
  EXPECT_TRUE(r[0].active && r[0].audio && !r[0].pinned);
  EXPECT_TRUE(r[1].secondary);
  EXPECT_FALSE(r[2].audio || r[2].pinned);

  // Comes last because, unlike the session, the device map has no fallback.
  poison(core_->connected_devices);
  EXPECT_EQ(get_connected_devices(core_).error(),
            "connected_devices lock poisoned");
}

TEST_F(DeviceListsTest, CameraSlotsWithoutPhones) {
  // The pin points at an empty slot, so the expected records below have no audio source at all,
  // not even slot 2.
  edit_session([](SessionState& s) { s.audio_source_slot = 2; });
  auto slots = get_multi_cam_slots(core_);
  ASSERT_TRUE(slots) << slots.error();
  ASSERT_EQ(slots->size(), 4u);
  for (std::uint8_t i = 0; i < 4; ++i) {
    // Slots 0 and 1 keep their active and secondary marks without a phone, and the labels run from
    // "Cam 1" to "Cam 4".
    EXPECT_EQ((*slots)[i],
              (CameraSlotInfo{i, "Cam " + std::to_string(i + 1), std::nullopt,
                              std::nullopt, false, i == 0, i == 1, false,
                              "Standby", 0, 0}));
  }
}

TEST_F(DeviceListsTest, CameraSlotsWithPhones) {
  phones_->seat({{1, "B", "USB"}, {3, "D"}});
  edit_devices([](ConnectedDeviceMap& m) {
    m.at(3).fps = 24;
    m.at(3).rtt_ms = 8;
  });
  // Active 3 and secondary 1 put the active mark away from its default slot 0, so the result must
  // come from the session.
  edit_session([](SessionState& s) {
    s.active_camera_slot = 3;
    s.secondary_camera_slot = 1;
  });
  auto slots = get_multi_cam_slots(core_);
  ASSERT_TRUE(slots);
  // Without a pin the audio source follows the active camera, so slot 3 carries both marks.
  EXPECT_EQ((*slots)[3], (CameraSlotInfo{3, "D", "D", "Android", true, true,
                                         false, true, "Wi-Fi", 24, 8}));
  EXPECT_EQ((*slots)[1], (CameraSlotInfo{1, "B", "B", "Android", true, false,
                                         true, false, "USB", 0, 0}));
  EXPECT_EQ((*slots)[0].label, "Cam 1");

  // The effective audio slot reports a source only while a phone sits there.
  edit_session([](SessionState& s) { s.audio_source_slot = 2; });
  // The pin on 2 takes the audio away from slot 3, but slot 2 has no phone to supply it, so
  // neither is marked.
  slots = get_multi_cam_slots(core_);
  ASSERT_TRUE(slots);
  EXPECT_FALSE((*slots)[2].is_audio_source);
  EXPECT_FALSE((*slots)[3].is_audio_source);

  poison(core_->connected_devices);
  EXPECT_EQ(get_multi_cam_slots(core_).error(),
            "connected_devices lock poisoned");
}

TEST_F(DeviceListsTest, DisconnectTellsThePhoneAndUnseatsIt) {
  phones_->seat({{0, "A"}, {1, "B"}});
  // Any non-zero level would do; it lets the test tell a level left alone from one that was
  // cleared.
  frame_io().audio_level = 600;
  auto snap = disconnect_connected_device(core_, 0);
  ASSERT_TRUE(snap) << snap.error();
  // The Disconnect is the whole content of the queue: the refresh that follows the unseating sends
  // nothing more to this phone.
  EXPECT_EQ(phones_->drain(0),
            std::vector{ControlMessage{
                ControlMessage::Disconnect{"Disconnected from Desktop"}}});
  EXPECT_EQ(connected_slots(*core_), std::vector<std::uint8_t>{1});
  // The returned snapshot already reflects the refresh: the active camera has moved from the
  // vacated slot 0 to slot 1.
  EXPECT_EQ(snap->status, "Live: B");
  EXPECT_EQ(snap->active_camera_slot, 1);
  EXPECT_EQ(frame_io().audio_level, 600u);  // a phone is still there

  snap = disconnect_connected_device(core_, 1);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(connected_slots(*core_).empty());
  EXPECT_EQ(snap->status, "Ready");
  // With the last phone gone the level is cleared, where the first disconnect left it at 600.
  EXPECT_EQ(frame_io().audio_level, 0u);
}

TEST_F(DeviceListsTest, DisconnectOfAnEmptySlotChangesNothing) {
  phones_->seat({{2, "C"}});
  // Settles the session for the phone in slot 2 first, so that the snapshots before and after can
  // be compared as equal.
  refresh_session_status(*core_);
  phones_->drain_all();  // the refresh's key-frame request
  frame_io().audio_level = 600;
  auto before = get_session_status(core_);
  ASSERT_TRUE(before);
  auto snap = disconnect_connected_device(core_, 0);
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap, *before);
  EXPECT_EQ(connected_slots(*core_), std::vector<std::uint8_t>{2});
  EXPECT_TRUE(phones_->drain(2).empty());
  EXPECT_EQ(frame_io().audio_level, 600u);

  poison(core_->connected_devices);
  // The write lock fails, so nothing is removed and the call still succeeds with the current
  // status.
  EXPECT_TRUE(disconnect_connected_device(core_, 2));
  poison(core_->session);
  // This error comes from the final status read, the one step that can still fail the call.
  EXPECT_EQ(disconnect_connected_device(core_, 2).error(),
            "session lock poisoned");
}

TEST_F(DeviceListsTest, DisconnectWithAFullQueueStillUnseats) {
  phones_->seat({{0, "A"}});
  // Fills the outbound queue to its limit, leaving no room for the Disconnect.
  for (std::size_t i = 0; i < OUTBOUND_QUEUE_CAPACITY; ++i)
    send_to_slot(*core_, 0, ControlMessage{ControlMessage::KeyframeRequest{}});
  ASSERT_TRUE(disconnect_connected_device(core_, 0));
  EXPECT_TRUE(connected_slots(*core_).empty());
  auto left = phones_->drain(0);
  // The count is still exactly the capacity: the Disconnect was dropped, and nothing waited for
  // room.
  EXPECT_EQ(left.size(), OUTBOUND_QUEUE_CAPACITY);
}

TEST_F(DeviceListsTest, TrustedDevicesShowTheFingerprintNotTheKey) {
  const auto a = add_trusted(7, "Phone A");
  const auto b = add_trusted(8, "Phone B");
  auto list = get_trusted_devices(core_);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0],
            (TrustedDeviceInfo{a.device_id, "Phone A", "Android",
                               a.fingerprint, "10.0.0.7", a.trusted_at}));
  EXPECT_EQ((*list)[1].device_id, b.device_id);
  EXPECT_EQ((*list)[0].fingerprint.size(), 43u);
  // Guards against the key text being copied into the fingerprint field; both are strings, so the
  // compiler would not notice.
  EXPECT_NE((*list)[0].fingerprint, a.public_key);

  poison(core_->persisted);
  EXPECT_EQ(get_trusted_devices(core_).error(),
            "persisted state lock poisoned");
  // The id is a valid one, so the failure is due to the lock alone.
  EXPECT_EQ(revoke_trusted_device(core_, a.device_id).error(),
            "persisted state lock poisoned");
}

TEST_F(DeviceListsTest, RevokeUnpinsUnseatsAndSaves) {
  const auto a = add_trusted(7, "Phone A");
  const auto b = add_trusted(8, "Phone B");
  // Both entries are on disk before the revocation; finding one afterwards therefore proves that
  // it saved.
  persist_trust_store(*core_);
  // The last value is the key's fill: slots 0 and 2 hold the revoked key 7, while slot 1 holds the
  // unrelated key 9.
  phones_->seat({{0, "A", "Wi-Fi", 7}, {1, "Other", "Wi-Fi", 9},
                 {2, "A again", "Wi-Fi", 7}});
  refresh_session_status(*core_);

  auto removed = revoke_trusted_device(core_, a.device_id);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(*removed);

  crypto::PeerPublicKey key_a;
  key_a.bytes.fill(7);
  EXPECT_FALSE(core_->peer_trust->is_pinned(key_a));
  // Both seats of the revoked key are emptied, not just the first match, and the phone between
  // them stays.
  EXPECT_EQ(connected_slots(*core_), std::vector<std::uint8_t>{1});
  auto trusted = get_trusted_devices(core_);
  ASSERT_TRUE(trusted);
  ASSERT_EQ(trusted->size(), 1u);
  EXPECT_EQ((*trusted)[0].device_id, b.device_id);
  const auto saved = on_disk();
  ASSERT_EQ(saved.trusted_devices.size(), 1u);
  EXPECT_EQ(saved.trusted_devices[0], b);
  auto snap = get_session_status(core_);
  ASSERT_TRUE(snap);
  // The count in the session must follow the list, from two entries down to one.
  EXPECT_EQ(snap->trusted_device_count, 1u);
  EXPECT_EQ(snap->status, "Live: Other");
}

TEST_F(DeviceListsTest, RevokeOfAnUnknownIdSavesNothing) {
  add_trusted(7, "Phone A");
  persist_trust_store(*core_);
  // Memory now holds two entries and the disk one. If the unknown id triggered a save, the disk
  // would hold two as well.
  add_trusted(8, "Phone B");  // in memory only
  auto removed = revoke_trusted_device(core_, "no-such-id");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_EQ(on_disk().trusted_devices.size(), 1u);
  EXPECT_EQ(get_trusted_devices(core_)->size(), 2u);
}

// The revoked entry is also the remembered last desktop, so the saved id must move to the entry
// that is left.
TEST_F(DeviceListsTest, RevokeMovesTheLastDesktop) {
  const auto a = add_trusted(7, "Desk A");
  const auto b = add_trusted(8, "Desk B");
  {
    // The scope releases the write lock before the revocation, which needs the same lock.
    auto store = core_->persisted.write();
    ASSERT_TRUE(store);
    (*store)->last_connected_desktop_id = b.device_id;
  }
  ASSERT_TRUE(*revoke_trusted_device(core_, b.device_id));
  EXPECT_EQ(on_disk().last_connected_desktop_id, a.device_id);
}

// Without a readable key the entry is dropped from the list, while the pin and the seated phone
// with that key stay as they were.
TEST_F(DeviceListsTest, RevokeOfAnEntryWithADamagedKeyOnlyDropsIt) {
  auto a = add_trusted(7, "Phone A");
  {
    auto store = core_->persisted.write();
    ASSERT_TRUE(store);
    (*store)->trusted_devices[0].public_key = "not a key";
  }
  // This phone's key does equal the pinned one, so it keeps its seat only because the entry's text
  // can no longer be parsed.
  phones_->seat({{0, "A", "Wi-Fi", 7}});
  ASSERT_TRUE(*revoke_trusted_device(core_, a.device_id));
  crypto::PeerPublicKey key_a;
  key_a.bytes.fill(7);
  EXPECT_TRUE(core_->peer_trust->is_pinned(key_a));
  EXPECT_EQ(connected_slots(*core_), std::vector<std::uint8_t>{0});
  EXPECT_TRUE(get_trusted_devices(core_)->empty());
}

// A phone connected over loopback QUIC: the desktop's end is seated in a
// slot, the phone's end is kept to see how the desktop closed it. Runs
// only inside the test network namespace.
class LivePhoneTest : public DeviceListsTest {
 protected:
  // A skip returns before anything is created, so the endpoints stay empty. Otherwise the base
  // setup goes first, because the identities, trust stores and endpoints below build on its core.
  void SetUp() override {
    if (!std::getenv("VX_IN_NETNS"))
      GTEST_SKIP() << "needs the test network namespace (VX_IN_NETNS=1)";
    DeviceListsTest::SetUp();
    phone_id_ = crypto::generate_identity().value();
    // Trust is set up in both directions: the phone pins the desktop's key and the desktop pins
    // the phone's.
    auto phone_trust = crypto::PeerTrustStore::create();
    phone_trust->pin_peer_key(core_->identity.public_key);
    core_->peer_trust->pin_peer_key(phone_id_->public_key);
    // Port 0 lets the system choose a free port; the client asks the server for its actual address
    // before connecting.
    const asio::ip::udp::endpoint loopback{asio::ip::make_address("127.0.0.1"),
                                           0};
    auto server = quic::create_server_endpoint(
        core_->runtime, loopback, core_->identity, core_->peer_trust);
    auto client = quic::create_client_endpoint(core_->runtime, *phone_id_,
                                               phone_trust);
    ASSERT_TRUE(server && client);
    server_ = *server;
    client_ = *client;
    // Accepting must already be running on the runtime, because the connect below blocks this
    // thread until it has finished.
    auto accepted = core_->runtime.spawn(server_.accept());
    auto phone_end = core_->runtime.block_on(quic::with_timeout(
        std::chrono::seconds(20),
        client_.connect(server_.local_addr().value(),
                        "desktop.vantorelix.local")));
    // Three layers are checked in turn: the blocking wait, the time limit and the connection
    // attempt itself.
    ASSERT_TRUE(phone_end && *phone_end && **phone_end);
    phone_end_ = ***phone_end;
    auto desk_end = accepted.wait();
    ASSERT_TRUE(desk_end && *desk_end);
    // Seats an ordinary test phone, then gives it the live connection and the real key. Revocation
    // finds phones by that key, so both fields matter.
    phones_->seat({{0, "Live"}});
    edit_devices([&](ConnectedDeviceMap& m) {
      m.at(0).connection = **desk_end;
      m.at(0).peer_key = phone_id_->public_key;
    });
  }
  // GoogleTest calls TearDown after a skipped SetUp too, so each endpoint is tested before it is
  // closed.
  void TearDown() override {
    if (server_) server_.close("test over");
    if (client_) client_.close("test over");
    DeviceListsTest::TearDown();
  }

  // Waits at most 20 seconds for the close to reach the phone. On failure it returns an empty
  // record, so the caller's checks fail without dereferencing a missing result.
  quic::ConnectionClose phone_sees_close() {
    auto closed = core_->runtime.block_on(
        quic::with_timeout(std::chrono::seconds(20), phone_end_.closed()));
    EXPECT_TRUE(closed && *closed);
    return closed && *closed ? **closed : quic::ConnectionClose{};
  }

  std::optional<crypto::DeviceIdentity> phone_id_;
  quic::Endpoint server_, client_;
  quic::Connection phone_end_;
};

TEST_F(LivePhoneTest, DisconnectClosesTheConnection) {
  // Returns before the connection is closed. The phone does not hang up by itself here, so the
  // close arrives once the disconnect grace has passed.
  ASSERT_TRUE(disconnect_connected_device(core_, 0));
  const auto close = phone_sees_close();
  EXPECT_EQ(close.kind, quic::ConnectionClose::Kind::ApplicationClosed);
  // This is the text of the connection close; the Disconnect message queued for the phone carries
  // a different one.
  EXPECT_EQ(close.reason, "disconnected by desktop user");
}

TEST_F(LivePhoneTest, RevokeClosesTheConnection) {
  // The id and the key text are enough here: the first finds the entry, the second yields the key
  // that is matched against the seated phone.
  storage::TrustedDevice t;
  t.device_id = crypto::short_device_id(phone_id_->public_key);
  t.public_key = crypto::public_key_text(phone_id_->public_key);
  {
    auto store = core_->persisted.write();
    ASSERT_TRUE(store);
    storage::upsert_trusted_device(**store, t);
  }
  ASSERT_TRUE(*revoke_trusted_device(core_, t.device_id));
  const auto close = phone_sees_close();
  EXPECT_EQ(close.kind, quic::ConnectionClose::Kind::ApplicationClosed);
  // The distinct reason lets the phone's end tell a revocation from an ordinary disconnect.
  EXPECT_EQ(close.reason, "device trust revoked");
  EXPECT_TRUE(connected_slots(*core_).empty());
}

}  // namespace
}  // namespace core::service
