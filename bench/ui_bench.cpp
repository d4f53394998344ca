// The studio window under the offscreen platform: replacing a state with
// four phones and two prompts open, updating the widgets and painting the
// whole window into its backing store as the event loop would, beside
// painting it again with no change; a 1280x720 preview frame painted by the
// texture view beside QPainter::drawImage of the same image.
#include <QApplication>
#include <QPainter>
#include <QTimer>
#include <fmt/format.h>

#include "app/controller/studio_test_fakes.h"
#include "app/screen/studio_screen.h"
#include "app/ui/theme.h"
#include "bench/bench_support.h"
#include "platform/embedding_qt/qt_engine.h"

namespace {

using namespace app::controller;
using namespace app::controller::fakes;

// The screen is given raw pointers to the controller and the registrar, and the fakes are built
// from the journal. Members are destroyed in reverse order, so the screen must stay last and the
// journal first.
struct Window {
  Journal journal;
  platform::embedding::QtTextureRegistrar textures{[](std::function<void()> t) { QTimer::singleShot(0, t); }};
  std::unique_ptr<DesktopStudioController> controller;
  std::unique_ptr<app::screen::DesktopStudioScreen> screen;

  Window() {
    controller = std::make_unique<DesktopStudioController>(
        StudioServices{std::make_shared<FakeCore>(journal), std::make_shared<FakeTexture>(journal),
                       std::make_shared<FakeUpdates>(), std::make_shared<FakePrefs>()},
        StudioTimings{3'600'000, 3'600'000});
    screen = std::make_unique<app::screen::DesktopStudioScreen>(controller.get(), &textures);
    screen->resize(1280, 720);
    screen->show();
    // Handling one event can post others, and the registrar's tasks arrive through zero-length
    // timers, so several rounds run before anything is measured.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }
  // What a frame of the event loop does before it paints: the layouts that
  // a change asked for, and the widgets that a rebuild let go.
  static void settle() {
    QCoreApplication::sendPostedEvents();
    // Qt holds back DeferredDelete events from a general flush made outside a running event loop.
    // Asking for them by type delivers them; otherwise widgets released with deleteLater() would
    // pile up from one iteration to the next.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  void paint() {
    settle();
    // repaint() paints before it returns, where update() would just queue a paint that falls
    // outside the timed loop.
    screen->repaint();
  }
};

// The tick alters the counters so that successive states differ: tick 7 gives 1007 frames, 30 fps,
// 2407 kbps, 32 ms and an audio level of 0.7. Names, slots and request ids stay the same.
DesktopStudioState busyState(int tick) {
  DesktopStudioState s;
  s.session = DesktopSessionView{};
  s.session->layoutMode = QStringLiteral("grid");
  s.session->receiverPort = 48291;
  s.session->videoFramesReceived = 1000 + tick;
  s.session->measuredFps = 29 + tick % 2;
  s.session->bitrateKbps = 2400 + tick % 100;
  s.session->latencyMs = 30 + tick % 5;
  s.pairingQr = DesktopPairingQr{QStringLiteral("vx://pair?h=studio&p=48291&k=abcdef0123456789")};
  for (int i = 0; i < 4; ++i) {
    DesktopConnectedDevice d;
    d.slot = i;
    d.deviceName = QStringLiteral("Phone %1").arg(i + 1);
    d.platform = QStringLiteral("Android");
    d.transport = QStringLiteral("Wi-Fi");
    d.remoteAddress = QStringLiteral("192.168.1.%1").arg(20 + i);
    d.isActive = i == 0;
    d.isSecondary = i == 1;
    d.isAudioSource = i == 0;
    d.fps = 30;
    d.bitrateKbps = 2500 + tick % 50;
    d.rttMs = 12 + i;
    d.audioLevel = (tick % 10) / 10.0;
    s.connectedDevices.push_back(d);
    s.cameraSlots.push_back({i, QStringLiteral("Phone %1").arg(i + 1), true, i == 0});
  }
  for (int i = 0; i < 2; ++i) {
    DesktopPendingRequest r;
    r.requestId = 100 + i;
    r.deviceName = QStringLiteral("New phone %1").arg(i);
    r.verificationCode = QStringLiteral("482913");
    s.pendingRequests.push_back(r);
  }
  return s;
}

// Benchmark functions receive just their State, so main() passes the window through this pointer,
// set before the runs start.
Window* g_window = nullptr;

void BM_StateReplacedRebuiltPainted(benchmark::State& st) {
  int tick = 0;
  for (auto _ : st) {
    // The increment comes first, so the first state differs from the busyState(0) that main()
    // applied. Building the state is timed along with applying it.
    g_window->screen->apply(busyState(++tick));
    g_window->paint();
  }
}
BENCHMARK(BM_StateReplacedRebuiltPainted)->Unit(benchmark::kMicrosecond)->Repetitions(5);

void BM_RepaintNoChange(benchmark::State& st) {
  for (auto _ : st) g_window->paint();
}
BENCHMARK(BM_RepaintNoChange)->Unit(benchmark::kMicrosecond)->Repetitions(5);

std::vector<std::uint8_t> g_pixels(1280 * 720 * 4, 0x80);
// Points into g_pixels, so it must be defined after that vector, which must not be resized.
platform::embedding::PixelBuffer g_buffer{g_pixels.data(), 1280, 720};
platform::embedding::PixelBufferTexture g_texture([](std::size_t, std::size_t) { return &g_buffer; });

void BM_PreviewFrameTextureView(benchmark::State& st) {
  // Tasks run in place here, so this row needs no event loop, unlike the registrar in Window.
  platform::embedding::QtTextureRegistrar registrar([](std::function<void()> t) { t(); });
  const std::int64_t id = registrar.RegisterTexture(&g_texture);
  platform::embedding::TextureView view(&registrar);
  view.resize(1280, 720);
  view.setTextureId(id);
  QImage target(1280, 720, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : st) view.render(&target);
  registrar.UnregisterTexture(id, [] {});
}
BENCHMARK(BM_PreviewFrameTextureView)->Unit(benchmark::kMicrosecond)->Repetitions(5);

void BM_PreviewFrameDrawImage(benchmark::State& st) {
  QImage target(1280, 720, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : st) {
    // This constructor wraps the pixels without copying them, so the loop times the format
    // conversion and the drawing.
    const QImage image(g_pixels.data(), 1280, 720, 1280 * 4, QImage::Format_RGBA8888);
    QPainter p(&target);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRect(0, 0, 1280, 720), image);
  }
}
BENCHMARK(BM_PreviewFrameDrawImage)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  // Qt picks its platform plugin in the QApplication constructor, so the variable has to be set
  // before it.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  app::ui::VxTheme::install(app);
  bench::pin_to_one_cpu();
  Window window;
  g_window = &window;
  window.screen->apply(busyState(0));
  for (int i = 0; i < 5; ++i) QApplication::processEvents();  // the two prompts open
  benchmark::Initialize(&argc, argv);
  bench::MedianTableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Google Benchmark appends "/repeats:5" to the name of a repeated run, so a name matches up to
  // the slash. Requiring the slash keeps a name from matching a longer one that begins with it.
  auto m = [&](const std::string& name) {
    for (const auto& [run, us] : reporter.micros)
      if (run.rfind(name + "/", 0) == 0 || run == name) return us;
    return 0.0;
  };
  const double replace = m("BM_StateReplacedRebuiltPainted"), repaint = m("BM_RepaintNoChange");
  const double view = m("BM_PreviewFrameTextureView"), draw = m("BM_PreviewFrameDrawImage");
  // The targets are printed for the reader to compare; missing one leaves the exit status at 0.
  fmt::print("\nstate replaced+rebuilt+painted {:.0f} us vs repaint {:.0f} us: {:.2f}x (target <= 4000 us, <= 3x)\n",
             replace, repaint, replace / repaint);
  fmt::print("preview frame via texture view {:.0f} us vs drawImage {:.0f} us: {:.2f}x (target <= 1.1x)\n", view,
             draw, view / draw);
  return 0;
}
