// The studio's bridge calls against the real core library, loaded the way
// the studio loads it (next to the executable).
#include "app/bridge/nuvic.h"

#include <gtest/gtest.h>

#include "app/bridge/core_test_support.h"
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdlib>
#include <filesystem>

namespace app::bridge {
namespace {

namespace fs = std::filesystem;
using Kind = CallError::Kind;

template <class T>
CallResult<T> run(async::Task<CallResult<T>> task) {
  return bridge::testing::run_task(task);
}

VantorelixNuvicApi& api() {
  auto r = VantorelixCoreLoader::ensureInitialized();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text.toStdString());
  return *VantorelixNuvic::instance().api().value();
}

TEST(BridgeCalls, SyncCallsDecodeTheCoresRecords) {
  auto info = api().initCore(QStringLiteral("Vantorelix Studio"));
  ASSERT_TRUE(info.has_value()) << info.error().text.toStdString();
  EXPECT_EQ(info->protocolId, QStringLiteral("vantorelix/1"));
  EXPECT_TRUE(info->deviceName.startsWith(QStringLiteral("Vantorelix")));
  EXPECT_EQ(info->deviceId.size(), 12);

  auto s = api().getSessionStatus();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->layoutMode, QStringLiteral("single"));
  EXPECT_EQ(s->activeLens, QStringLiteral("Wide 1x"));
  EXPECT_EQ(s->fpsTarget, 30);
  EXPECT_EQ(s->secondaryCameraSlot, 1);
  EXPECT_FALSE(s->audioSourceSlot.has_value());

  auto cams = api().getMultiCamSlots();
  ASSERT_TRUE(cams.has_value());
  ASSERT_EQ(cams->size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ((*cams)[i].slot, i);
    EXPECT_EQ((*cams)[i].label, QStringLiteral("Cam %1").arg(i + 1));
    EXPECT_FALSE((*cams)[i].deviceName.has_value());
  }
  auto devices = api().getConnectedDevices();
  ASSERT_TRUE(devices.has_value());
  EXPECT_TRUE(devices->empty());

  auto fx = api().updateStudioFx({.zoom = 2.0});
  ASSERT_TRUE(fx.has_value());
  EXPECT_EQ(fx->zoom, 2.0);
  EXPECT_FALSE(fx->lutTitle.has_value());

  auto layout = api().setMultiCamLayout(QStringLiteral("QUAD"), std::nullopt, std::nullopt);
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->layoutMode, QStringLiteral("grid"));
  auto control = api().updateStudioControl({});
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->layoutMode, QStringLiteral("grid"));
  EXPECT_TRUE(api().respondConnectionRequest(7, QStringLiteral("deny")).has_value());
}

TEST(BridgeCalls, ErrorsAndRefusedArguments) {
  // The core's own text, with nothing added.
  auto lut = api().loadCubeLut(QStringLiteral("TITLE \"x\"\n"));
  ASSERT_FALSE(lut.has_value());
  EXPECT_EQ(lut.error().kind, Kind::Core);
  EXPECT_EQ(lut.error().text, QStringLiteral("missing LUT_3D_SIZE header"));

  auto slot = api().setMultiCamLayout(QStringLiteral("pip"), 7, std::nullopt);
  ASSERT_FALSE(slot.has_value());
  EXPECT_EQ(slot.error().kind, Kind::Core);

  // 257 would reach the core as 1 if it were cut to a byte.
  const auto before = api().getSessionStatus().value().activeCameraSlot;
  for (auto r : {api().setMultiCamLayout(QStringLiteral("pip"), 257, std::nullopt),
                 api().disconnectConnectedDevice(-1),
                 api().updateStudioControl({.activeCameraSlot = 257})}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::Argument) << r.error().text.toStdString();
  }
  EXPECT_EQ(api().getSessionStatus().value().activeCameraSlot, before);
}

TEST(BridgeCalls, AsyncCallsResumeOnTheUiThreadWithTheirReply) {
  if (std::getenv("VX_IN_NETNS") == nullptr) {
    GTEST_SKIP() << "run inside the test namespace (VX_IN_NETNS=1): the receiver announces itself";
  }
  auto port = run(api().startDesktopReceiver(48291));
  ASSERT_TRUE(port.has_value()) << port.error().text.toStdString();
  // Another test of the run may hold 48291; the core then takes any port.
  ASSERT_NE(*port, 0);
  auto qr = run(api().createPairingQr(std::nullopt));
  ASSERT_TRUE(qr.has_value()) << qr.error().text.toStdString();
  EXPECT_TRUE(qr->qrPayload.startsWith(QStringLiteral("vx://p1?")));
  EXPECT_TRUE(qr->endpoints.contains(QStringLiteral("127.0.0.1:%1").arg(*port)));
  EXPECT_EQ(qr->ttlSeconds, 300u);
  auto status = api().getSessionStatus();
  EXPECT_EQ(status->status, QStringLiteral("Listening (Waiting for Phone)"));
  EXPECT_EQ(status->receiverPort, std::optional<std::uint16_t>(*port));
  auto stopped = run(api().stopDesktopReceiver());
  EXPECT_TRUE(stopped.has_value());
  EXPECT_EQ(api().getSessionStatus()->status, QStringLiteral("Ready"));
  auto refused = run(api().startDesktopReceiver(70000));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::Argument);
}

