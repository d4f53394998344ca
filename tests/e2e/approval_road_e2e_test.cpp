// The approval road in the studio's window: the app on the Qt engine with
// the real core, found by the studio's loader, and the real plug-in library;
// the window's widgets on the offscreen platform, pressed through QTest.
// The studio runs in namespace a of a pair joined by a veth link, vx-phone
// in namespace b: it finds the desktop by its beacon and connects to the
// address the answer gave. The prompt must show what vx-phone shows; "Deny"
// refuses the phone with the core's text, "Allow Once" admits it.
// Starts a receiver with its beacon: runs in the private test namespace only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <sstream>

#include "app/screen/dialogs.h"
#include "app/screen/vantorelix_desktop_app.h"
#include "core/discovery/test_netns.h"
#include "platform/embedding_qt/qt_engine.h"
#include "plugin/ring/ring_test_support.h"
#include "tests/e2e/numbered_clips.h"
#include "tests/e2e/phone_process.h"
#include "tests/e2e/studio_app.h"
#include "tests/e2e/test_hives.h"

namespace vx_test {
namespace {

namespace fs = std::filesystem;
using app::controller::DesktopStudioController;
using app::screen::IncomingConnectionPrompt;
using app::screen::VantorelixDesktopApp;
using core::discovery::testing::in_test_netns;
using core::discovery::testing::NetnsPair;
using namespace numbered;

// Moves the calling thread into namespace a of `pair`: the threads it starts
// from then on, the core's among them, live there too.
bool enter_a(const NetnsPair& pair) {
  int fd = -1;
  pair.in_a([&] { fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return false;
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

template <class T>
T* shown(QWidget& root, const char* name = nullptr) {
  for (T* w : root.findChildren<T*>(name ? QString::fromLatin1(name) : QString())) {
    if (w->isVisible()) return w;
  }
  return nullptr;
}

void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); }

std::vector<std::string> tab_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream ss(line);
  for (std::string f; std::getline(ss, f, '\t');) fields.push_back(f);
  return fields;
}

class ApprovalRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_test_netns()) GTEST_SKIP() << "needs the private test namespace";
    pair_ = std::make_unique<NetnsPair>();
    ASSERT_TRUE(pair_->ok());
    ASSERT_TRUE(enter_a(*pair_));
    // The name the desktop announces itself by.
    ::setenv("COMPUTERNAME", "APPROVAL-DESK", 1);
    phone_home_ = temp_dir("approval-phone");
    clip_ = make_clip(phone_home_, 0);

    engine_ = std::make_unique<platform::embedding::QtEngine>();
    ASSERT_TRUE(register_texture_plugin(engine_->engine()));
    controller_ = std::make_unique<DesktopStudioController>(
        studio_services(engine_->messenger(), updates_), app::controller::StudioTimings{250, 50});
    window_ = std::make_unique<VantorelixDesktopApp>(controller_.get(), engine_->textures());
    window_->resize(1280, 720);
    window_->show();
  }

  void TearDown() override {
    phone_.reset();
    window_.reset();
    controller_.reset();
    engine_.reset();
    EXPECT_EQ(updates_->calls, 0) << "the update service was asked";
  }

  // vx-phone with `args` in namespace b, this phone's folders.
  std::unique_ptr<PhoneProcess> phone_in_b(std::vector<std::string> args) {
    std::unique_ptr<PhoneProcess> p;
    args.insert(args.end(), {"--storage", (phone_home_ / "store").string()});
    pair_->in_b([&] { p = std::make_unique<PhoneProcess>(args, phone_home_); });
    EXPECT_TRUE(p && p->started());
    return p;
  }

  std::unique_ptr<PhoneProcess> connect() {
    return phone_in_b({"connect", "--addr", address_, "--fingerprint", fingerprint_, "--desktop-name",
                       desktop_name_, "--name", "Approval Phone", "--video", clip_.string(), "--fps",
                       "15", "--loop"});
  }

  // Waits for the prompt of the phone's request and checks it against the
  // code line the phone printed.
  IncomingConnectionPrompt* prompt_for(PhoneProcess& phone) {
    const auto line = phone.wait_line("verification code: ", 30s);
    EXPECT_TRUE(line) << phone.transcript();
    if (!line) return nullptr;
    IncomingConnectionPrompt* prompt = nullptr;
    loop_until([&] { return (prompt = shown<IncomingConnectionPrompt>(*window_)) != nullptr; }, 30s);
    EXPECT_NE(prompt, nullptr) << "no prompt opened";
    if (!prompt) return nullptr;
    const auto text = [&](const char* name) {
      auto* label = prompt->findChild<QLabel*>(QString::fromLatin1(name));
      return label ? label->text().toStdString() : std::string("(no ") + name + ")";
    };
    EXPECT_EQ(*line, "verification code: " + text("promptCode") + " \xC2\xB7 " + text("promptWords"));
    EXPECT_EQ(text("promptCode").size(), 4u);
    EXPECT_EQ(text("promptName"), "Approval Phone");
    EXPECT_EQ(prompt->findChild<QLabel*>(QStringLiteral("pairedBadge")), nullptr);
    return prompt;
  }

  std::unique_ptr<NetnsPair> pair_;
  plugin::ring::testing::PrivateRing ring_;
  TestHives hives_{ring_.program_data() / "hives"};
  fs::path phone_home_;
  fs::path clip_;
  std::string address_, fingerprint_, desktop_name_;
  std::shared_ptr<OfflineUpdates> updates_ = std::make_shared<OfflineUpdates>();
  std::unique_ptr<platform::embedding::QtEngine> engine_;
  std::unique_ptr<DesktopStudioController> controller_;
  std::unique_ptr<VantorelixDesktopApp> window_;
  std::unique_ptr<PhoneProcess> phone_;
};

