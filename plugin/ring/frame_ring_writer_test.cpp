#include "plugin/ring/frame_ring_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "platform/shm/shared_memory.h"
#include "plugin/ring/ring_test_support.h"

namespace plugin::ring {
namespace {

namespace fs = std::filesystem;
using testing::make_file;
using testing::pattern_frame;
using testing::PrivateRing;
using testing::RingBytes;

constexpr std::uint32_t kW = 64, kH = 32;
constexpr std::uint32_t kNv12Bytes = kW * kH * 3 / 2;

bool write_pattern(FrameRingWriter& w, std::uint64_t n,
                   std::uint32_t size = kNv12Bytes) {
  auto bytes = pattern_frame(n, size);
  return w.WriteRingFrame(kW, kH, kW, kFrameRingPixelFormatNv12, n * 10,
                          bytes.data(), size);
}

// The ring's newest frame is write_pattern's `n`th, in slot `k`.
void ExpectLatestPatternFrame(RingBytes& bytes, std::uint32_t k, std::uint64_t n) {
  EXPECT_EQ(bytes.header().sequence, n);
  EXPECT_EQ(bytes.header().latest_slot, k);
  const FrameRingSlotHeader& s = bytes.slot(k);
  EXPECT_EQ(s.width, kW);
  EXPECT_EQ(s.height, kH);
  EXPECT_EQ(s.stride, kW);
  EXPECT_EQ(s.data_size, kNv12Bytes);
  EXPECT_EQ(s.pixel_format, 1u);
  EXPECT_EQ(s.sequence, n);
  EXPECT_EQ(s.timestamp_100ns, n * 10);
  EXPECT_TRUE(testing::is_pattern({bytes.data(k), kNv12Bytes}, n));
}

uid_t nobody_uid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

// Reads a whole file, to show it unchanged.
std::vector<char> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class FrameRingWriterTest : public ::testing::Test {
 protected:
  PrivateRing ring_;
  FrameRingWriter writer_;
};

TEST_F(FrameRingWriterTest, FramesGoToSlotsOneTwoZeroInTurn) {
  ASSERT_TRUE(writer_.OpenFrameRing());
  ASSERT_TRUE(writer_.is_file_backed());
  EXPECT_FALSE(writer_.has_event());
  RingBytes bytes(ring_.file());
  EXPECT_EQ(bytes.header().magic, kFrameRingMagic);
  EXPECT_EQ(std::memcmp(&bytes.header().magic, "CVXV", 4), 0);
  EXPECT_EQ(bytes.header().version, 1u);
  EXPECT_EQ(bytes.header().sequence, 0u);
  const std::uint32_t expected_slot[] = {1, 2, 0, 1};
  for (std::uint64_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(write_pattern(writer_, n));
    std::uint32_t k = expected_slot[n - 1];
    ExpectLatestPatternFrame(bytes, k, n);
  }
}

TEST_F(FrameRingWriterTest, RefusesEmptyOversizedAndMissingFrames) {
  ASSERT_TRUE(writer_.OpenFrameRing());
  RingBytes bytes(ring_.file());
  std::vector<std::uint8_t> big(kFrameRingSlotBytes + 1, 0x77);
  struct Case {
    const char* name;
    const std::uint8_t* data;
    std::uint32_t size;
    bool accepted;
  };
  const Case cases[] = {
      {"empty", big.data(), 0, false},
      {"one byte over", big.data(), kFrameRingSlotBytes + 1, false},
      {"no bytes", nullptr, 100, false},
      {"whole slot", big.data(), kFrameRingSlotBytes, true},
      {"one byte", big.data(), 1, true},
  };
  std::uint64_t sequence = 0;
  std::uint32_t last_size = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writer_.WriteRingFrame(kW, kH, kW, 1, 0, c.data, c.size),
              c.accepted);
    if (c.accepted) {
      ++sequence;
      last_size = c.size;
    }
    EXPECT_EQ(bytes.header().sequence, sequence);
    if (sequence != 0) {
      EXPECT_EQ(bytes.slot(bytes.header().latest_slot).data_size, last_size);
    }
  }
  // The whole-slot frame arrived whole.
  EXPECT_TRUE(bytes.slot_filled(1, kFrameRingSlotBytes, 0x77));
  writer_.CloseFrameRing();
  EXPECT_FALSE(writer_.WriteRingFrame(kW, kH, kW, 1, 0, big.data(), 1));
}

