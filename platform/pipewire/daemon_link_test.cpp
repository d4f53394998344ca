#include "platform/pipewire/daemon_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string_view>
#include <thread>

namespace platform::pipewire {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& done,
              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A daemon on its way down: its socket still takes connections, and each is
// closed unanswered.
class ClosingDaemon {
 public:
  explicit ClosingDaemon(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0)
      return;
    ok_ = true;
    thread_ = std::thread([this] {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      while (::poll(p, 2, -1) >= 0 && !(p[1].revents & POLLIN)) {
        if (!(p[0].revents & POLLIN)) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ::close(c);
        ++accepted_;
      }
    });
  }
  ~ClosingDaemon() {
    if (thread_.joinable()) {
      [[maybe_unused]] const auto n = ::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  ClosingDaemon(const ClosingDaemon&) = delete;
  ClosingDaemon& operator=(const ClosingDaemon&) = delete;

  bool ok() const { return ok_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A link on a loop of its own, aimed at the socket `remote`, that counts
// what it tells its owner.
class DaemonLinkTest : public testing::Test {
 protected:
  void SetUp() override {
    pw_init(nullptr, nullptr);
    char tmpl[] = "/tmp/vx-pw-link.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    remote_ = dir_ / "pipewire-0";
  }
  void TearDown() override {
    if (loop_ != nullptr) pw_thread_loop_stop(loop_);
    link_.reset();
    if (context_ != nullptr) pw_context_destroy(context_);
    if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Connects and follows; false when the first connection was refused.
  bool Start() {
    loop_ = pw_thread_loop_new("vx-link-test", nullptr);
    if (loop_ == nullptr) return false;
    context_ = pw_context_new(
        pw_thread_loop_get_loop(loop_),
        pw_properties_new(PW_KEY_REMOTE_NAME, remote_.c_str(), nullptr), 0);
    if (context_ == nullptr) return false;
    link_ = std::make_unique<DaemonLink>(loop_, context_);
    if (!link_->connect()) return false;
    link_->follow({.who = "link test",
                   .serving = "counting",
                   .attach =
                       [this](pw_core*) {
                         ++attached_;
                         return true;
                       },
                   .detach = [this] { ++detached_; }});
    return pw_thread_loop_start(loop_) == 0;
  }

  fs::path dir_, remote_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  std::unique_ptr<DaemonLink> link_;
  std::atomic<int> attached_{0}, detached_{0};
};

// The daemon goes down under the link and takes several of its attempts
// before it is gone: none of them counts as the daemon being back. Then a
// daemon that answers is there, and the link is back on the next attempt.
TEST_F(DaemonLinkTest, ADaemonGoingDownIsNotBackUntilADaemonAnswers) {
  {
    ClosingDaemon going(remote_);
    ASSERT_TRUE(going.ok());
    ASSERT_TRUE(Start());
    ASSERT_TRUE(wait_for([&] { return going.accepted() >= 4; }, 30s))
        << "the link stopped trying";
    EXPECT_EQ(detached_, 1) << "the first connection's objects stay dropped";
    EXPECT_EQ(attached_, 0) << "a connection closed unanswered counted as back";
  }

  const char* flag = std::getenv("VX_PIPEWIRE_RUNNING");
  if (!flag || std::string_view(flag) != "1")
    GTEST_SKIP() << "no private PipeWire session for the daemon that answers "
                    "(scripts/services/pipewire.sh starts one)";
  const char* run = std::getenv("PIPEWIRE_RUNTIME_DIR");
  if (!run || !*run) run = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(run && *run);
  // The run's daemon under the name the link tries.
  const fs::path next = dir_ / "pipewire-0.next";
  fs::create_symlink(fs::path(run) / "pipewire-0", next);
  fs::rename(next, remote_);
  ASSERT_TRUE(wait_for([&] { return attached_ == 1; }, 30s))
      << "the link did not come back to a daemon that answers";
  EXPECT_EQ(detached_, 1);
}

}  // namespace
}  // namespace platform::pipewire
