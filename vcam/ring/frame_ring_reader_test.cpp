/*
 * Tests the ring reader, from single changed header fields up to a writer running at full speed in
 * another process. The fixture tests read a ring laid out by hand or filled by the real writer.
 * The event tests plant objects at the semaphore's path and compare snapshots to show whether they
 * were touched. The race tests tie each frame's bytes to its number, so a copy mixed from two
 * frames shows. Tests that hand files to another user need the privilege to change owners.
 */
#include "vcam/ring/frame_ring_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/shm/ring_path.h"
#include "plugin/ring/frame_ring_writer.h"
#include "plugin/ring/ring_test_support.h"

namespace vcam::ring {
namespace {

using plugin::ring::FrameRingSlotHeader;
using plugin::ring::FrameRingWriter;
using plugin::ring::IsWholeRingCopy;
using plugin::ring::kFrameRingBytes;
using plugin::ring::kFrameRingMagic;
using plugin::ring::kFrameRingSlotBytes;
using plugin::ring::testing::is_pattern;
using plugin::ring::testing::make_file;
using plugin::ring::testing::pattern_frame;
using plugin::ring::testing::PrivateRing;
using plugin::ring::testing::RingBytes;

// Bytes in a small test frame. It need not follow from the 64 by 32 in the slot headers, since the
// reader checks data_size alone.
constexpr std::uint32_t kSmall = 4096;

class FrameRingReaderTest : public ::testing::Test {
 protected:
  // A valid file ring made by hand: frame 5 in slot 2, frame 4 in slot 1.
  void make_ring_file() {
    make_file(ring_.file(), kFrameRingBytes, 0);
    RingBytes b(ring_.file());
    b.header().magic = kFrameRingMagic;
    b.header().version = 1;
    b.header().sequence = 5;
    b.header().latest_slot = 2;
    // k + 3 puts frame 4 in slot 1 and frame 5 in slot 2. The ring's sequence 5 then agrees with
    // slot 2, while slot 1 stays a valid older frame for the case that steps back to it.
    for (std::uint32_t k : {1u, 2u}) {
      std::uint64_t n = k + 3;
      auto frame = pattern_frame(n, kSmall);
      std::memcpy(b.data(k), frame.data(), kSmall);
      b.slot(k) = FrameRingSlotHeader{};
      b.slot(k).width = 64;
      b.slot(k).height = 32;
      b.slot(k).stride = 64;
      b.slot(k).data_size = kSmall;
      b.slot(k).pixel_format = 1;
      b.slot(k).sequence = n;
      b.slot(k).timestamp_100ns = n * 10;
    }
  }
  bool read(std::uint32_t wait_ms = 0) {
    return reader_.ReadLatestRingFrame(header_, buffer_, wait_ms);
  }

