// The studio app put together as the runner puts it, for the end-to-end
// roads: the real core found by the studio's loader next to the program,
// the plug-in library registered through its C export, the controller with
// the real clients, and a main that gives the program its own data folder.
// The update check is kept off the network: the stored preference is off,
// and the service beside it only counts calls, which a road expects none of.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/process_exit.h"
#include "app/client/desktop_core_client.h"
#include "app/controller/desktop_studio_controller.h"
#include "app/texture/vx_texture.h"
#include "app/update/desktop_update_prefs.h"
#include "platform/embedding/engine.h"
#include "platform/embedding/plugin_registrar.h"
#include "tests/support/private_runtime_dir.h"

namespace vx_test {

// Moves the calling thread into a network namespace of its own with only
// loopback, up: the threads and processes it starts from then on (the
// core's receiver among them) have the studio's fixed ports to themselves.
inline bool own_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags |= IFF_UP;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
  ::close(s);
  return up;
}

// Registers libvx_texture_plugin.so with `engine` through its C export under
// the runner's registrar name. The library stays loaded: the plug-in it
// makes lives until the engine shuts down.
inline bool register_texture_plugin(platform::embedding::Engine& engine) {
  void* lib = ::dlopen(VX_TEXTURE_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    ADD_FAILURE() << ::dlerror();
    return false;
  }
  auto reg = reinterpret_cast<void (*)(VxPluginRegistrarRef)>(
      ::dlsym(lib, "VxTexturePluginCApiRegisterWithRegistrar"));
  if (reg == nullptr) {
    ADD_FAILURE() << "no registration export";
    return false;
  }
  reg(engine.GetRegistrarForPlugin("VxTexturePluginCApi"));
  return true;
}

// Counts what the controller asks of the update service; answers "no
// update" without a request.
class OfflineUpdates : public app::update::DesktopUpdateService {
 public:
  void checkForUpdate(std::function<void(std::optional<app::update::DesktopUpdateInfo>)> done) override {
    ++calls;
    done(std::nullopt);
  }
  void downloadAndLaunchUpdate(const app::update::DesktopUpdateInfo&,
                               std::function<void(QString)> done) override {
    ++calls;
    done(QString());
  }
  int calls = 0;
};

// The studio's services on `messenger`: the real core client, the plug-in
// client (or `texture` when given), the stored update preference switched
// off first.
inline app::controller::StudioServices studio_services(
    platform::embedding::BinaryMessenger* messenger, std::shared_ptr<OfflineUpdates> updates,
    std::shared_ptr<app::texture::VxTexturePlatform> texture = nullptr) {
  auto prefs = std::make_shared<app::update::FileDesktopUpdatePrefs>();
  prefs->saveAutoCheck(false);
  EXPECT_FALSE(prefs->loadAutoCheck()) << "the update preference could not be stored";
  if (!texture) texture = std::make_shared<app::texture::MethodChannelVxTexture>(messenger);
  return {std::make_shared<app::client::NuvicDesktopCoreClient>(), std::move(texture),
          std::move(updates), std::move(prefs)};
}

// Runs the event loop (and `pump` on every turn, for an engine that is not
// on it) until `done` holds or `timeout` passes; `done` is asked once a
// turn, so it may take what it looks at.
inline bool loop_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                       const std::function<void()>& pump = {}) {
  bool held = done();
  if (held) return true;
  QEventLoop loop;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    if (pump) pump();
    held = done();
    if (held) loop.quit();
  });
  tick.start(2);
  QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
  loop.exec();
  return held;
}

// Forwards every call to the plug-in client and notes the ones that say
// what the compositor is to show, as "name args".
class RecordingTexture : public app::texture::VxTexturePlatform {
 public:
  explicit RecordingTexture(std::shared_ptr<app::texture::VxTexturePlatform> inner)
      : inner_(std::move(inner)) {}
  std::vector<std::string> calls;

  Op<QString> getBackendName() override { return inner_->getBackendName(); }
  Op<std::int64_t> createPreviewTexture() override { return inner_->createPreviewTexture(); }
  Op<void> disposePreviewTexture(std::int64_t id) override { return inner_->disposePreviewTexture(id); }
  Op<bool> attachLiveVideoSink(std::int64_t id) override { return inner_->attachLiveVideoSink(id); }
  Op<void> presentTestFrame(std::int64_t id, std::int64_t frame) override {
    return inner_->presentTestFrame(id, frame);
  }
  Op<void> clearSlotFrame(std::int64_t slot) override {
    calls.push_back("clearSlotFrame " + std::to_string(slot));
    return inner_->clearSlotFrame(slot);
  }
  Op<void> setWatermarkEnabled(bool on) override { return inner_->setWatermarkEnabled(on); }
  Op<void> setPrivacyShutter(bool on) override { return inner_->setPrivacyShutter(on); }
  Op<void> setMirrorHorizontal(bool on) override { return inner_->setMirrorHorizontal(on); }
  Op<void> setStudioFx(QString lut, double ev, double contrast, double saturation, double temperature,
                       double zoom) override {
    return inner_->setStudioFx(std::move(lut), ev, contrast, saturation, temperature, zoom);
  }
  Op<void> setMultiCamLayout(QString mode, std::int64_t primary, std::int64_t secondary) override {
    calls.push_back("setMultiCamLayout " + mode.toStdString() + " " + std::to_string(primary) + " " +
                    std::to_string(secondary));
    return inner_->setMultiCamLayout(std::move(mode), primary, secondary);
  }
  Op<QString> setVirtualCameraEnabled(bool on) override { return inner_->setVirtualCameraEnabled(on); }
  Op<QString> registerVirtualCameraDriver() override { return inner_->registerVirtualCameraDriver(); }
  Op<app::texture::VirtualCameraDriverStatus> getVirtualCameraDriverStatus() override {
    return inner_->getVirtualCameraDriverStatus();
  }
  Op<std::vector<app::texture::AudioOutputDevice>> listAudioOutputDevices() override {
    return inner_->listAudioOutputDevices();
  }
  Op<QString> setAudioOutputConfig(bool on, QString id, QString name) override {
    return inner_->setAudioOutputConfig(on, std::move(id), std::move(name));
  }

 private:
  std::shared_ptr<app::texture::VxTexturePlatform> inner_;
};

// The program's main: its own per-user data folder, a QApplication on the
// offscreen platform, the tests, then the exit of a process with the core
// loaded.
inline int studio_test_main(int argc, char** argv, const char* tag) {
  const auto dir = std::filesystem::temp_directory_path() /
                   (std::string("vx-") + tag + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("LOCALAPPDATA", dir.c_str(), 1);
  ::unsetenv("ProgramData");
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int rc;
  {
    PrivateRuntimeDir runtime_dir;
    auto app = std::make_unique<QApplication>(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    rc = RUN_ALL_TESTS();
    // Qt's font database lets go of fontconfig's records here, before the
    // leak check.
    app.reset();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  app::bridge::end_process_with_core_loaded(rc);
}

}  // namespace vx_test

// The core is opened with dlopen; see app/bridge/core_test_support.h.
#define VX_STUDIO_TEST_MAIN(tag)                                                       \
  extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; } \
  int main(int argc, char** argv) { return vx_test::studio_test_main(argc, argv, tag); }
