// The plug-in with the real virtual camera host, through the method channel:
// the texts of hosts that cannot serve, and (as root, on the run's private
// PipeWire session, in system folders of the test's own) the set-up, the
// camera host process serving what the plug-in writes into the ring, and
// that process ending on stop and with the plug-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/fake_endpoints.h"
#include "platform/decode/test_clips.h"
#include "platform/elevate/setup_test_support.h"
#include "platform/embedding/headless_engine.h"
#include "platform/registry/registry_hive.h"
#include "plugin/plugin_test_support.h"
#include "plugin/ring/ring_test_support.h"
#include "plugin/vcam_host/virtual_camera_host.h"
#include "plugin/vx_texture_plugin.h"
#include "tests/e2e/camera_hosts.h"
#include "tests/e2e/child_process.h"
#include "vcam/server/server_keys.h"

namespace vx_texture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::embedding::EncodableValue;
using platform::embedding::HeadlessEngine;
using platform::embedding::MethodChannel;
using testing::FakeCore;
using testing::map;
using testing::ok;
using testing::Reply;

const std::string kUnsupported = "Windows 11 MFCreateVirtualCamera unavailable on this OS.";
const std::string kSetupRequired = "One-time Virtual Camera driver setup required.";
const std::string kUpToDate = "Virtual Camera driver up to date.";
const std::string kOneTimeSetup =
    "One-time setup required: click 'Register Virtual Cam (Admin)' to expose Vantorelix Camera "
    "in Chrome/OBS/Zoom.";
const std::string kActive =
    "Vantorelix Camera active in Windows 11 (visible in Chrome, Zoom, OBS, Teams)";
const std::string kRegisteredActive =
    "Vantorelix Camera registered & active in Windows 11 (visible in Chrome, OBS, Zoom, Teams)!";
const std::string kStopped = "Vantorelix Camera stopped";

EncodableValue status(bool supported, bool installed, bool update, const std::string& message) {
  return map({{"supported", supported},
              {"installed", installed},
              {"updateRequired", update},
              {"message", message}});
}

bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The plug-in on the headless engine with the fake core, fake audio and a
// camera host of the test's choice; its own ring and hives.
class PluginCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vx-plugin-vcam.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::setenv(platform::registry::MACHINE_HIVE_ENV, (root_ / "machine").c_str(), 1);
    ::setenv(platform::registry::USER_HIVE_ENV, (root_ / "user").c_str(), 1);
  }
  void TearDown() override {
    channel_.reset();
    engine_.reset();
    ::unsetenv(platform::registry::MACHINE_HIVE_ENV);
    ::unsetenv(platform::registry::USER_HIVE_ENV);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Null: the host the product builds for itself.
  void Attach(std::unique_ptr<VirtualCameraControl> host) {
    channel_.reset();
    engine_.reset();
    engine_ = std::make_unique<HeadlessEngine>(false);
    channel_ = std::make_unique<MethodChannel>(engine_->messenger(), kTextureChannelName);
    VxTexturePluginOptions options;
    options.intake.core_module = "libvx_fake_core.so";
    options.audio_endpoints = std::make_shared<platform::audio::FakeEndpoints>(
        std::vector<std::shared_ptr<platform::audio::FakeDevice>>{});
    options.virtual_camera = std::move(host);
    auto ref = engine_->engine().GetRegistrarForPlugin(kPluginName);
    VxTexturePlugin::AttachToRegistrar(
        platform::embedding::PluginRegistrarManager::GetInstance()->GetRegistrar(ref),
        std::move(options));
  }

  Reply call(const std::string& method, EncodableValue args = {}) {
    return testing::CallMethod(*engine_, *channel_, method, std::move(args), 60s);
  }
  Reply enable(bool on) { return call("setVirtualCameraEnabled", map({{"enabled", on}})); }

  fs::path root_;
  plugin::ring::testing::PrivateRing ring_;
  FakeCore core_{VX_FAKE_CORE_PATH};
  std::unique_ptr<HeadlessEngine> engine_;
  std::unique_ptr<MethodChannel> channel_;
};

