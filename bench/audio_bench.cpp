// The audio output on a private PipeWire session of its own, beside pw-cat
// playing the same 10 ms chunks into the same null sink at the same node
// latency. Prints push → monitor latency (median, p95) of both and their
// difference, and the CPU the render thread and pw-cat take.
#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/audio/format-utils.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/pipewire_endpoints.h"
#include "platform/audio/test_sink.h"
#include "platform/audio/thread_priority.h"
#include "plugin/audio/audio_output.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t RATE = 48000;
// 480 frames, which is 10 ms at 48000 Hz. The samples are mono 16-bit, so one chunk is 960 bytes.
constexpr std::size_t CHUNK = RATE / 100;
// Each burst takes 25 chunks (250 ms), so with the 50 leading silent chunks one measure() lasts
// about 10.5 s.
constexpr int BURSTS = 40;
// The sink, the probe, the output under test and pw-cat all find each other by this one name.
const char* const SINK = "vx_bench_cable";

// Both ends of a latency figure are stamped with this steady clock, so they can be subtracted even
// though they come from different threads.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Clock::now().time_since_epoch())
      .count();
}

// Starts a child that dies with this process, even when the bench is killed.
pid_t spawn(std::vector<std::string> args, const std::string& log,
            int stdin_fd = -1) {
  // The pointer array is built before fork(), so the child has nothing to allocate between fork
  // and exec. execvp needs the closing null.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  // Also taken when fork() fails: the caller then gets -1, which stop_pid ignores.
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died before prctl took effect, its death signal would never come. A changed
  // parent pid shows that case, and the child leaves at once.
  if (getppid() != parent) _exit(127);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (out >= 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
  }
  if (stdin_fd >= 0) dup2(stdin_fd, STDIN_FILENO);
  execvp(argv[0], argv.data());
  // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
  // the parent.
  _exit(127);
}

// Asks with SIGTERM, polls for up to 2 s (200 waits of 10 ms), then kills. Either way the child is
// reaped, so no zombie is left.
void stop_pid(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

// Polls `ok` every 20 ms and returns true as soon as it holds. The predicate runs on the calling
// thread and may have side effects; run() uses that to keep the task path it finds.
bool wait_for(const std::function<bool()>& ok,
              std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// dbus-daemon, pipewire and wireplumber in a throw-away folder, with the
// graph's period pinned to `quantum` frames; stopped by pid.
class PrivateSession {
 public:
  explicit PrivateSession(std::uint32_t quantum) {
    char tmpl[] = "/tmp/vx-audio-bench.XXXXXX";
    dir_ = mkdtemp(tmpl);
    const fs::path conf = fs::path(dir_) / "config/pipewire/pipewire.conf.d";
    fs::create_directories(conf);
    fs::create_directories(fs::path(dir_) / "run");
    fs::create_directories(fs::path(dir_) / "state");
    fs::permissions(fs::path(dir_) / "run", fs::perms::owner_all);
    // Minimum and maximum equal the wanted quantum, so no stream's latency request can move the
    // graph to another period while it is measured.
    std::ofstream(conf / "10-quantum.conf")
        << "context.properties = {\n  default.clock.rate = 48000\n"
        << "  default.clock.quantum = " << quantum << "\n"
        << "  default.clock.min-quantum = " << quantum << "\n"
        << "  default.clock.max-quantum = " << quantum << "\n}\n";
    const std::string run = dir_ + "/run";
    // Set in the bench's own environment: the daemons and pw-cat inherit it, and the in-process
    // PipeWire clients read it too. It must therefore come before the first spawn and before any
    // client connects.
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("PIPEWIRE_RUNTIME_DIR", run.c_str(), 1);
    setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + run + "/bus").c_str(),
           1);
    unsetenv("PIPEWIRE_REMOTE");
    const std::string log = dir_ + "/session.log";
    pids_.push_back(
        spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
               "--address=unix:path=" + run + "/bus"},
              log));
    // Each daemon's socket is awaited before the next one starts, because the next connects to it.
    // The session manager has no such wait here; run() waits for a default device instead.
    ok_ = wait_for([&] { return fs::exists(run + "/bus"); }, 5s);
    pids_.push_back(spawn({"pipewire"}, log));
    ok_ = ok_ && wait_for([&] { return fs::exists(run + "/pipewire-0"); }, 5s);
    pids_.push_back(spawn({"wireplumber"}, log));
  }
  ~PrivateSession() {
    // Stopped in reverse order of start, so clients go before the servers they use. The folder,
    // logs included, is removed only once the daemons are gone.
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stop_pid(*it);
    fs::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::vector<pid_t> pids_;
  bool ok_ = false;
};

