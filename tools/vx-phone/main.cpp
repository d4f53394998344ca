// vx-phone: a phone on the command line. Finds or pairs with a desktop
// through the core's sender role and streams an H.264 file (and optionally a
// WAV file) through the C push entry points, obeying the desktop's commands.
//
//   vx-phone pair "<pairing text>" [options]
//   vx-phone connect --addr HOST:PORT [--addr ...] --fingerprint FP [options]
//   vx-phone discover [--timeout MS] [--storage DIR]
//   vx-phone --help   (or -h, also after a command)
//
// Options: --name NAME (the name the desktop shows), --storage DIR (this
// phone's identity and trust file), --video clip.h264, --audio clip.wav,
// --fps N (default 30), --loop, --desktop-name NAME (connect only),
// --push-times (a line per video frame handed to the core: "video pushed:
// UNIT NS", the clip's access unit and the CLOCK_MONOTONIC time just before
// the push, for timing the road from here to a camera consumer).
//
// Output is one line per event, so that scripts can follow it:
// "verification code: ...", "connected: ...", "paused: 1", "stream config:
// 720p 15 fps", "key frame request", "video push failed: ..." (once for a
// run of one failure), "session ended: ...". Failures go to
// stderr and end the program with status 1 (2 for wrong usage).
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/exports/vx_ffi.h"
#include "core/service/core_state.h"
#include "core/service/sender_connection.h"
#include "core/service/sender_session.h"
#include "core/service/session_status.h"
#include "tools/vx-phone/clip.h"
#include "tools/vx-phone/push_report.h"