// A frame written in place is published as a copied one is, in the same
// slots and order, and the bytes returned are the slot's; a write the ring
// refuses never calls the fill.
TEST_F(FrameRingWriterTest, InPlaceWritesPublishAsCopiesDo) {
  ASSERT_TRUE(writer_.OpenFrameRing());
  RingBytes bytes(ring_.file());
  std::vector<const std::uint8_t*> outs;
  for (std::uint64_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    const std::uint32_t k = static_cast<std::uint32_t>(n % kFrameRingSlotCount);
    // The fourth lands where the first is; the fill writes over it.
    const auto pattern = pattern_frame(n, kNv12Bytes);
    int calls = 0;
    const std::uint8_t* out = writer_.WriteRingFrameInPlace(
        kW, kH, kW, kFrameRingPixelFormatNv12, n * 10, kNv12Bytes, [&](std::uint8_t* slot) {
          ++calls;
          // Nothing of the frame is visible yet.
          EXPECT_EQ(bytes.header().sequence, n - 1);
          std::memcpy(slot, pattern.data(), kNv12Bytes);
        });
    EXPECT_EQ(calls, 1);
    outs.push_back(out);
    ExpectLatestPatternFrame(bytes, k, n);
    EXPECT_EQ(std::memcmp(out, pattern.data(), kNv12Bytes), 0);
  }
  // Each slot's own bytes: the fourth frame went where the first was.
  EXPECT_NE(outs[0], outs[1]);
  EXPECT_NE(outs[1], outs[2]);
  EXPECT_NE(outs[0], outs[2]);
  EXPECT_EQ(outs[3], outs[0]);

  int calls = 0;
  const auto count = [&](std::uint8_t*) { ++calls; };
  for (std::uint32_t size : {std::uint32_t{0}, static_cast<std::uint32_t>(kFrameRingSlotBytes + 1)}) {
    EXPECT_EQ(writer_.WriteRingFrameInPlace(kW, kH, kW, 1, 0, size, count), nullptr) << size;
  }
  EXPECT_EQ(writer_.WriteRingFrameInPlace(kW, kH, kW, 1, 0, 1, {}), nullptr);
  writer_.CloseFrameRing();
  EXPECT_EQ(writer_.WriteRingFrameInPlace(kW, kH, kW, 1, 0, 1, count), nullptr);
  EXPECT_EQ(calls, 0);
}

TEST_F(FrameRingWriterTest, PrivacyEmptiesEverySlotAndOffOnlyClearsTheFlag) {
  ring_.drop_file_ring();
  ASSERT_TRUE(writer_.OpenFrameRing());
  ASSERT_TRUE(writer_.is_open());
  ASSERT_FALSE(writer_.is_file_backed());
  struct stat st {};
  ASSERT_EQ(::stat(ring_.named_path().c_str(), &st), 0);
  // Reserved whole at open, so a full tmpfs fails there and not mid-write.
  EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, kFrameRingBytes);
  RingBytes bytes(ring_.named_path());
  for (std::uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(write_pattern(writer_, n));

  writer_.SetRingPrivacy(true);
  EXPECT_EQ(bytes.header().privacy, 1u);
  EXPECT_EQ(bytes.header().sequence, 0u);
  for (std::uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(bytes.slot(k).data_size, 0u);
    EXPECT_EQ(bytes.slot(k).sequence, k == 0 ? 3u : k);  // left as it was
    EXPECT_TRUE(bytes.slot_filled(k, kNv12Bytes, 0));
  }
  // The zeros are holes, not 37.7 MB of resident pages.
  ASSERT_EQ(::stat(ring_.named_path().c_str(), &st), 0);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 64u * 1024);

  // The black frame that follows lands in slot 1 and privacy stays on.
  std::vector<std::uint8_t> black(1280 * 720 * 3 / 2, 16);
  ASSERT_TRUE(writer_.WriteRingFrame(1280, 720, 1280, 1, 0, black.data(),
                                     static_cast<std::uint32_t>(black.size())));
  EXPECT_EQ(bytes.header().sequence, 1u);
  EXPECT_EQ(bytes.header().latest_slot, 1u);
  EXPECT_EQ(bytes.header().privacy, 1u);
  EXPECT_TRUE(bytes.slot_filled(1, black.size(), 16));

  writer_.SetRingPrivacy(false);
  EXPECT_EQ(bytes.header().privacy, 0u);
  EXPECT_EQ(bytes.header().sequence, 1u);
  EXPECT_EQ(bytes.slot(0).data_size, 0u);
  EXPECT_EQ(bytes.slot(2).data_size, 0u);
  EXPECT_EQ(bytes.slot(1).data_size, black.size());
}

