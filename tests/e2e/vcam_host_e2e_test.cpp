// The picture road's last stretch, in separate processes: a ring writer
// publishes known frames, vx-camera-host loads the camera server through
// the registry and writes what its samples carry as Y4M, and the test
// compares every frame.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/registry/registry_hive.h"
#include "plugin/ring/ring_test_support.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/test_hives.h"
#include "tests/e2e/vcam_frames.h"
#include "tests/e2e/y4m_frames.h"
#include "vcam/server/server_keys.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vx_test::ChildProcess;

// A registered camera server in the test's own hives and ring.
class VcamHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hives_.register_camera_server(VX_REGSVR_PATH, VX_VCAM_COM_PATH));
  }

  std::unique_ptr<ChildProcess> StartWriter(std::uint32_t w, std::uint32_t h) {
    auto writer = std::make_unique<ChildProcess>(std::vector<std::string>{
        VCAM_RING_WRITER_PATH, "--width", std::to_string(w), "--height",
        std::to_string(h), "--fps", "60"});
    EXPECT_EQ(writer->ReadLine(5s), "open");
    return writer;
  }

  // Starts the host with its Y4M on stdout and reads the header.
  std::unique_ptr<ChildProcess> StartHost(std::uint32_t w, std::uint32_t h) {
    auto host = std::make_unique<ChildProcess>(std::vector<std::string>{
        VX_CAMERA_HOST_PATH, "--y4m", "-", "--format",
        std::to_string(w) + "x" + std::to_string(h) + "@30"});
    auto header = host->ReadLine(10s);
    EXPECT_EQ(header, "YUV4MPEG2 W" + std::to_string(w) + " H" +
                          std::to_string(h) + " F30:1 Ip A1:1 C420mpeg2");
    return host;
  }

  std::vector<std::uint8_t> NextFrame(ChildProcess& host, std::uint32_t w,
                                      std::uint32_t h) {
    return vx_test::NextY4mFrame(host, w, h);
  }

  // Reads frames until `pred` holds (at most `limit`), then `then` more,
  // all of which must hold it too.
  // With `or_placeholder` the later frames may also be the placeholder (a
  // ring copy the writer overtook).
  template <class Pred>
  void ExpectSettlesOn(ChildProcess& host, std::uint32_t w, std::uint32_t h,
                       Pred pred, int limit, int then, const char* what,
                       bool or_placeholder = false) {
    int n = 0;
    while (n < limit && !pred(NextFrame(host, w, h))) ++n;
    ASSERT_LT(n, limit) << "never saw " << what;
    for (int i = 0; i < then; ++i) {
      auto f = NextFrame(host, w, h);
      ASSERT_TRUE(pred(f) ||
                  (or_placeholder && vx_test::IsPlaceholder(f, w, h)))
          << what << " frame " << i;
    }
  }

  plugin::ring::testing::PrivateRing ring_;
  vx_test::TestHives hives_{ring_.program_data() / "hives"};
};

TEST_F(VcamHostTest, FramesArriveExactThenSlateThenPlaceholder) {
  auto writer = StartWriter(1280, 720);
  auto host = StartHost(1280, 720);
  vx_test::VcamFrameMatcher match(1280, 720, 1280, 720);
  int seen[vx_test::kVcamSeeds] = {};
  // A copy the writer overtook (a host stalled for two of the writer's
  // frames) is shown as the placeholder, never as a torn frame.
  int placeholders = 0;
  for (int i = 0; i < 30; ++i) {
    auto f = NextFrame(*host, 1280, 720);
    int seed = match.Match(f);
    if (seed < 0 && vx_test::IsPlaceholder(f, 1280, 720)) {
      ++placeholders;
      continue;
    }
    ASSERT_GE(seed, 0) << "frame " << i << " is none of the ring's";
    ++seen[seed];
  }
  EXPECT_LE(placeholders, 10);
  int distinct = 0;
  for (int s : seen) distinct += s > 0;
  EXPECT_GE(distinct, 2);  // the host follows the writer, not one frame

  ASSERT_TRUE(writer->Send("privacy on"));
  ASSERT_EQ(writer->ReadLine(5s), "privacy on");
  ExpectSettlesOn(
      *host, 1280, 720,
      [](const auto& f) { return vx_test::IsSlate(f, 1280, 720); }, 10, 10,
      "the slate");
  ASSERT_TRUE(writer->Send("privacy off"));
  ASSERT_EQ(writer->ReadLine(5s), "privacy off");
  ExpectSettlesOn(
      *host, 1280, 720, [&](const auto& f) { return match.Match(f) >= 0; }, 10,
      10, "ring frames again", true);
  ASSERT_TRUE(writer->Send("close"));
  ASSERT_EQ(writer->ReadLine(5s), "close");
  ExpectSettlesOn(
      *host, 1280, 720,
      [](const auto& f) { return vx_test::IsPlaceholder(f, 1280, 720); }, 10,
      10, "the placeholder");
  EXPECT_EQ(host->Stop(), 0);
  EXPECT_EQ(writer->Stop(), 0);
}

TEST_F(VcamHostTest, FramesAreScaledByNearestNeighbourTo1080p) {
  auto writer = StartWriter(1280, 720);
  auto host = StartHost(1920, 1080);
  vx_test::VcamFrameMatcher match(1280, 720, 1920, 1080);
  for (int i = 0; i < 20; ++i) {
    auto f = NextFrame(*host, 1920, 1080);
    ASSERT_TRUE(match.Match(f) >= 0 || vx_test::IsPlaceholder(f, 1920, 1080))
        << "frame " << i;
  }
  EXPECT_EQ(host->Stop(), 0);
}

