/*
 * Tests QtEngine on a running QApplication: one method call crosses the messenger, and one
 * pixel-buffer texture ends up in a widget's pixels. Queued work runs only while a test spins the
 * event loop, so the tests start something, pump until a callback has left its mark, then assert.
 */
#include "platform/embedding_qt/qt_engine.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>

#include "platform/embedding/method_channel.h"
#include "tests/support/private_runtime_dir.h"

namespace platform::embedding {
namespace {

// Gives up silently after `ms`, so callers assert the condition again themselves.
void pump_until(const std::function<bool()>& done, int ms = 3000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

TEST(QtEngine, ChannelCallsRunOnTheEventLoop) {
  QtEngine qt;
  // Both channels share one messenger and one name, which is what brings the call from one to the
  // other's handler.
  MethodChannel plugin_side(qt.messenger(), "com.vantorelix/texture");
  plugin_side.SetMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> r) {
    r->Success(EncodableValue(call.method));
  });
  MethodChannel app_side(qt.messenger(), "com.vantorelix/texture");
  std::optional<EncodableValue> got;
  app_side.InvokeMethod("getBackendName", {},
                        std::make_unique<MethodResultFunctions>([&](const EncodableValue& v) { got = v; },
                                                                nullptr, nullptr));
  pump_until([&] { return got.has_value(); });
  EXPECT_EQ(got, std::optional<EncodableValue>(EncodableValue("getBackendName")));
}

TEST(QtEngine, AViewPaintsItsTextureInA16By9BoxAndReportsTheFirstFrame) {
  QtEngine qt;
  std::vector<std::uint8_t> red(16 * 9 * 4);
  // Steps by 4-byte pixels; 16 * 9 * 4 = 576 bytes make 144 opaque red pixels.
  for (std::size_t i = 0; i < red.size(); i += 4) {
    red[i] = 255;
    red[i + 3] = 255;
  }
  PixelBuffer pb{red.data(), 16, 9};
  int provided = 0;
  PixelBufferTexture texture([&](std::size_t, std::size_t) {
    ++provided;
    return &pb;
  });
  const auto id = qt.textures()->RegisterTexture(&texture);
  TextureView view(qt.textures());
  view.resize(320, 320);  // taller than 16:9: black bars above and below
  bool first = false;
  view.setFirstFrameCallback([&] { first = true; });
  view.setTextureId(id);
  view.show();
  EXPECT_TRUE(qt.textures()->MarkTextureFrameAvailable(id));
  pump_until([&] { return first; });
  EXPECT_TRUE(first);
  const QImage shot = view.grab().toImage();
  // In a 320-wide view the 16:9 box is 180 high and covers rows 70 to 249: row 160 is red, row 5
  // is bar.
  EXPECT_EQ(QColor(shot.pixel(160, 160)), QColor(255, 0, 0));
  EXPECT_EQ(QColor(shot.pixel(160, 5)), QColor(0, 0, 0));

  bool done = false;
  qt.textures()->UnregisterTexture(id, [&] { done = true; });
  pump_until([&] { return done; });
  EXPECT_TRUE(done);
  const int before = provided;
  // repaint() paints before it returns, so another request would already be counted.
  view.repaint();
  EXPECT_EQ(provided, before) << "an unregistered texture is not asked again";
  EXPECT_FALSE(qt.textures()->MarkTextureFrameAvailable(id));
}

}  // namespace
}  // namespace platform::embedding

int main(int argc, char** argv) {
  // Has to be set before the QApplication exists, as its constructor picks the platform plug-in.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  vx_test::PrivateRuntimeDir runtime_dir;
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
