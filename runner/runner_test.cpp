// The runner's parts in this process: its arguments and the single
// instance (lock, socket, message, leftovers of an instance that died).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLocalSocket>
#include <QLockFile>
#include <cstring>
#include <fstream>

#include "runner/command_line.h"
#include "runner/desktop_window.h"
#include "runner/runner_test_support.h"
#include "runner/single_instance.h"
#include "tests/e2e/desktop_process.h"

namespace runner {
namespace {

namespace fs = std::filesystem;
using namespace runner::testing;
using vx_test::DesktopSandbox;

// lstat judges a link itself, not its target, and a missing path counts as not private. The mask
// keeps the group and other bits: 0700 & 077 is 0 and passes, 0755 & 077 is 055 and fails.
bool is_private(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

TEST(CommandLine, ArgumentsArriveInOrderAsUtf8AndMalformedOnesEmpty) {
  // A malformed argument becomes an empty string instead of vanishing, so later ones keep their
  // place: of eleven entries the program's name goes and ten stay, six of them empty. The literal
  // is split before "b" because a hex escape takes in the hex digits that follow it.
  const char* argv[] = {"vantorelix_desktop",
                        "--flag",
                        "Grüße",
                        "日本語",
                        "",
                        "\xff",
                        "a\xc0\xaf"
                        "b",                 // overlong "/"
                        "\xed\xa0\x80",      // a surrogate
                        "\xf4\x90\x80\x80",  // past U+10FFFF
                        "\xe6\x97",          // cut short
                        "last",
                        nullptr};
  EXPECT_EQ(collect_command_line_arguments(11, argv),
            (std::vector<std::string>{"--flag", "Grüße", "日本語", "", "", "",
                                      "", "", "", "last"}));
  EXPECT_TRUE(collect_command_line_arguments(1, argv).empty());
  EXPECT_TRUE(collect_command_line_arguments(0, nullptr).empty());
}

// A second start restores the window to what it was before it was
// minimised.
TEST(DesktopWindow, ASecondStartRestoresTheStateBeforeMinimising) {
  const struct {
    const char* name;
    Qt::WindowStates before;
  } cases[] = {{"normal", Qt::WindowNoState}, {"maximised", Qt::WindowMaximized}};
  for (const auto& c : cases) {
    DesktopWindow window{platform::embedding::QtProject{}};
    window.show();
    window.setWindowState(c.before);
    // showMinimized() adds the minimised flag and keeps the maximised one, so bringToFront() has
    // to clear just the first; a plain showNormal() would fail the second case.
    window.showMinimized();
    ASSERT_TRUE(window.isMinimized()) << c.name;
    window.bringToFront();
    EXPECT_FALSE(window.isMinimized()) << c.name;
    EXPECT_EQ(window.isMaximized(), c.before.testFlag(Qt::WindowMaximized)) << c.name;
    EXPECT_TRUE(window.isVisible()) << c.name;
  }
}

TEST(SingleInstance, TheFolderIsTheUsersRuntimeFolderElseItsDataFolder) {
  DesktopSandbox box("runner");
  box.apply();
  EXPECT_EQ(instance_folder(), box.instance_folder());
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(instance_folder(), box.local_app_data() / "Vantorelix");
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  // An empty value counts as unset; taken as a path it would give the relative folder
  // "Vantorelix".
  EXPECT_EQ(instance_folder(), box.local_app_data() / "Vantorelix");
}

TEST(SingleInstance, ALaterClaimIsSecondAndRaisesTheFirst) {
  DesktopSandbox box("runner");
  const fs::path folder = box.root() / "fresh" / "Vantorelix";
  SingleInstance first(folder);
  Raises raises(first);
  ASSERT_EQ(first.claim(), SingleInstance::Role::First);
  EXPECT_TRUE(first.listening());
  EXPECT_TRUE(is_private(folder)) << "the folder is the user's alone";
  EXPECT_EQ(first.socket_path(), folder / kSocketFileName);
  EXPECT_TRUE(fs::is_socket(first.socket_path()));
  EXPECT_TRUE(is_private(first.socket_path()))
      << "the socket is the user's alone";

  SingleInstance second(folder);
  EXPECT_EQ(second.claim(), SingleInstance::Role::Second);
  EXPECT_FALSE(second.listening());
  // The raise was sent inside second.claim() while no events ran; the kernel queued the
  // connection, and first reads it only now that the loop is pumped.
  EXPECT_TRUE(pump_until([&] { return raises.count > 0; }));
  // A predicate that never holds pumps for the whole 100 ms, so a second raise would be counted.
  pump_until([] { return false; }, 100ms);
  EXPECT_EQ(raises.count, 1);
}

TEST(SingleInstance, OnlyTheExactMessageThenACloseRaises) {
  DesktopSandbox box("runner");
  SingleInstance first(box.instance_folder());
  Raises raises(first);
  ASSERT_EQ(first.claim(), SingleInstance::Role::First);
  // "raiseraise" has 10 bytes, within the limit of 16, and falls to the comparison; the peer with
  // 64 bytes is dropped once 17 are read. The explicit length 6 keeps the null byte after "raise".
  const std::vector<QByteArray> others = {"raise\n",
                                          "RAISE",
                                          "rais",
                                          "raiseraise",
                                          QByteArray(64, 'r'),
                                          "",
                                          QByteArray("raise\0", 6),
                                          " raise"};
  for (const QByteArray& message : others) {
    QLocalSocket peer;
    peer.connectToServer(QString::fromStdString(first.socket_path().string()));
    ASSERT_TRUE(peer.waitForConnected(2000));
    peer.write(message);
    peer.waitForBytesWritten(2000);
    peer.disconnectFromServer();
  }
  // Each one followed by the real message: only those count.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(send_raise(first.socket_path()));
  // At least 3, since one pump may deliver several: a count that jumped past 3 would never equal
  // it and the wait would time out.
  EXPECT_TRUE(pump_until([&] { return raises.count >= 3; }));
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(raises.count, 3);
}

TEST(SingleInstance, TheLockAndSocketOfAnInstanceThatDiedAreTakenOver) {
  DesktopSandbox box("runner");
  const fs::path folder = box.instance_folder();
  fs::create_directories(folder);
  const fs::path lock = folder / kLockFileName,
                 socket = folder / kSocketFileName;
  // A holder that ends without giving the lock back.
  const pid_t child = ::fork();
  if (child == 0) {
    // _exit() skips the destructor of held, which would unlock and remove the file; the lock stays
    // behind with a dead process's id in it.
    QLockFile held(QString::fromStdString(lock.string()));
    ::_exit(held.tryLock(0) ? 0 : 1);
  }
  int status = 0;
  // The child must be reaped first: a zombie's id still exists, and the lock would look held.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(fs::exists(lock));
  // A socket nobody listens on any more.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    // bind() makes the socket's file and close() leaves it there, so the name stays taken while
    // connecting to it is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::is_socket(socket));

  SingleInstance next(folder);
  Raises raises(next);
  EXPECT_EQ(next.claim(), SingleInstance::Role::First);
  // claim() returns First even when listen() fails, for instance on a name still taken, so
  // listening is asserted apart from the role.
  ASSERT_TRUE(next.listening());
  EXPECT_TRUE(send_raise(socket));
  EXPECT_TRUE(pump_until([&] { return raises.count == 1; }));
}

TEST(SingleInstance, WhereNoLockCanBeMadeItRunsAsTheFirstWithoutOne) {
  DesktopSandbox box("runner");
  SingleInstance nowhere(std::nullopt);
  EXPECT_EQ(nowhere.claim(), SingleInstance::Role::FirstWithoutLock);
  EXPECT_FALSE(nowhere.listening());

  std::ofstream(box.root() / "a-file") << "x";
  // The parent is a regular file, so mkdir() fails with ENOTDIR, not the tolerated EEXIST, and
  // claim() gives up before making a lock.
  SingleInstance under_a_file(box.root() / "a-file" / "Vantorelix");
  EXPECT_EQ(under_a_file.claim(), SingleInstance::Role::FirstWithoutLock);
  EXPECT_FALSE(under_a_file.listening());
}

}  // namespace
}  // namespace runner

VX_RUNNER_TEST_MAIN()
