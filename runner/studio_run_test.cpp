// The studio as vantorelix_desktop processes (a second start, a killed
// first instance, a second user) and run in this process with its window.
// The studio starts its receiver, beacon and mDNS service, so these run in
// the private test namespace only, and alone there (another test's phone
// would find these studios).
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "app/bridge/core_test_support.h"
#include "runner/desktop_runner.h"
#include "runner/runner_test_support.h"
#include "runner/single_instance.h"
#include "runner/studio_app.h"
#include "tests/e2e/desktop_process.h"

namespace runner {
namespace {

namespace fs = std::filesystem;
using namespace runner::testing;
using vx_test::DesktopSandbox;
using vx_test::Program;

// Processes of the real program. A second start that wrongly went on as the
// first would start the receiver, so these run in the namespace only.
class DesktopProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_test_netns())
      GTEST_SKIP() << "run inside the test namespace (VX_IN_NETNS=1): the "
                      "studio starts its receiver";
    ASSERT_TRUE(box_.made());
    box_.apply();
  }
  std::unique_ptr<Program> start(const std::vector<std::string>& env) {
    auto p = std::make_unique<Program>(
        std::vector<std::string>{VX_DESKTOP_PATH}, env);
    EXPECT_TRUE(p->started());
    return p;
  }
  // Whether something answers on the instance socket at `socket`.
  static bool answers(const fs::path& socket) {
    QLocalSocket s;
    s.connectToServer(QString::fromStdString(socket.string()));
    const bool up = s.waitForConnected(200);
    s.abort();
    return up;
  }

  DesktopSandbox box_{"runner"};
};

TEST_F(DesktopProcess, ASecondStartRaisesTheFirstAndEndsWithZero) {
  SingleInstance first(box_.instance_folder());
  Raises raises(first);
  ASSERT_EQ(first.claim(), SingleInstance::Role::First);
  auto second = start(desktop_env(box_));
  EXPECT_EQ(second->wait_exit(60s, pump), 0);
  EXPECT_TRUE(pump_until([&] { return raises.count == 1; }));
}

TEST_F(DesktopProcess, AKilledFirstInstanceLeavesNothingThatStopsTheNext) {
  const auto env = desktop_env(box_);
  auto killed = start(env);
  const fs::path socket = box_.instance_folder() / kSocketFileName;
  ASSERT_TRUE(vx_test::wait_for([&] { return answers(socket); }, 60s))
      << "the first instance never listened";
  killed->signal(SIGKILL);
  EXPECT_EQ(killed->wait_exit(20s), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(box_.instance_folder() / kLockFileName));
  ASSERT_TRUE(fs::is_socket(socket));
  ASSERT_FALSE(answers(socket));

  SingleInstance next(box_.instance_folder());
  Raises raises(next);
  ASSERT_EQ(next.claim(), SingleInstance::Role::First);
  ASSERT_TRUE(next.listening());
  auto second = start(env);
  EXPECT_EQ(second->wait_exit(60s, pump), 0);
  EXPECT_TRUE(pump_until([&] { return raises.count == 1; }));
}