namespace {

namespace svc = core::service;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint8_t CODEC_H264 = 1;
constexpr std::uint8_t CODEC_PCM16 = 17;
// 20 ms of 48 kHz mono 16-bit audio per pushed frame.
constexpr std::size_t AUDIO_FRAME_BYTES = 960 * 2;
constexpr auto AUDIO_FRAME_TIME = 20ms;

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

struct Args {
  std::string command;
  std::string pairing_text;
  std::vector<std::string> addresses;
  std::string fingerprint;
  std::string desktop_name = "Desktop";
  std::string name = "vx-phone";
  std::optional<std::string> storage;
  std::optional<std::string> video;
  std::optional<std::string> audio;
  unsigned fps = 30;
  bool loop = false;
  bool push_times = false;
  std::uint32_t timeout_ms = 2000;
  bool help = false;  // --help or -h: print the usage and end
};

void line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The clock other processes on this machine read too (steady_clock is not
// promised to be CLOCK_MONOTONIC).
std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int fail(const std::string& text) {
  std::fputs(("vx-phone: " + text + "\n").c_str(), stderr);
  return 1;
}

constexpr const char* USAGE =
    "usage: vx-phone pair \"<pairing text>\" [--name NAME] "
    "[--storage DIR] [--video clip.h264] [--audio clip.wav] "
    "[--fps N] [--loop] [--push-times]\n"
    "       vx-phone connect --addr HOST:PORT --fingerprint FP "
    "[--desktop-name NAME] [same options]\n"
    "       vx-phone discover [--timeout MS] [--storage DIR]\n";

int usage(const std::string& why) {
  std::fputs(("vx-phone: " + why + "\n" + USAGE).c_str(), stderr);
  return 2;
}

bool is_help(const std::string& arg) { return arg == "--help" || arg == "-h"; }

std::optional<std::string> parse_args(int argc, char** argv, Args& a) {
  if (argc < 2) return "no command";
  a.command = argv[1];
  a.help = is_help(a.command);
  if (a.help) return std::nullopt;
  if (a.command != "pair" && a.command != "connect" && a.command != "discover")
    return "unknown command " + a.command;
  int i = 2;
  if (a.command == "pair") {
    if (argc < 3) return "pair needs the pairing text";
    a.help = is_help(argv[i]);
    if (a.help) return std::nullopt;
    a.pairing_text = argv[i++];
  }
  for (; i < argc; ++i) {
    const std::string opt = argv[i];
    if (is_help(opt)) {
      a.help = true;
      return std::nullopt;
    }
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (opt == "--loop") {
      a.loop = true;
      continue;
    }
    if (opt == "--push-times") {
      a.push_times = true;
      continue;
    }
    auto v = value();
    if (!v) return opt + " needs a value";
    if (opt == "--name") {
      a.name = *v;
    } else if (opt == "--storage") {
      a.storage = *v;
    } else if (opt == "--video") {
      a.video = *v;
    } else if (opt == "--audio") {
      a.audio = *v;
    } else if (opt == "--addr") {
      a.addresses.push_back(*v);
    } else if (opt == "--fingerprint") {
      a.fingerprint = *v;
    } else if (opt == "--desktop-name") {
      a.desktop_name = *v;
    } else if (opt == "--fps" || opt == "--timeout") {
      char* end = nullptr;
      const unsigned long n = std::strtoul(v->c_str(), &end, 10);
      if (v->empty() || *end != '\0' || n == 0 || n > 100000)
        return opt + " needs a positive number";
      if (opt == "--fps") {
        if (n > 240) return "--fps must be 1..240";
        a.fps = static_cast<unsigned>(n);
      } else {
        a.timeout_ms = static_cast<std::uint32_t>(n);
      }
    } else {
      return "unknown option " + opt;
    }
  }
  if (a.command == "connect" && (a.addresses.empty() || a.fingerprint.empty()))
    return "connect needs --addr and --fingerprint";
  return std::nullopt;
}

int discover(const Args& a) {
  auto list = svc::discover_desktops(a.timeout_ms);
  if (!list) return fail(list.error());
  for (const auto& d : *list) {
    std::string addrs;
    for (const auto& s : d.addresses) addrs += (addrs.empty() ? "" : ",") + s;
    line("desktop\t" + d.id + "\t" + d.name + "\t" + d.fingerprint + "\t" +
         addrs + "\t" + (d.already_trusted ? "trusted" : "new"));
  }
  line("found " + std::to_string(list->size()));
  return 0;
}

// Connects on a worker thread while this one shows the verification code.
core::Expected<svc::SessionStatusSnapshot, std::string> connect(const Args& a) {
  core::Expected<svc::SessionStatusSnapshot, std::string> result =
      core::unexpected(std::string("not connected"));
  std::atomic<bool> done{false};
  std::thread worker([&] {
    if (a.command == "pair") {
      result = svc::connect_to_desktop_qr(a.pairing_text);
    } else {
      result = svc::connect_to_discovered_desktop(a.addresses, a.fingerprint,
                                                  a.desktop_name);
    }
    done = true;
  });
  std::optional<std::string> shown;
  while (!done) {
    auto code = svc::get_pending_mobile_sas();
    if (code && code != shown) {
      line("verification code: " + *code);
      shown = code;
    }
    std::this_thread::sleep_for(10ms);
  }
  worker.join();
  return result;
}

// What of the session the desktop's commands change, to report each change.
struct Observed {
  bool paused = false;
  std::string resolution;
  unsigned fps = 0;
  std::string lens;
  bool mirror = false;
  bool oled = false;
  bool mic = false;

  static Observed of(const svc::SessionStatusSnapshot& s) {
    return {s.privacy_shutter, s.resolution_label, s.fps_target,
            s.active_lens,     s.mirror_horizontal, s.oled_battery_saver,
            s.virtual_mic_active};
  }
};

void report_changes(const Observed& before, const Observed& now) {
  if (now.paused != before.paused)
    line(std::string("paused: ") + (now.paused ? "1" : "0"));
  if (now.resolution != before.resolution || now.fps != before.fps)
    line("stream config: " + now.resolution + " " + std::to_string(now.fps) +
         " fps");
  if (now.lens != before.lens) line("lens: " + now.lens);
  if (now.mirror != before.mirror)
    line(std::string("mirror: ") + (now.mirror ? "1" : "0"));
  if (now.oled != before.oled)
    line(std::string("oled battery saver: ") + (now.oled ? "1" : "0"));
  if (now.mic != before.mic)
    line(std::string("audio muted: ") + (now.mic ? "0" : "1"));
}

// `linked` is the session as the connection left it: a command the desktop
// sends once it has seen the phone connect is a change from that, however
// late this loop first looks.
int stream(const Args& a, const std::vector<vx_phone::AccessUnit>& units,
           const std::vector<std::uint8_t>& pcm,
           const svc::SessionStatusSnapshot& linked) {
  Observed observed = Observed::of(linked);

  const auto frame_time = std::chrono::nanoseconds(1'000'000'000 / a.fps);
  const auto start = Clock::now();
  std::size_t video_index = 0;
  std::size_t audio_offset = 0;
  std::uint64_t audio_frames = 0;
  bool video_done = units.empty();
  bool audio_done = pcm.size() < AUDIO_FRAME_BYTES;
  // Without media the phone stays linked, reporting commands, until the
  // session ends or it is told to stop.
  // The session starts with a key-frame request; the clip's first unit
  // answers it.
  (void)vx_take_pending_idr_request();
  bool waiting_for_key = true;
  std::uint64_t sent = 0;
  vx_phone::PushFailures video_failures("video"), audio_failures("audio");

  while (!g_stop) {
    auto snapshot = svc::get_session_status();
    if (!snapshot) return fail(snapshot.error());
    const Observed now = Observed::of(*snapshot);
    report_changes(observed, now);
    observed = now;
    if (snapshot->status != svc::STATUS_STREAMING) {
      line("session ended: " + snapshot->status);
      return 0;
    }
    if (vx_take_pending_idr_request()) {
      line("key frame request");
      waiting_for_key = true;
    }
    if (video_done && audio_done && !(units.empty() && pcm.empty())) {
      // Datagrams still queued in the connection go out before the close.
      std::this_thread::sleep_for(200ms);
      line("clip done: " + std::to_string(sent) + " frames sent");
      (void)svc::disconnect_mobile_session();
      return 0;
    }

    const auto t = Clock::now();
    const auto next_video = start + frame_time * static_cast<std::int64_t>(video_index);
    const auto next_audio = start + AUDIO_FRAME_TIME * static_cast<std::int64_t>(audio_frames);
    if (!video_done && t >= next_video) {
      const std::size_t unit = video_index % units.size();
      const auto& au = units[unit];
      ++video_index;
      if (!waiting_for_key || au.keyframe) {
        const std::int64_t pushed_ns = monotonic_ns();
        const std::int32_t r = vx_push_encoded_video_frame(
            au.bytes.data(), au.bytes.size(), CODEC_H264, au.keyframe ? 1 : 0, 0);
        if (auto l = video_failures.report(r)) line(*l);
        if (r == VX_PUSH_SENT) {
          waiting_for_key = false;
          ++sent;
          if (a.push_times)
            line("video pushed: " + std::to_string(unit) + " " + std::to_string(pushed_ns));
        } else if (r < 0) {
          // The desktop now lacks a reference; go on from the next key frame.
          waiting_for_key = true;
        }
      }
      if (!a.loop && video_index >= units.size()) video_done = true;
    }
    if (!audio_done && t >= next_audio) {
      if (audio_offset + AUDIO_FRAME_BYTES > pcm.size()) audio_offset = 0;
      const std::int32_t r = vx_push_encoded_audio_frame(
          pcm.data() + audio_offset, AUDIO_FRAME_BYTES, CODEC_PCM16, 0);
      if (auto l = audio_failures.report(r)) line(*l);
      audio_offset += AUDIO_FRAME_BYTES;
      ++audio_frames;
      if (!a.loop && audio_offset + AUDIO_FRAME_BYTES > pcm.size())
        audio_done = true;
    }
    auto wake = Clock::now() + 5ms;
    if (!video_done) wake = std::min(wake, start + frame_time * static_cast<std::int64_t>(video_index));
    if (!audio_done) wake = std::min(wake, start + AUDIO_FRAME_TIME * static_cast<std::int64_t>(audio_frames));
    std::this_thread::sleep_until(wake);
  }
  line("stopped");
  (void)svc::disconnect_mobile_session();
  return 0;
}

int run(int argc, char** argv) {
  Args a;
  if (auto why = parse_args(argc, argv, a)) return usage(*why);
  if (a.help) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);

  std::vector<vx_phone::AccessUnit> units;
  if (a.video) {
    auto bytes = vx_phone::read_file(*a.video);
    if (!bytes) return fail(bytes.error());
    units = vx_phone::split_access_units(*bytes);
    if (units.empty()) return fail(*a.video + " holds no H.264 access units");
  }
  std::vector<std::uint8_t> pcm;
  if (a.audio) {
    auto bytes = vx_phone::read_file(*a.audio);
    if (!bytes) return fail(bytes.error());
    auto samples = vx_phone::parse_wav(*bytes);
    if (!samples) return fail(*a.audio + ": " + samples.error());
    pcm = std::move(*samples);
  }

  std::optional<std::string_view> storage;
  if (a.storage) storage = *a.storage;
  auto core = svc::core_state(a.name, storage);
  if (!core) return fail(core.error());

  if (a.command == "discover") return discover(a);

  auto linked = connect(a);
  if (!linked) return fail(linked.error());
  line("connected: " + linked->status + " rtt_ms=" +
       std::to_string(linked->rtt_ms));
  return stream(a, units, pcm, *linked);
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // The core lives until the process ends and its runtime's workers are
  // still running: static destructors must not pull anything from under
  // them.
  std::_Exit(status);
}