TEST_F(PluginCameraTest, HostsThatCannotServeAnswerTheirTexts) {
  const fs::path bare = root_ / "bare";  // no server beside the "executable"
  const fs::path shipped = root_ / "shipped";
  fs::create_directories(bare);
  fs::create_directories(shipped);
  std::ofstream(shipped / kShippedServerName) << "server";
  std::ofstream(shipped / kRegistrationToolName) << "tool";
  std::ofstream(root_ / "pkexec") << "#!/bin/sh\nexit 126\n";
  fs::permissions(root_ / "pkexec", fs::perms::owner_all);
  const fs::path registered_elsewhere = root_ / "gone" / kShippedServerName;

  struct Row {
    const char* what;
    std::string api_library;
    fs::path executable_dir;
    bool register_missing_file;  // a key whose file the camera host cannot find
    EncodableValue want_status;
    std::string want_enable, want_register;
  };
  const std::string api = platform::camera::API_LIBRARY;
  const Row rows[] = {
      {"a library without the camera entry", "libm.so.6", bare, false,
       status(false, false, false, kUnsupported),
       "Windows 10 detected \xE2\x80\x94 install DirectShow fallback (vx_dshow_vcam.dll)",
       "vx_vcam_com.dll not found next to vantorelix_desktop.exe."},
      {"nothing registered, no server shipped", api, bare, false,
       status(true, false, true, kSetupRequired), kOneTimeSetup,
       "vx_vcam_com.dll not found next to vantorelix_desktop.exe."},
      {"the prompt dismissed", api, shipped, false, status(true, false, true, kSetupRequired),
       kOneTimeSetup, "Admin UAC prompt cancelled \xE2\x80\x94 Virtual Camera not registered yet."},
      {"registered, but the camera host finds no server", api, shipped, true,
       status(true, false, true, kSetupRequired), "MFCreateVirtualCamera HRESULT 0x80004005",
       "Admin UAC prompt cancelled \xE2\x80\x94 Virtual Camera not registered yet."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(root_ / "machine");
    if (r.register_missing_file) {
      ASSERT_TRUE(platform::registry::RegistryHive::machine().write_key(
          vantorelix::winmf::ServerKeyPath(), {{"", registered_elsewhere.string()}}));
    }
    VirtualCameraHostSettings s;
    s.api_library = r.api_library;
    s.executable_dir = r.executable_dir;
    s.setup.launcher = platform::elevate::Launcher::Pkexec;
    s.setup.pkexec = (root_ / "pkexec").string();
    Attach(std::make_unique<VirtualCameraHost>(s));
    EXPECT_EQ(call("getVirtualCameraDriverStatus"), ok(r.want_status));
    EXPECT_EQ(enable(true), ok(r.want_enable));
    EXPECT_EQ(call("registerVirtualCameraDriver"), ok(r.want_register));
    EXPECT_EQ(enable(false), ok(kStopped));
    EXPECT_TRUE(vx_test::camera_host_children().empty());
  }
}

// The product's own host: libvx_camera.so, vx-camera-host, the server and
// vx-regsvr beside the program in build/bin; the set-up run directly.
TEST_F(PluginCameraTest, InstallStartServeAndStop) {
  if (::geteuid() != 0) GTEST_SKIP() << "the set-up runs directly as root";
  const char* pw = std::getenv("VX_PIPEWIRE_RUNNING");
  if (!pw || std::string(pw) != "1")
    GTEST_SKIP() << "no private PipeWire session (scripts/services/pipewire.sh starts one)";
  // The set-up registers in the fixed machine hive, and the host reads it.
  if (!platform::elevate::testing::InOwnSystemFolders()) return;
  ::unsetenv(platform::registry::MACHINE_HIVE_ENV);
  const fs::path clip = root_ / "clip.h264";
  using platform::decode::VideoCodec;
  namespace t = platform::decode::test;
  // At the camera's own size, so the camera copies the ring's picture as it is.
  ASSERT_TRUE(t::MakeLosslessClip(VideoCodec::H264, 1280, 720, 4, clip));
  const auto units = t::SplitAtDelimiters(t::ReadAll(clip), VideoCodec::H264);
  ASSERT_EQ(units.size(), 4u);

  Attach(nullptr);
  EXPECT_EQ(call("getVirtualCameraDriverStatus"),
            ok(status(true, false, true, kSetupRequired)));
  EXPECT_EQ(enable(true), ok(kOneTimeSetup));
  EXPECT_TRUE(vx_test::camera_host_children().empty());
  ASSERT_EQ(call("attachLiveVideoSink", map({{"textureId", 1}})), ok(true));

  // A phone streams through the set-up: the ring is reopened beside the
  // slot threads' writes.
  std::atomic<bool> stop{false};
  std::thread phone([&] {
    for (std::uint64_t i = 0; !stop.load(); ++i) {
      const auto& u = units[i % units.size()];
      core_.deliver(0, u.data(), u.size(), 1, i % units.size() == 0, 1000 + i);
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_EQ(call("registerVirtualCameraDriver"), ok(kRegisteredActive));
  stop.store(true);
  phone.join();
  auto hosts = vx_test::camera_host_children();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(call("getVirtualCameraDriverStatus"), ok(status(true, true, false, kUpToDate)));

  // Once the slot has drained, the ring keeps its last picture.
  std::uint64_t sequence = 0;
  auto steady_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::PollEngine(*engine_, [&] {
    plugin::ring::testing::RingBytes bytes(ring_.file());
    const std::uint64_t now = bytes.header().sequence;
    if (now != sequence || now == 0) {
      sequence = now;
      steady_since = std::chrono::steady_clock::now();
    }
    return now > 0 && std::chrono::steady_clock::now() - steady_since > 300ms;
  }));
  std::vector<std::uint8_t> published(kCanvasBytes);
  {
    plugin::ring::testing::RingBytes bytes(ring_.file());
    ASSERT_EQ(bytes.slot(bytes.header().latest_slot).data_size, kCanvasBytes);
    std::memcpy(published.data(), bytes.data(bytes.header().latest_slot), kCanvasBytes);
  }

  // A camera consumer of the host's node gets that picture.
  const fs::path dump = root_ / "camera.nv12";
  std::string node;
  ASSERT_TRUE(testing::PollEngine(*engine_, [&] {
    node = vx_test::camera_node_of(hosts[0]).value_or("");
    return !node.empty();
  }));
  bool consumed = false;
  for (int attempt = 0; attempt < 5 && !consumed; ++attempt) {
    vx_test::ChildProcess consumer({VCAM_PW_CONSUMER_PATH, "--target", node, "--frames", "3",
                                    "--dump", dump.string(), "--timeout", "10"});
    consumed = consumer.Wait() == 0;
    if (!consumed) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(consumed);
  const auto frames = t::ReadAll(dump);
  ASSERT_EQ(frames.size(), 3 * kCanvasBytes);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::equal(published.begin(), published.end(), frames.begin() + i * kCanvasBytes))
        << "frame " << i;
  }

  // Enabling again replaces the host; disabling ends it.
  EXPECT_EQ(enable(true), ok(kActive));
  EXPECT_TRUE(Gone(hosts[0]));
  const auto replaced = vx_test::camera_host_children();
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(enable(false), ok(kStopped));
  EXPECT_TRUE(Gone(replaced[0]));
  EXPECT_TRUE(vx_test::camera_host_children().empty());

  // The camera ends with the plug-in.
  EXPECT_EQ(enable(true), ok(kActive));
  const auto last = vx_test::camera_host_children();
  ASSERT_EQ(last.size(), 1u);
  engine_->engine().Shutdown();
  EXPECT_TRUE(Gone(last[0]));
}

}  // namespace
}  // namespace vx_texture