  // Declared before reader_, so it is destroyed after the reader has closed its mapping.
  PrivateRing ring_;
  FrameRingReader reader_;
  FrameRingSlotHeader header_{};
  std::vector<std::uint8_t> buffer_;
};

// Each case starts from the valid ring and changes what its name says. The buffer tells the two
// refusals apart: one before the copy must leave it alone, one after the copy may not. header_
// must stay untouched in both.
TEST_F(FrameRingReaderTest, YieldsOnlyAPublishedFrame) {
  // Both are negative, so slot >= 0 means that the read is expected to succeed.
  constexpr int kNone = -1, kBroken = -2;
  struct Case {
    const char* name;
    std::function<void(RingBytes&)> change;
    int slot;  // kNone: refused before the copy; kBroken: after it
  };
  const Case cases[] = {
      {"newest frame", [](RingBytes&) {}, 2},
      {"sequence 0 with an old frame",
       [](RingBytes& b) { b.header().sequence = 0; }, kNone},
      {"privacy on", [](RingBytes& b) { b.header().privacy = 1; }, kNone},
      {"empty slot", [](RingBytes& b) { b.slot(2).data_size = 0; }, kNone},
      {"slot one byte over",
       [](RingBytes& b) { b.slot(2).data_size = kFrameRingSlotBytes + 1; },
       kNone},
      {"latest_slot 4 is slot 1",
       [](RingBytes& b) {
         // 4 modulo three slots is 1, and slot 1 holds frame 4, so the ring's sequence is set back
         // to 4 to match.
         b.header().latest_slot = 4;
         b.header().sequence = 4;
       },
       1},
      {"whole slot",
       [](RingBytes& b) {
         // Fills the slot to its last byte, the largest data_size that is accepted; the case of
         // one byte more is refused.
         std::memset(b.data(0), 0x44, kFrameRingSlotBytes);
         b.header().latest_slot = 0;
         b.header().sequence = 6;
         b.slot(0).data_size = kFrameRingSlotBytes;
         b.slot(0).sequence = 6;
       },
       0},
      {"slot rewritten since (sequence two above)",
       [](RingBytes& b) { b.header().sequence = 7; }, kBroken},
      {"slot from before a clear (sequence far below)",
       [](RingBytes& b) { b.header().sequence = 1; }, kBroken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_ring_file();
    RingBytes b(ring_.file());
    c.change(b);
    // Opening closes the previous case's mapping first, so each case is read through a new one.
    ASSERT_TRUE(reader_.OpenFileFrameRingReader());
    buffer_.assign({1, 2, 3});
    header_ = FrameRingSlotHeader{};
    // The hand-made slots 1 and 2 have width 64, so a 99 found after a refusal shows that the
    // header was not written.
    header_.width = 99;
    bool got = read();
    ASSERT_EQ(got, c.slot >= 0);
    if (!got) {
      if (c.slot == kNone) {
        EXPECT_EQ(buffer_, (std::vector<std::uint8_t>{1, 2, 3}));
      }
      EXPECT_EQ(header_.width, 99u);
      continue;
    }
    auto k = static_cast<std::uint32_t>(c.slot);
    // Compares every byte of the header, reserved fields included, so a nonzero field that
    // LoadSlotHeader failed to copy would show here.
    EXPECT_EQ(std::memcmp(&header_, &b.slot(k), sizeof header_), 0);
    ASSERT_EQ(buffer_.size(), b.slot(k).data_size);
    EXPECT_EQ(std::memcmp(buffer_.data(), b.data(k), buffer_.size()), 0);
  }
}

// Rests on std::vector::resize not reallocating within the capacity: 1 << 20 bytes are reserved
// and 4096 are needed, so data() must not move.
TEST_F(FrameRingReaderTest, BufferKeepsItsStorageWhenAFrameIsSmaller) {
  make_ring_file();
  buffer_.reserve(1 << 20);
  const std::uint8_t* storage = buffer_.data();
  // No open call comes before this; the read opens the default ring itself.
  ASSERT_TRUE(read());
  EXPECT_EQ(buffer_.size(), kSmall);
  EXPECT_EQ(buffer_.data(), storage);
  EXPECT_TRUE(is_pattern(buffer_, 5));
}

// Spoils the file ring in one way at a time while a valid named ring stands by. The bytes show
// which ring was read: the file holds patterns 4 and 5, the named ring pattern 1.
TEST_F(FrameRingReaderTest, RefusesABadFileRingAndTriesTheNamedRing) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"short file",
       [&] {
         // kFrameRingBytes is the shortest length accepted, so one byte less is the nearest
         // refusal.
         std::filesystem::resize_file(ring_.file(), kFrameRingBytes - 1);
       }},
      {"another magic",
       [&] { RingBytes(ring_.file()).header().magic = 0x43565856; }},
      {"version 2", [&] { RingBytes(ring_.file()).header().version = 2; }},
      {"another user's file",
       [&] {
         // Without an entry for nobody in the user database, 65534, its usual id, is taken.
         const passwd* pw = ::getpwnam("nobody");
         ASSERT_EQ(::chown(ring_.file().c_str(), pw ? pw->pw_uid : 65534, 0),
                   0);
       }},
  };
  FrameRingWriter named;
  ASSERT_TRUE(named.OpenNamedFrameRing(ring_.name()));
  auto frame = pattern_frame(1, kSmall);
  ASSERT_TRUE(named.WriteRingFrame(64, 32, 64, 1, 0, frame.data(), kSmall));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_ring_file();
    c.spoil();
    // The file ring alone must be refused first; otherwise the open below could not show that the
    // reader went past it.
    EXPECT_FALSE(reader_.OpenFileFrameRingReader());
    EXPECT_FALSE(reader_.is_open());
    ASSERT_TRUE(reader_.OpenFrameRingReader(ring_.name()));
    EXPECT_FALSE(reader_.is_file_backed());
    EXPECT_TRUE(reader_.has_event());
    ASSERT_TRUE(read());
    EXPECT_TRUE(is_pattern(buffer_, 1));
  }
  // With both valid, the file ring is taken first.
  make_ring_file();
  ASSERT_TRUE(reader_.OpenFrameRingReader(ring_.name()));
  EXPECT_TRUE(reader_.is_file_backed());
  // The last case left the reader holding the named ring's event, and opening the file ring must
  // have dropped it.
  EXPECT_FALSE(reader_.has_event());
}