TEST_F(FrameRingWriterTest, ResetClearsSequenceAndPrivacyButKeepsSlots) {
  ASSERT_TRUE(writer_.OpenFrameRing());
  RingBytes bytes(ring_.file());
  ASSERT_TRUE(write_pattern(writer_, 1));
  ASSERT_TRUE(write_pattern(writer_, 2));
  bytes.header().privacy = 1;
  writer_.ResetRingSequence();
  EXPECT_EQ(bytes.header().sequence, 0u);
  EXPECT_EQ(bytes.header().privacy, 0u);
  EXPECT_EQ(bytes.header().latest_slot, 2u);
  EXPECT_EQ(bytes.slot(2).data_size, kNv12Bytes);
  EXPECT_TRUE(testing::is_pattern({bytes.data(2), kNv12Bytes}, 2));
  // Counting starts again at slot 1.
  ASSERT_TRUE(write_pattern(writer_, 9));
  EXPECT_EQ(bytes.header().latest_slot, 1u);
  EXPECT_EQ(bytes.header().sequence, 1u);
}

TEST_F(FrameRingWriterTest, OpenOverAnOldFileRewritesOnlyTheHeader) {
  make_file(ring_.file(), kFrameRingBytes, 0xAB);
  {
    RingBytes old(ring_.file());
    old.header().magic = kFrameRingMagic;
    old.header().version = 1;
    old.header().latest_slot = 2;
    old.header().sequence = 41;
    old.header().privacy = 1;
    old.slot(2).data_size = 500;
    old.slot(2).sequence = 41;
  }
  ASSERT_TRUE(writer_.OpenFrameRing());
  ASSERT_TRUE(writer_.is_file_backed());
  RingBytes bytes(ring_.file());
  EXPECT_EQ(bytes.header().sequence, 0u);
  EXPECT_EQ(bytes.header().privacy, 0u);
  EXPECT_EQ(bytes.header().latest_slot, 0u);
  EXPECT_EQ(bytes.header().reserved0, 0xABABABABu);
  EXPECT_EQ(bytes.slot(2).data_size, 500u);
  EXPECT_EQ(bytes.slot(2).sequence, 41u);
  EXPECT_EQ(bytes.slot(1).width, 0xABABABABu);
  EXPECT_TRUE(bytes.slot_filled(2, kFrameRingSlotBytes, 0xAB));
}

TEST_F(FrameRingWriterTest, CloseZeroesOnlyTheUsedBytesOnce) {
  make_file(ring_.file(), kFrameRingBytes, 0xAB);
  {
    RingBytes old(ring_.file());
    for (std::uint32_t k = 0; k < 3; ++k) old.slot(k).data_size = 0;
    old.slot(0).data_size =
        0xFFFFFFFF;  // beyond a slot: only the slot is zeroed
  }
  ASSERT_TRUE(writer_.OpenFrameRing());
  ASSERT_TRUE(write_pattern(writer_, 1, 100));
  writer_.CloseFrameRing();
  EXPECT_FALSE(writer_.is_open());
  RingBytes bytes(ring_.file());
  EXPECT_EQ(bytes.header().sequence, 0u);
  EXPECT_EQ(bytes.header().privacy, 0u);
  EXPECT_EQ(bytes.slot(1).data_size, 0u);
  EXPECT_TRUE(bytes.slot_filled(1, 100, 0));
  EXPECT_EQ(bytes.data(1)[100], 0xAB);
  EXPECT_TRUE(bytes.slot_filled(2, kFrameRingSlotBytes, 0xAB));
  EXPECT_EQ(bytes.slot(0).data_size, 0u);
  EXPECT_TRUE(bytes.slot_filled(0, kFrameRingSlotBytes, 0));
  // A second close changes nothing.
  bytes.slot(2).data_size = 7;
  writer_.CloseFrameRing();
  EXPECT_EQ(bytes.slot(2).data_size, 7u);
}

