// The virtual camera as a PipeWire camera: a ring writer publishes known
// frames, vx-camera-host serves them as a Video/Source node, and two
// consumers that find the node by name (a libpipewire stream and
// GStreamer's pipewiresrc) receive them byte-exact, also after the
// session's daemons restarted under the host.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/decode/test_clips.h"
#include "plugin/ring/ring_test_support.h"
#include "tests/e2e/camera_hosts.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/desktop_process.h"
#include "tests/e2e/own_pipewire_session.h"
#include "tests/e2e/test_hives.h"
#include "tests/e2e/vcam_frames.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vx_test::ChildProcess;

class VcamPipeWireTest : public ::testing::Test {
 protected:
  void SetUp() override { StartRingAndHost(); }
  void StartRingAndHost() {
    // Only the test run's private session, never a user's own.
    const char* flag = std::getenv("VX_PIPEWIRE_RUNNING");
    if (!flag || std::string_view(flag) != "1")
      GTEST_SKIP() << "no private PipeWire session (VX_PIPEWIRE_RUNNING "
                      "unset; scripts/services/pipewire.sh starts one)";
    ASSERT_TRUE(vx_test::PipeWireSessionRunning())
        << "VX_PIPEWIRE_RUNNING=1 but the session does not answer";
    dir_ = ring_.program_data();
    ASSERT_TRUE(hives_.register_camera_server(VX_REGSVR_PATH, VX_VCAM_COM_PATH));
    writer_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{VCAM_RING_WRITER_PATH, "--fps", "60"});
    ASSERT_EQ(writer_->ReadLine(5s), "open");
    node_ = "vx-test-camera-" + std::to_string(::getpid());
    host_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        VX_CAMERA_HOST_PATH, "--pipewire", "--node-name", node_});
    ASSERT_EQ(host_->ReadLine(10s), "ready");
  }
  void TearDown() override {
    host_.reset();
    writer_.reset();
  }

  // Runs `argv` until it exits; a consumer may start before the session
  // has announced the node, so a failed run is retried a few times.
  static bool RunConsumer(const std::vector<std::string>& argv) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      ChildProcess c(argv);
      if (c.Wait() == 0) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  void ExpectKnownFrames(const fs::path& dump, std::size_t frames) {
    auto bytes = platform::decode::test::ReadAll(dump);
    const std::size_t size = 1280 * 720 * 3 / 2;
    ASSERT_EQ(bytes.size(), frames * size);
    vx_test::VcamFrameMatcher match(1280, 720, 1280, 720);
    // A read that the 60 fps writer lapped (a reader descheduled on a busy
    // machine) gives the placeholder, never a torn frame.
    std::size_t known = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      std::vector<std::uint8_t> f(bytes.begin() + i * size,
                                  bytes.begin() + (i + 1) * size);
      if (match.Match(f) >= 0)
        ++known;
      else
        EXPECT_TRUE(vx_test::IsPlaceholder(f, 1280, 720))
            << "frame " << i << " is neither a ring frame nor the placeholder";
    }
    EXPECT_GE(known, frames / 2);
  }

  plugin::ring::testing::PrivateRing ring_;
  vx_test::TestHives hives_{ring_.program_data() / "hives"};
  fs::path dir_;
  std::string node_;
  std::unique_ptr<ChildProcess> writer_, host_;
};

TEST_F(VcamPipeWireTest, AConsumerFindingTheNodeByNameGetsTheRingsFrames) {
  fs::path dump = dir_ / "consumer.nv12";
  ASSERT_TRUE(RunConsumer({VCAM_PW_CONSUMER_PATH, "--target", node_, "--frames",
                           "30", "--dump", dump.string()}));
  ExpectKnownFrames(dump, 30);
  // A name no node has finds nothing: no fallback to another camera.
  ChildProcess wrong({VCAM_PW_CONSUMER_PATH, "--target", node_ + "-missing",
                      "--frames", "1", "--timeout", "2"});
  EXPECT_NE(wrong.Wait(), 0);
}