TEST_F(FrameRingReaderTest, ABadNamedRingIsNotAccepted) {
  ring_.drop_file_ring();
  {
    // Serves only to lay out a valid named ring. The object outlives the writer, so its version
    // can be changed afterwards.
    FrameRingWriter w;
    ASSERT_TRUE(w.OpenNamedFrameRing(ring_.name()));
  }
  RingBytes(ring_.named_path()).header().version = 0;
  EXPECT_FALSE(reader_.OpenFrameRingReader(ring_.name()));
  // With no ring open, the read makes an attempt of its own, which must be refused as well.
  EXPECT_FALSE(read());
}

TEST_F(FrameRingReaderTest, PicksUpARingMadeLater) {
  // Repeated, because a failed attempt must not leave anything behind that stops the next one.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(read());
    EXPECT_FALSE(reader_.is_open());
  }
  FrameRingWriter writer;
  ASSERT_TRUE(writer.OpenFrameRing());
  EXPECT_FALSE(read());  // open now, but empty
  EXPECT_TRUE(reader_.is_open());
  auto frame = pattern_frame(1, kSmall);
  ASSERT_TRUE(writer.WriteRingFrame(64, 32, 64, 1, 0, frame.data(), kSmall));
  ASSERT_TRUE(read());
  EXPECT_TRUE(is_pattern(buffer_, 1));
}

// The reader is not reopened between the writer's close and its second frame. It sees that frame
// through the mapping it already has, so the writer must take up the same ring object again
// instead of replacing it.
TEST_F(FrameRingReaderTest, FollowsAWriterThatClosesAndReopens) {
  for (bool file : {true, false}) {
    SCOPED_TRACE(file ? "file ring" : "named ring");
    // Without the file ring the writer falls back to the named one, which the assertion on
    // is_file_backed confirms.
    if (!file) ring_.drop_file_ring();
    FrameRingWriter writer;
    ASSERT_TRUE(writer.OpenFrameRing());
    ASSERT_EQ(writer.is_file_backed(), file);
    auto one = pattern_frame(1, kSmall), two = pattern_frame(2, kSmall);
    ASSERT_TRUE(writer.WriteRingFrame(64, 32, 64, 1, 0, one.data(), kSmall));
    ASSERT_TRUE(read());
    EXPECT_EQ(reader_.is_file_backed(), file);
    writer.CloseFrameRing();
    EXPECT_FALSE(read());
    ASSERT_TRUE(writer.OpenFrameRing());
    ASSERT_TRUE(writer.WriteRingFrame(64, 32, 64, 1, 0, two.data(), kSmall));
    ASSERT_TRUE(read());
    EXPECT_TRUE(is_pattern(buffer_, 2));
    writer.SetRingPrivacy(true);
    EXPECT_FALSE(read());
    // The second call finds nothing open and must do nothing. Closing also lets the next pass open
    // the other kind of ring.
    reader_.CloseFrameRingReader();
    reader_.CloseFrameRingReader();
    EXPECT_FALSE(reader_.is_open());
  }
}

TEST_F(FrameRingReaderTest, NamedRingWorksWithoutItsEvent) {
  ring_.drop_file_ring();
  FrameRingWriter writer;
  ASSERT_TRUE(writer.OpenFrameRing());
  ::sem_unlink(platform::shm::RingEventName(ring_.name()).c_str());
  // Unlinking removes only the name: the writer keeps the semaphore it has open, but the reader
  // can no longer find it.
  ASSERT_TRUE(reader_.OpenFrameRingReader(ring_.name()));
  EXPECT_FALSE(reader_.has_event());
  auto frame = pattern_frame(3, kSmall);
  ASSERT_TRUE(writer.WriteRingFrame(64, 32, 64, 1, 0, frame.data(), kSmall));
  // Asks for a wait of 50 ms, which is skipped for lack of an event; the frame is already there to
  // copy.
  ASSERT_TRUE(read(50));
  EXPECT_TRUE(is_pattern(buffer_, 3));
}