CallResult<std::uint16_t> read_u16(ReplyReader& r) { return r.u16(); }
CallResult<std::vector<CameraSlotInfo>> read_slots(ReplyReader& r) {
  return decode_list<CameraSlotInfo>(r, &decode_slot, 35);
}

TEST(BridgeReplies, TagsAndMalformedReplies) {
  using Bytes = std::vector<std::uint8_t>;
  const struct {
    const char* name;
    Bytes reply;
    std::optional<Kind> error;  // nullopt: decodes
    const char16_t* text;
  } cases[] = {
      {"success", {0, 0xA3, 0xBC}, std::nullopt, u""},
      {"error text", {1, 3, 0, 0, 0, 'b', 'a', 'd'}, Kind::Core, u"bad"},
      {"panic text", {3, 2, 0, 0, 0, 'o', 'w'}, Kind::Panic, u"ow"},
      {"close of stream", {2}, Kind::Unsupported, u""},
      {"unknown tag", {9}, Kind::Unsupported, u""},
      {"empty", {}, Kind::Decode, u""},
      {"short value", {0, 0xA3}, Kind::Decode, u""},
      {"bytes left over", {0, 0xA3, 0xBC, 0}, Kind::Decode, u""},
      {"error text not UTF-8", {1, 1, 0, 0, 0, 0xFF}, Kind::Decode, u""},
      // ASCII texts take a shorter road; a byte above 0x7F anywhere must
      // leave it, in the eight-byte words as in the tail.
      {"empty error text", {1, 0, 0, 0, 0}, Kind::Core, u""},
      {"two-byte character after eight ASCII bytes",
       {1, 10, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xC3, 0xA9}, Kind::Core, u"abcdefgh\u00e9"},
      {"three-byte character inside the first eight",
       {1, 9, 0, 0, 0, 'a', 0xE2, 0x82, 0xAC, 'b', 'c', 'd', 'e', 'f'}, Kind::Core, u"a\u20acbcdef"},
      {"stray byte inside the first eight", {1, 8, 0, 0, 0, 'a', 'b', 'c', 0x80, 'e', 'f', 'g', 'h'},
       Kind::Decode, u""},
      {"stray byte after eight", {1, 9, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xFF},
       Kind::Decode, u""},
      {"overlong form", {1, 2, 0, 0, 0, 0xC0, 0xAF}, Kind::Decode, u""},
      // A leading U+FEFF is part of the text, not a byte-order mark.
      {"error text that begins with U+FEFF", {1, 5, 0, 0, 0, 0xEF, 0xBB, 0xBF, 'o', 'k'}, Kind::Core, u"\uFEFFok"},
      {"panic text that is only U+FEFF", {3, 3, 0, 0, 0, 0xEF, 0xBB, 0xBF}, Kind::Panic, u"\uFEFF"},
      {"text longer than the reply", {1, 9, 0, 0, 0, 'a', 'b'}, Kind::Decode, u""},
  };
  for (const auto& c : cases) {
    auto r = decode_reply<std::uint16_t>(c.reply, &read_u16);
    ASSERT_EQ(r.has_value(), !c.error.has_value()) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind, *c.error) << c.name;
      if (*c.text) {
        // As the characters they are (fromUtf16 would drop a U+FEFF too).
        EXPECT_EQ(r.error().text, QString(reinterpret_cast<const QChar*>(c.text))) << c.name;
      }
    } else {
      EXPECT_EQ(*r, 48291) << c.name;
    }
  }
  // A negative count, or one the reply cannot hold, is an error, not an
  // empty or shortened list.
  for (const Bytes& list : {Bytes{0, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes{0, 0xFF, 0xFF, 0xFF, 0x7F}}) {
    auto r = decode_reply<std::vector<CameraSlotInfo>>(list, &read_slots);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::Decode);
  }
}

// The core still holds the reply (its USB scan held by the adb on PATH)
// when the application quits: the call ends with the State error instead of
// waiting for good, and a call after that ends at once. The bridge stays
// shut down for the rest of the program, so this comes last.
TEST(BridgeShutdown, CallsOpenWhenTheApplicationQuitsEndWithAStateError) {
  const fs::path dir = fs::temp_directory_path() / ("vx-held-adb-" + std::to_string(::getpid()));
  testing::HeldUsbScan scan(dir);
  ASSERT_TRUE(api().initCore(QStringLiteral("Vantorelix Studio")).has_value());
  std::optional<async::Task<CallResult<std::vector<UsbPhoneInfo>>>> held;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!held) held.emplace(api().scanUsbPhones());
    if (scan.scanning() || held->done()) QCoreApplication::quit();
  });
  poll.start(5);
  QTimer::singleShot(20'000, QCoreApplication::instance(), &QCoreApplication::quit);
  QCoreApplication::exec();
  poll.stop();
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(scan.scanning()) << "the core never ran the scan";
  ASSERT_TRUE(held->done()) << "the call still waits for the core";
  ASSERT_FALSE(held->result().has_value());
  EXPECT_EQ(held->result().error().kind, Kind::State);
  EXPECT_EQ(held->result().error().text, QStringLiteral("the core bridge has shut down"));

  auto after = api().scanUsbPhones();
  ASSERT_TRUE(after.done());
  ASSERT_FALSE(after.result().has_value());
  EXPECT_EQ(after.result().error().kind, Kind::State);
  scan.release();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace app::bridge

VX_CORE_TEST_MAIN("nuvic")
