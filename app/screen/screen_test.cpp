/*
 * Drives the studio window with hand-built states and simulated gestures, and checks both what it
 * shows and which calls it makes. FakeCore and FakeTexture write their calls into one Journal, so
 * a test can apply a state, expect an empty journal, then click and read what was added. Widgets
 * are found by object name, and spin() runs queued work and deferred deletes before a check that
 * depends on them. The later fixture swaps the fake texture service for the real plug-in behind a
 * method channel. main sets up the one QApplication that every widget here needs.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QKeySequence>
#include <QProcess>
#include <QSlider>
#include <QStackedWidget>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QTest>
#include <QTimer>

#include "app/controller/studio_test_fakes.h"
#include "app/screen/dialogs.h"
#include "app/screen/lut_presets.h"
#include "app/screen/qr_code.h"
#include "app/screen/screen_kit.h"
#include "app/screen/screen_test_support.h"
#include "app/screen/studio_screen.h"
#include "app/screen/vantorelix_desktop_app.h"
#include "app/ui/theme.h"
#include "core/media/cube_lut.h"
#include "platform/audio/fake_endpoints.h"
#include "platform/elevate/elevated_setup.h"
#include "platform/embedding/plugin_registrar.h"
#include "platform/embedding_qt/qt_engine.h"
#include "platform/registry/registry_hive.h"
#include "plugin/ring/ring_test_support.h"
#include "plugin/vcam_host/virtual_camera_host.h"
#include "plugin/vx_texture_plugin.h"
#include "tests/support/private_runtime_dir.h"

namespace app::screen {
namespace {

using namespace controller;
using namespace controller::fakes;
using ui::VxColors;

// Outside exec() processEvents leaves deleteLater objects alive, so the deferred deletes are sent
// by hand. Three rounds let work that one round queues, such as a zero timer or a delete asked for
// by a handler, run before the caller looks.
void spin() {
  for (int i = 0; i < 3; ++i) {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Searches the whole tree under root by object name. A miss is reported with the name but does not
// stop the test, and the caller gets null back, so code that expects a widget to be gone calls
// findChild itself.
template <class T>
T* child(QWidget* root, const QString& name) {
  T* found = root->findChild<T*>(name);
  EXPECT_NE(found, nullptr) << name.toStdString();
  return found;
}

// isVisibleTo asks whether the widget would show if its window did, so this works in tests that do
// not show the window. Null counts as not visible.
bool visible(QWidget* w) { return w && w->isVisibleTo(w->window()); }

// What a button, tab or check box shows of its text: "&&" shows as one
// '&'; a lone '&' is not shown and marks the next character as a shortcut.
QString shownText(const QString& text) {
  // "Tom && Jerry" steps over the first '&' and keeps the second; "&File" gives "File". A '&' at
  // the very end has nothing to mark and is kept.
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

QColor toneOf(QWidget* w) { return w->property("vxTone").value<QColor>(); }

// The least session the tests start from: no receiver port and no frames, so the window still
// reads Ready until a test adds them.
DesktopSessionView session() {
  DesktopSessionView s;
  s.layoutMode = QStringLiteral("single");
  s.resolutionLabel = QStringLiteral("1080p");
  s.fpsTarget = 30;
  return s;
}

std::vector<DesktopCameraSlot> slots4() {
  std::vector<DesktopCameraSlot> out;
  for (int i = 0; i < 4; ++i) out.push_back({i, QStringLiteral("Slot"), i == 0, i == 0});
  return out;
}

class ScreenTest : public ::testing::Test {
 protected:
  // The registrar's tasks are put on the event loop instead of being run in place, so they run in
  // a later spin().
  ScreenTest() : textures_([](std::function<void()> task) { QTimer::singleShot(0, task); }) {
    core_ = std::make_shared<FakeCore>(j_);
    tex_ = std::make_shared<FakeTexture>(j_);
    core_->session.layoutMode = QStringLiteral("single");
    controller_ = std::make_unique<DesktopStudioController>(
        StudioServices{core_, tex_, std::make_shared<FakeUpdates>(), std::make_shared<FakePrefs>()},
        StudioTimings{60'000, 60'000});
    screen_ = std::make_unique<DesktopStudioScreen>(controller_.get(), &textures_);
    screen_->resize(1280, 720);
    spin();  // the queued bootstrap
    // Drops the calls made while starting up, so each test's journal begins with its own.
    j_.calls.clear();
  }
  // The screen was given raw pointers to the controller and to textures_, so it goes first. The
  // members are declared in an order that lets the journal and textures_ outlive both.
  ~ScreenTest() override {
    screen_.reset();
    controller_.reset();
  }
  QString text(const char* name) { return child<QLabel>(screen_.get(), QLatin1String(name))->text(); }

  Journal j_;
  std::shared_ptr<FakeCore> core_;
  std::shared_ptr<FakeTexture> tex_;
  platform::embedding::QtTextureRegistrar textures_;
  std::unique_ptr<DesktopStudioController> controller_;
  std::unique_ptr<DesktopStudioScreen> screen_;
};

// Each row edits a fresh state that has just the four slots, and all rows go through one screen.
// So a row also checks that what the row before it showed, such as a strip or its button, is taken
// away again.
TEST_F(ScreenTest, StatesShowTheirPillStripChipsAndPrivacyButton) {
  struct Case {
    const char* name;
    std::function<void(DesktopStudioState&)> edit;
    const char* pill;
    bool live;
    const char* strip;  // null: no strip
    const char* stripButton;  // null: no button
    const char* transport;
    const char* video;
    bool latencyShown;
    bool swapShown;
    const char* privacy;
  };
  // Read together the rows fix the strip's order of choice: an error beats the driver's message,
  // which beats a banner. A banner that holds the marker text gets the register button, a plain
  // one none. A receiver port makes the pill wait for a phone; received frames make it Live even
  // without a port. The swap chip shows for pip and split, not for single, grid or a missing
  // session.
  const Case cases[] = {
      {"no session", [](DesktopStudioState&) {}, "Ready", false, nullptr, nullptr, "Connection: Ready",
       "Video: 1080p · 30 fps", false, false, "Privacy Shutter"},
      {"receiver up", [](DesktopStudioState& s) { s.session = session(); s.session->receiverPort = 48291;
         s.session->resolutionLabel = "720p"; s.session->fpsTarget = 60; s.session->transport = "Wi-Fi"; },
       "Waiting for Phone", true, nullptr, nullptr, "Connection: Wi-Fi", "Video: 720p · 60 fps", false, false,
       "Privacy Shutter"},
      {"live", [](DesktopStudioState& s) { s.session = session(); s.session->videoFramesReceived = 10;
         // The measured figures replace the session's targets and are rounded: 29.6 shows as 30
         // fps, 2500 kbps as 2.5 Mbps and 33.4 as 33 ms.
         s.session->measuredFps = 29.6; s.session->bitrateKbps = 2500; s.session->latencyMs = 33.4;
         s.session->privacyShutter = true; },
       "Live", true, nullptr, nullptr, "Connection: Ready", "Video: 30 fps · 2.5 Mbps", true, false, "Resume Camera"},
      {"error over driver", [](DesktopStudioState& s) { s.errorMessage = "boom";
         // Both an error and a driver message are set. The error wins and brings no button, though
         // the same driver status has one in the next row.
         s.driverStatus = VirtualCameraDriverStatus{true, true, true, "old driver"}; s.session = session();
         s.session->layoutMode = "pip"; },
       "Ready", false, "boom", nullptr, "Connection: Ready", "Video: 1080p · 30 fps", false, true, "Privacy Shutter"},
      {"driver update", [](DesktopStudioState& s) { s.driverStatus = VirtualCameraDriverStatus{true, true, true, "old driver"};
         // The second flag of the driver status chooses the button: set, as here, it offers an
         // update, and clear, as in the next row, a registration.
         s.statusBanner = "banner"; s.session = session(); s.session->layoutMode = "split"; },
       "Ready", false, "old driver", "Update Driver", "Connection: Ready", "Video: 1080p · 30 fps", false, true,
       "Privacy Shutter"},
      {"driver missing", [](DesktopStudioState& s) { s.driverStatus = VirtualCameraDriverStatus{true, false, true, "none"}; },
       "Ready", false, "none", "Register Virtual Cam (Admin)", "Connection: Ready", "Video: 1080p · 30 fps", false,
       false, "Privacy Shutter"},
      {"unsupported driver", [](DesktopStudioState& s) { s.driverStatus = VirtualCameraDriverStatus{false, false, true, "x"};
         s.session = session(); s.session->layoutMode = "grid"; },
       "Ready", false, nullptr, nullptr, "Connection: Ready", "Video: 1080p · 30 fps", false, false, "Privacy Shutter"},
      {"banner with marker", [](DesktopStudioState& s) { s.statusBanner = "MFCreateVirtualCamera failed"; },
       "Ready", false, "MFCreateVirtualCamera failed", "Register Virtual Cam (Admin)", "Connection: Ready",
       "Video: 1080p · 30 fps", false, false, "Privacy Shutter"},
      {"plain banner", [](DesktopStudioState& s) { s.statusBanner = "Saved"; },
       "Ready", false, "Saved", nullptr, "Connection: Ready", "Video: 1080p · 30 fps", false, false, "Privacy Shutter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopStudioState s;
    s.cameraSlots = slots4();
    c.edit(s);
    screen_->apply(s);
    EXPECT_EQ(screen_->pill()->label(), QString::fromUtf8(c.pill));
    EXPECT_EQ(screen_->pill()->toneColor(), c.live ? VxColors::success() : VxColors::warning());
    auto* strip = child<QWidget>(screen_.get(), "statusStrip");
    EXPECT_EQ(visible(strip), c.strip != nullptr);
    if (c.strip) {
      EXPECT_EQ(text("stripText"), QString::fromUtf8(c.strip));
      auto* button = child<QPushButton>(screen_.get(), "stripButton");
      EXPECT_EQ(visible(button), c.stripButton != nullptr);
      if (c.stripButton) {
        EXPECT_TRUE(button->text().endsWith(QString::fromUtf8(c.stripButton)));
      }
    }
    EXPECT_EQ(child<ui::TelemetryChip>(screen_.get(), "telemetry0")->text(), QString::fromUtf8(c.transport));
    EXPECT_EQ(child<ui::TelemetryChip>(screen_.get(), "telemetry1")->text(), QString::fromUtf8(c.video));
    EXPECT_EQ(visible(child<QWidget>(screen_.get(), "telemetry2")), c.latencyShown);
    if (c.latencyShown) {
      EXPECT_EQ(child<ui::TelemetryChip>(screen_.get(), "telemetry2")->text(), "Latency: 33 ms");
    }
    EXPECT_EQ(visible(child<QWidget>(screen_.get(), "swapChip")), c.swapShown);
    EXPECT_TRUE(child<QPushButton>(screen_.get(), "privacyButton")->text().endsWith(QString::fromUtf8(c.privacy)));
    // The overlay is expected in the one row whose header button offers to resume, which is the
    // row with the shutter closed.
    EXPECT_EQ(visible(screen_->preview()->overlay()), std::string(c.privacy) == "Resume Camera");
  }
  EXPECT_TRUE(j_.calls.empty());
}

TEST_F(ScreenTest, SlotAndLayoutChipsFollowTheState) {
  DesktopStudioState s;
  EXPECT_TRUE(s.cameraSlots.empty());
  screen_->apply(s);
  EXPECT_FALSE(visible(child<QWidget>(screen_.get(), "slotRow")));
  s.cameraSlots = slots4();
  s.cameraSlots[2].label = QStringLiteral("Pixel");
  s.cameraSlots[2].isConnected = true;
  s.session = session();
  s.session->layoutMode = QStringLiteral("grid");
  s.connectedDevices.resize(2);
  screen_->apply(s);
  spin();
  auto* chip2 = child<QPushButton>(screen_.get(), "slotChip2");
  // Slots count from 0 in the state and from 1 on the chip, so slot 2 reads 3.
  EXPECT_EQ(chip2->text(), QStringLiteral("3 · Pixel"));
  EXPECT_TRUE(chip2->property("vxConnected").toBool());
  EXPECT_FALSE(child<QPushButton>(screen_.get(), "slotChip1")->property("vxConnected").toBool());
  EXPECT_TRUE(child<QPushButton>(screen_.get(), "slotChip0")->isChecked());
  EXPECT_FALSE(chip2->isChecked());
  EXPECT_TRUE(child<QPushButton>(screen_.get(), "layout_grid")->isChecked());
  EXPECT_EQ(child<QPushButton>(screen_.get(), "layout_single")->text(), QStringLiteral("Single"));
  EXPECT_EQ(child<QPushButton>(screen_.get(), "layout_pip")->text(), QStringLiteral("PiP"));
  EXPECT_EQ(child<QPushButton>(screen_.get(), "layout_grid")->text(), QStringLiteral("2×2 Grid"));
  EXPECT_FALSE(child<QPushButton>(screen_.get(), "layout_single")->isChecked());
  EXPECT_EQ(text("deviceCount").right(5), QStringLiteral("2 / 4"));
  EXPECT_TRUE(j_.calls.empty());
  chip2->click();
  ASSERT_FALSE(j_.calls.empty());
  EXPECT_EQ(j_.calls[0], "updateStudioControl slot ");
}

// Names and texts with '&' show it on every button, tab and check box, in
// every language, and none of them makes a keyboard shortcut.
TEST_F(ScreenTest, AmpersandsShowAsThemselvesInEveryLanguage) {
  const QString tom = QStringLiteral("Tom & Jerry");
  DesktopStudioState s;
  s.cameraSlots = slots4();
  s.cameraSlots[1].label = tom;
  s.session = session();
  s.session->layoutMode = QStringLiteral("pip");
  s.session->privacyShutter = true;
  s.session->audioSourceSlot = 1;
  DesktopConnectedDevice d;
  d.slot = 1;
  d.deviceName = tom;
  d.isAudioPinned = true;
  s.connectedDevices = {d};
  s.trustedDevices = {{QStringLiteral("id1"), tom, QStringLiteral("iOS"), QStringLiteral("10.0.0.2")}};
  s.statusBanner = QStringLiteral("Register Virtual Cam & go");
  DesktopUpdateInfo offer;
  offer.version = QStringLiteral("2.0 & later");
  offer.isInstaller = true;
  s.availableUpdate = offer;
  s.studioFx.lutTitle = QStringLiteral("Studio Noir B&W");
  // Both dialogs are opened before the loop, so their buttons are in the screen's tree and are
  // checked in each language too.
  screen_->showSettingsDialog();
  screen_->showUpdateDialog(offer);
  for (const QString& lang : ui::supportedLanguages()) {
    screen_->setLocale(QLocale(lang));
    screen_->apply(s);
    spin();
    int buttons = 0;
    // Push buttons and check boxes are both QAbstractButton. Tab titles belong to the QTabBar, not
    // to buttons, so they have a loop of their own below.
    for (QAbstractButton* b : screen_->findChildren<QAbstractButton*>()) {
      if (b->text().isEmpty()) continue;
      ++buttons;
      EXPECT_TRUE(QKeySequence::mnemonic(b->text()).isEmpty())
          << lang.toStdString() << " " << b->objectName().toStdString() << ": " << b->text().toStdString();
    }
    EXPECT_GT(buttons, 30) << lang.toStdString();
    for (QTabBar* bar : screen_->findChildren<QTabBar*>())
      for (int i = 0; i < bar->count(); ++i)
        EXPECT_TRUE(QKeySequence::mnemonic(bar->tabText(i)).isEmpty()) << lang.toStdString() << " tab " << i;
  }
  EXPECT_EQ(shownText(child<QPushButton>(screen_.get(), "slotChip1")->text()), QStringLiteral("2 · Tom & Jerry"));
  EXPECT_EQ(shownText(child<QPushButton>(screen_.get(), "look3")->text()), QStringLiteral("Studio Noir B&W"));
  EXPECT_TRUE(shownText(child<QPushButton>(screen_.get(), "updateChip")->text()).endsWith(QStringLiteral("Update v2.0 & later")));
  EXPECT_TRUE(shownText(child<QPushButton>(screen_.get(), "download")->text()).endsWith(QStringLiteral("Download & Install")));
  // The look is matched by its plain title: the chip's own text holds a doubled '&' and would not
  // equal the state's.
  EXPECT_TRUE(child<QPushButton>(screen_.get(), "look3")->isChecked());
}

// The overlay's texts are its own, in every language.
TEST_F(ScreenTest, ThePrivacyOverlayReadsItsFixedTexts) {
  DesktopStudioState s;
  s.session = session();
  s.session->privacyShutter = true;
  screen_->setLocale(QLocale(QLocale::German));
  screen_->apply(s);
  ui::PrivacyShutterOverlay* overlay = screen_->preview()->overlay();
  EXPECT_TRUE(visible(overlay));
  EXPECT_EQ(shownText(overlay->resumeButton()->text()), QStringLiteral("Resume Camera"));
  EXPECT_EQ(overlay->messageLabel()->text(), QStringLiteral("Camera feed paused — virtual webcam shows privacy slate."));
  // The header's button is the translated one.
  EXPECT_TRUE(child<QPushButton>(screen_.get(), "privacyButton")
                  ->text()
                  .endsWith(ui::VxLocalizations(QLocale(QLocale::German)).resumeFeed()));
}

TEST_F(ScreenTest, ApplyingAStateCallsNothing) {
  DesktopStudioState s;
  s.session = session();
  // Both values lie outside their sliders' ranges. The handle stops at the end, while the label
  // still shows the true value from the state.
  s.studioFx.exposureEv = 2.5;
  s.studioFx.zoom = 0.2;
  s.audioDevices = {{QStringLiteral("a"), QStringLiteral("Speakers"), false},
                    {QStringLiteral("b"), QStringLiteral("CABLE Input"), true}};
  // No device in the list has this id, so the box falls back to its first entry.
  s.selectedAudioDeviceId = QStringLiteral("gone");
  s.audioOutputActive = true;
  s.showRuleOfThirds = true;
  screen_->apply(s);
  screen_->apply(s);
  spin();
  // Moving a slider from code emits the same valueChanged as a drag, so the views have to tell the
  // two apart; an echo to the core would show up here.
  EXPECT_TRUE(j_.calls.empty());
  auto* exposure = child<FxSlider>(screen_.get(), "fx0");
  EXPECT_EQ(exposure->valueLabel()->text(), QStringLiteral("2.50 EV"));
  EXPECT_EQ(exposure->slider()->value(), exposure->slider()->maximum());
  auto* zoom = child<FxSlider>(screen_.get(), "fx4");
  EXPECT_EQ(zoom->valueLabel()->text(), QStringLiteral("0.20x"));
  EXPECT_EQ(zoom->slider()->value(), zoom->slider()->minimum());
  auto* box = child<QComboBox>(screen_.get(), "audioDevices");
  EXPECT_EQ(box->currentIndex(), 0);
  EXPECT_EQ(box->itemText(1), QStringLiteral("CABLE Input (Virtual Mic)"));
  EXPECT_TRUE(child<QCheckBox>(screen_.get(), "audioOutput")->isChecked());
  EXPECT_TRUE(visible(screen_->preview()->thirds()));
  EXPECT_TRUE(screen_->preview()->thirds()->testAttribute(Qt::WA_TransparentForMouseEvents));
  // A user's pick and move do call, with the one value.
  box->activated(1);
  // activated is emitted for a user's choice, not for setCurrentIndex, which is why the test emits
  // it directly.
  EXPECT_EQ(controller_->state().selectedAudioDeviceId, QStringLiteral("b"));
  // setValue outside of apply counts as the user's move. Exactly one call goes out and it names
  // exposure alone, so the zoom of 0.2 is not sent along.
  exposure->slider()->setValue(-150);
  ASSERT_EQ(j_.named("updateStudioFx").size(), 1u);
  EXPECT_EQ(j_.named("updateStudioFx")[0], "updateStudioFx exposure ");
}

TEST_F(ScreenTest, InspectorControlsByState) {
  DesktopStudioState s;
  screen_->apply(s);
  auto* receiver = child<QPushButton>(screen_.get(), "receiverButton");
  EXPECT_EQ(receiver->text(), QStringLiteral("Start"));
  // A QStackedWidget takes its pages as children, so the QR view's parent is the stack; the cast
  // below rests on that.
  auto* stack = screen_->inspector()->qrView()->parentWidget();
  EXPECT_EQ(static_cast<QStackedWidget*>(stack)->currentIndex(), 0);  // spinner
  EXPECT_FALSE(visible(child<QWidget>(screen_.get(), "audioDevices")));
  // No look in the state counts as the first preset, Neutral.
  EXPECT_TRUE(child<QPushButton>(screen_.get(), "look0")->isChecked());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(child<QPushButton>(screen_.get(), QStringLiteral("resolution%1").arg(i))->isChecked());

  struct Res {
    const char* label;
    std::int64_t fps;
    int chip;  // -1: none
  };
  // A chip needs both the label and the frame rate to match: 4K at 30 marks chip 3, while 4K at 60
  // marks none.
  for (Res r : {Res{"720p", 30, 0}, Res{"1080p", 60, 2}, Res{"4K", 30, 3}, Res{"4K", 60, -1}}) {
    s.session = session();
    s.session->resolutionLabel = QLatin1String(r.label);
    s.session->fpsTarget = r.fps;
    screen_->apply(s);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(child<QPushButton>(screen_.get(), QStringLiteral("resolution%1").arg(i))->isChecked(), i == r.chip)
          << r.label << r.fps;
  }
  s.session->receiverPort = 1;
  // 0.05 is the edge: at exactly this level the microphone icon stays muted, and at 0.051 below it
  // turns to the success colour.
  s.session->audioLevel = 0.05;
  s.session->audioFramesReceived = 3;
  s.pairingQr = DesktopPairingQr{QStringLiteral("vx://pair")};
  // A loaded file's title matches no preset, so no chip is marked, not even Neutral.
  s.studioFx.lutTitle = QStringLiteral("Some file");
  screen_->apply(s);
  EXPECT_EQ(receiver->text(), QStringLiteral("Stop"));
  EXPECT_EQ(static_cast<QStackedWidget*>(stack)->currentIndex(), 1);
  EXPECT_EQ(toneOf(child<QLabel>(screen_.get(), "micIcon")), VxColors::muted());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(child<QPushButton>(screen_.get(), QStringLiteral("look%1").arg(i))->isChecked());
  s.session->audioLevel = 0.051;
  s.studioFx.lutTitle = QStringLiteral("Cool Studio");
  screen_->apply(s);
  EXPECT_EQ(toneOf(child<QLabel>(screen_.get(), "micIcon")), VxColors::success());
  EXPECT_TRUE(child<QPushButton>(screen_.get(), "look2")->isChecked());
  EXPECT_TRUE(j_.calls.empty());
  child<QPushButton>(screen_.get(), "refreshQr")->click();
  EXPECT_FALSE(j_.named("createPairingQr").empty());
}

TEST_F(ScreenTest, DeviceTilesByLayout) {
  DesktopStudioState s;
  screen_->apply(s);
  EXPECT_EQ(text("devicesTitle"), QStringLiteral("Connected Devices (0 / 4)"));
  EXPECT_TRUE(visible(child<QWidget>(screen_.get(), "devicesEmpty")));
  // A is on air and carries the sound; B is the second camera and has its microphone pinned. Each
  // tile is then read in two layouts, because a second camera matters in pip but not in grid.
  DesktopConnectedDevice a, b;
  a.slot = 0;
  a.isActive = true;
  a.deviceName = QStringLiteral("A");
  a.platform = QStringLiteral("Android");
  a.transport = QStringLiteral("Wi-Fi");
  a.remoteAddress = QStringLiteral("10.0.0.2");
  // Chosen so that rounding and clamping show: 29.7 becomes 30 fps, 33.4 becomes 33 ms, and the
  // level of 1.7 fills the bar to 1.0.
  a.fps = 29.7;
  a.bitrateKbps = 2500;
  a.rttMs = 33.4;
  a.audioLevel = 1.7;
  a.isAudioSource = true;
  b.slot = 1;
  b.isSecondary = true;
  b.isAudioPinned = true;
  b.deviceName = QStringLiteral("B");
  s.connectedDevices = {a, b};
  s.session = session();
  s.session->audioSourceSlot = 1;
  for (const char* layout : {"pip", "grid"}) {
    SCOPED_TRACE(layout);
    s.session->layoutMode = QLatin1String(layout);
    screen_->apply(s);
    auto* tileA = child<QWidget>(screen_.get(), "deviceTile0");
    auto* tileB = child<QWidget>(screen_.get(), "deviceTile1");
    EXPECT_EQ(text("devicesTitle"), QStringLiteral("Connected Devices (2 / 4)"));
    EXPECT_TRUE(visible(child<QWidget>(screen_.get(), "devicesFollow")));
    EXPECT_EQ(tileA->findChild<QLabel*>("stateTag")->text(), QStringLiteral("On Air"));
    EXPECT_FALSE(visible(tileA->findChild<QPushButton*>("onAirButton")));
    EXPECT_FALSE(visible(tileA->findChild<QPushButton*>("secondaryButton")));
    EXPECT_EQ(tileA->findChild<QLabel*>("deviceInfo")->text(),
              QStringLiteral("Android · Wi-Fi (10.0.0.2) · 30 fps · 2.5 Mbps · 33 ms"));
    EXPECT_DOUBLE_EQ(tileA->findChild<LevelBar*>("deviceLevel")->shown(), 1.0);
    EXPECT_EQ(toneOf(tileA->findChild<QLabel*>("camTag")), VxColors::success());
    const bool pip = std::string(layout) == "pip";
    auto* tag = tileB->findChild<QLabel*>("stateTag");
    // In pip B wears the tag and has no button to become what it already is. In grid the tag goes
    // and the button returns. Its frame colour follows the same rule.
    EXPECT_EQ(visible(tag), pip);
    if (pip) {
      EXPECT_EQ(tag->text(), QStringLiteral("2nd Cam"));
    }
    EXPECT_EQ(visible(tileB->findChild<QPushButton*>("secondaryButton")), !pip);
    EXPECT_TRUE(visible(tileB->findChild<QPushButton*>("onAirButton")));
    EXPECT_EQ(toneOf(tileB), pip ? VxColors::accent() : VxColors::border());
    EXPECT_TRUE(tileB->findChild<QPushButton*>("micButton")->text().endsWith(QStringLiteral("Pinned Mic")));
  }
  EXPECT_TRUE(j_.calls.empty());
  // A click on a pinned microphone lets it go: the call names no slot, instead of pinning slot 1
  // again.
  child<QWidget>(screen_.get(), "deviceTile1")->findChild<QPushButton*>("micButton")->click();
  ASSERT_FALSE(j_.calls.empty());
  EXPECT_EQ(j_.calls[0], "setAudioSourceSlot none");
  spin();
}

// Tiles are updated in place: a tile stays the same widget while its phone
// stays, leaves with it, and its buttons act on what it shows now.
TEST_F(ScreenTest, DeviceTilesKeptWhilePhonesStay) {
  auto device = [](std::int64_t slot, const char* name) {
    DesktopConnectedDevice d;
    d.slot = slot;
    d.deviceName = QLatin1String(name);
    return d;
  };
  // Tiles on show, from top to bottom. They are sorted by y because findChildren gives them in the
  // order of the object tree, which says nothing about the place in the layout.
  auto tiles = [&] {
    std::vector<QWidget*> out;
    auto* card = screen_->inspector()->devicesCard();
    for (auto* tile : card->findChildren<ConnectedDeviceTile*>())
      if (visible(tile)) out.push_back(tile);
    std::sort(out.begin(), out.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
    return out;
  };
  DesktopStudioState s;
  s.session = session();
  s.connectedDevices = {device(0, "A"), device(2, "C")};
  // Shown for real, since the tiles get their y positions when the window is laid out.
  screen_->show();
  screen_->apply(s);
  spin();
  // These pointers are compared after each apply: a tile that was rebuilt would have the right
  // texts but another address.
  QWidget* a = child<QWidget>(screen_.get(), "deviceTile0");
  QWidget* c = child<QWidget>(screen_.get(), "deviceTile2");
  s.connectedDevices[0].deviceName = QStringLiteral("A renamed");
  s.connectedDevices[0].isAudioPinned = true;
  s.connectedDevices[1].rttMs = 48;
  screen_->apply(s);
  EXPECT_EQ(child<QWidget>(screen_.get(), "deviceTile0"), a);
  EXPECT_EQ(child<QWidget>(screen_.get(), "deviceTile2"), c);
  EXPECT_EQ(a->findChild<QLabel*>("deviceName")->text(), QStringLiteral("A renamed"));
  EXPECT_TRUE(c->findChild<QLabel*>("deviceInfo")->text().endsWith(QStringLiteral("48 ms")));
  // C leaves, B comes first in the list: A is kept, B is new, order follows.
  s.connectedDevices = {device(1, "B"), s.connectedDevices[0]};
  // A's old entry now stands second in the list, so its kept tile has to move below the new one.
  screen_->apply(s);
  spin();
  EXPECT_EQ(screen_->findChild<QWidget*>("deviceTile2"), nullptr);
  EXPECT_EQ(child<QWidget>(screen_.get(), "deviceTile0"), a);
  const auto shown = tiles();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0]->objectName(), QStringLiteral("deviceTile1"));
  EXPECT_EQ(shown[1], a);
  EXPECT_TRUE(j_.calls.empty());
  // A's microphone was pinned on the way: its kept button now lets it
  // follow the camera again.
  a->findChild<QPushButton*>("micButton")->click();
  // One call, although the tile was updated several times: a handler connected anew at each update
  // would send more.
  EXPECT_EQ(j_.named("setAudioSourceSlot"), (std::vector<std::string>{"setAudioSourceSlot none"}));
  j_.calls.clear();
  s.connectedDevices.clear();
  screen_->apply(s);
  spin();
  EXPECT_TRUE(screen_->inspector()->devicesCard()->findChildren<ConnectedDeviceTile*>().isEmpty());
  EXPECT_TRUE(visible(child<QWidget>(screen_.get(), "devicesEmpty")));
  EXPECT_TRUE(j_.calls.empty());
}

TEST_F(ScreenTest, PhoneTextsStayPlain) {
  const QString evil = QStringLiteral("<b>x</b><img src=\"file:///etc/passwd\">");
  DesktopStudioState s;
  DesktopConnectedDevice d;
  d.deviceName = evil;
  d.platform = evil;
  s.connectedDevices = {d};
  s.usbPhones = {{evil, evil}};
  s.errorMessage = evil;
  screen_->apply(s);
  auto* name = child<QLabel>(screen_.get(), "deviceName");
  // The tile may cut a long name short, so just its first eight characters are compared; the
  // tooltip holds the whole.
  EXPECT_TRUE(evil.startsWith(name->text().left(8)));
  // A tooltip has no plain-text mode to set, so here escaping does the work.
  EXPECT_EQ(name->toolTip(), evil.toHtmlEscaped());
  EXPECT_EQ(text("stripText"), evil);
  EXPECT_EQ(text("usbName"), evil);
  // QLabel guesses the format by default and would read this text as rich, so each label has to be
  // set to plain text.
  for (QLabel* label : screen_->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  DesktopPendingRequest r;
  r.requestId = 9;
  r.deviceName = evil;
  r.verificationWords = evil;
  IncomingConnectionPrompt prompt(r, ui::VxLocalizations());
  EXPECT_EQ(prompt.findChild<QLabel*>("promptName")->text(), evil);
  for (QLabel* label : prompt.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST_F(ScreenTest, EachRequestPromptedOnceAndAnswered) {
  DesktopStudioState s;
  DesktopPendingRequest r1, r2;
  r1.requestId = 5;
  r1.alreadyTrusted = true;
  r2.requestId = 6;
  s.pendingRequests = {r1, r2};
  // Applied three times with the loop run in between, as a state repeats a request for as long as
  // it waits. Two requests must still give two prompts.
  screen_->apply(s);
  spin();
  screen_->apply(s);
  screen_->apply(s);
  spin();
  auto prompts = screen_->findChildren<IncomingConnectionPrompt*>();
  ASSERT_EQ(prompts.size(), 2);
  auto* p5 = child<IncomingConnectionPrompt>(screen_.get(), "prompt5");
  auto* p6 = child<IncomingConnectionPrompt>(screen_.get(), "prompt6");
  // The badge is built for a trusted phone alone, so its absence is a missing widget and not a
  // hidden one.
  EXPECT_NE(p5->findChild<QLabel*>("pairedBadge"), nullptr);
  EXPECT_EQ(p6->findChild<QLabel*>("pairedBadge"), nullptr);
  // Request 5 leaves the list while its prompt is open; the answer still goes.
  s.pendingRequests = {r2};
  screen_->apply(s);
  // The set of prompted ids follows the list: 5 is forgotten, 6 is still held, which keeps a later
  // apply from opening a second prompt for it.
  EXPECT_EQ(screen_->promptedRequestIds(), (std::set<std::int64_t>{6}));
  // Escape rejects the dialog with no button pressed, so the answer is the default, deny.
  QTest::keyClick(p5, Qt::Key_Escape);
  spin();
  EXPECT_EQ(j_.named("respondConnectionRequest"), (std::vector<std::string>{"respondConnectionRequest 5 deny"}));
  p6->findChild<QPushButton*>("alwaysTrust")->click();
  spin();
  EXPECT_EQ(j_.named("respondConnectionRequest").back(), "respondConnectionRequest 6 always_trust");
  EXPECT_TRUE(screen_->findChildren<IncomingConnectionPrompt*>().isEmpty());
}

TEST_F(ScreenTest, PromptIgnoresClicksOutsideAndSettingsClosesOnThem) {
  DesktopStudioState s;
  DesktopPendingRequest r;
  r.requestId = 3;
  s.pendingRequests = {r};
  screen_->apply(s);
  spin();
  auto* scrim = screen_->findChild<DialogScrim*>();
  ASSERT_NE(scrim, nullptr);
  // The point near the corner lies on the scrim, clear of the dialog in its centre. A stray click
  // must not answer a request, so the prompt stays and nothing is sent.
  QTest::mouseClick(scrim, Qt::LeftButton, {}, QPoint(3, 3));
  spin();
  EXPECT_NE(screen_->findChild<IncomingConnectionPrompt*>(), nullptr);
  EXPECT_TRUE(j_.named("respondConnectionRequest").empty());
  screen_->findChild<IncomingConnectionPrompt*>()->findChild<QPushButton*>("allowOnce")->click();
  spin();
  EXPECT_EQ(j_.named("respondConnectionRequest").back(), "respondConnectionRequest 3 allow_once");

  screen_->showSettingsDialog();
  spin();
  ASSERT_NE(screen_->findChild<SettingsDialog*>(), nullptr);
  scrim = screen_->findChild<DialogScrim*>();
  QTest::mouseClick(scrim, Qt::LeftButton, {}, QPoint(3, 3));
  spin();
  EXPECT_EQ(screen_->findChild<SettingsDialog*>(), nullptr);
}

TEST_F(ScreenTest, SettingsFollowTheStateAndCallOnGestures) {
  DesktopStudioState s;
  s.trustedDevices = {{QStringLiteral("id1"), QStringLiteral("One"), QStringLiteral("iOS"), QStringLiteral("a")},
                      {QStringLiteral("id2"), QStringLiteral("Two"), QStringLiteral("iOS"), QStringLiteral("b")}};
  screen_->apply(s);
  screen_->showSettingsDialog();
  auto* dialog = screen_->findChild<SettingsDialog*>();
  ASSERT_NE(dialog, nullptr);
  screen_->apply(s);
  EXPECT_EQ(dialog->findChild<QLabel*>("trustedTitle")->text(), QStringLiteral("TRUSTED DEVICES (2)"));
  EXPECT_EQ(dialog->findChildren<QWidget*>("trustedEntry").size(), 2);
  // With no core summary in the state the version falls back to 1.0.0 and the other fields to a
  // dash.
  EXPECT_EQ(dialog->findChild<QLabel*>("coreInfo")->text(),
            QStringLiteral("Version: 1.0.0 · Device ID: —\nVirtual Camera: —\nAudio Sink: —"));
  // Entry 0 stands for no choice of language; the languages follow, with German at 6 under its own
  // name.
  auto* language = dialog->findChild<QComboBox*>("languageBox");
  EXPECT_EQ(language->currentIndex(), 0);
  EXPECT_EQ(language->itemText(0), QStringLiteral("System Default"));
  EXPECT_EQ(language->itemText(6), QStringLiteral("Deutsch"));
  EXPECT_TRUE(j_.calls.empty());
  s.trustedDevices.pop_back();
  screen_->apply(s);
  spin();
  EXPECT_EQ(dialog->findChild<QLabel*>("trustedTitle")->text(), QStringLiteral("TRUSTED DEVICES (1)"));
  EXPECT_EQ(dialog->findChildren<QWidget*>("trustedEntry").size(), 1);
  dialog->findChild<QPushButton*>("forget")->click();
  EXPECT_EQ(j_.calls.at(0), "revokeTrustedDevice id1");
  spin();
  language->activated(6);
  EXPECT_EQ(controller_->state().localeCode, QStringLiteral("de"));
  // The legal dialog opens above the settings, which stay.
  dialog->findChild<QPushButton*>("privacyButton")->click();
  spin();
  auto* legal = screen_->findChild<LegalDialog*>();
  ASSERT_NE(legal, nullptr);
  EXPECT_EQ(legal->findChild<QLabel*>("dialogTitle")->text(), QStringLiteral("Privacy Policy"));
  legal->findChild<QPushButton*>("close")->click();
  spin();
  EXPECT_NE(screen_->findChild<SettingsDialog*>(), nullptr);
}

TEST_F(ScreenTest, UpdateChipAndDialog) {
  DesktopStudioState s;
  DesktopUpdateInfo offer;
  offer.version = QStringLiteral("1.2.0");
  // Different characters at the two ends prove that the shortened digest below takes its head and
  // its tail from the right places.
  offer.sha256 = QString(64, QLatin1Char('a')).replace(0, 1, QStringLiteral("0")).replace(63, 1, QStringLiteral("f"));
  s.availableUpdate = offer;
  screen_->apply(s);
  auto* chip = child<QPushButton>(screen_.get(), "updateChip");
  EXPECT_TRUE(visible(chip));
  EXPECT_TRUE(chip->text().endsWith(QStringLiteral("Update v1.2.0")));
  s.updateDownloading = true;
  screen_->apply(s);
  EXPECT_TRUE(chip->text().endsWith(QStringLiteral("Downloading…")));
  EXPECT_FALSE(chip->isEnabled());
  // Dismissing wins over a running download: the chip goes although both flags are set.
  s.updateDismissed = true;
  screen_->apply(s);
  EXPECT_FALSE(visible(chip));
  UpdateDialog dialog(offer, controller_.get(), ui::VxLocalizations());
  const QStringList texts = dialog.texts();
  EXPECT_TRUE(texts.contains(QStringLiteral("Package: Portable Windows ZIP")));
  EXPECT_TRUE(texts.contains(QStringLiteral("SHA-256: 0aaaaaaaaaaaaaaa…aaaaaaaaaaaf")));
  offer.isInstaller = true;
  // 42.25 lies exactly between 42.2 and 42.3, so the digit depends on how ties are rounded, and
  // the check below takes either.
  offer.sizeMb = 42.25;
  UpdateDialog sized(offer, controller_.get(), ui::VxLocalizations());
  EXPECT_TRUE(sized.texts().contains(QStringLiteral("Package: Windows Setup Installer (.exe) · 42.2 MB")) ||
              sized.texts().contains(QStringLiteral("Package: Windows Setup Installer (.exe) · 42.3 MB")));
}

TEST_F(ScreenTest, ShortcutsSelectSlotsAndTogglePrivacy) {
  // Key shortcuts act in the active window, so this test shows the window and waits until it is
  // active.
  screen_->show();
  screen_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(screen_.get()));
  QTest::keyClick(screen_.get(), Qt::Key_3, Qt::ControlModifier);
  ASSERT_FALSE(j_.calls.empty());
  EXPECT_EQ(j_.calls[0], "updateStudioControl slot ");
  EXPECT_EQ(core_->session.activeCameraSlot, 2);
  j_.calls.clear();
  QTest::keyClick(screen_.get(), Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
  // The loop runs between the two presses so that the second one sees the shutter closed and opens
  // it.
  spin();
  EXPECT_EQ(j_.named("plugin.setPrivacyShutter"), (std::vector<std::string>{"plugin.setPrivacyShutter true"}));
  QTest::keyClick(screen_.get(), Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
  spin();
  EXPECT_EQ(j_.named("plugin.setPrivacyShutter").back(), "plugin.setPrivacyShutter false");
  // A held key fires again.
  j_.calls.clear();
  QTest::keyPress(screen_.get(), Qt::Key_1, Qt::ControlModifier);
  // The event is built by hand because its last argument marks it as an auto-repeat, as a held key
  // sends. Press and repeat give two calls.
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_1, Qt::ControlModifier, QStringLiteral("1"), true);
  QApplication::sendEvent(screen_.get(), &repeat);
  QTest::keyRelease(screen_.get(), Qt::Key_1, Qt::ControlModifier);
  EXPECT_EQ(j_.named("updateStudioControl").size(), 2u);
}

// A glyph that no installed font has shows as an empty box.
TEST(Icons, EveryGlyphHasAFont) {
  for (const QString& icon : allIcons()) {
    // Laying out the line goes through Qt's font fallback, so a glyph from another installed font
    // counts as found.
    QTextLayout layout(icon, QApplication::font());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    EXPECT_FALSE(runs.isEmpty()) << icon.toStdString();
    // By convention index 0 is a font's missing glyph.
    for (const QGlyphRun& run : runs)
      for (quint32 glyph : run.glyphIndexes()) EXPECT_NE(glyph, 0u) << icon.toStdString();
  }
}

TEST(QrCode, DecodesToThePayload) {
  const QString payload = QStringLiteral("vx://pair?h=studio&p=48291&k=AbC123_-xyz&n=0123456789abcdef");
  QrCodeView view;
  // Rendered by the widget itself and read back by an outside decoder, so panel, margin and
  // scaling are tested along with the encoding. It needs zbarimg on PATH; without it the wait
  // fails and so does the test.
  view.resize(240, 240);
  view.setPayload(payload);
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("qr.png"));
  ASSERT_TRUE(view.grab().save(file));
  QProcess zbar;
  // --raw leaves out the symbol type before the data and -q the summary, so the payload is all
  // that comes back, with a line end that trimmed() removes.
  zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
  ASSERT_TRUE(zbar.waitForFinished(20000));
  EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), payload);
}

TEST(LutPresets, ExactTextsTheCoreParses) {
  EXPECT_EQ(lutPresets()[1].cubeText,
            QStringLiteral("TITLE \"Warm Cinema\"\nLUT_3D_SIZE 2\n0.02 0.01 0.00\n1.00 0.90 0.78\n0.02 0.95 0.04\n"
                           "1.00 0.96 0.80\n0.00 0.02 0.88\n0.98 0.88 0.92\n0.04 0.94 0.88\n1.00 0.98 0.94\n"));
  EXPECT_EQ(lutPresets()[0].cubeText,
            QStringLiteral("TITLE \"Neutral\"\nLUT_3D_SIZE 2\n0.0 0.0 0.0\n1.0 0.0 0.0\n0.0 1.0 0.0\n1.0 1.0 0.0\n"
                           "0.0 0.0 1.0\n1.0 0.0 1.0\n0.0 1.0 1.0\n1.0 1.0 1.0\n"));
  for (const LutPreset& preset : lutPresets()) {
    auto lut = core::media::parse_cube_lut(preset.cubeText.toStdString());
    ASSERT_TRUE(lut) << preset.title.toStdString();
    EXPECT_EQ(lut->title, preset.title.toStdString());
    EXPECT_EQ(lut->size, 2u);
    EXPECT_EQ(lut->entries.size(), 8u);
    EXPECT_FALSE(preset.cubeText.contains(QLatin1Char('\r')));
  }
  // The noir look is the grey of 0.30 R + 0.59 G + 0.11 B at each corner.
  auto noir = core::media::parse_cube_lut(lutPresets()[3].cubeText.toStdString());
  // i counts the corners with red fastest: i = 5 is binary 101, so red and blue are 1 and green 0,
  // and the grey is 0.30 + 0.11 = 0.41, the sixth row of the preset.
  for (int i = 0; i < 8; ++i) {
    const float r = i & 1, g = (i >> 1) & 1, b = (i >> 2) & 1;
    EXPECT_NEAR(noir->entries[i][0], 0.30f * r + 0.59f * g + 0.11f * b, 1e-6);
  }
}

TEST(AppRoot, LanguageSwitchesTheWindowAtOnce) {
  Journal j;
  auto core = std::make_shared<FakeCore>(j);
  DesktopStudioController controller(
      StudioServices{core, std::make_shared<FakeTexture>(j), std::make_shared<FakeUpdates>(), std::make_shared<FakePrefs>()},
      StudioTimings{60'000, 60'000});
  VantorelixDesktopApp app(&controller, nullptr);
  EXPECT_EQ(app.windowTitle(), QStringLiteral("Vantorelix Studio"));
  spin();
  auto privacyText = [&] { return app.findChild<QPushButton*>("privacyButton")->text(); };
  const QString system = privacyText();
  controller.setLocaleCode(QStringLiteral("ja"));
  // No spin() between the change and the check: the window must be retranslated by the time
  // setLocaleCode returns.
  EXPECT_TRUE(privacyText().endsWith(QString::fromUtf8("プライバシーシャッター")));
  EXPECT_EQ(app.screen()->inspector()->tabText(1), QString::fromUtf8("カメラ"));
  // No code means the system's language again, so the first text has to come back unchanged.
  controller.setLocaleCode(std::nullopt);
  EXPECT_EQ(privacyText(), system);
}


// Without a choice the window takes the system's language as resolved to
// the seven: a language outside them is English everywhere, the legal
// view's notice included.
TEST(AppRoot, TheSystemLanguageIsResolvedOnceForEveryView) {
  // Brazilian Portuguese is outside the seven and ends as English. The region is dropped, so
  // Austrian German gives de. The notice is expected just where the resolved language is not
  // English.
  const struct {
    QLocale system;
    const char* language;
    bool notice;
  } cases[] = {
      {QLocale(QLocale::Portuguese, QLocale::Brazil), "en", false},
      {QLocale(QLocale::German, QLocale::Austria), "de", true},
      {QLocale(QLocale::English, QLocale::UnitedKingdom), "en", false},
      {QLocale(QLocale::Indonesian, QLocale::Indonesia), "id", true},
  };
  for (const auto& c : cases) {
    Journal j;
    DesktopStudioController controller(
        StudioServices{std::make_shared<FakeCore>(j), std::make_shared<FakeTexture>(j), std::make_shared<FakeUpdates>(),
                       std::make_shared<FakePrefs>()},
        StudioTimings{60'000, 60'000});
    // The system's locale is handed in, so the result does not depend on the machine the test runs
    // on.
    VantorelixDesktopApp app(&controller, nullptr, nullptr, c.system);
    spin();
    const std::string name = c.system.name().toStdString();
    EXPECT_EQ(ui::VxLocalizations::of(app.screen()).languageCode(), QLatin1String(c.language)) << name;
    app.screen()->showLegalDialog(ui::VxLegalDocs::privacyPolicy(), QStringLiteral("Privacy Policy"));
    spin();
    auto* legal = app.screen()->findChild<LegalDialog*>();
    ASSERT_NE(legal, nullptr) << name;
    EXPECT_EQ(legal->findChild<QLabel*>(QStringLiteral("englishNotice")) != nullptr, c.notice) << name;
    // A chosen language, and back to the system's.
    controller.setLocaleCode(QStringLiteral("fr"));
    EXPECT_EQ(ui::VxLocalizations::of(app.screen()).languageCode(), QStringLiteral("fr")) << name;
    controller.setLocaleCode(std::nullopt);
    EXPECT_EQ(ui::VxLocalizations::of(app.screen()).languageCode(), QLatin1String(c.language)) << name;
  }
}

// The window as a new user sees it, in the three languages whose texts
// differ most in length and script: each state saved as a PNG, no
// single-line text narrower than it needs and every control reachable.
TEST(Screenshots, EveryStateInEnglishGermanAndJapanese) {
  QDir().mkpath(QStringLiteral(VX_SHOT_DIR));
  Journal j;
  auto core = std::make_shared<FakeCore>(j);
  DesktopStudioController controller(
      StudioServices{core, std::make_shared<FakeTexture>(j), std::make_shared<FakeUpdates>(), std::make_shared<FakePrefs>()},
      StudioTimings{60'000, 60'000});
  VantorelixDesktopApp app(&controller, nullptr);
  app.resize(1280, 720);
  app.show();
  spin();
  // The states build on each other by copy: live starts from idle, privacy from live and prompt
  // from idle. A field set on idle is in all four, so add to a state before it is copied.
  DesktopStudioState idle;
  idle.cameraSlots = slots4();
  idle.session = session();
  idle.session->receiverPort = 48291;
  idle.session->transport = QStringLiteral("Wi-Fi");
  idle.pairingQr = DesktopPairingQr{QStringLiteral("vx://pair?h=studio&p=48291&k=abcdef0123456789")};
  idle.coreInfo = DesktopCoreSummary{"1.0.0", "a1b2c3d4e5f6", "PipeWire camera", "PipeWire"};
  DesktopStudioState live = idle;
  live.session->videoFramesReceived = 300;
  live.session->measuredFps = 30;
  live.session->bitrateKbps = 2500;
  live.session->latencyMs = 28;
  live.cameraSlots[0].label = QStringLiteral("Pixel 8");
  DesktopConnectedDevice d;
  d.deviceName = QStringLiteral("Pixel 8");
  d.platform = QStringLiteral("Android");
  d.transport = QStringLiteral("Wi-Fi");
  d.remoteAddress = QStringLiteral("192.168.1.23");
  d.isActive = d.isAudioSource = true;
  d.fps = 30;
  d.bitrateKbps = 2500;
  d.rttMs = 14;
  d.audioLevel = 0.4;
  live.connectedDevices = {d};
  live.trustedDevices = {{QStringLiteral("id"), QStringLiteral("Pixel 8"), QStringLiteral("Android"), QStringLiteral("192.168.1.23")}};
  DesktopStudioState privacy = live;
  privacy.session->privacyShutter = true;
  DesktopStudioState prompt = idle;
  DesktopPendingRequest r;
  r.requestId = 1;
  r.deviceName = QStringLiteral("Galaxy S24");
  r.platform = QStringLiteral("Android");
  r.remoteAddress = QStringLiteral("192.168.1.40");
  r.verificationCode = QStringLiteral("482913");
  r.verificationWords = QStringLiteral("amber · falcon · river");
  prompt.pendingRequests = {r};

  for (const char* lang : {"en", "de", "ja"}) {
    controller.setLocaleCode(QLatin1String(lang));
    // Takes one picture: apply the state, open a dialog if one is wanted, choose the tab, save,
    // check, then close what was opened. The loop runs between these steps so that the layout is
    // settled before the window is grabbed.
    auto shot = [&](const char* name, const DesktopStudioState& s, std::function<void()> open = {}) {
      app.screen()->apply(s);
      spin();
      if (open) open();
      spin();
      app.screen()->inspector()->setCurrentIndex(std::string(name) == "live" ? 1 : 0);
      spin();
      EXPECT_TRUE(app.grab().save(QStringLiteral(VX_SHOT_DIR "/%1-%2.png").arg(QLatin1String(lang), QLatin1String(name))));
      EXPECT_EQ(testing::clippedTexts(&app).join(QStringLiteral(" | ")).toStdString(), "") << lang << " " << name;
      // With a dialog open its controls are the ones to reach, not those of the window behind it.
      // The last scrim found wins, so with settings and legal both open it is legal, opened later,
      // that is checked.
      QWidget* top = &app;
      for (auto* scrim : app.screen()->findChildren<DialogScrim*>(Qt::FindDirectChildrenOnly))
        for (auto* dialog : scrim->findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) top = dialog;
      EXPECT_EQ(testing::unreachableControls(top).join(QStringLiteral(" | ")).toStdString(), "") << lang << " " << name;
      // Dialogs outlive a state change, so they are closed by hand; left open they would appear in
      // the next picture.
      for (auto* scrim : app.screen()->findChildren<DialogScrim*>(Qt::FindDirectChildrenOnly))
        for (auto* dialog : scrim->findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) dialog->reject();
      spin();
    };
    shot("no-phone", DesktopStudioState{});
    shot("idle", idle);
    shot("live", live);
    shot("privacy", privacy);
    shot("settings", live, [&] { app.screen()->showSettingsDialog(); });
    shot("legal", live, [&] {
      app.screen()->showSettingsDialog();
      app.screen()->showLegalDialog(ui::VxLegalDocs::privacyPolicy(), ui::VxLocalizations(QLocale(QLatin1String(lang))).privacyPolicy());
    });
    shot("prompt", prompt);
  }
}

// The window on the studio's own plug-in and camera host, for a user with
// neither pkexec nor sudo on PATH (the test may run as root: the host
// chooses as a user's studio does).
class ScreenOnThePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's in place, so dir_ holds the real path
    // afterwards.
    dir_ = QDir::temp().filePath(QStringLiteral("vx-screen-plugin-XXXXXX")).toStdString();
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    const std::string bin = dir_ + "/bin";  // no tool at all
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(bin)));
    // Kept for TearDown, because the environment belongs to the whole process and later tests need
    // their tools.
    path_ = qgetenv("PATH");
    qputenv("PATH", QByteArray::fromStdString(bin));
    // Both registry hives are pointed into the temporary directory, so that set-up done here
    // leaves the user's own registrations alone.
    qputenv(platform::registry::MACHINE_HIVE_ENV, QByteArray::fromStdString(dir_ + "/machine"));
    qputenv(platform::registry::USER_HIVE_ENV, QByteArray::fromStdString(dir_ + "/user"));

    vx_texture::VxTexturePluginOptions options;
    options.intake.core_module = "libvx_no_core_here.so";
    options.audio_endpoints = std::make_shared<platform::audio::FakeEndpoints>(
        std::vector<std::shared_ptr<platform::audio::FakeDevice>>{});
    vx_texture::VirtualCameraHostSettings camera;
    camera.setup.as_root = false;
    options.virtual_camera = std::make_unique<vx_texture::VirtualCameraHost>(camera);
    auto* registrar = platform::embedding::PluginRegistrarManager::GetInstance()->GetRegistrar(
        engine_.engine().GetRegistrarForPlugin(vx_texture::kPluginName));
    // The options own the camera host and are moved into the plug-in, so fill them in before this.
    vx_texture::VxTexturePlugin::AttachToRegistrar(registrar, std::move(options));

    // Core, updates and preferences stay fakes. Just the texture service is real, and its calls
    // travel over the engine's messenger to the plug-in attached above.
    core_ = std::make_shared<FakeCore>(j_);
    controller_ = std::make_unique<DesktopStudioController>(
        StudioServices{core_, std::make_shared<texture::MethodChannelVxTexture>(engine_.messenger()),
                       std::make_shared<FakeUpdates>(), std::make_shared<FakePrefs>()},
        StudioTimings{60'000, 60'000});
    openScreen();
    // The driver's status comes back over the channel some time after the start; the wait runs the
    // event loop that brings it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller_->state().driverStatus.has_value(); }, 20'000));
  }
  // A window of its own, which has started no set-up yet.
  void openScreen() {
    // Closes the old window before the new one is built, so the controller does not serve two at
    // once.
    screen_.reset();
    screen_ = std::make_unique<DesktopStudioScreen>(controller_.get(), engine_.textures());
    screen_->resize(1280, 720);
    screen_->show();
  }
  void TearDown() override {
    // Screen and controller go while the engine they use is still alive; it is a member and is
    // destroyed after TearDown.
    screen_.reset();
    controller_.reset();
    qputenv("PATH", path_);
    qunsetenv(platform::registry::MACHINE_HIVE_ENV);
    qunsetenv(platform::registry::USER_HIVE_ENV);
    QDir(QString::fromStdString(dir_)).removeRecursively();
  }
  QString stripText() const { return screen_->findChild<QLabel*>(QStringLiteral("stripText"))->text(); }

  std::string dir_;
  QByteArray path_;
  plugin::ring::testing::PrivateRing ring_;
  Journal j_;
  std::shared_ptr<FakeCore> core_;
  platform::embedding::QtEngine engine_;
  std::unique_ptr<DesktopStudioController> controller_;
  std::unique_ptr<DesktopStudioScreen> screen_;
};

// Either button: the strip that asks for the set-up then says, under its
// own text, that the set-up needs root and the command that does it.
TEST_F(ScreenOnThePluginTest, NoElevationToolTheStripSaysWhatToRunAsRoot) {
  const QString required = QStringLiteral("One-time Virtual Camera driver setup required.");
  ASSERT_EQ(stripText(), required);
  const QString bin = QCoreApplication::applicationDirPath();
  // su -c takes the whole command as one argument, hence the outer quoting. The paths come from
  // the test program's own directory.
  const QString command = QStringLiteral("su -c ") +
                          QString::fromStdString(platform::elevate::ShellQuoted(platform::elevate::RootSetUpCommand(
                              (bin + QStringLiteral("/libvx_vcam_com.so")).toStdString(),
                              (bin + QStringLiteral("/vx-regsvr")).toStdString())));
  // Each press looks up its button when it is called, not here, because openScreen() replaces the
  // window before every round.
  const std::pair<const char*, std::function<void()>> presses[] = {
      {"the strip's button",
       [&] { QTest::mouseClick(screen_->findChild<QPushButton*>(QStringLiteral("stripButton")), Qt::LeftButton); }},
      {"the settings' admin button",
       [&] {
         screen_->showSettingsDialog();
         auto* settings = screen_->findChild<SettingsDialog*>();
         // An ASSERT inside a lambda returns from the lambda alone; the test itself goes on to its
         // wait.
         ASSERT_NE(settings, nullptr);
         QTest::mouseClick(settings->findChild<QPushButton*>(QStringLiteral("adminButton")), Qt::LeftButton);
         settings->reject();
       }},
  };
  for (const auto& [what, press] : presses) {
    SCOPED_TRACE(what);
    openScreen();
    // Another action's banner first: the strip shows its own text alone.
    const QString fresh = QStringLiteral("Generated fresh single-use 5-minute pairing nonce.");
    // A second action that sets a banner through the state. launch drops the task, so the wait
    // watches for its result in the state.
    launch(controller_->refreshQrCode());
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller_->state().statusBanner == fresh; }, 5000));
    EXPECT_EQ(stripText(), required);
    press();
    ASSERT_TRUE(QTest::qWaitFor([&] { return stripText().contains(QStringLiteral("su -c ")); }, 20'000))
        << stripText().toStdString();
    const QStringList lines = stripText().split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines[0], required);
    EXPECT_TRUE(lines[1].contains(QStringLiteral("needs root"))) << lines[1].toStdString();
    EXPECT_EQ(lines[2], command);
    EXPECT_TRUE(visible(screen_->findChild<QPushButton*>(QStringLiteral("stripButton"))));
  }
  // To copy the command from.
  EXPECT_TRUE(screen_->findChild<QLabel*>(QStringLiteral("stripText"))->textInteractionFlags() &
              Qt::TextSelectableByMouse);
}

}  // namespace
}  // namespace app::screen

int main(int argc, char** argv) {
  // Read when QApplication is constructed, so it has to come first. The tests draw into memory and
  // need no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Declared before the application, so it is in place when Qt starts and is destroyed after Qt
  // has gone.
  vx_test::PrivateRuntimeDir runtime_dir;
  QApplication app(argc, argv);
  app::ui::VxTheme::install(app);
  ::testing::InitGoogleTest(&argc, argv);
  // The flags Qt knows were taken out of argv by QApplication and the test ones by InitGoogleTest;
  // the theme was installed before any widget was made.
  return RUN_ALL_TESTS();
}
