/*
 * Exercises the file helpers against a real temporary folder that each test gets afresh and
 * removes afterwards. The tests cover the checks made on opening, short and full reads, and writes
 * that succeed, fail at once or are cut off midway. They also cover descriptor ownership and the
 * creation of nested private folders. Closing is verified by asking the kernel about the raw
 * descriptor number, not just by looking at the wrapper.
 */
#include "core/common/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace core {
namespace {

namespace fs = std::filesystem;
using Status = OpenedFile::Status;

class FileIoTest : public testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "file-io-XXXXXX").string();
    // mkdtemp() replaces the X characters in place, so tmpl holds the real folder name only after
    // this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes `text` to `name` under the root with `mode`; returns its path.
  fs::path make_file(const std::string& name, const std::string& text,
                     fs::perms mode = fs::perms::owner_read |
                                      fs::perms::owner_write) const {
    const fs::path p = root_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode changes.
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, mode);
    return p;
  }

  // F_GETFD reads the descriptor flags without side effects and fails on a number that is not
  // open. The answer is meaningful only while nothing else has opened a file that reuses the
  // number.
  static bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

  fs::path root_;
};

TEST_F(FileIoTest, OpenChecksWhatTheFileIs) {
  const ReadPolicy plain{};
  const ReadPolicy strict{.refuse_symlink = true, .require_private = true};
  struct Case {
    const char* what;
    std::function<fs::path(FileIoTest&)> make;
    ReadPolicy policy;
    Status want;
  };
  // The target itself would pass the strict policy, so a refusal can come only from the link.
  const auto symlink_to_private = [](FileIoTest& t) {
    fs::create_symlink(t.make_file("target", "abc"), t.root_ / "link");
    return t.root_ / "link";
  };
  const auto group_readable = [](FileIoTest& t) {
    return t.make_file("g", "abc",
                       fs::perms::owner_read | fs::perms::group_read);
  };
  const std::vector<Case> cases = {
      {"private file", [](FileIoTest& t) { return t.make_file("a", "abc"); },
       strict, Status::Ok},
      {"missing file", [](FileIoTest& t) { return t.root_ / "none"; }, strict,
       Status::Missing},
      {"a file used as a folder",
       [](FileIoTest& t) { return t.make_file("f", "x") / "inner"; }, plain,
       Status::Missing},
      {"symlink, followed", symlink_to_private, plain, Status::Ok},
      {"symlink, refused", symlink_to_private, strict, Status::Symlink},
      {"folder", [](FileIoTest& t) { return t.root_; }, plain,
       Status::NotRegular},
      // A FIFO nobody writes to would block a plain open for reading.
      {"fifo",
       [](FileIoTest& t) {
         const fs::path p = t.root_ / "fifo";
         // EXPECT is used because an ASSERT returns without a value, which a lambda returning a
         // path does not allow.
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return p;
       },
       strict, Status::NotRegular},
      {"group-readable, strict", group_readable, strict, Status::NotPrivate},
      {"other-writable, strict",
       [](FileIoTest& t) {
         return t.make_file("o", "abc",
                            fs::perms::owner_read | fs::perms::others_write);
       },
       strict, Status::NotPrivate},
      {"group-readable, plain", group_readable, plain, Status::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder, because makers are used more than once and
    // create_symlink() throws if "link" already exists.
    fs::remove_all(root_);
    fs::create_directory(root_);
    const fs::path p = c.make(*this);
    OpenedFile f = open_regular_file(p, c.policy);
    EXPECT_EQ(f.status, c.want);
    EXPECT_EQ(f.fd.get() >= 0, c.want == Status::Ok);
    if (c.want == Status::Ok) {
      // The makers of the Ok cases write "abc", hence 3; for the followed link this is the size of
      // the target, not of the link.
      EXPECT_EQ(f.size, 3u);
    }
  }
}

TEST_F(FileIoTest, OpenRefusesAFileOfAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  // The default mode 0600 meets the permission rule, so the owner is the one thing left for the
  // strict policy to refuse.
  const fs::path p = make_file("theirs", "abc");
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  EXPECT_EQ(open_regular_file(p, {.require_private = true}).status,
            Status::NotPrivate);
  EXPECT_EQ(open_regular_file(p, {}).status, Status::Ok);
}

TEST_F(FileIoTest, OpenReportsOtherFailuresWithTheirErrno) {
  // A name longer than any file system allows.
  OpenedFile f = open_regular_file(root_ / std::string(300, 'n'), {});
  // ENAMETOOLONG is neither a missing name nor a refused link, so it falls through to the general
  // status and keeps its errno.
  EXPECT_EQ(f.status, Status::Unreadable);
  EXPECT_EQ(f.sys_errno, ENAMETOOLONG);
}

TEST_F(FileIoTest, ReadUpToStopsAtTheEndOrAFullBuffer) {
  const fs::path p = make_file("data", "0123456789");
  {
    OpenedFile f = open_regular_file(p, {});
    // The fill value shows where reading stopped: byte 10 must still hold it after ten bytes are
    // read.
    std::vector<std::uint8_t> big(32, 0xEE);
    auto got = read_up_to(f.fd.get(), big);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 10u);
    EXPECT_EQ(std::string(big.begin(), big.begin() + 10), "0123456789");
    EXPECT_EQ(big[10], 0xEE);
  }
  {
    // Opened again because the first descriptor's offset is already at the end of the file.
    OpenedFile f = open_regular_file(p, {});
    std::vector<std::uint8_t> small(4);
    auto got = read_up_to(f.fd.get(), small);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 4u);
    EXPECT_EQ(std::string(small.begin(), small.end()), "0123");
  }
  // The buffer must not be empty: with nothing to fill, the loop would never call read() and would
  // report 0 bytes instead of EBADF.
  std::vector<std::uint8_t> buf(4);
  auto bad = read_up_to(-1, buf);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), EBADF);
}