TEST_F(FrameRingReaderTest, WaitsOnlyWhenAskedAndWakesOnAFrame) {
  ring_.drop_file_ring();
  FrameRingWriter writer;
  ASSERT_TRUE(writer.OpenFrameRing());
  ASSERT_TRUE(reader_.OpenFrameRingReader(ring_.name()));
  ASSERT_TRUE(reader_.has_event());
  auto t0 = std::chrono::steady_clock::now();
  // The ring is open but empty, so this read fails without sleeping; 50 ms is a generous bound for
  // that.
  EXPECT_FALSE(read(0));
  EXPECT_LT(std::chrono::steady_clock::now() - t0,
            std::chrono::milliseconds(50));

  auto frame = pattern_frame(4, kSmall);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    writer.WriteRingFrame(64, 32, 64, 1, 0, frame.data(), kSmall);
  });
  t0 = std::chrono::steady_clock::now();
  // A timeout would also end in a successful read, since the frame is in the ring by then. Only
  // the time taken shows that the signal ended the wait: up to 10 seconds are allowed, and less
  // than 5 must pass.
  bool got = read(10'000);
  auto waited = std::chrono::steady_clock::now() - t0;
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable ends the whole process.
  late.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(is_pattern(buffer_, 4));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

// What another user (or a crash) may leave where the event's semaphore
// lives, and whether the writer and reader may use it.
struct EventPlant {
  const char* name;
  std::function<void(const std::string& event)> plant;
  bool used;
};

uid_t nobody_uid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}
gid_t nobody_gid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_gid : 65534;
}

// The file glibc keeps the semaphore `name` in.
std::filesystem::path semaphore_file(const std::string& name) {
  // substr(1) drops the leading slash that a semaphore name starts with: "/a" becomes
  // "/dev/shm/sem.a".
  return "/dev/shm/sem." + name.substr(1);
}

void make_semaphore(const std::string& name, mode_t mode) {
  // The umask would take bits out of mode: 0666 under a umask of 022 becomes 0644. It belongs to
  // the whole process, so it is put back right after the semaphore is made.
  mode_t old = ::umask(0);
  sem_t* s = ::sem_open(name.c_str(), O_CREAT | O_EXCL, mode, 0u);
  ::umask(old);
  // In a helper, ASSERT leaves the helper alone; the calling test runs on with the failure
  // recorded.
  ASSERT_NE(s, SEM_FAILED);
  ::sem_close(s);
}

// A real semaphore, made by the user nobody in a child.
void make_foreign_semaphore(const std::string& name) {
  // Done in a child because a privileged process that gives up its user id with setuid cannot take
  // it back.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::umask(0);
    // The group goes first: once the user id is nobody's, the process has lost the right to change
    // its group.
    if (::setgid(nobody_gid()) != 0 || ::setuid(nobody_uid()) != 0) _exit(2);
    sem_t* s = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0666, 0u);
    _exit(s == SEM_FAILED ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Bytes and status of what is planted, to show it unused.
struct Snapshot {
  std::vector<std::uint8_t> bytes;
  struct stat st {};
  // Times are left out, as reading the file for a snapshot can itself move the access time.
  bool operator==(const Snapshot& o) const {
    return bytes == o.bytes && st.st_mode == o.st.st_mode &&
           st.st_uid == o.st.st_uid && st.st_nlink == o.st.st_nlink &&
           st.st_size == o.st.st_size;
  }
};
Snapshot snapshot(const std::filesystem::path& p) {
  Snapshot s;
  ::lstat(p.c_str(), &s.st);
  // Only a regular file is read. Opening a fifo here would block until someone opened it for
  // writing, and a symlink is judged by itself because lstat does not follow it.
  if (S_ISREG(s.st.st_mode)) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    s.bytes.resize(static_cast<std::size_t>(s.st.st_size));
    if (fd >= 0) (void)!::read(fd, s.bytes.data(), s.bytes.size());
    ::close(fd);
  }
  return s;
}