// Ended by a signal (Ctrl-C, TERM) as by closing its window: the studio
// removes its frame ring and the ring's event, which would otherwise stay
// in /dev/shm until the machine restarts, and exits with 0. Also on the
// run's X server when there is one, where Qt looks for a session bus; here
// there is none, as for a user without one.
TEST_F(DesktopProcess, AStudioEndedByASignalLeavesNoRingAndEndsWithZero) {
  struct Case {
    int sig;
    const char* display;  // nullptr: off-screen
  };
  std::vector<Case> cases{{SIGTERM, nullptr}, {SIGINT, nullptr}};
  if (const char* display = std::getenv("VX_XVFB_DISPLAY"))
    cases.push_back({SIGTERM, display});
  else
    std::cout << "no X server (VX_XVFB_DISPLAY): off-screen only\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(::strsignal(c.sig)) + " on " +
                 (c.display ? c.display : "offscreen"));
    // Without ProgramData the studio takes the named ring, as on a user's
    // machine; the sandbox's name keeps it apart from other tests' rings.
    auto vars = box_.variables();
    vars["ProgramData"] = "";
    vars["PIPEWIRE_RUNTIME_DIR"] = "";
    vars["PULSE_SERVER"] = "";
    vars["DBUS_SESSION_BUS_ADDRESS"] = "";
    if (c.display) {
      vars["QT_QPA_PLATFORM"] = "xcb";
      vars["DISPLAY"] = c.display;
    }
    const fs::path ring = "/dev/shm" + box_.ring_name();
    const fs::path event =
        "/dev/shm/sem." +
        platform::shm::RingEventName(box_.ring_name()).substr(1);
    ASSERT_FALSE(fs::exists(ring));
    auto studio = start(vx_test::environment_with(vars));
    ASSERT_TRUE(vx_test::wait_for(
        [&] { return fs::exists(ring) && fs::exists(event); }, 60s))
        << "the studio never made its ring";
    studio->signal(c.sig);
    EXPECT_EQ(studio->wait_exit(60s), 0);
    EXPECT_FALSE(fs::exists(ring));
    EXPECT_FALSE(fs::exists(event));
  }
}

TEST_F(DesktopProcess, TwoUsersRunAStudioEach) {
  constexpr uid_t kOther = 65534;
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root and setpriv for a second user";
  if (::access(VX_DESKTOP_PATH, X_OK) != 0) GTEST_SKIP();
  // The other user's own folders.
  const fs::path theirs = box_.root() / "other";
  for (const char* d : {"run", "local/Vantorelix", "programdata", "hives"})
    fs::create_directories(theirs / d);
  std::ofstream(theirs / "local" / "Vantorelix" / "update_prefs.json")
      << R"({"autoCheck":false})";
  fs::permissions(box_.root(), fs::perms::owner_all | fs::perms::group_exec |
                                   fs::perms::others_exec);
  for (const auto& e : fs::recursive_directory_iterator(theirs))
    (void)::chown(e.path().c_str(), kOther, kOther);
  (void)::chown(theirs.c_str(), kOther, kOther);
  ::chmod((theirs / "run").c_str(), 0700);

  auto vars = box_.variables();
  vars["XDG_RUNTIME_DIR"] = (theirs / "run").string();
  vars["LOCALAPPDATA"] = (theirs / "local").string();
  vars["HOME"] = theirs.string();
  vars["ProgramData"] = (theirs / "programdata").string();
  vars["VX_REGISTRY_MACHINE_DIR"] = (theirs / "hives").string();
  vars["VX_REGISTRY_USER_DIR"] = (theirs / "hives").string();
  vars[platform::shm::RING_NAME_VARIABLE] = box_.ring_name() + ".other";
  vars["PIPEWIRE_RUNTIME_DIR"] = "";
  vars["PULSE_SERVER"] = "";
  const auto env = vx_test::environment_with(vars);
  const auto as_other = [&] {
    return std::make_unique<Program>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534",
                                 "--regid=65534", "--clear-groups", "--",
                                 VX_DESKTOP_PATH},
        env);
  };
  {
    // Whether the other user can run the build at all.
    Program probe(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
         "--", "/usr/bin/test", "-x", VX_DESKTOP_PATH},
        env);
    if (probe.wait_exit(10s) != 0)
      GTEST_SKIP() << "the other user cannot reach " << VX_DESKTOP_PATH;
  }

  SingleInstance mine(box_.instance_folder());
  Raises raises(mine);
  ASSERT_EQ(mine.claim(), SingleInstance::Role::First);

  auto their_first = as_other();
  const fs::path their_socket = theirs / "run" / "Vantorelix" / kSocketFileName;
  ASSERT_TRUE(vx_test::wait_for(
      [&] { return fs::is_socket(their_socket) || !their_first->running(); },
      60s, pump));
  ASSERT_TRUE(their_first->running())
      << "the other user's studio ended: "
      << their_first->wait_exit(0ms).value_or(-1);
  struct stat st {};
  ASSERT_EQ(::stat(their_socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther);

  auto their_second = as_other();
  EXPECT_EQ(their_second->wait_exit(60s, pump), 0);
  EXPECT_TRUE(their_first->running()) << "their first instance keeps running";
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(raises.count, 0) << "nothing of theirs reaches this user's studio";
  their_first->signal(SIGKILL);
}

