/*
 * Checks the shared-memory calls against the real file system and a named event. One test plants a
 * different object under the same path for each case and compares the error kind, one frees part
 * of a mapped file and reserves it again, and one follows an event through signals and waits. Each
 * test gets a fresh folder.
 */
#include "platform/shm/shared_memory.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

namespace platform::shm {
namespace {

namespace fs = std::filesystem;
using K = ShmError::Kind;

class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vx-shm.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The process id keeps test programs that run at the same time from sharing one event.
    name_ = fmt::format("/vx-shm-test.{}", ::getpid());
  }
  void TearDown() override {
    ::sem_unlink(name_.c_str());
    fs::remove_all(dir_);
  }
  void make(const fs::path& p, std::size_t size, mode_t mode = 0600) {
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  fs::path dir_;
  std::string name_;
};

TEST_F(SharedMemoryTest, ReaderAcceptsOnlyAWholeObjectOfItsOwnUser) {
  const fs::path ring = dir_ / "ring";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::optional<K> error;
  };
  const Case cases[] = {
      {"missing", [] {}, K::Missing},
      {"symlink",
       [&] {
         make(dir_ / "other", 4096);
         fs::create_symlink(dir_ / "other", ring);
       },
       K::Symlink},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(ring.c_str(), 0600), 0); },
       K::NotRegular},
      {"short", [&] { make(ring, 4095); }, K::TooShort},
      {"another user's",
       [&] {
         // The size is right here, so only the owner can cause the rejection. Giving a file away
         // needs privilege on Linux, so this case has to run as root or with CAP_CHOWN.
         make(ring, 4096);
         const passwd* pw = ::getpwnam("nobody");
         ASSERT_EQ(::chown(ring.c_str(), pw ? pw->pw_uid : 65534, 0), 0);
       },
       K::OtherOwner},
      {"whole", [&] { make(ring, 4096); }, std::nullopt},
      {"longer", [&] { make(ring, 8192); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs the path free: mkfifo would fail on a leftover, and make() would write
    // through a leftover symlink. Removing an absent path is no error.
    fs::remove(ring);
    fs::remove(dir_ / "other");
    c.plant();
    auto fd = open_for_reading(Backing::File, ring.string(), 4096);
    if (c.error) {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().kind, *c.error) << to_text(fd.error());
    } else {
      ASSERT_TRUE(fd) << to_text(fd.error());
    }
  }
}

TEST_F(SharedMemoryTest, PunchedHoleReadsZeroAndHoldsNoBlocks) {
  const fs::path p = dir_ / "ring";
  auto fd = open_for_writing(Backing::File, p.string(), 1 << 20);
  ASSERT_TRUE(fd) << to_text(fd.error());
  auto view = MappedView::map(fd->get(), 1 << 20, true);
  ASSERT_TRUE(view);
  std::memset(view->data(), 0x33, 1 << 20);
  // The hole starts inside a block: byte 99 has to survive, the rest of that block is zeroed, and
  // only whole blocks can be given back.
  ASSERT_EQ(punch_hole(fd->get(), 100, (1 << 20) - 100), 0);
  EXPECT_EQ(view->data()[99], std::byte{0x33});
  // A step below 4096 cannot jump over a 4 KiB page, and its offset within the page shifts each
  // time.
  for (std::size_t i = 100; i < (1 << 20); i += 4093)
    ASSERT_EQ(view->data()[i], std::byte{0}) << i;
  struct stat st {};
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  // st_blocks counts units of 512 bytes, so the reserved megabyte below needs at least 2048 of
  // them.
  EXPECT_LT(st.st_blocks * 512, 64 * 1024);
  ASSERT_EQ(reserve_range(fd->get(), 0, 1 << 20), 0);
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_GE(st.st_blocks * 512, 1 << 20);
}

TEST_F(SharedMemoryTest, EventIsSetOnceAndTakenByOneWait) {
  EXPECT_EQ(NamedEvent::open(name_).error().kind, K::Missing);
  auto writer = NamedEvent::create(name_);
  ASSERT_TRUE(writer) << to_text(writer.error());
  auto reader = NamedEvent::open(name_);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->wait_for(std::chrono::milliseconds(0)));
  writer->signal();
  // The second signal must not add up: one wait takes both.
  writer->signal();
  EXPECT_TRUE(reader->is_set());
  EXPECT_TRUE(reader->wait_for(std::chrono::milliseconds(0)));
  EXPECT_FALSE(reader->is_set());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(reader->wait_for(std::chrono::milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0,
            std::chrono::milliseconds(20));
  // Opening it again does not clear it.
  writer->signal();
  auto again = NamedEvent::create(name_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(reader->wait_for(std::chrono::milliseconds(1000)));
}

}  // namespace
}  // namespace platform::shm