// Captures the sink's monitor in-process and stamps the first loud sample
// after each arm().
class MonitorProbe {
 public:
  // Connects a mono float capture stream to the sink's monitor and returns true only once more
  // than 10 buffers have arrived, so the link is known to carry data before anything is timed.
  bool start(std::uint32_t quantum) {
    loop_ = pw_thread_loop_new("vx-bench-probe", nullptr);
    pw_thread_loop_start(loop_);
    // The loop thread is already running, so the stream must be created and connected under its
    // lock.
    pw_thread_loop_lock(loop_);
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
        PW_KEY_TARGET_OBJECT, SINK, "stream.capture.sink", "true",
        PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", quantum, RATE);
    // Static because the stream keeps a pointer to this table for as long as it lives.
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.process = [](void* d) { static_cast<MonitorProbe*>(d)->process(); };
      return e;
    }();
    stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), "vx-probe",
                                   props, &events, this);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = RATE;
    info.channels = 1;
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    std::uint8_t buf[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
    const spa_pod* params[1] = {
        spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    const int rc = pw_stream_connect(
        stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                     PW_STREAM_FLAG_MAP_BUFFERS |
                                     PW_STREAM_FLAG_RT_PROCESS),
        params, 1);
    // Released before the wait below, which would otherwise hold up the loop thread that has to
    // finish the connection.
    pw_thread_loop_unlock(loop_);
    return rc >= 0 && wait_for([&] { return buffers_.load() > 10; }, 5s);
  }
  // The stream is destroyed under the lock, but the loop is stopped after unlocking: stopping
  // joins the loop thread, which may need the lock to finish.
  ~MonitorProbe() {
    if (loop_ == nullptr) return;
    pw_thread_loop_lock(loop_);
    if (stream_ != nullptr) pw_stream_destroy(stream_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_thread_loop_destroy(loop_);
  }
  void arm() {
    // Cleared before arming. The other way round, process() could stamp an arrival in between and
    // this line would wipe it.
    arrival_ns_ = 0;
    armed_ = true;
  }
  std::int64_t arrival_ns() const { return arrival_ns_.load(); }

 private:
  // Runs on PipeWire's real-time data thread, so it shares only atomics with the bench thread and
  // neither locks nor allocates.
  void process() {
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (b == nullptr) return;
    // Taken once per buffer, before the scan, so an arrival is only as fine as the graph period:
    // 5.3 ms at 256 frames, 21.3 ms at 1024.
    const std::int64_t t = now_ns();
    const spa_data& d = b->buffer->datas[0];
    if (d.data != nullptr && armed_) {
      const auto* s = static_cast<const float*>(d.data);
      const std::uint32_t n = d.chunk->size / sizeof(float);
      for (std::uint32_t i = 0; i < n; ++i) {
        // A loud sample of 26000 becomes 26000 / 32768, about 0.79, well above the threshold;
        // silence stays at 0.
        if (std::fabs(s[i]) > 0.5f) {
          arrival_ns_ = t;
          armed_ = false;
          break;
        }
      }
    }
    ++buffers_;
    // Every dequeued buffer has to go back, or the stream runs out of buffers.
    pw_stream_queue_buffer(stream_, b);
  }
  pw_thread_loop* loop_ = nullptr;
  pw_stream* stream_ = nullptr;
  // Set by arm() on the bench thread and cleared by process() on the data thread, so only the
  // first loud buffer after arming is stamped.
  std::atomic<bool> armed_{false};
  std::atomic<std::int64_t> arrival_ns_{0};
  std::atomic<int> buffers_{0};
};

