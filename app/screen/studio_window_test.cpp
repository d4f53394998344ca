// The studio as a new user meets it: the app in a real top-level window on
// the test run's X server (VX_XVFB_DISPLAY), on the real core library and
// the real plug-in, with vx-phone processes streaming to it. Each state is
// grabbed from the X server at 1280x720 in each of the seven languages and
// kept as a PNG; in each, no single-line text is cut, no row of buttons
// wraps, every control lies where a user can reach it, and a streaming
// phone's preview moves.
// Starts the receiver with its beacon: runs in the private test namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QScreen>
#include <QTest>
#include <QUrlQuery>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/bridge/process_exit.h"
#include "app/controller/desktop_studio_controller.h"
#include "app/screen/dialogs.h"
#include "app/screen/screen_test_support.h"
#include "app/screen/vantorelix_desktop_app.h"
#include "app/ui/l10n.h"
#include "platform/embedding/plugin_registrar.h"
#include "platform/embedding_qt/qt_engine.h"
#include "plugin/ring/ring_test_support.h"
#include "tests/e2e/phone_process.h"
#include "tests/e2e/test_hives.h"
#include "tests/support/private_runtime_dir.h"

extern "C" void VxTexturePluginCApiRegisterWithRegistrar(VxPluginRegistrarRef registrar);

namespace app::screen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using controller::DesktopStudioController;
using controller::DesktopStudioState;

class NoUpdates : public update::DesktopUpdateService {
  void checkForUpdate(std::function<void(std::optional<controller::DesktopUpdateInfo>)> done) override {
    done(std::nullopt);
  }
  void downloadAndLaunchUpdate(const controller::DesktopUpdateInfo&, std::function<void(QString)> done) override {
    done(QString());
  }
};
class NoAutoCheck : public update::DesktopUpdatePrefs {
  bool loadAutoCheck() override { return false; }
  void saveAutoCheck(bool) override {}
};

fs::path tempDir(const char* what) {
  std::string t = (fs::temp_directory_path() / (std::string("vx-window-") + what + "-XXXXXX")).string();
  if (!mkdtemp(t.data())) ADD_FAILURE() << "mkdtemp failed";
  return t;
}

class StudioWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VX_XVFB_DISPLAY")) GTEST_SKIP() << "needs the test run's X server (scripts/services/xvfb.sh)";
    if (!std::getenv("VX_IN_NETNS")) GTEST_SKIP() << "starts the receiver: runs in the private test namespace";
    ring_ = std::make_unique<plugin::ring::testing::PrivateRing>();
    hives_.emplace(tempDir("hives"));
    media_ = tempDir("media");
    // A moving picture and a tone, so the preview and the level bars show life.
    const std::string clip = (media_ / "clip.h264").string(), tone = (media_ / "tone.wav").string();
    ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=30 "
                           "-frames:v 90 -c:v libx264 -preset ultrafast -g 15 -bf 0 -f h264 '" + clip + "'")
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:duration=3 "
                           "-ar 48000 -ac 1 -c:a pcm_s16le '" + tone + "'")
                              .c_str()),
              0);
    clip_ = clip;
    tone_ = tone;

    // What the runner does: the engine, the plug-in through its export, the
    // app's root widget in a top-level window of 1280x720.
    engine_ = std::make_unique<platform::embedding::QtEngine>();
    VxTexturePluginCApiRegisterWithRegistrar(engine_->engine().GetRegistrarForPlugin("VxTexturePluginCApi"));
    controller_ = std::make_unique<DesktopStudioController>(controller::StudioServices{
        std::make_shared<client::NuvicDesktopCoreClient>(),
        std::make_shared<texture::MethodChannelVxTexture>(engine_->messenger()), std::make_shared<NoUpdates>(),
        std::make_shared<NoAutoCheck>()});
    window_ = std::make_unique<VantorelixDesktopApp>(controller_.get(), engine_->textures());
    window_->move(0, 0);
    window_->resize(1280, 720);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ready(); }, 20'000))
        << (state().errorMessage ? state().errorMessage->toStdString() : "no receiver, QR code or preview");
    QDir().mkpath(QStringLiteral(VX_WINDOW_SHOT_DIR));
  }

  void TearDown() override {
    phones_.clear();
    window_.reset();
    controller_.reset();
    engine_.reset();
    ring_.reset();
    hives_.reset();
    std::error_code ec;
    if (!media_.empty()) fs::remove_all(media_, ec);
  }

  const DesktopStudioState& state() const { return controller_->state(); }
  bool ready() const {
    const auto& s = state();
    return s.initialized && s.pairingQr && s.session && s.session->receiverPort && s.textureId;
  }
  DesktopStudioScreen* screen() const { return window_->screen(); }

  vx_test::PhoneProcess& startPhone(std::vector<std::string> args, const std::string& name) {
    const fs::path home = tempDir("phone");
    for (std::string extra : {"--name", name.c_str(), "--storage", home.c_str(), "--video", clip_.c_str(), "--audio",
                              tone_.c_str(), "--loop"})
      args.push_back(extra);
    phones_.push_back(std::make_unique<vx_test::PhoneProcess>(std::move(args), home));
    EXPECT_TRUE(phones_.back()->started());
    return *phones_.back();
  }

  // The window as the X server shows it.
  QImage grab() {
    QTest::qWait(150);  // paints reach the server
    return window_->windowHandle()->screen()->grabWindow(window_->winId()).toImage();
  }

  // The open dialog on top, else the window.
  QWidget* top() const {
    QWidget* found = window_.get();
    for (auto* scrim : screen()->findChildren<DialogScrim*>(Qt::FindDirectChildrenOnly))
      if (scrim->isVisible())
        for (auto* dialog : scrim->findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) found = dialog;
    return found;
  }

  void shot(const QString& lang, const char* name) {
    SCOPED_TRACE(name);
    // A busy machine may still be laying out what the last change asked
    // for: a fault is one that stays.
    auto faults = [&] {
      return (testing::clippedTexts(window_.get()) + testing::wrappedButtonRows(window_.get()) +
              testing::unreachableControls(top()))
          .join(QStringLiteral(" | "));
    };
    QTest::qWait(50);
    QString found = faults();
    for (int i = 0; i < 10 && !found.isEmpty(); ++i) {
      QTest::qWait(100);
      found = faults();
    }
    EXPECT_EQ(found.toStdString(), "") << lang.toStdString();
    const QImage image = grab();
    EXPECT_EQ(image.size(), QSize(1280, 720));
    EXPECT_TRUE(image.save(QStringLiteral(VX_WINDOW_SHOT_DIR "/%1-%2.png").arg(lang, QLatin1String(name))));
  }

  void closeDialogs() {
    for (auto* scrim : screen()->findChildren<DialogScrim*>(Qt::FindDirectChildrenOnly))
      for (auto* dialog : scrim->findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) dialog->reject();
    QTest::qWait(50);
  }

  // The picture inside the preview's box.
  QImage previewOf(const QImage& window) const {
    const QRect box = screen()->preview()->box().translated(screen()->preview()->mapTo(window_.get(), QPoint()));
    return window.copy(box.adjusted(4, 4, -4, -4));
  }

  std::unique_ptr<plugin::ring::testing::PrivateRing> ring_;
  std::optional<vx_test::TestHives> hives_;
  fs::path media_;
  std::string clip_, tone_;
  std::unique_ptr<platform::embedding::QtEngine> engine_;
  std::unique_ptr<DesktopStudioController> controller_;
  std::unique_ptr<VantorelixDesktopApp> window_;
  std::vector<std::unique_ptr<vx_test::PhoneProcess>> phones_;
};