TEST_F(FrameRingWriterTest, WritesAfterAPrivacyFillTakeTheirBlocksBack) {
  ring_.drop_file_ring();
  ASSERT_TRUE(writer_.OpenFrameRing());
  writer_.SetRingPrivacy(true);
  writer_.SetRingPrivacy(false);
  for (std::uint64_t n = 1; n <= 3; ++n)
    ASSERT_TRUE(write_pattern(writer_, n, 1 << 20));
  struct stat st {};
  ASSERT_EQ(::stat(ring_.named_path().c_str(), &st), 0);
  EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, 3u << 20);
  RingBytes bytes(ring_.named_path());
  EXPECT_TRUE(testing::is_pattern({bytes.data(0), 1 << 20}, 3));
}

TEST_F(FrameRingWriterTest, OnlyTheNamedRingHasAnEventAndItIsSetOnce) {
  ASSERT_TRUE(writer_.OpenFrameRing());
  EXPECT_FALSE(writer_.has_event());
  ASSERT_TRUE(write_pattern(writer_, 1));
  EXPECT_FALSE(platform::shm::NamedEvent::open(
      platform::shm::RingEventName(ring_.name())));

  ASSERT_TRUE(writer_.OpenNamedFrameRing(ring_.name()));
  EXPECT_FALSE(writer_.is_file_backed());
  ASSERT_TRUE(writer_.has_event());
  auto event = platform::shm::NamedEvent::open(
      platform::shm::RingEventName(ring_.name()));
  ASSERT_TRUE(event);
  EXPECT_FALSE(event->is_set());
  ASSERT_TRUE(write_pattern(writer_, 1));
  ASSERT_TRUE(write_pattern(writer_, 2));
  EXPECT_TRUE(event->wait_for(std::chrono::milliseconds(0)));
  // Two writes set the auto-reset event once.
  EXPECT_FALSE(event->wait_for(std::chrono::milliseconds(0)));
}

fs::path event_path(const PrivateRing& r) {
  return "/dev/shm/sem." + platform::shm::RingEventName(r.name()).substr(1);
}

// Ending takes the named ring's name and its event's, like a named object
// that goes with its last handle: a reader keeps the ring it mapped, and
// the next writer makes a new one, which a reader opening now gets.
TEST_F(FrameRingWriterTest, EndingTheLastWriterRemovesTheNamesNotTheMappings) {
  ring_.drop_file_ring();
  {
    // A ring left by an earlier writer is ended by the one that took it.
    FrameRingWriter earlier;
    ASSERT_TRUE(earlier.OpenFrameRing());
  }
  ASSERT_TRUE(ring_.named_exists());
  ASSERT_TRUE(writer_.OpenFrameRing());
  ASSERT_TRUE(write_pattern(writer_, 1));
  RingBytes reading(ring_.named_path());
  writer_.EndFrameRing();
  EXPECT_FALSE(writer_.is_open());
  EXPECT_FALSE(ring_.named_exists());
  EXPECT_FALSE(fs::exists(event_path(ring_)));
  // Emptied as a close empties it, and still mapped.
  EXPECT_EQ(reading.header().magic, kFrameRingMagic);
  EXPECT_EQ(reading.header().sequence, 0u);

  FrameRingWriter next;
  ASSERT_TRUE(next.OpenFrameRing());
  EXPECT_TRUE(next.has_event());
  EXPECT_TRUE(fs::exists(event_path(ring_)));
  ASSERT_TRUE(write_pattern(next, 1));
  ASSERT_TRUE(write_pattern(next, 2));
  RingBytes fresh(ring_.named_path());
  ExpectLatestPatternFrame(fresh, 2, 2);
  EXPECT_EQ(reading.header().sequence, 0u);
}

