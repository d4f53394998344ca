/*
 * Tests the controller's start, its one-shot frame callback and its teardown. The root view and
 * the plug-in append to one string log, so the order of starts, calls and destructions can be
 * compared as a single list. project_of supplies the entry that builds the view and passes out a
 * raw pointer to it. The log is declared before the controller in these tests, because destructors
 * still write to it.
 */
#include "platform/embedding_qt/view_controller.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>

#include "platform/embedding/method_channel.h"

namespace platform::embedding {
namespace {

// A timeout is not reported here; the assertion after the call has to catch it.
void pump_until(const std::function<bool()>& done, int ms = 3000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms)
    QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// A root view that counts its paints and, as the studio's controller does,
// sends one last call on the way out.
class RootView : public QWidget {
 public:
  RootView(BinaryMessenger* messenger, std::vector<std::string>* log)
      : channel_(messenger, "com.vantorelix/texture"), log_(log) {}
  // The body runs while channel_ still exists, so the last call can go out; it takes no result, as
  // no view is left to receive one.
  ~RootView() override {
    log_->push_back("view gone");
    channel_.InvokeMethod("setVirtualCameraEnabled", EncodableValue(false),
                          nullptr);
  }
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    ++paints;
    QPainter(this).fillRect(rect(), Qt::darkGray);
  }

 private:
  MethodChannel channel_;
  std::vector<std::string>* log_;
};

// Listens on the channel name RootView sends on, so the view's last call lands in this handler.
class RecordingPlugin : public Plugin {
 public:
  RecordingPlugin(BinaryMessenger* messenger, std::vector<std::string>* log)
      : channel_(messenger, "com.vantorelix/texture"), log_(log) {
    // The handler captures the log pointer and not `this`, so it does not depend on the plug-in's
    // own members.
    channel_.SetMethodCallHandler(
        [log](const MethodCall& call, std::unique_ptr<MethodResult> r) {
          log->push_back("call " + call.method);
          r->Success();
        });
  }
  ~RecordingPlugin() override { log_->push_back("plug-in gone"); }

 private:
  MethodChannel channel_;
  std::vector<std::string>* log_;
};

// `made` gets a plain pointer while ownership goes to the controller, so it is good only as long
// as the view lives.
QtProject project_of(std::vector<std::string>* log, RootView** made,
                     std::vector<std::string> args = {}) {
  QtProject p;
  p.entrypoint = [log, made](BinaryMessenger* messenger,
                             QtTextureRegistrar* textures,
                             const std::vector<std::string>& arguments)
      -> std::unique_ptr<QWidget> {
    EXPECT_NE(textures, nullptr);
    for (const auto& a : arguments) log->push_back("arg " + a);
    auto view = std::make_unique<RootView>(messenger, log);
    *made = view.get();
    // Becomes the unique_ptr<QWidget> the entry type asks for; QWidget's virtual destructor lets
    // it be deleted as such.
    return view;
  };
  p.entrypoint_arguments = std::move(args);
  return p;
}

TEST(QtViewController,
     TheAppStartsWithItsArgumentsInOrderOnAViewOfTheAskedSize) {
  std::vector<std::string> log;
  RootView* root = nullptr;
  QtViewController c(1280, 720,
                     project_of(&log, &root, {"--first", "zweite Ä", ""}));
  ASSERT_NE(c.view(), nullptr);
  EXPECT_EQ(c.view(), root);
  EXPECT_EQ(c.view()->size(), QSize(1280, 720));
  // The empty argument must not be dropped: it shows up as "arg " with nothing after it.
  EXPECT_EQ(log,
            (std::vector<std::string>{"arg --first", "arg zweite Ä", "arg "}));
  EXPECT_NE(c.engine(), nullptr);
}

TEST(QtViewController, WithoutAnAppThereIsNoView) {
  // Two ways to end up without a view: no entry at all, and an entry that returns null.
  QtViewController none(640, 360, QtProject{});
  EXPECT_EQ(none.view(), nullptr);
  QtProject empty;
  empty.entrypoint = [](BinaryMessenger*, QtTextureRegistrar*,
                        const std::vector<std::string>&) {
    return std::unique_ptr<QWidget>();
  };
  QtViewController failed(640, 360, std::move(empty));
  EXPECT_EQ(failed.view(), nullptr);
  failed.ForceRedraw();  // nothing to paint, nothing breaks
}

TEST(QtViewController, TheNextFrameCallbackRunsOnceAfterAPaintOfTheHiddenView) {
  std::vector<std::string> log;
  RootView* root = nullptr;
  QtViewController c(320, 180, project_of(&log, &root));
  ASSERT_NE(root, nullptr);
  int calls = 0;
  int paints_when_called = -1;
  c.SetNextFrameCallback([&] {
    ++calls;
    paints_when_called = root->paints;
  });
  // Runs whatever construction queued, so a callback fired without a paint would show here.
  QApplication::processEvents();
  EXPECT_EQ(calls, 0) << "no paint, no frame";

  // grab() delivers the paint event at once, but the event filter only queues the callback for a
  // later turn of the loop.
  c.ForceRedraw();
  EXPECT_EQ(calls, 0) << "the callback waits for the paint to end";
  pump_until([&] { return calls > 0; });
  EXPECT_EQ(calls, 1);
  EXPECT_GE(paints_when_called, 1);
  EXPECT_FALSE(c.view()->isVisible())
      << "painting off the screen shows nothing";

  // The filter emptied the stored callback when it queued the first run, so this paint finds none.
  c.ForceRedraw();
  QApplication::processEvents();
  EXPECT_EQ(calls, 1) << "one-shot";
}

TEST(QtViewController,
     TheAppGoesFirstThenItsLastCallsReachThePlugInThenThePlugInGoes) {
  std::vector<std::string> log;
  {
    // The inner scope destroys the controller before the log is compared.
    RootView* root = nullptr;
    QtViewController c(320, 180, project_of(&log, &root));
    auto* registrar = PluginRegistrarManager::GetInstance()->GetRegistrar(
        c.GetRegistrarForPlugin("VxTexturePluginCApi"));
    ASSERT_NE(registrar, nullptr);
    EXPECT_EQ(registrar->texture_registrar(), c.engine()->textures());
    // The registrar takes ownership, so the plug-in dies in the engine's teardown and not with the
    // test's locals.
    registrar->AddPlugin(
        std::make_unique<RecordingPlugin>(registrar->messenger(), &log));
    EXPECT_EQ(c.GetRegistrarForPlugin("VxTexturePluginCApi"),
              registrar->handle());
  }
  // The view's destructor queues the call and the engine's teardown delivers it, hence its place
  // between the two destructions.
  EXPECT_EQ(log,
            (std::vector<std::string>{
                "view gone", "call setVirtualCameraEnabled", "plug-in gone"}));
}

TEST(QtViewController, AViewItsHostAlreadyDestroyedIsNotDestroyedAgain) {
  std::vector<std::string> log;
  RootView* root = nullptr;
  QtViewController c(320, 180, project_of(&log, &root));
  {
    // The host deletes its child view at the end of the scope; the controller's QPointer then
    // reads null, and deleting null later does nothing.
    QWidget host;
    c.view()->setParent(&host);
  }
  EXPECT_EQ(c.view(), nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"view gone"}));
}

}  // namespace
}  // namespace platform::embedding