// The studio in this process.
class DesktopRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(box_.made());
    box_.apply();
    ::unsetenv("PIPEWIRE_RUNTIME_DIR");
    ::unsetenv("PULSE_SERVER");
  }
  DesktopSandbox box_{"runner"};
};

// Counts the paint events of the watched object.
class PaintCounter : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

TEST_F(DesktopRun,
       TheWindowShowsAtItsFirstFrameAndComesToTheFrontForASecondStart) {
  if (!in_test_netns())
    GTEST_SKIP() << "run inside the test namespace (VX_IN_NETNS=1): the studio "
                    "starts its receiver";
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  ASSERT_NE(app, nullptr);
  PaintCounter view_paints;
  bool visible_at_creation = true;
  int paints_at_show = -1;
  std::vector<std::string> app_arguments;
  DesktopWindow* made = nullptr;
  QWidget other;
  other.setWindowTitle(QStringLiteral("another window"));
  std::unique_ptr<Program> second;
  std::string failure;
  int step = 0;
  QTimer driver;
  QElapsedTimer clock;

  RunnerOptions options;
  StudioAppScope* scope = nullptr;
  // The studio's own entry, its paints counted from the start.
  options.entrypoint = [&](platform::embedding::BinaryMessenger* messenger,
                           platform::embedding::QtTextureRegistrar* textures,
                           const std::vector<std::string>& args) {
    auto root = studio_entrypoint(messenger, textures, args);
    scope = dynamic_cast<StudioAppScope*>(root.get());
    root->installEventFilter(&view_paints);
    return root;
  };
  options.window_created = [&](DesktopWindow& window) {
    made = &window;
    visible_at_creation = window.isVisible();
    if (scope) app_arguments = scope->arguments();
    clock.start();
    // Steps on the loop: shown, then another window in front, a second
    // start, ours in front again, then closed.
    QObject::connect(&driver, &QTimer::timeout, [&] {
      if (clock.elapsed() > 60'000) {
        failure = "stuck at step " + std::to_string(step);
        made->close();
        return;
      }
      switch (step) {
        case 0:
          if (!made->isVisible()) return;
          paints_at_show = view_paints.paints;
          other.show();
          other.activateWindow();
          step = 1;
          return;
        case 1:
          if (QApplication::activeWindow() != &other) return;
          second = std::make_unique<Program>(
              std::vector<std::string>{VX_DESKTOP_PATH}, desktop_env(box_));
          step = 2;
          return;
        case 2:
          if (second->running()) return;
          if (second->wait_exit(0ms) != 0)
            failure = "the second start did not end with 0";
          step = 3;
          return;
        case 3:
          // Closed once the studio has started, not in the middle of it.
          if (QApplication::activeWindow() != made ||
              !scope->controller()->state().initialized)
            return;
          step = 4;
          made->close();
          return;
        default:
          return;
      }
    });
    driver.start(10);
  };
  const int code =
      run_desktop(*app, {"--one", "zwei drei", ""}, std::move(options));
  driver.stop();
  EXPECT_EQ(code, 0);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(step, 4);
  EXPECT_FALSE(visible_at_creation) << "no window before the first frame";
  EXPECT_GE(paints_at_show, 1)
      << "the app had drawn a frame when the window showed";
  EXPECT_EQ(app_arguments,
            (std::vector<std::string>{"--one", "zwei drei", ""}));

  // The lock went with the run.
  SingleInstance after(box_.instance_folder());
  EXPECT_EQ(after.claim(), SingleInstance::Role::First);
}