// Writer and reader must agree on whether the planted object serves as their event, and frames
// must arrive either way. An object that is refused must be unchanged afterwards, and so must the
// semaphore that a link leads to.
TEST(FrameRingEventPlantTest, OnlyThisUsersOwnSemaphoreIsUsed) {
  // The process id keeps test runs at the same time from sharing this name.
  const std::string victim =
      "/vx-ring-test-victim." + std::to_string(::getpid());
  const EventPlant cases[] = {
      {"nothing there", [](const std::string&) {}, true},
      {"own semaphore of an earlier run, open to others",
       [](const std::string& e) { make_semaphore(e, 0666); }, true},
      {"another user's empty file",
       [](const std::string& e) {
         make_file(semaphore_file(e), 0, 0, 0666);
         ASSERT_EQ(
             ::chown(semaphore_file(e).c_str(), nobody_uid(), nobody_gid()), 0);
       },
       false},
      {"own empty file",
       [](const std::string& e) { make_file(semaphore_file(e), 0, 0); }, false},
      {"own file of the wrong size",
       [](const std::string& e) {
         // Type and owner are in order here, which leaves the size to give it away.
         make_file(semaphore_file(e), 2 * sizeof(sem_t), 0);
       },
       false},
      {"another user's file of a semaphore's size",
       [](const std::string& e) {
         // The size fits and the mode lets everyone in, so the refusal cannot rest on either.
         make_file(semaphore_file(e), sizeof(sem_t), 0, 0666);
         ASSERT_EQ(
             ::chown(semaphore_file(e).c_str(), nobody_uid(), nobody_gid()), 0);
       },
       false},
      {"another user's real semaphore",
       [](const std::string& e) { make_foreign_semaphore(e); }, false},
      {"own semaphore with a second link",
       [&](const std::string& e) {
         // Owner, type and size are those of a usable semaphore; the link count of 2 sets it
         // apart.
         make_semaphore(victim, 0600);
         std::filesystem::create_hard_link(semaphore_file(victim),
                                           semaphore_file(e));
       },
       false},
      {"symlink to an own semaphore",
       [&](const std::string& e) {
         // Following the link would reach a semaphore that this user owns, so the link itself has
         // to be noticed.
         make_semaphore(victim, 0600);
         std::filesystem::create_symlink(semaphore_file(victim),
                                         semaphore_file(e));
       },
       false},
      {"fifo",
       [](const std::string& e) {
         // Opening one end of a fifo can block until the other end is opened, so this case also
         // shows that neither side hangs.
         ASSERT_EQ(::mkfifo(semaphore_file(e).c_str(), 0666), 0);
       },
       false},
  };
  auto frame = pattern_frame(7, kSmall);
  for (const EventPlant& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateRing ring;
    ring.drop_file_ring();
    const std::string event = platform::shm::RingEventName(ring.name());
    const auto at = semaphore_file(event);
    c.plant(event);
    const Snapshot before = snapshot(at);
    // Where a case makes no victim, this and the later snapshot both describe a missing file and
    // compare equal.
    const Snapshot victim_before = snapshot(semaphore_file(victim));
    {
      FrameRingWriter writer;
      ASSERT_TRUE(writer.OpenNamedFrameRing(ring.name()));
      EXPECT_EQ(writer.has_event(), c.used);
      FrameRingReader reader;
      ASSERT_TRUE(reader.OpenFrameRingReader(ring.name()));
      EXPECT_EQ(reader.has_event(), c.used);
      FrameRingSlotHeader h{};
      std::vector<std::uint8_t> buf;
      // Each write comes before its read, so a reader without an event finds the frame although it
      // does not wait.
      for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(
            writer.WriteRingFrame(64, 32, 64, 1, 0, frame.data(), kSmall));
        // Woken by the event when there is one; polling otherwise.
        ASSERT_TRUE(reader.ReadLatestRingFrame(h, buf, 10'000));
        EXPECT_TRUE(is_pattern(buf, 7));
      }
    }
    if (c.used) {
      struct stat st {};
      ASSERT_EQ(::lstat(at.c_str(), &st), 0);
      // One case plants its semaphore with mode 0666, so 0600 here shows that opening the ring did
      // not leave it open to others.
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_uid, ::geteuid());
    } else {
      EXPECT_TRUE(snapshot(at) == before) << "the planted object was used";
      EXPECT_TRUE(snapshot(semaphore_file(victim)) == victim_before);
    }
    ::sem_unlink(victim.c_str());
  }
}