// Where ending leaves the names: to a writer that still has the ring open,
// to a ring made under the name since, and the file ring always.
TEST(FrameRingWriterEndTest, LeavesTheNamesToOthersAndTheFileRing) {
  struct Case {
    const char* name;
    bool file_ring;
    // Done after the first writer opened, before it ends; may open a
    // second writer into `other`.
    std::function<void(const PrivateRing&, FrameRingWriter& other)> between;
  };
  const Case cases[] = {
      {"another writer has it open", false,
       [](const PrivateRing&, FrameRingWriter& other) {
         ASSERT_TRUE(other.OpenFrameRing());
       }},
      {"the name stands for a newer ring", false,
       [](const PrivateRing& r, FrameRingWriter& other) {
         ::shm_unlink(r.name().c_str());
         ASSERT_TRUE(other.OpenFrameRing());
         other.CloseFrameRing();
       }},
      {"the file ring", true, [](const PrivateRing&, FrameRingWriter&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateRing ring;
    if (!c.file_ring) ring.drop_file_ring();
    FrameRingWriter first, other;
    ASSERT_TRUE(first.OpenFrameRing());
    ASSERT_EQ(first.is_file_backed(), c.file_ring);
    c.between(ring, other);
    first.EndFrameRing();
    EXPECT_FALSE(first.is_open());
    if (c.file_ring) {
      EXPECT_TRUE(fs::exists(ring.file()));
      continue;
    }
    ASSERT_TRUE(ring.named_exists());
    EXPECT_TRUE(fs::exists(event_path(ring)));
    if (!other.is_open()) continue;
    // The one left writing is the one readers find, and its end takes the
    // names.
    ASSERT_TRUE(write_pattern(other, 1));
    RingBytes bytes(ring.named_path());
    ExpectLatestPatternFrame(bytes, 1, 1);
    other.EndFrameRing();
    EXPECT_FALSE(ring.named_exists());
    EXPECT_FALSE(fs::exists(event_path(ring)));
  }
}

// What the writer meets at the ring file's name, and what must hold after.
struct PlantCase {
  const char* name;
  std::function<void(const PrivateRing&)> plant;
  bool file_backed;  // false: the named ring took over
  std::function<void(const PrivateRing&)> check;
};

const fs::path kVictim = "victim.bin";

void make_victim(const PrivateRing& r) {
  make_file(r.program_data() / kVictim, 8192, 0x5A, 0644);
}
void victim_untouched(const PrivateRing& r) {
  fs::path v = r.program_data() / kVictim;
  EXPECT_EQ(read_all(v), std::vector<char>(8192, 0x5A));
  struct stat st {};
  ASSERT_EQ(::stat(v.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

const PlantCase kPlantCases[] = {
    {"symlink to another file",
     [](const PrivateRing& r) {
       make_victim(r);
       fs::create_directories(r.folder());
       fs::create_symlink(r.program_data() / kVictim, r.file());
     },
     false, victim_untouched},
    {"dangling symlink",
     [](const PrivateRing& r) {
       fs::create_directories(r.folder());
       fs::create_symlink(r.program_data() / "nowhere.bin", r.file());
     },
     false,
     [](const PrivateRing& r) {
       EXPECT_FALSE(fs::exists(r.program_data() / "nowhere.bin"));
     }},
    {"another user's file",
     [](const PrivateRing& r) {
       make_file(r.file(), 8192, 0x5A, 0644);
       ASSERT_EQ(::chown(r.file().c_str(), nobody_uid(), nobody_uid()), 0);
     },
     false,
     [](const PrivateRing& r) {
       EXPECT_EQ(read_all(r.file()), std::vector<char>(8192, 0x5A));
       struct stat st {};
       ASSERT_EQ(::stat(r.file().c_str(), &st), 0);
       EXPECT_EQ(st.st_mode & 07777, 0644u);
     }},
    {"second link to another file",
     [](const PrivateRing& r) {
       make_victim(r);
       fs::create_directories(r.folder());
       fs::create_hard_link(r.program_data() / kVictim, r.file());
     },
     false, victim_untouched},
    {"fifo",
     [](const PrivateRing& r) {
       fs::create_directories(r.folder());
       ASSERT_EQ(::mkfifo(r.file().c_str(), 0600), 0);
     },
     false, [](const PrivateRing&) {}},
    {"own file open to others",
     [](const PrivateRing& r) {
       make_file(r.file(), kFrameRingBytes, 0, 0666);
     },
     true,
     [](const PrivateRing& r) {
       struct stat st {};
       ASSERT_EQ(::stat(r.file().c_str(), &st), 0);
       EXPECT_EQ(st.st_mode & 07777, 0600u);
     }},
    {"own short file",
     [](const PrivateRing& r) { make_file(r.file(), 1000, 0x11); }, true,
     [](const PrivateRing& r) {
       EXPECT_EQ(fs::file_size(r.file()), kFrameRingBytes);
       RingBytes bytes(r.file());
       EXPECT_EQ(bytes.header().magic, kFrameRingMagic);
       EXPECT_EQ(bytes.data(0)[0], 0x11);  // old bytes stay
       EXPECT_EQ(bytes.data(2)[0], 0);
     }},
    {"own file with another magic",
     [](const PrivateRing& r) { make_file(r.file(), kFrameRingBytes, 0x22); },
     true,
     [](const PrivateRing& r) {
       RingBytes bytes(r.file());
       EXPECT_EQ(bytes.header().magic, kFrameRingMagic);
       EXPECT_EQ(bytes.header().version, 1u);
       EXPECT_EQ(bytes.header().sequence, 0u);
       EXPECT_EQ(bytes.header().privacy, 0u);
     }},
    {"nothing there", [](const PrivateRing&) {}, true,
     [](const PrivateRing& r) {
       struct stat st {};
       ASSERT_EQ(::stat(r.file().c_str(), &st), 0);
       EXPECT_EQ(st.st_mode & 07777, 0600u);
       EXPECT_EQ(st.st_uid, ::geteuid());
     }},
};

TEST(FrameRingWriterPlantTest, UsesOnlyItsOwnRingFile) {
  for (const PlantCase& c : kPlantCases) {
    SCOPED_TRACE(c.name);
    PrivateRing ring;
    c.plant(ring);
    FrameRingWriter writer;
    ASSERT_TRUE(writer.OpenFrameRing());
    EXPECT_EQ(writer.is_file_backed(), c.file_backed);
    EXPECT_EQ(ring.named_exists(), !c.file_backed);
    c.check(ring);
    EXPECT_TRUE(write_pattern(writer, 1));
  }
}

TEST(FrameRingWriterPlantTest, RefusesANamedRingOfAnotherUser) {
  PrivateRing ring;
  ring.drop_file_ring();
  int fd = ::shm_open(ring.name().c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchown(fd, nobody_uid(), nobody_uid()), 0);
  ::close(fd);
  FrameRingWriter writer;
  EXPECT_FALSE(writer.OpenFrameRing());
  EXPECT_FALSE(writer.is_open());
  EXPECT_EQ(fs::file_size(ring.named_path()), 0u);
}

// Runs `body` in a child with a mount namespace of its own, where `body` may
// mount small file systems; returns the child's wait status, or -1 when the
// namespace cannot be had (not root).
int in_mount_namespace(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(125);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 125) return -1;
  return status;
}

bool mount_tmpfs(const fs::path& at, std::size_t bytes) {
  std::string opts = fmt::format("size={}", bytes);
  return ::mount("tmpfs", at.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

// Fills the file system under `dir` until it has no block left.
void fill_up(const fs::path& dir) {
  int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::uint8_t> block(1 << 16, 1);
  while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
  }
  if (fd >= 0) ::close(fd);
}

TEST(FrameRingWriterFullTest, AFullFileSystemFailsAtOpenNotMidWrite) {
  PrivateRing ring;
  fs::create_directories(ring.folder());
  // Too small for the ring: the file ring fails to reserve, then the named
  // ring does too, and the open fails with nothing open.
  int status = in_mount_namespace([&] {
    if (!mount_tmpfs(ring.folder(), 16 << 20) ||
        !mount_tmpfs("/dev/shm", 16 << 20))
      return 3;
    FrameRingWriter writer;
    if (writer.OpenFrameRing()) return 1;
    return writer.is_open() ? 2 : 0;
  });
  if (status == -1) GTEST_SKIP() << "no mount namespace here";
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Room for the ring: after a privacy fill freed its pages and something
  // else took them, a frame is refused instead of raising SIGBUS.
  status = in_mount_namespace([&] {
    if (!mount_tmpfs(ring.folder(), kFrameRingBytes + (1 << 20))) return 3;
    FrameRingWriter writer;
    if (!writer.OpenFrameRing() || !writer.is_file_backed()) return 4;
    if (!write_pattern(writer, 1, 1 << 20)) return 5;
    writer.SetRingPrivacy(true);
    fill_up(ring.folder());
    if (write_pattern(writer, 2, 1 << 20)) return 6;
    // Once there is room again, frames go through.
    fs::remove(ring.folder() / "filler");
    return write_pattern(writer, 3, 1 << 20) ? 0 : 7;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace plugin::ring