// Missed bursts are only counted; they do not enter the percentiles, which stay 0 when nothing
// arrived.
struct Figures {
  double p50_ms = 0, p95_ms = 0;
  int missed = 0;
};

// Sends 10 ms chunks on the wall clock through `send`: silence, with a
// loud chunk every 250 ms, and times each loud chunk to the monitor.
Figures measure(MonitorProbe& probe,
                const std::function<void(const std::int16_t*)>& send) {
  // Raises the calling thread, which does the sending, so that chunks leave close to their due
  // time.
  platform::audio::raise_to_time_critical();
  const std::vector<std::int16_t> quiet(CHUNK, 0), loud(CHUNK, 26000);
  std::vector<double> ms;
  Figures f;
  const auto t0 = Clock::now();
  int k = 0;
  auto next = [&](const std::vector<std::int16_t>& c) {
    // Deadlines count from t0 rather than from the last chunk, so a late wake-up does not shift
    // the later ones: chunk 100 is due at 1000 ms whatever happened before.
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10 * k++));
    send(c.data());
  };
  for (int i = 0; i < 50; ++i) next(quiet);  // let the streams link
  for (int burst = 0; burst < BURSTS; ++burst) {
    probe.arm();
    next(loud);
    // Stamped after send() returns, so time spent inside the call is left out, for both players
    // alike.
    const std::int64_t sent = now_ns();
    // Gives the burst about 240 ms to come through before the result is read; 0 then still means
    // not seen.
    for (int i = 0; i < 24; ++i) next(quiet);
    const std::int64_t got = probe.arrival_ns();
    if (got == 0) {
      ++f.missed;
    } else {
      ms.push_back(double(got - sent) / 1e6);
    }
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    f.p50_ms = ms[ms.size() / 2];
    // With all 40 bursts seen, p50 is sorted index 20 and p95 is index 40 * 95 / 100 = 38.
    f.p95_ms = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  }
  return f;
}

// CPU nanoseconds of one task, from its schedstat.
std::uint64_t task_cpu_ns(const std::string& task_dir) {
  std::ifstream in(task_dir + "/schedstat");
  std::uint64_t ns = 0;
  in >> ns;
  return ns;
}

// Looks through this process's threads by name and returns the /proc folder of the first match, or
// an empty string. The kernel keeps 15 characters of a thread name, and "vx-audio-render" is
// exactly that long.
std::string find_task(const std::string& comm) {
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name == comm) return t.path();
  }
  return {};
}

// Sums the threads alive at this moment. With the error code, a process that has already gone
// gives 0 instead of an exception.
std::uint64_t process_cpu_ns(pid_t pid) {
  std::uint64_t sum = 0;
  std::error_code ec;
  for (const auto& t :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    sum += task_cpu_ns(t.path());
  }
  return sum;
}