TEST_F(VcamHostTest, AHostStartedFirstPicksTheRingUpLater) {
  auto host = StartHost(1280, 720);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(vx_test::IsPlaceholder(NextFrame(*host, 1280, 720), 1280, 720));
  auto writer = StartWriter(1280, 720);
  vx_test::VcamFrameMatcher match(1280, 720, 1280, 720);
  ExpectSettlesOn(
      *host, 1280, 720, [&](const auto& f) { return match.Match(f) >= 0; }, 5,
      10, "the ring's frames", true);
}

TEST_F(VcamHostTest, TheHostRefusesAServerItCannotTrust) {
  // A machine hive others may write to could name any library.
  ASSERT_EQ(::chmod(hives_.machine().c_str(), 0777), 0);
  ChildProcess host({VX_CAMERA_HOST_PATH, "--frames", "1"});
  EXPECT_EQ(host.Wait(), 1);
  ASSERT_EQ(::chmod(hives_.machine().c_str(), 0755), 0);
  // Nor anything but an absolute path to a regular file.
  const auto hive = platform::registry::RegistryHive::machine();
  for (std::string path : {std::string("libvx_vcam_com.so"),
                           fs::path(VX_VCAM_COM_PATH).parent_path().string()}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(hive.write_key(vantorelix::winmf::ServerKeyPath(),
                               {{"", path}, {"ThreadingModel", "Both"}}));
    ChildProcess refused({VX_CAMERA_HOST_PATH, "--frames", "1"});
    EXPECT_EQ(refused.Wait(), 1);
  }
  ASSERT_TRUE(hive.write_key(vantorelix::winmf::ServerKeyPath(),
                             {{"", VX_VCAM_COM_PATH}}));
  ChildProcess accepted({VX_CAMERA_HOST_PATH, "--frames", "1"});
  EXPECT_EQ(accepted.Wait(), 0);
}

// What may lie between the hive's entry and the library it names; every
// one but the sound one must be refused before the library's constructor
// can run.
struct LibraryPlace {
  const char* name;
  // Changes the tree (`top` holding real/libmark.so) and returns the path
  // to register.
  std::function<fs::path(const fs::path& top)> spoil;
  bool loads;
};

uid_t NobodyUid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

TEST_F(VcamHostTest, TheHostLoadsOnlyALibraryNobodyElseCouldHaveChanged) {
  const auto lib = [](const fs::path& top) { return top / "real/libmark.so"; };
  const LibraryPlace cases[] = {
      {"sound", lib, true},
      {"library writable by others",
       [&](const fs::path& top) {
         fs::permissions(lib(top), fs::perms::others_write,
                         fs::perm_options::add);
         return lib(top);
       },
       false},
      {"library writable by its group",
       [&](const fs::path& top) {
         fs::permissions(lib(top), fs::perms::group_write,
                         fs::perm_options::add);
         return lib(top);
       },
       false},
      {"library of another user",
       [&](const fs::path& top) {
         EXPECT_EQ(::chown(lib(top).c_str(), NobodyUid(), 0), 0);
         return lib(top);
       },
       false},
      {"in a folder others can write",
       [&](const fs::path& top) {
         fs::permissions(top / "real", fs::perms::all);
         return lib(top);
       },
       false},
      {"in a sticky folder others can write",
       [&](const fs::path& top) {
         fs::permissions(top / "real", fs::perms::all | fs::perms::sticky_bit);
         return lib(top);
       },
       true},
      {"in a sticky folder of another user",
       [&](const fs::path& top) {
         fs::permissions(top / "real", fs::perms::all | fs::perms::sticky_bit);
         EXPECT_EQ(::chown((top / "real").c_str(), NobodyUid(), 0), 0);
         return lib(top);
       },
       false},
      {"in a folder of another user",
       [&](const fs::path& top) {
         EXPECT_EQ(::chown((top / "real").c_str(), NobodyUid(), 0), 0);
         return lib(top);
       },
       false},
      {"below a folder others can write",
       [&](const fs::path& top) {
         fs::permissions(top, fs::perms::all);
         return lib(top);
       },
       false},
      {"a symlink to the library",
       [&](const fs::path& top) {
         fs::create_symlink(lib(top), top / "real/link.so");
         return top / "real/link.so";
       },
       false},
      {"a symlinked folder on the way",
       [&](const fs::path& top) {
         fs::create_directory_symlink(top / "real", top / "link");
         return top / "link/libmark.so";
       },
       false},
  };
  const fs::path mark = ring_.program_data() / "loaded";
  ::setenv("VX_TEST_LOAD_MARK", mark.c_str(), 1);
  const fs::path top = fs::path(VX_CLOSED_TEST_DIR) /
                       ("host-trust." + std::to_string(::getpid()));
  const auto hive = platform::registry::RegistryHive::machine();
  for (const LibraryPlace& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(top);
    fs::create_directories(top / "real");
    fs::permissions(top, fs::perms::owner_all | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    fs::permissions(top / "real", fs::status(top).permissions());
    fs::copy_file(VX_LOAD_MARK_PATH, lib(top));
    fs::permissions(lib(top), fs::status(top).permissions());
    fs::remove(mark);
    const fs::path path = c.spoil(top);
    ASSERT_TRUE(
        hive.write_key(vantorelix::winmf::ServerKeyPath(),
                       {{"", path.string()}, {"ThreadingModel", "Both"}}));
    // Loaded or not, the mark library is no camera server.
    ChildProcess host({VX_CAMERA_HOST_PATH, "--frames", "1"});
    EXPECT_EQ(host.Wait(), 1);
    EXPECT_EQ(fs::exists(mark), c.loads);
  }
  fs::remove_all(top);
  ::unsetenv("VX_TEST_LOAD_MARK");
}

}  // namespace