TEST_F(VcamPipeWireTest, GStreamerPipewiresrcGetsTheSameBytes) {
  fs::path dump = dir_ / "gst.nv12";
  ASSERT_TRUE(RunConsumer({GST_LAUNCH_PATH, "-q", "pipewiresrc",
                           "target-object=" + node_, "num-buffers=10", "!",
                           "video/x-raw,format=NV12,width=1280,height=720", "!",
                           "filesink", "location=" + dump.string()}));
  ExpectKnownFrames(dump, 10);
}

// Without --node-name the node has the same name at every start, the one
// a user puts in a consumer's command line once; a second host beside it
// takes the next free one instead of a duplicate.
TEST_F(VcamPipeWireTest, HostsWithoutANameTakeTheStableNameThenTheNextFree) {
  if (std::string_view(GST_LAUNCH_PATH).empty() ||
      std::string_view(GST_LAUNCH_PATH).ends_with("NOTFOUND"))
    GTEST_SKIP() << "gst-launch-1.0 is not installed";
  ChildProcess first({VX_CAMERA_HOST_PATH, "--pipewire"});
  ASSERT_EQ(first.ReadLine(10s), "ready");
  ChildProcess second({VX_CAMERA_HOST_PATH, "--pipewire"});
  ASSERT_EQ(second.ReadLine(10s), "ready");

  fs::path dump = dir_ / "stable.nv12";
  ASSERT_TRUE(RunConsumer({GST_LAUNCH_PATH, "-q", "pipewiresrc",
                           "target-object=vantorelix-camera", "num-buffers=10",
                           "!", "video/x-raw,format=NV12,width=1280,height=720",
                           "!", "filesink", "location=" + dump.string()}));
  ExpectKnownFrames(dump, 10);
  fs::path dump2 = dir_ / "second.nv12";
  ASSERT_TRUE(RunConsumer({VCAM_PW_CONSUMER_PATH, "--target",
                           "vantorelix-camera-2", "--frames", "10", "--dump",
                           dump2.string()}));
  ExpectKnownFrames(dump2, 10);
}

// The host under a session of the test's own, which the test restarts.
class VcamPipeWireRestartTest : public VcamPipeWireTest {
 protected:
  void SetUp() override {
    const char* flag = std::getenv("VX_PIPEWIRE_RUNNING");
    if (!flag || std::string_view(flag) != "1")
      GTEST_SKIP() << "no private PipeWire session (VX_PIPEWIRE_RUNNING "
                      "unset; scripts/services/pipewire.sh starts one)";
    ASSERT_TRUE(session_.Start()) << "a second private session did not come up";
    StartRingAndHost();
  }
  void TearDown() override {
    VcamPipeWireTest::TearDown();
    session_.Stop();
  }

  // Whether the session lists a node named `name`.
  static bool NodeListed(const std::string& name) {
    const auto listing = vx_test::command_output("pw-cli ls Node 2>/dev/null");
    return listing &&
           listing->find("node.name = \"" + name + "\"") != std::string::npos;
  }

  vx_test::OwnPipeWireSession session_;
};

// The daemons stop and start again, as on an update or after a crash: the
// host stays, makes its node again under the same name, and a consumer that
// finds it by that name gets the ring's frames.
TEST_F(VcamPipeWireRestartTest,
       AfterAPipeWireRestartTheNodeIsBackAndFramesFlow) {
  ASSERT_TRUE(vx_test::wait_for([&] { return NodeListed(node_); }, 30s));
  session_.Stop();
  ASSERT_FALSE(vx_test::PipeWireSessionRunning());
  // Frames keep coming from the ring while the daemon is away.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(session_.Start()) << "the session did not come up again";
  const auto back = std::chrono::steady_clock::now();
  // The host retries every 200 ms, so the node is back within a second of
  // the daemon; the deadline is for a loaded machine.
  ASSERT_TRUE(vx_test::wait_for([&] { return NodeListed(node_); }, 30s))
      << "the node did not come back after the restart";
  std::cout << "the node was back "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - back)
                   .count()
            << " ms after the session\n";
  fs::path dump = dir_ / "after-restart.nv12";
  ASSERT_TRUE(RunConsumer({VCAM_PW_CONSUMER_PATH, "--target", node_, "--frames",
                           "30", "--dump", dump.string()}));
  ExpectKnownFrames(dump, 30);
}

}  // namespace