TEST_F(StudioWindow, EveryStateInEveryLanguage) {
  ASSERT_FALSE(QFontDatabase::families(QFontDatabase::Japanese).isEmpty()) << "no font for Japanese (fonts-noto-cjk)";
  const QStringList& languages = ui::supportedLanguages();
  ASSERT_EQ(languages.size(), 7);
  for (const QString& lang : languages) {
    controller_->setLocaleCode(lang);
    shot(lang, "no-phone");
  }

  // Phones that scanned the code stream at once: the first on air, the
  // second's tile with every button it offers.
  auto& phone = startPhone({"pair", state().pairingQr->qrPayload.toStdString()}, "Pixel 8");
  ASSERT_TRUE(phone.wait_line("connected: Streaming", 20s)) << phone.transcript();
  auto& second = startPhone({"pair", state().pairingQr->qrPayload.toStdString()}, "Pixel 7");
  ASSERT_TRUE(second.wait_line("connected: Streaming", 20s)) << second.transcript();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return state().connectedDevices.size() == 2 && state().session->videoFramesReceived > 0; }, 15'000))
      << phone.transcript();

  const QUrl offer(state().pairingQr->qrPayload);
  const QString fingerprint = QUrlQuery(offer).queryItemValue(QStringLiteral("fp"));
  const std::string address = "127.0.0.1:" + std::to_string(*state().session->receiverPort);
  for (const QString& lang : languages) {
    SCOPED_TRACE(lang.toStdString());
    controller_->setLocaleCode(lang);
    // Live: the preview shows the phone's moving picture.
    const QImage first = grab();
    const QImage later = grab();
    EXPECT_NE(previewOf(first), previewOf(later)) << "the preview stands still";
    shot(lang, "live");

    QTest::mouseClick(screen()->findChild<QPushButton*>(QStringLiteral("privacyButton")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen()->preview()->overlay()->isVisible(); }, 5000));
    shot(lang, "privacy");
    QTest::mouseClick(screen()->preview()->overlay()->resumeButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen()->preview()->overlay()->isVisible(); }, 5000));

    QTest::mouseClick(screen()->findChild<QToolButton*>(QStringLiteral("settingsButton")), Qt::LeftButton);
    auto* settings = screen()->findChild<SettingsDialog*>();
    ASSERT_NE(settings, nullptr);
    shot(lang, "settings");
    QTest::mouseClick(settings->findChild<QPushButton*>(QStringLiteral("privacyButton")), Qt::LeftButton);
    ASSERT_NE(screen()->findChild<LegalDialog*>(), nullptr);
    shot(lang, "legal");
    closeDialogs();

    // A phone without the code waits for the user's answer.
    auto& asking = startPhone({"connect", "--addr", address, "--fingerprint", fingerprint.toStdString()}, "Galaxy S24");
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen()->findChild<IncomingConnectionPrompt*>() != nullptr; }, 20'000))
        << asking.transcript();
    shot(lang, "prompt");
    QTest::mouseClick(screen()->findChild<IncomingConnectionPrompt*>()->findChild<QPushButton*>(QStringLiteral("deny")),
                      Qt::LeftButton);
    EXPECT_EQ(asking.wait_exit(15s), 1) << asking.transcript();
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen()->findChild<IncomingConnectionPrompt*>() == nullptr; }, 5000));
  }
}

}  // namespace
}  // namespace app::screen

// The core is opened with dlopen, so its thread-local storage is dynamic;
// the leak checker of g++ 12 crashes walking such blocks unless ASan keeps
// out of __tls_get_addr.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
// libdbus connections (the session bus of the PipeWire client and Qt, the
// avahi client's system bus) live until the process ends here. Once in many
// runs the leak check, racing their threads at exit, found a 1 KB buffer of
// libdbus's own unreferenced; our use of the avahi client is leak-checked by
// the mDNS tests without this.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

int main(int argc, char** argv) {
  // The real window system when the run has one; without it every case
  // skips, and the offscreen platform lets the program start.
  if (const char* display = std::getenv("VX_XVFB_DISPLAY")) {
    ::setenv("DISPLAY", display, 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  } else {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  const auto dir = std::filesystem::temp_directory_path() / ("vx-window-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("LOCALAPPDATA", dir.c_str(), 1);
  ::unsetenv("ProgramData");
  int rc;
  {
    vx_test::PrivateRuntimeDir runtime_dir;
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    rc = RUN_ALL_TESTS();
  }
  std::filesystem::remove_all(dir);
  app::bridge::end_process_with_core_loaded(rc);
}
