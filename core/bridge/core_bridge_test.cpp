// The core's operations called through the bridge, as the app calls them,
// against what the core itself answers. The process's core is created once
// by the fixture's init_core("").
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/bridge/bridge_kinds.h"
#include "core/bridge/call_handler.h"
#include "core/bridge/function_table.h"
#include "core/bridge/test_operations.h"
#include "core/service/core_state.h"
#include "core/service/device_lists.h"
#include "core/service/session_status.h"
#include "core/service/studio_controls.h"
#include "core/service/test_core.h"
#include "core/service/usb_lut_ops.h"

namespace core::bridge {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::argument_buffer;
using testing::mailbox;
using testing::post_to_mailbox;
using testing::reply_text;
using testing::take_reply;

// Unscoped on purpose of use: the values convert to the std::int32_t id that sync() and async()
// take.
enum Id : std::int32_t {
  DISCONNECT_CONNECTED_DEVICE = 6,
  GET_AUTO_ACCEPT_TRUSTED = 9,
  GET_CONNECTED_DEVICES = 10,
  GET_LAST_CONNECTED_DESKTOP_ID = 11,
  GET_MULTI_CAM_SLOTS = 12,
  GET_PENDING_CONNECTION_REQUESTS = 13,
  GET_PENDING_MOBILE_SAS = 14,
  GET_SESSION_STATUS = 15,
  GET_STUDIO_FX = 16,
  GET_TRUSTED_DEVICES = 17,
  INIT_CORE = 18,
  LOAD_CUBE_LUT = 20,
  RESPOND_CONNECTION_REQUEST = 22,
  REVOKE_TRUSTED_DEVICE = 23,
  SET_AUDIO_SOURCE_SLOT = 25,
  SET_AUTO_ACCEPT_TRUSTED = 26,
  SET_MULTI_CAM_LAYOUT = 29,
  START_DESKTOP_RECEIVER = 30,
  STOP_DESKTOP_RECEIVER = 31,
  UPDATE_STUDIO_CONTROL = 32,
  UPDATE_STUDIO_FX = 33,
};

// Arguments as the app writes them.
struct Args {
  // Each method appends one argument and returns the object, so a chain must follow the parameter
  // order of the function called. bytes() copies the result out, which lets the chain start from a
  // temporary.
  BridgeWriter w;
  Args& u8(std::uint8_t v) {
    w.put_u8(v);
    return *this;
  }
  Args& u16(std::uint16_t v) {
    w.put_u16(v);
    return *this;
  }
  Args& u64(std::uint64_t v) {
    w.put_u64(v);
    return *this;
  }
  Args& f32(float v) {
    w.put_f32(v);
    return *this;
  }
  Args& text(std::string_view v) {
    w.put_text(v);
    return *this;
  }
  // An absent optional is a single zero byte whatever its type, so `n` of them in a row are n zero
  // bytes.
  Args& absent(int n = 1) {
    for (int i = 0; i < n; ++i) w.put_u8(0);
    return *this;
  }
  // A present optional is a flag byte of 1 followed by the value: opt_u8(4) gives 01 04.
  Args& opt_u8(std::uint8_t v) { return u8(1).u8(v); }
  Args& opt_f32(float v) { return u8(1).f32(v); }
  Bytes bytes() const { return Bytes(w.data(), w.data() + w.size()); }
};

// The reply the bridge owes for a successful `value` of kind K.
template <class K>
Bytes success(const BridgeValue<K>& value) {
  // Encodes the value with BridgeKind directly, so a comparison with this result checks which
  // value was answered. The byte layout itself is pinned by the expectations spelled out by hand
  // with Expect.
  BridgeWriter w;
  w.put_u8(TAG_SUCCESS);
  BridgeKind<K>::put(w, value);
  return Bytes(w.data(), w.data() + w.size());
}

Bytes error(std::string_view text) {
  BridgeWriter w = text_reply(TAG_ERROR, text);
  return Bytes(w.data(), w.data() + w.size());
}

class CoreBridgeTest : public ::testing::Test {
 protected:
  // Runs for each test, while the core it initialises is the process's only one. State that one
  // test leaves in the core is therefore seen by the tests after it in the same process.
  CoreBridgeTest() : handler_(core_operations(), 2, poster_) {
    // The threadsafe style starts the test binary anew for a death test instead of continuing in a
    // forked copy, which matters because the handler already has worker threads running here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Has to come before init_core, so that the core is created against the private directory.
    service::testing::use_private_data_dir();
    // Static because the core is created once: each later init_core call in the process passes the
    // same directory.
    static const std::string storage = service::testing::make_temp_dir();
    mailbox().reset();
    poster_.set(&post_to_mailbox);
    // An empty name, then a present optional text with the storage directory.
    init_reply_ = sync(INIT_CORE, Args{}.text("").u8(1).text(storage).bytes());
    core_ = service::published_core_state();
  }