TEST(IsWholeRingCopyTest, AcceptsOnlyACopyTheWriterCannotHaveReached) {
  struct Case {
    // slot is the sequence loaded from the slot before the copy, after the ring's sequence loaded
    // once the copy is done. For slot 10 the table accepts 9, 10 and 11 and refuses 8 and 12. A
    // slot of 0 is refused even though both numbers agree, because nothing was ever written there.
    std::uint64_t slot, after;
    std::uint32_t privacy;
    bool whole;
  };
  const Case cases[] = {
      {10, 10, 0, true},   // nothing new
      {10, 11, 0, true},   // the next frame went to another slot
      {10, 9, 0, true},    // the slot's frame, its sequence store not yet seen
      {10, 12, 0, false},  // the frame after next may be rewriting the slot
      {10, 40, 0, false},  // lapped
      {10, 8, 0, false},   // cleared and counting again
      {10, 0, 0, false},   // cleared
      {10, 10, 1, false},  // privacy zeroing may have reached the copy
      {0, 0, 0, false},    // never written
      {1, 0, 0, true},     // first frame, sequence store not yet seen
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.slot << " " << c.after << " " << c.privacy);
    EXPECT_EQ(IsWholeRingCopy(c.slot, c.after, c.privacy), c.whole);
  }
}

// Writer and reader at once; the reader must never accept a frame that is
// not whole. Returns {frames accepted, copies refused}.
struct Race {
  std::uint32_t width, height;
  int fps;  // 0: as fast as the writer can
  // Also the sequence of the last frame, as the count starts at 1; the reader stops when it has
  // accepted that one.
  std::uint64_t frames;
};

// Writes the race's frames, then keeps the ring open until `hold` returns.
void write_frames(const Race& r, const std::function<void()>& hold) {
  FrameRingWriter writer;
  // The test notices this quiet return by having accepted no frame.
  if (!writer.OpenFrameRing()) return;
  // One byte per pixel and half as much again: 1280 by 720 gives 1,382,400 bytes.
  const std::uint32_t size = r.width * r.height * 3 / 2;
  std::vector<std::vector<std::uint8_t>> frames;
  // Made ahead, so that the loop below spends its time on the ring. Frames fewer than six apart
  // have different patterns, so a mix of frames n and n + 3, for example, is found.
  for (std::uint64_t n = 0; n < 6; ++n)
    frames.push_back(pattern_frame(n, size));
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  for (std::uint64_t n = 1; n <= r.frames; ++n) {
    // Frame n carries pattern n mod 6, checked against the slot's sequence.
    writer.WriteRingFrame(r.width, r.height, r.width, 1, n,
                          frames[n % 6].data(), size);
    if (r.fps == 0) continue;
    // Counted from the previous target and not from the present time, so one late wake-up does not
    // push back the frames after it. At 240 frames a second the step is 4,166,666 ns.
    next.tv_nsec += 1'000'000'000L / r.fps;
    // clock_nanosleep refuses a tv_nsec of a full second or more. The step is at most one second,
    // so a single carry is enough.
    if (next.tv_nsec >= 1'000'000'000L) {
      next.tv_sec += 1;
      next.tv_nsec -= 1'000'000'000L;
    }
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  hold();
}

struct Tally {
  // last is the highest sequence accepted and not a count, since a slow reader skips frames.
  std::uint64_t accepted = 0, torn = 0, last = 0;
};

void read_frame(FrameRingReader& reader, FrameRingSlotHeader& h,
                std::vector<std::uint8_t>& buf, Tally& t) {
  if (!reader.ReadLatestRingFrame(h, buf, 0)) return;
  ++t.accepted;
  // The writer passes n as the timestamp, so it must equal the sequence, and the bytes must carry
  // the pattern of that same number: frame 13 needs pattern 1. A header from one frame with bytes
  // from another fails.
  if (h.sequence != h.timestamp_100ns || !is_pattern(buf, h.sequence % 6))
    ++t.torn;
  t.last = std::max(t.last, h.sequence);
}

// The first race is paced and lasts about a second; the second has larger frames and no pauses
// between writes.
const Race kRaces[] = {
    {1280, 720, 240, 240},
    {1920, 1080, 0, 600},
};

TEST(FrameRingRaceTest, ReaderInAnotherProcessNeverShowsATornFrame) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot see into another process";
#endif
  for (const Race& r : kRaces) {
    SCOPED_TRACE(testing::Message()
                 << r.width << "x" << r.height << " at " << r.fps);
    PrivateRing ring;
    ring.drop_file_ring();  // the named ring, as without ProgramData
    // The child keeps its ring until the reader has seen the last frame.
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(done[1]);
      write_frames(r, [&] {
        // No byte is ever sent: the read returns at end of file, when the parent closes its write
        // end. The child must have closed its own copy of that end, or the read would never
        // return.
        char c;
        (void)!::read(done[0], &c, 1);
      });
      ::_exit(0);
    }
    ::close(done[0]);
    FrameRingReader reader;
    FrameRingSlotHeader h{};
    std::vector<std::uint8_t> buf;
    Tally t;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    bool exited = false;
    while (!exited && t.last < r.frames &&
           std::chrono::steady_clock::now() < deadline) {
      read_frame(reader, h, buf, t);
      // WNOHANG makes this a poll that returns 0 while the child runs. A child can be reaped only
      // once, so exited also decides whether the blocking wait after the loop is needed.
      exited = ::waitpid(child, &status, WNOHANG) == child;
    }
    ::close(done[1]);
    if (!exited) {
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(t.torn, 0u);
    EXPECT_GT(t.accepted, 0u);
    // Nothing rewrites the last frame while the child holds its ring, so the reader must get it,
    // however many it skipped before.
    EXPECT_EQ(t.last, r.frames);
    RecordProperty("accepted", static_cast<int>(t.accepted));
  }
}