TEST_F(FileIoTest, WriteSyncCloseWritesEverythingAndCloses) {
  const fs::path p = root_ / "out";
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(fd.get(), 0);
  // Remembered because the wrapper holds -1 after the close and could no longer tell whether the
  // real descriptor is gone.
  const int raw = fd.get();
  std::vector<std::uint8_t> bytes(200'000);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_EQ(write_sync_close(fd, bytes), 0);
  EXPECT_EQ(fd.get(), -1);
  EXPECT_FALSE(is_open(raw));
  std::ifstream in(p, std::ios::binary);
  std::vector<std::uint8_t> back((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  EXPECT_EQ(back, bytes);
}

TEST_F(FileIoTest, WriteSyncCloseReportsAFailedWriteAndStillCloses) {
  const fs::path p = make_file("ro", "keep");
  // The descriptor is valid but open for reading, so write() fails with EBADF while the later
  // close() succeeds; the result must be the write's error.
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  const int raw = fd.get();
  const std::vector<std::uint8_t> bytes(8, 1);
  EXPECT_EQ(write_sync_close(fd, bytes), EBADF);
  EXPECT_EQ(fd.get(), -1);
  EXPECT_FALSE(is_open(raw));
}

TEST_F(FileIoTest, AWriteCutShortByTheFileSizeLimitIsAnError) {
  // The first write() stops at the limit and returns a short count; the
  // next one fails. Run in a child so the limit stays there.
  const fs::path p = root_ / "limited";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With a limit of 100 bytes, the first write() of 1000 takes 100 and the next, for the other
    // 900, fails with EFBIG. SIGXFSZ is ignored above because its default action would kill the
    // child before write() could return that error.
    const rlimit lim{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // The child reports through its exit code and leaves with _exit(), so it runs neither the
    // fixture's cleanup nor the rest of the test program.
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const std::vector<std::uint8_t> bytes(1000, 3);
    ::_exit(write_sync_close(fd, bytes) == EFBIG && fd.get() == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Tells a normal exit from death by a signal, for which the exit code below would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The bytes accepted before the failure stay in the file; an error from write_sync_close does
  // not undo them.
  EXPECT_EQ(fs::file_size(p), 100u);
}

TEST_F(FileIoTest, UniqueFdClosesOnceAndMovesOwnership) {
  int raw = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    // From here the wrappers own the raw number: the constructor, then the move assignment, pass
    // it on and leave -1 behind, so just one of the three destructors closes it.
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(b.get(), -1);
    EXPECT_EQ(c.get(), raw);
    // Checked inside the scope to show that the moves themselves closed nothing.
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));
}

TEST_F(FileIoTest, MakePrivateDirsCreatesEachMissingLevel) {
  const fs::path deep = root_ / "a" / "b" / "c";
  // With an empty mask, the 0700 checked below must come from mkdir() itself; a mask of 077 would
  // turn even 0777 into 0700 and hide a wrong mode. The mask belongs to the whole process, so it
  // is put back right after the call.
  const mode_t old_mask = ::umask(0);
  EXPECT_EQ(make_private_dirs(deep), 0);
  ::umask(old_mask);
  for (const fs::path& d : {root_ / "a", root_ / "a" / "b", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  EXPECT_EQ(make_private_dirs(deep), 0);  // already there

  make_file("file", "x");
  // Here stat() succeeds and finds a plain file; for the path below it, stat() itself fails with
  // ENOTDIR, which is returned without trying to create anything.
  EXPECT_EQ(make_private_dirs(root_ / "file"), ENOTDIR);
  EXPECT_EQ(make_private_dirs(root_ / "file" / "below"), ENOTDIR);
}

}  // namespace
}  // namespace core
