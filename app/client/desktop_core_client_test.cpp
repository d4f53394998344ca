// The core client over the real core library.
#include "app/client/desktop_core_client.h"

#include <gtest/gtest.h>

#include "app/bridge/core_test_support.h"
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <filesystem>

namespace app::client {
namespace {

// Drives a task to its end and hands back its result, so the tests can be written as plain
// sequential calls.
template <class T>
CallResult<T> run(async::Task<CallResult<T>> task) {
  return bridge::testing::run_task(task);
}

// The steps share one core and build on each other. The checks for empty lists, no receiver and no
// LUT hold only because they run before anything changes that state.
TEST(CoreClient, ViewsOfAFreshCore) {
  NuvicDesktopCoreClient client;
  auto summary = run(client.initCore(QStringLiteral("Vantorelix Studio")));
  ASSERT_TRUE(summary.has_value()) << summary.error().text.toStdString();
  EXPECT_EQ(summary->deviceId.size(), 12);
  EXPECT_FALSE(summary->appVersion.isEmpty());

  auto cams = run(client.getMultiCamSlots());
  ASSERT_TRUE(cams.has_value());
  ASSERT_EQ(cams->size(), 4u);
  EXPECT_EQ((*cams)[3].label, QStringLiteral("Cam 4"));
  EXPECT_FALSE((*cams)[0].isConnected);
  EXPECT_TRUE(run(client.getConnectedDevices())->empty());
  EXPECT_TRUE(run(client.getPendingConnectionRequests())->empty());

  // An update with no field set changes nothing, so the defaults can be read from its answer.
  auto session = run(client.updateStudioControl({}));
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->layoutMode, QStringLiteral("single"));
  EXPECT_EQ(session->fpsTarget, 30);
  EXPECT_FALSE(session->receiverPort.has_value());

  auto fx = run(client.getStudioFx());
  ASSERT_TRUE(fx.has_value());
  EXPECT_FALSE(fx->lutTitle.has_value());
  EXPECT_FALSE(fx->lutSize.has_value());
  // A LUT of size 2 needs 2 x 2 x 2 = 8 rows, with red changing fastest, which is what the text
  // holds.
  auto lut = run(client.loadCubeLut(QStringLiteral("TITLE \"Warm\"\nLUT_3D_SIZE 2\n"
                                                   "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n")));
  ASSERT_TRUE(lut.has_value()) << lut.error().text.toStdString();
  EXPECT_EQ(lut->lutTitle, std::optional<QString>(QStringLiteral("Warm")));
  EXPECT_EQ(lut->lutSize, std::optional<std::int64_t>(2));

  auto audio = run(client.setAudioSourceSlot(2));
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(audio->audioSourceSlot, std::optional<std::int64_t>(2));
  // Runs after slot 2 was set, so the empty result shows that the choice was cleared, not merely
  // never made.
  auto follow = run(client.setAudioSourceSlot(std::nullopt));
  ASSERT_TRUE(follow.has_value());
  EXPECT_FALSE(follow->audioSourceSlot.has_value());
  // 300 does not fit the 8-bit slot and must come back as an Argument error, not wrapped to 44.
  auto refused = run(client.disconnectConnectedDevice(300));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, bridge::CallError::Kind::Argument);
  // The facade itself refuses -1. Id 5 goes through to the core, which accepts the answer although
  // no such request is pending.
  EXPECT_FALSE(run(client.respondConnectionRequest(-1, QStringLiteral("deny"))).has_value());
  EXPECT_TRUE(run(client.respondConnectionRequest(5, QStringLiteral("always_trust"))).has_value());
}

TEST(CoreClient, CountersSaturateAtTheLargestSignedValue) {
  // Covers the largest unsigned value, which is clamped, the largest signed value, which is the
  // last to pass unchanged, and an ordinary small one.
  EXPECT_EQ(saturating_i64(18'446'744'073'709'551'615ull), INT64_MAX);
  EXPECT_EQ(saturating_i64(9'223'372'036'854'775'807ull), INT64_MAX);
  EXPECT_EQ(saturating_i64(5), 5);
}

}  // namespace
}  // namespace app::client

VX_CORE_TEST_MAIN("client")
