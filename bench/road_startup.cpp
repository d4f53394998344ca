// The road bench's start-up half, on one X server: from the start of
// vantorelix_desktop to its window being mapped (it maps only once the app
// has drawn its first frame), beside a bare Qt window of the same size from
// its start to its first paint. Rounds alternate which goes first (the
// machine is shared, so a busy moment hits both alike); medians and every
// run are printed, with the difference against its target of at most
// 1.5 s more.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/road_bench.h"
#include "tests/e2e/desktop_process.h"
// Last: Xlib's macros.
#include "tests/e2e/x11_display.h"

namespace road_bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kStudioTitle[] = "Vantorelix Studio";

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A window gone before we asked about it is no reason to end the bench
// (Xlib's own handler exits).
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Drops what earlier runs left queued: their windows are gone.
void forget_events(Display* d) { XSync(d, True); }

// Waits for the MapNotify of a top-level window titled `title`, or for
// `gone` to hold; the window, or 0.
Window wait_mapped(Display* d, const std::string& title, Clock::time_point deadline,
                   const std::function<bool()>& gone) {
  while (Clock::now() < deadline) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify && vx_test::window_title(d, e.xmap.window) == title) return e.xmap.window;
    }
    if (gone()) return 0;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, 2);
  }
  return 0;
}

// The bare window: start to the byte it writes at its first paint.
std::optional<double> bare_run(const std::vector<std::string>& env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const auto t0 = Clock::now();
  const pid_t pid = spawn_to_fd({ROAD_BARE_WINDOW}, env, out[1]);
  ::close(out[1]);
  std::optional<double> took;
  pollfd p{out[0], POLLIN, 0};
  char c;
  if (pid > 0 && ::poll(&p, 1, 30'000) == 1 && ::read(out[0], &c, 1) == 1) took = ms_since(t0);
  ::close(out[0]);
  if (!took) std::fprintf(stderr, "road_bench: the bare window did not paint in 30 s\n");
  stop(pid, 5s);
  return took;
}

// The studio: start to its window's MapNotify; then closed as a window
// manager closes it, once it has settled as it would for a user.
std::optional<double> studio_run(Display* d, const std::string& display) {
  vx_test::DesktopSandbox box("road-startup");
  auto vars = box.variables();
  vars["DISPLAY"] = display;
  vars["QT_QPA_PLATFORM"] = "xcb";
  vars["WAYLAND_DISPLAY"] = "";
  // Its audio stays off any shared sound session.
  vars["PIPEWIRE_RUNTIME_DIR"] = "";
  vars["PULSE_SERVER"] = "";
  const auto env = environment_with(vars);
  const fs::path log = box.root() / "studio.log";
  forget_events(d);
  const auto t0 = Clock::now();
  const pid_t studio = spawn({VX_DESKTOP_PATH}, env, log);
  if (studio <= 0) return std::nullopt;
  std::optional<int> ended;
  const Window w = wait_mapped(d, kStudioTitle, t0 + 60s, [&] {
    return (ended = wait_exit(studio, 0ms)).has_value();
  });
  std::optional<double> took;
  if (w != 0) {
    took = ms_since(t0);
    std::this_thread::sleep_for(1s);
    vx_test::send_close_request(d, w);
    ended = wait_exit(studio, 20s);
    if (!ended) std::fprintf(stderr, "road_bench: the studio did not close in 20 s\n");
  } else {
    std::fprintf(stderr, "road_bench: no studio window (%s)\n",
                 ended ? fmt::format("it ended with {}", *ended).c_str() : "60 s");
  }
  if (!ended) ended = stop(studio, 5s);
  if (*ended != 0 || !took) {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::fprintf(stderr, "road_bench: the studio ended with %d; its log:\n%s\n", *ended,
                 text.c_str());
  }
  return took;
}

// An Xvfb of the bench's own (as scripts/services/xvfb.sh starts one).
struct OwnXvfb {
  pid_t pid = -1;
  std::string display;
  OwnXvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // -displayfd takes a descriptor the child keeps: give it one without
    // close-on-exec.
    const int keep = ::fcntl(fds[1], F_DUPFD, 10);
    pid = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(keep), "-screen", "0",
                 "1920x1080x24", "-nolisten", "tcp", "-noreset"},
                {}, std::nullopt);
    ::close(keep);
    ::close(fds[1]);
    char buf[16] = {};
    pollfd p{fds[0], POLLIN, 0};
    if (pid > 0 && ::poll(&p, 1, 10'000) == 1 && ::read(fds[0], buf, sizeof buf - 1) > 0)
      display = ":" + std::to_string(std::atoi(buf));
    ::close(fds[0]);
  }
  ~OwnXvfb() { stop(pid, 5s); }
};

std::string runs_text(const std::vector<double>& v) {
  std::string s;
  for (double x : v) s += fmt::format("{}{:.0f}", s.empty() ? "" : " ", x);
  return s;
}

}  // namespace

bool startup_half(int rounds) {
  XSetErrorHandler(ignore_x_error);
  std::optional<OwnXvfb> own;
  std::string display;
  Display* d = nullptr;
  if (const char* v = std::getenv("VX_XVFB_DISPLAY"); v && *v) {
    display = v;
    d = XOpenDisplay(display.c_str());
  } else {
    // Servers in other namespaces share /tmp: one of them may take or
    // remove the display's lock and socket just as ours starts, so a server
    // that cannot be reached is replaced, a few times.
    for (int attempt = 0; attempt < 3 && d == nullptr; ++attempt) {
      own.reset();
      own.emplace();
      display = own->display;
      for (int i = 0; i < 20 && d == nullptr && !display.empty(); ++i) {
        d = XOpenDisplay(display.c_str());
        if (d == nullptr) std::this_thread::sleep_for(100ms);
      }
    }
  }
  if (d == nullptr) {
    std::fprintf(stderr, "road_bench: cannot open an X server (%s)\n",
                 display.empty() ? "Xvfb did not start" : display.c_str());
    return false;
  }
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);

  const auto bare_env = environment_with({{"DISPLAY", display},
                                          {"QT_QPA_PLATFORM", "xcb"},
                                          {"WAYLAND_DISPLAY", ""}});
  std::vector<double> bare, studio;
  // Round 0 warms the page cache for both and is not counted.
  for (int i = 0; i <= rounds; ++i) {
    std::optional<double> b, s;
    if (i % 2 == 0) {
      b = bare_run(bare_env);
      s = studio_run(d, display);
    } else {
      s = studio_run(d, display);
      b = bare_run(bare_env);
    }
    if (i == 0) continue;
    if (b) bare.push_back(*b);
    if (s) studio.push_back(*s);
  }
  XCloseDisplay(d);
  if (bare.empty() || studio.empty()) {
    std::fprintf(stderr, "road_bench: a start-up run did not show its window\n");
    return false;
  }
  const double b = median(bare), s = median(studio);
  fmt::print("start-up to the first shown frame on {} ({} alternating rounds, ms)\n", display,
             rounds);
  fmt::print("  bare Qt window, first paint        median {:6.0f}   runs {}\n", b,
             runs_text(bare));
  fmt::print("  vantorelix_desktop, window shown   median {:6.0f}   runs {}\n", s,
             runs_text(studio));
  fmt::print("  studio - bare {:+.0f} ms (target <= +1500: {}), ratio studio / bare {:.2f}\n\n",
             s - b, s - b <= 1500 ? "met" : "NOT met", s / b);
  std::fflush(stdout);
  return bare.size() == static_cast<std::size_t>(rounds) &&
         studio.size() == static_cast<std::size_t>(rounds);
}

}  // namespace road_bench