TEST(FrameRingRaceTest, ReaderThreadNeverShowsATornFrame) {
  // One ring at one address for both threads, so that ThreadSanitizer sees
  // their accesses meet (two mappings of one object would hide them).
  std::vector<std::byte> ring(kFrameRingBytes);
  auto& h = *reinterpret_cast<plugin::ring::FrameRingHeader*>(ring.data());
  h.magic = kFrameRingMagic;
  h.version = 1;
  constexpr std::uint32_t kSize = 320 * 240 * 3 / 2;
  constexpr std::uint64_t kFrames = 3000;
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint64_t n = 0; n < 6; ++n)
    frames.push_back(pattern_frame(n, kSize));
  std::atomic<bool> done{false};
  // An unpaced writer on a loaded machine can lap every copy of a short run;
  // past kFrames it goes on, paced, until the reader has frames to check.
  std::atomic<std::uint64_t> accepted{0};
  constexpr std::uint64_t kWanted = 50;
  std::thread writer([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::uint64_t n = 1;
         n <= kFrames || (accepted.load() < kWanted &&
                          std::chrono::steady_clock::now() < deadline);
         ++n) {
      FrameRingSlotHeader f{};
      f.width = 320;
      f.height = 240;
      f.stride = 320;
      f.data_size = kSize;
      f.pixel_format = 1;
      // f.sequence is not set here; the reader compares the one it finds in the slot with this n.
      f.timestamp_100ns = n;
      plugin::ring::PublishRingFrame(ring.data(), f, frames[n % 6].data());
      if (n >= kFrames)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
  });
  FrameRingSlotHeader got{};
  std::vector<std::uint8_t> buf;
  std::uint64_t torn = 0;
  while (!done) {
    // A refused copy is ordinary here and is simply tried again, with no pause, to meet the writer
    // as often as possible.
    if (!CopyLatestRingFrame(ring.data(), got, buf)) continue;
    ++accepted;
    if (got.sequence != got.timestamp_100ns ||
        !is_pattern(buf, got.sequence % 6))
      ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0u);
  // Without an accepted copy torn would be 0 as well, and the test would have checked nothing.
  EXPECT_GT(accepted.load(), 0u);
}

}  // namespace
}  // namespace vcam::ring