  Bytes sync(std::int32_t id, const Bytes& args = {}) {
    return take_reply(handler_.dispatch_sync(id, argument_buffer(args)));
  }
  Bytes async(std::int32_t id, const Bytes& args = {}) {
    // Ports start again at 1 for each test, which works because the constructor empties the
    // mailbox.
    const std::int64_t port = next_port_++;
    handler_.dispatch_async(id, port, argument_buffer(args));
    return mailbox().wait(port);
  }
  // Encodes the status as the core holds it at this moment, so call it after the operation whose
  // reply it is compared with. The dereference requires that the status can be read.
  Bytes status_now() {
    return success<kinds::SessionStatusSnapshot>(
        *service::get_session_status(core_));
  }

  // The handler keeps a reference to the poster, so the poster must be declared first and
  // destroyed last.
  ReplyPoster poster_;
  CallHandler handler_;
  Bytes init_reply_;
  std::shared_ptr<service::CoreState> core_;
  std::int64_t next_port_ = 1;
};

TEST_F(CoreBridgeTest, InitCoreWithAnEmptyNameGivesTheDefaultDeviceName) {
  // Stops the test here if no core was published, since the lines below dereference it.
  ASSERT_NE(core_, nullptr);
  ASSERT_EQ(init_reply_[0], TAG_SUCCESS) << reply_text(init_reply_);
  EXPECT_EQ(core_->device_name, "Vantorelix Device");
  EXPECT_EQ(init_reply_,
            success<kinds::CoreInfo>(service::describe_core(*core_)));
  // The fixed texts travel as they are.
  const std::string reply(init_reply_.begin(), init_reply_.end());
  // Searches the raw reply, which works because texts travel as plain bytes behind their length
  // and std::string may contain the zero bytes around them.
  for (const char* text :
       {"1.0.0", "DirectMl", "vantorelix/1",
        "Windows 11 MFCreateVirtualCamera (User-Mode) / Win10 DirectShow "
        "Fallback",
        "Windows WASAPI 48 kHz Live Audio Sink (VB-Cable / SysVAD Virtual "
        "Mic)"})
    EXPECT_NE(reply.find(text), std::string::npos) << text;
  // A second call describes the same core.
  EXPECT_EQ(sync(INIT_CORE, Args{}.text("Other").absent().bytes()),
            init_reply_);
}

// Builds expected bytes without BridgeWriter, so that a change in the encoding shows as a
// difference instead of changing both sides alike.
struct Expect {
  Bytes b;
  Expect& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Expect& zeros(int n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  Expect& text(std::string_view s) {
    // The length goes first as four bytes, lowest first: "single" starts with 06 00 00 00.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(s.size() >> (8 * i)));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

// Needs a core that no earlier test in the process has changed; a loaded LUT, for one, would fill
// the fields expected to be absent here.
TEST_F(CoreBridgeTest, FreshCoreAnswersItsDefaults) {
  const Bytes session = Expect{}
                            .u8(TAG_SUCCESS)
                            .text("Ready")
                            .text("Standby (Wi-Fi / USB)")
                            .u8(0)      // no receiver port
                            .zeros(3)   // camera, mic, noise cancellation
                            .u8(0)      // active slot
                            .u8(1)      // secondary slot
                            .text("single")
                            .u8(0)      // no audio source
                            .zeros(4)   // connected phones
                            .text("Wide 1x")
                            .text("1080p")
                            .u8(30)
                            .zeros(4 + 8 + 8 + 4 + 8)
                            .u8(0)      // privacy shutter
                            .u8(1)      // OLED battery saver
                            .u8(0)      // mirror
                            .zeros(4 + 4 + 4 + 4 + 4)
                            .b;
  EXPECT_EQ(sync(GET_SESSION_STATUS), session);

  const Bytes slots = sync(GET_MULTI_CAM_SLOTS);
  // One tag byte, a four-byte count and 35 bytes for each slot: 145 in all.
  EXPECT_EQ(slots.size(), 1u + 4 + 4 * 35);  // four empty slots
  EXPECT_EQ(slots, success<kinds::List<kinds::CameraSlotInfo>>(
                       *service::get_multi_cam_slots(core_)));
  // An empty list is the success tag and a four-byte count of 0, hence five zero bytes.
  EXPECT_EQ(sync(GET_CONNECTED_DEVICES), (Bytes{0, 0, 0, 0, 0}));
  EXPECT_EQ(sync(GET_PENDING_CONNECTION_REQUESTS), (Bytes{0, 0, 0, 0, 0}));
  EXPECT_EQ(sync(GET_TRUSTED_DEVICES), (Bytes{0, 0, 0, 0, 0}));
  // The success tag and one absent flag; both happen to be zero.
  EXPECT_EQ(sync(GET_PENDING_MOBILE_SAS), (Bytes{0, 0}));
  EXPECT_EQ(sync(GET_LAST_CONNECTED_DESKTOP_ID), (Bytes{0, 0}));
  // No LUT: title and size are two absent bytes in a row.
  const Bytes fx = sync(GET_STUDIO_FX);
  EXPECT_EQ(fx, success<kinds::StudioFxSnapshot>(*service::get_studio_fx(core_)));
  // Compares the tail by hand: bytes 33 and 34 are the absent title and size, and the length of
  // the text starts at byte 35.
  EXPECT_EQ(Bytes(fx.begin() + 33, fx.end()),
            Expect{}.u8(0).u8(0).text("DirectMl").b);
}

TEST_F(CoreBridgeTest, LayoutTextsSettleOnTheFourLayouts) {
  // Upper and lower case are treated alike, and each layout other than single has a second
  // spelling. An unknown or empty text is no error; it selects "single".
  const std::pair<const char*, const char*> cases[] = {
      {"pip", "pip"},      {"Picture_In_Picture", "pip"},
      {"GRID", "grid"},    {"quad", "grid"},
      {"split", "split"},  {"side_by_side", "split"},
      {"single", "single"}, {"mosaic", "single"},
      {"", "single"},
  };
  for (const auto& [text, stored] : cases) {
    SCOPED_TRACE(text);
    const Bytes reply =
        sync(SET_MULTI_CAM_LAYOUT, Args{}.text(text).absent(2).bytes());
    // Checks the core and the reply separately: the first shows that the layout was stored, the
    // second that the answer describes the state after the change.
    EXPECT_EQ(service::get_session_status(core_)->layout_mode, stored);
    EXPECT_EQ(reply, status_now());
  }
}

TEST_F(CoreBridgeTest, DecisionTextsReachTheWaitingConnection) {
  using service::ApprovalDecision;
  // Each decision is reached by several spellings in any case. A text that is not recognised, such
  // as "later", denies, so a wrong text can never let a device in.
  const std::pair<const char*, ApprovalDecision> cases[] = {
      {"allow_once", ApprovalDecision::AllowOnce},
      {"ONCE", ApprovalDecision::AllowOnce},
      {"accept", ApprovalDecision::AllowOnce},
      {"always_trust", ApprovalDecision::AlwaysTrust},
      {"accept_trust", ApprovalDecision::AlwaysTrust},
      {"Trust", ApprovalDecision::AlwaysTrust},
      {"deny", ApprovalDecision::Deny},
      {"later", ApprovalDecision::Deny},
  };
  std::uint64_t id = 100;
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // Stands in for a connection that waits for the user: the sending half goes into the pending
    // approval, and the receiving half stays here to see what the bridge delivers.
    auto [tx, rx] = quic::make_oneshot<ApprovalDecision>();
    {
      // The inner scope ends the lock before the bridge call, which needs the same lock to find
      // the approval and would otherwise wait forever.
      auto approvals = core_->pending_approvals.lock();
      ASSERT_TRUE(approvals);
      // A fresh id for each case, starting at 101, so no case can be answered through the entry of
      // an earlier one.
      ++id;
      (*approvals)->insert_or_assign(
          id, service::PendingApproval{id, "dev", "Pixel", "Android",
                                       "10.0.0.5", "1234", "apple-river",
                                       false, std::move(tx)});
    }
    EXPECT_EQ(sync(RESPOND_CONNECTION_REQUEST, Args{}.u64(id).text(text).bytes()),
              Bytes{TAG_SUCCESS});
    auto got = core_->runtime.spawn(rx.recv()).wait();
    // Two layers must hold a value before the double dereference below: the result of the spawned
    // task, and the decision received inside it.
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, want);
  }
  // An id nobody waits on is answered like a delivered one.
  EXPECT_EQ(sync(RESPOND_CONNECTION_REQUEST,
                 Args{}.u64(424242).text("deny").bytes()),
            Bytes{TAG_SUCCESS});
}

TEST_F(CoreBridgeTest, SlotsBeyondThreeAreRefusedWhereTheCoreRefusesThem) {
  // The expected text comes from the core's own check of slot 4, the first number past the valid 0
  // to 3, so the test does not repeat its wording.
  const std::string refused = *service::check_camera_slot(4);
  EXPECT_EQ(sync(SET_MULTI_CAM_LAYOUT,
                 Args{}.text("grid").opt_u8(4).absent().bytes()),
            error(refused));
  EXPECT_EQ(sync(SET_MULTI_CAM_LAYOUT,
                 Args{}.text("pip").absent().opt_u8(4).bytes()),
            error(refused));
  // The slot is the seventh of ten controls: six absent ones before it and three after.
  EXPECT_EQ(sync(UPDATE_STUDIO_CONTROL,
                 Args{}.absent(6).opt_u8(4).absent(3).bytes()),
            error(refused));
  EXPECT_EQ(sync(SET_AUDIO_SOURCE_SLOT, Args{}.opt_u8(4).bytes()),
            error(refused));
  // The refused calls asked for "grid" and "pip", so "single" shows that a bad slot stops the
  // whole change, not just the slot's part of it.
  EXPECT_EQ(service::get_session_status(core_)->layout_mode, "single");
  // Slot 7 holds no phone: nothing changes and the status is answered.
  Bytes reply = sync(DISCONNECT_CONNECTED_DEVICE, Args{}.u8(7).bytes());
  EXPECT_EQ(reply, status_now());
  // 3 is the highest slot accepted.
  reply = sync(SET_AUDIO_SOURCE_SLOT, Args{}.opt_u8(3).bytes());
  EXPECT_EQ(reply, status_now());
  EXPECT_EQ(service::get_session_status(core_)->audio_source_slot, 3);
  // An absent slot is a command of its own here: it clears the audio source instead of leaving it
  // as it was.
  reply = sync(SET_AUDIO_SOURCE_SLOT, Args{}.absent().bytes());
  EXPECT_EQ(reply, status_now());
  EXPECT_EQ(service::get_session_status(core_)->audio_source_slot,
            std::nullopt);
}

TEST_F(CoreBridgeTest, EffectsAreClampedAndANanIsKept) {
  // Contrast is the second of eight effects and zoom the seventh. 3 lies above the contrast limit
  // and is stored as 2.5; 0.5 lies below the zoom limit and is stored as 1.
  Bytes reply = sync(UPDATE_STUDIO_FX,
                     Args{}.absent().opt_f32(3).absent(4).opt_f32(0.5f).absent()
                         .bytes());
  auto fx = *service::get_studio_fx(core_);
  EXPECT_EQ(fx.contrast, 2.5f);
  EXPECT_EQ(fx.zoom, 1.0f);
  EXPECT_EQ(reply, success<kinds::StudioFxSnapshot>(fx));
  // All absent changes nothing.
  EXPECT_EQ(sync(UPDATE_STUDIO_FX, Bytes(8, 0)), reply);
  // The core keeps a NaN as it is; the app guards its own input.
  sync(UPDATE_STUDIO_FX, Args{}.absent(6).opt_f32(NAN).absent().bytes());
  // Tested with isnan because a NaN compares unequal even to itself.
  EXPECT_TRUE(std::isnan(service::get_studio_fx(core_)->zoom));
}

TEST_F(CoreBridgeTest, CubeLutsLoadOrAnswerTheParsersText) {
  // Gives a data row without a LUT_3D_SIZE line, which the loader refuses.
  const std::string bad = "TITLE \"x\"\n0 0 0\n";
  // Calls the loader directly to learn its text, then expects the bridge to pass on exactly that
  // text.
  const auto direct = service::load_cube_lut(core_, bad);
  ASSERT_FALSE(direct);
  EXPECT_EQ(sync(LOAD_CUBE_LUT, Args{}.text(bad).bytes()),
            error(direct.error()));
  std::string cube = "TITLE \"Warm\"\nLUT_3D_SIZE 2\n";
  // Size 2 means 2 x 2 x 2 entries, so the file needs eight rows.
  for (int i = 0; i < 8; ++i) cube += "0.5 0.25 0\n";
  const Bytes reply = sync(LOAD_CUBE_LUT, Args{}.text(cube).bytes());
  auto fx = *service::get_studio_fx(core_);
  EXPECT_EQ(fx.lut_title, "Warm");
  EXPECT_EQ(fx.lut_size, 2u);
  EXPECT_EQ(reply, success<kinds::StudioFxSnapshot>(fx));
}

TEST_F(CoreBridgeTest, AutoAcceptSwitchReadsAnyNonZeroByteAsOn) {
  // The reply is the success tag and the stored switch, written as 1 although the argument byte
  // was 2.
  EXPECT_EQ(sync(SET_AUTO_ACCEPT_TRUSTED, {2}), (Bytes{0, 1}));
  EXPECT_EQ(sync(GET_AUTO_ACCEPT_TRUSTED), (Bytes{0, 1}));
  EXPECT_EQ(sync(SET_AUTO_ACCEPT_TRUSTED, {0}), (Bytes{0, 0}));
  EXPECT_EQ(sync(GET_AUTO_ACCEPT_TRUSTED), (Bytes{0, 0}));
}

// A poisoned lock stays poisoned, so each case runs in its own process.
struct PoisonCase {
  const char* name;
  // Applied to the core in the child process just before the call, so the fixture's own init_core
  // still finds its locks usable.
  void (*poison)(service::CoreState&);
  std::int32_t id;
  Bytes args;
  // Picks the dispatcher, which has to match the kind of `id`; the wrong one would answer with a
  // panic instead of the lock's text.
  bool async;
  Bytes reply;
};

// The lock is a template argument, so each one yields an ordinary function that fits the `poison`
// pointer of PoisonCase.
template <auto Member>
void poison_lock(service::CoreState& core) {
  service::testing::poison(core.*Member);
}

const PoisonCase& poison_case(std::size_t i) {
  using service::CoreState;
  // Built on first use and kept until the process ends, so the returned reference stays valid. The
  // position in the list is the test's parameter, and at() throws for an index past the end.
  static const std::vector<PoisonCase> cases = {
      {"session read", &poison_lock<&CoreState::session>, GET_SESSION_STATUS,
       {}, false, error("session lock poisoned")},
      {"session by a control change", &poison_lock<&CoreState::session>,
       UPDATE_STUDIO_CONTROL, Bytes(10, 0), false,
       error("session lock poisoned")},
      {"fx read", &poison_lock<&CoreState::fx>, GET_STUDIO_FX, {}, false,
       error("fx lock poisoned")},
      {"fx change", &poison_lock<&CoreState::fx>, UPDATE_STUDIO_FX,
       Bytes(8, 0), false, error("fx lock poisoned")},
      {"connected devices", &poison_lock<&CoreState::connected_devices>,
       GET_CONNECTED_DEVICES, {}, false,
       error("connected_devices lock poisoned")},
      {"camera slots", &poison_lock<&CoreState::connected_devices>,
       GET_MULTI_CAM_SLOTS, {}, false,
       error("connected_devices lock poisoned")},
      {"trusted devices", &poison_lock<&CoreState::persisted>,
       GET_TRUSTED_DEVICES, {}, false,
       error("persisted state lock poisoned")},
      {"revoke", &poison_lock<&CoreState::persisted>, REVOKE_TRUSTED_DEVICE,
       Args{}.text("abc").bytes(), false,
       error("persisted state lock poisoned")},
      {"pending requests", &poison_lock<&CoreState::pending_approvals>,
       GET_PENDING_CONNECTION_REQUESTS, {}, false,
       error("pending_approvals lock poisoned")},
      {"respond", &poison_lock<&CoreState::pending_approvals>,
       RESPOND_CONNECTION_REQUEST, Args{}.u64(7).text("deny").bytes(), false,
       error("pending_approvals lock poisoned")},
      {"receiver start", &poison_lock<&CoreState::receiver>,
       START_DESKTOP_RECEIVER, Args{}.u16(0).bytes(), true,
       error("receiver state lock poisoned")},
      {"receiver stop", &poison_lock<&CoreState::receiver>,
       STOP_DESKTOP_RECEIVER, {}, true, error("receiver state lock poisoned")},
      // Never an error: a code that cannot be read is no code.
      {"pending mobile code", &poison_lock<&CoreState::pending_mobile_sas>,
       GET_PENDING_MOBILE_SAS, {}, false, Bytes{TAG_SUCCESS, 0}},
  };
  return cases.at(i);
}

// Takes an index into poison_case() as its parameter and inherits the fixture, so the child
// process creates its own handler and core before the lock is poisoned.
class PoisonedLockTest : public CoreBridgeTest,
                         public ::testing::WithParamInterface<std::size_t> {};

TEST_P(PoisonedLockTest, OperationAnswersTheLocksText) {
  const PoisonCase& c = poison_case(GetParam());
  // The block runs in the child process, so the poisoned lock ends with it. The verdict comes back
  // as the exit code, 0 for a matching reply, and the empty pattern accepts whatever was printed.
  // _exit() leaves without running destructors, so nothing is torn down around the poisoned lock;
  // it does not flush either, hence the explicit fflush().
  EXPECT_EXIT(
      {
        c.poison(*core_);
        const Bytes reply = c.async ? async(c.id, c.args) : sync(c.id, c.args);
        const bool ok = reply == c.reply;
        if (!ok)
          fprintf(stderr, "reply tag %d text \"%s\"\n",
                  reply.empty() ? -1 : reply[0], reply_text(reply).c_str());
        fflush(stderr);
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "")
      << c.name;
}

// The end is exclusive: indexes 0 to 12 cover the 13 cases. A case added to the list runs only if
// this bound grows with it.
INSTANTIATE_TEST_SUITE_P(EachLock, PoisonedLockTest,
                         ::testing::Range<std::size_t>(0, 13));

}  // namespace
}  // namespace core::bridge