TEST_F(DesktopRun, TheWindowKeepsItsPlaceTitleAndSizeWhenShown) {
  if (!in_test_netns())
    GTEST_SKIP() << "run inside the test namespace (VX_IN_NETNS=1): the studio "
                    "starts its receiver";
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  QPoint place;
  QSize size, view_size;
  QString title;
  bool icon = false;
  RunnerOptions options;
  QTimer poll;
  options.window_created = [&](DesktopWindow& window) {
    auto* scope =
        dynamic_cast<StudioAppScope*>(window.viewController()->view());
    QObject::connect(&poll, &QTimer::timeout, [&, scope] {
      if (!window.isVisible() || !scope->controller()->state().initialized)
        return;
      place = window.pos();
      size = window.size();
      view_size = scope->size();
      title = window.windowTitle();
      icon = !window.windowIcon().isNull();
      window.close();
    });
    poll.start(10);
    QTimer::singleShot(60'000, &window, &QWidget::close);
  };
  EXPECT_EQ(run_desktop(*app, {}, std::move(options)), 0);
  EXPECT_EQ(place, QPoint(10, 10));
  EXPECT_EQ(size, QSize(1280, 720));
  EXPECT_EQ(view_size, QSize(1280, 720)) << "the app fills the window";
  EXPECT_EQ(title, QStringLiteral("Vantorelix Studio"));
  EXPECT_TRUE(icon);
}

// The window closed while the controller's start-up waits for the core:
// the run ends with 0, and the tasks that waited end too, though the
// core's reply comes only after the application quit. (A task left
// suspended fails the leak check at the end of the program.)
//
// The core and its bridge belong to the process, and once a studio's run
// has ended the bridge stays shut down for the rest of it; this run needs
// them as a first studio finds them, so it runs in a process of its own
// (this program again, with only this test), whatever ran here before.
[[noreturn]] void close_while_the_studio_starts(const DesktopSandbox& box) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  app::bridge::testing::HeldUsbScan scan(box.root() / "held-adb");
  bool scanning_at_close = false, started_at_close = true;
  QTimer poll;
  RunnerOptions options;
  options.window_created = [&](DesktopWindow& window) {
    auto* scope =
        dynamic_cast<StudioAppScope*>(window.viewController()->view());
    QObject::connect(&poll, &QTimer::timeout, [&, scope] {
      if (!scan.scanning()) return;
      poll.stop();
      scanning_at_close = true;
      started_at_close = scope->controller()->state().initialized;
      window.close();
    });
    poll.start(5);
    QTimer::singleShot(60'000, &window, &QWidget::close);
  };
  EXPECT_EQ(run_desktop(*app, {}, std::move(options)), 0);
  EXPECT_TRUE(scanning_at_close) << "the start-up never reached the USB scan";
  EXPECT_FALSE(started_at_close) << "the start-up had ended before the close";
  SingleInstance after(box.instance_folder());
  EXPECT_EQ(after.claim(), SingleInstance::Role::First)
      << "the lock went with the run";
  scan.release();
  app::bridge::end_process_with_core_loaded(
      ::testing::Test::HasFailure() ? 1 : 0);
}

TEST_F(DesktopRun, ClosedWhileTheStudioStartsTheRunEndsWithZeroAndNoTaskWaits) {
  if (!in_test_netns())
    GTEST_SKIP() << "run inside the test namespace (VX_IN_NETNS=1): the studio "
                    "starts its receiver";
  // A new process of this program, not a fork of this one's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(close_while_the_studio_starts(box_),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(DesktopRun, WithoutAnAppNoWindowShowsAndTheRunEndsWithOne) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  bool created = false;
  RunnerOptions options;
  options.entrypoint = [](platform::embedding::BinaryMessenger*,
                          platform::embedding::QtTextureRegistrar*,
                          const std::vector<std::string>&) {
    return std::unique_ptr<QWidget>();
  };
  options.window_created = [&](DesktopWindow&) { created = true; };
  EXPECT_EQ(run_desktop(*app, {}, std::move(options)), 1);
  EXPECT_FALSE(created);
  for (QWidget* w : QApplication::topLevelWidgets())
    EXPECT_FALSE(w->isVisible()) << w->windowTitle().toStdString();
  SingleInstance after(box_.instance_folder());
  EXPECT_EQ(after.claim(), SingleInstance::Role::First)
      << "the lock went with the run";
}

}  // namespace
}  // namespace runner

VX_RUNNER_TEST_MAIN()
