// The controller on the real core library, loaded as the studio loads it,
// with a phone process asking to join: the poll brings its request, the
// answer admits it, and its frames are counted. (No plug-in is registered
// here, so the preview takes its fallback.)
#include <gtest/gtest.h>

#include "app/bridge/core_test_support.h"
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <QUrlQuery>
#include <cstdlib>
#include <filesystem>

#include "app/controller/desktop_studio_controller.h"
#include "platform/embedding/headless_engine.h"

namespace app::controller {
namespace {

namespace fs = std::filesystem;

// Reports "no update" by calling `done` before returning, so the controller never waits on a
// network during the test.
class NoUpdates : public update::DesktopUpdateService {
  void checkForUpdate(std::function<void(std::optional<DesktopUpdateInfo>)> done) override { done(std::nullopt); }
  void downloadAndLaunchUpdate(const DesktopUpdateInfo&, std::function<void(QString)> done) override {
    done(QString());
  }
};
// Turns the automatic check off and ignores attempts to save the setting.
class NoAutoCheck : public update::DesktopUpdatePrefs {
  bool loadAutoCheck() override { return false; }
  void saveAutoCheck(bool) override {}
};

// Runs the Qt event loop until `done` holds or `ms` milliseconds pass. Every 5 ms it also runs the
// engine's pending work, which the Qt loop does not do by itself. The condition is tested first,
// so a wait already satisfied returns at once, and again at the end, so the result tells success
// from a timeout.
bool wait_until(platform::embedding::HeadlessEngine& engine, const std::function<bool()>& done, int ms) {
  QEventLoop loop;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    engine.RunPending();
    if (done()) loop.quit();
  });
  tick.start(5);
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  if (!done()) loop.exec();
  return done();
}

TEST(ControllerRoad, APhoneAskingToJoinIsAdmittedThroughTheController) {
  if (std::getenv("VX_IN_NETNS") == nullptr) {
    GTEST_SKIP() << "run inside the test namespace (VX_IN_NETNS=1): the receiver announces itself";
  }
  // The process id in the name keeps test runs at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("vx-road-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto clip = dir / "clip.h264";
  // Makes the phone's video: 60 frames at 30 per second, so two seconds, with a key frame at least
  // every 15 frames. It needs ffmpeg with libx264 on the path.
  ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                         "testsrc=size=320x240:rate=30 -frames:v 60 -c:v libx264 -g 15 -f h264 '" +
                         clip.string() + "'")
                            .c_str()),
            0);

  // Declared before the controller so that it is destroyed after it: the texture service uses this
  // engine's messenger.
  platform::embedding::HeadlessEngine engine(false);
  DesktopStudioController c(
      StudioServices{std::make_shared<client::NuvicDesktopCoreClient>(),
                     std::make_shared<texture::MethodChannelVxTexture>(engine.messenger()),
                     std::make_shared<NoUpdates>(), std::make_shared<NoAutoCheck>()},
      StudioTimings{100, 50});
  // The task is kept in a local and polled through done(); wait_until supplies the event
  // processing it needs to advance.
  auto boot = c.bootstrap();
  ASSERT_TRUE(wait_until(engine, [&] { return boot.done(); }, 10'000));
  const auto& s = c.state();
  ASSERT_FALSE(s.errorMessage.has_value()) << s.errorMessage->toStdString();
  // The port is checked here because the phone's address is built from it below.
  ASSERT_TRUE(s.session && s.session->receiverPort);
  EXPECT_EQ(s.textureBackend, QStringLiteral("Preview fallback (no native texture registrar active)"));
  ASSERT_TRUE(s.pairingQr.has_value());
  const QUrl offer(s.pairingQr->qrPayload);
  EXPECT_EQ(offer.scheme(), QStringLiteral("vx"));
  // The phone is given the fingerprint from the offer, as if it had scanned the code, but not the
  // rest of the offer.
  const QString fp = QUrlQuery(offer).queryItemValue(QStringLiteral("fp"));
  ASSERT_EQ(fp.size(), 43);

  // Without the offer's nonce the phone waits for the user's answer.
  QProcess phone;
  // Merging the channels puts the phone's error output into readAll(), which the failure messages
  // below print.
  phone.setProcessChannelMode(QProcess::MergedChannels);
  phone.start(QStringLiteral(VX_PHONE_PATH),
              {QStringLiteral("connect"), QStringLiteral("--addr"),
               QStringLiteral("127.0.0.1:%1").arg(*s.session->receiverPort), QStringLiteral("--fingerprint"), fp,
               QStringLiteral("--name"), QStringLiteral("Road Phone"), QStringLiteral("--storage"),
               QString::fromStdString((dir / "phone").string()), QStringLiteral("--video"),
               QString::fromStdString(clip.string()), QStringLiteral("--loop")});
  ASSERT_TRUE(phone.waitForStarted(5000));
  // Nothing here asks for the requests; the controller's own polling has to bring them into its
  // state.
  ASSERT_TRUE(wait_until(engine, [&] { return !c.state().pendingRequests.empty(); }, 15'000))
      << phone.readAll().toStdString();
  // Copied, not referenced: once the request is answered it leaves pendingRequests, and a
  // reference into that list would dangle.
  const auto request = c.state().pendingRequests.front();
  EXPECT_EQ(request.deviceName, QStringLiteral("Road Phone"));
  EXPECT_EQ(request.verificationCode.size(), 4);

  auto answer = c.respondConnectionRequest(request.requestId, QStringLiteral("allow_once"));
  // A finished answer alone does not prove that the phone joined. The wait also needs one
  // connected device and a received video frame, which shows that media flows after admission.
  ASSERT_TRUE(wait_until(engine, [&] {
    return answer.done() && c.state().connectedDevices.size() == 1 && c.state().session &&
           c.state().session->videoFramesReceived > 0;
  }, 15'000)) << phone.readAll().toStdString();
  EXPECT_EQ(c.state().connectedDevices.front().deviceName, QStringLiteral("Road Phone"));
  EXPECT_TRUE(c.state().pendingRequests.empty());

  // The phone plays its clip in a loop, so it is ended by force. Waiting for it to exit comes
  // before its storage directory is deleted.
  phone.kill();
  phone.waitForFinished(5000);
  // The receiver is running, so the toggle stops it, and the session then no longer has a port.
  auto stop = c.toggleReceiver();
  ASSERT_TRUE(wait_until(engine, [&] { return stop.done(); }, 10'000));
  EXPECT_FALSE(c.state().session->receiverPort.has_value());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace app::controller

VX_CORE_TEST_MAIN("road")