bool run(std::uint32_t quantum) {
  // Declared first so that it is destroyed last: the sink, the probe and the output must
  // disconnect before the daemons stop.
  PrivateSession session(quantum);
  if (!session.ok()) {
    std::fprintf(stderr, "audio_bench: the private session did not start\n");
    return false;
  }
  auto sink =
      platform::audio::TestSink::create({SINK, "Bench Cable Input", 1, RATE});
  auto endpoints = std::make_shared<platform::audio::PipeWireEndpoints>();
  // A default device appears only once the session manager has taken up the sink, so this also
  // shows that wireplumber is ready.
  if (!sink ||
      !wait_for([&] { return endpoints->default_device_id().has_value(); },
                5s)) {
    std::fprintf(stderr, "audio_bench: no sink or no session manager\n");
    return false;
  }
  MonitorProbe probe;
  if (!probe.start(quantum)) {
    std::fprintf(stderr, "audio_bench: the monitor probe did not link\n");
    return false;
  }

  vx_texture::AudioOutput output(endpoints);
  if (!output.Start(SINK, "Bench Cable Input")) return false;
  std::string render_task;
  wait_for(
      [&] { return !(render_task = find_task("vx-audio-render")).empty(); },
      2s);
  // Read after the output has started, so the thread's set-up is not charged to playback.
  const std::uint64_t cpu0 = task_cpu_ns(render_task);
  const auto wall0 = Clock::now();
  const Figures ours = measure(probe, [&](const std::int16_t* c) {
    output.PushSamples(c, CHUNK * 2, RATE);
  });
  const double wall_ours =
      std::chrono::duration<double>(Clock::now() - wall0).count();
  // CPU nanoseconds to seconds, over wall time, as a percentage: 21 ms of CPU in 10.5 s is 0.2 %.
  const double cpu_ours =
      double(task_cpu_ns(render_task) - cpu0) / 1e9 / wall_ours * 100;
  // Stopped before pw-cat starts, so the sink carries one player at a time.
  output.Stop();

  // The peer reads an AU stream (made for pipes) from stdin.
  int pipefd[2];
  if (pipe(pipefd) != 0) return false;
  const pid_t peer = spawn(
      {"pw-cat", "--playback", "--target", SINK, "--latency",
       std::to_string(quantum), "-P", "{ node.dont-reconnect=true }", "-"},
      session.dir() + "/pw-cat.log", pipefd[0]);
  // Leaves the child as the pipe's only reader.
  close(pipefd[0]);
  // Sent once, ahead of the samples. The rate goes high byte first: 48000 is 0xBB80, so 0xBB and
  // then 0x80.
  const std::uint8_t au[24] = {'.',
                               's',
                               'n',
                               'd',
                               0,
                               0,
                               0,
                               24,
                               0xff,
                               0xff,
                               0xff,
                               0xff,
                               0,
                               0,
                               0,
                               3,
                               0,
                               0,
                               RATE >> 8 & 0xff,
                               RATE & 0xff,
                               0,
                               0,
                               0,
                               1};
  bool peer_ok = write(pipefd[1], au, sizeof au) == sizeof au;
  const std::uint64_t peer_cpu0 = process_cpu_ns(peer);
  const auto wall1 = Clock::now();
  const Figures theirs = measure(probe, [&](const std::int16_t* c) {
    // The stream wants big-endian samples, so each one is byte-swapped: 26000 is 0x6590 and goes
    // out as 0x9065.
    std::int16_t be[CHUNK];
    for (std::size_t i = 0; i < CHUNK; ++i) {
      const auto u = static_cast<std::uint16_t>(c[i]);
      be[i] = static_cast<std::int16_t>(std::uint16_t(u << 8 | u >> 8));
    }
    // After one failed or short write, no further chunk is written, while measure() still runs to
    // its end.
    peer_ok = peer_ok && write(pipefd[1], be, sizeof be) == sizeof be;
  });
  const double wall_peer =
      std::chrono::duration<double>(Clock::now() - wall1).count();
  // Read while pw-cat still runs, since its /proc entries vanish with it.
  const double cpu_peer =
      double(process_cpu_ns(peer) - peer_cpu0) / 1e9 / wall_peer * 100;
  close(pipefd[1]);
  stop_pid(peer);
  if (!peer_ok) std::fprintf(stderr, "audio_bench: pw-cat stopped reading\n");

  std::printf(
      "quantum %u (%.1f ms), %d bursts each:\n"
      "  push -> monitor latency p50 / p95: ours %.1f / %.1f ms (missed %d), "
      "pw-cat %.1f / %.1f ms (missed %d); ours - peer %+.1f ms (target <= "
      "+20 ms), ratio %.2f\n"
      "  CPU: render thread %.3f %% of a core (target < 1 %%), pw-cat "
      "process %.3f %%, ratio %.2f\n",
      quantum, quantum * 1000.0 / RATE, BURSTS, ours.p50_ms, ours.p95_ms,
      ours.missed, theirs.p50_ms, theirs.p95_ms, theirs.missed,
      ours.p50_ms - theirs.p50_ms,
      theirs.p50_ms > 0 ? ours.p50_ms / theirs.p50_ms : 0.0, cpu_ours, cpu_peer,
      cpu_peer > 0 ? cpu_ours / cpu_peer : 0.0);
  return true;
}

}  // namespace

int main() {
  bool ok = true;
  // run() stands before `&& ok`, so the second quantum is measured even when the first one failed.
  for (std::uint32_t quantum : {256u, 1024u}) ok = run(quantum) && ok;
  return ok ? 0 : 1;
}