TEST_F(ApprovalRoad, ThePromptShowsThePhonesCodeAndItsButtonsDecide) {
  DesktopStudioController& c = *controller_;
  // The screen starts the bootstrap itself.
  ASSERT_TRUE(loop_until([&] { return c.state().initialized; }, 60s));
  ASSERT_FALSE(c.state().errorMessage.has_value()) << c.state().errorMessage->toStdString();
  ASSERT_TRUE(c.state().session.has_value());
  ASSERT_EQ(c.state().session->receiverPort, std::optional<std::int64_t>(48291));
  EXPECT_EQ(window_->screen()->pill()->label().toStdString(), "Waiting for Phone");

  // Auto-accept off, through the settings dialog's switch.
  ASSERT_TRUE(c.state().autoAcceptTrusted);
  click(window_->findChild<QWidget*>(QStringLiteral("settingsButton")));
  auto* accept = shown<QCheckBox>(*window_, "autoAccept");
  ASSERT_NE(accept, nullptr) << "no settings dialog";
  EXPECT_TRUE(accept->isChecked());
  QStyleOptionButton option;
  option.initFrom(accept);
  const QRect box = accept->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, accept);
  QTest::mouseClick(accept, Qt::LeftButton, {}, box.center());
  ASSERT_TRUE(loop_until([&] { return !c.state().autoAcceptTrusted; }, 15s));
  EXPECT_FALSE(accept->isChecked());
  click(shown<QPushButton>(*window_, "close"));
  ASSERT_TRUE(loop_until([&] { return shown<QCheckBox>(*window_, "autoAccept") == nullptr; }, 15s));

  // The phone finds the desktop from namespace b.
  std::unique_ptr<PhoneProcess> discover = phone_in_b({"discover", "--timeout", "1500"});
  ASSERT_TRUE(loop_until([&] { return discover->wait_exit(0ms).has_value(); }, 30s));
  ASSERT_EQ(discover->wait_exit(), 0) << discover->transcript();
  const auto found = discover->wait_line("desktop\t", 0ms);
  ASSERT_TRUE(found) << discover->transcript();
  const auto fields = tab_fields(*found);
  ASSERT_EQ(fields.size(), 6u) << *found;
  EXPECT_EQ(fields[2], "Vantorelix (APPROVAL-DESK)");
  EXPECT_EQ(fields[5], "new");
  address_ = fields[4].substr(0, fields[4].find(','));
  EXPECT_EQ(address_, "10.77.0.1:48291");
  fingerprint_ = fields[3];
  desktop_name_ = fields[2];

  // "Deny": the phone is refused with the core's text.
  phone_ = connect();
  IncomingConnectionPrompt* prompt = prompt_for(*phone_);
  ASSERT_NE(prompt, nullptr);
  click(prompt->findChild<QPushButton*>(QStringLiteral("deny")));
  ASSERT_TRUE(loop_until([&] { return phone_->wait_exit(0ms).has_value(); }, 30s)) << phone_->transcript();
  EXPECT_EQ(phone_->wait_exit(), 1) << phone_->transcript();
  EXPECT_TRUE(phone_->wait_line("vx-phone: QUIC connection error: Connection declined on Desktop", 0ms))
      << phone_->transcript();
  ASSERT_TRUE(loop_until([&] { return c.state().pendingRequests.empty(); }, 15s));
  EXPECT_EQ(shown<IncomingConnectionPrompt>(*window_), nullptr);
  EXPECT_TRUE(c.state().connectedDevices.empty());

  // Asked again, "Allow Once": the phone streams and the window shows it.
  phone_ = connect();
  prompt = prompt_for(*phone_);
  ASSERT_NE(prompt, nullptr);
  click(prompt->findChild<QPushButton*>(QStringLiteral("allowOnce")));
  ASSERT_TRUE(loop_until([&] { return phone_->wait_line("connected: Streaming", 0ms).has_value(); }, 30s))
      << phone_->transcript();
  ASSERT_TRUE(loop_until([&] {
    const auto& s = c.state();
    return s.connectedDevices.size() == 1 && s.session && s.session->videoFramesReceived > 0;
  }, 30s));
  EXPECT_TRUE(c.state().trustedDevices.empty()) << "allowed once, yet trusted";
  ASSERT_TRUE(loop_until([&] { return window_->screen()->pill()->label() == QStringLiteral("Live"); }, 15s))
      << window_->screen()->pill()->label().toStdString();
  auto* tile = window_->findChild<QWidget*>(QStringLiteral("deviceTile0"));
  ASSERT_NE(tile, nullptr);
  auto* name = tile->findChild<QLabel*>(QStringLiteral("deviceName"));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text().toStdString(), "Approval Phone");
  EXPECT_EQ(window_->screen()->promptedRequestIds().size(), 0u);
}

}  // namespace
}  // namespace vx_test

VX_STUDIO_TEST_MAIN("approval-road")
