// Four 1080p30 H.264 clips of 10 s through the plug-in's picture road: four
// slot threads decode, the grid is composed with effects and the watermark,
// and every picture is published in a frame ring; frames are offered at
// their real rate. Beside it in the same run, on the same two CPUs: ffmpeg
// filter graphs that make the same 1280x720 NV12 grid (the fastest of every
// decoder thread count, scaler and graph thread count counts), and the
// decode floor (the same clips decoded alone by libavcodec with the same
// decoder settings, nothing converted). Prints CPU seconds per output second
// of each, their ratios, the headroom on the two CPUs, queue drops and
// enqueue-to-ring latency. The clips are what phones send: main profile
// without B-frames, key frames every two seconds; two sets, with each
// phone's key frames at its own moment and with all four on the same frame.
// The machine may be shared: every side runs `rounds` times (default 3),
// alternating second by second within a round after a second of warm-up;
// the medians count.
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/decode/test_clips.h"
#include "platform/decode/video_decoder.h"
#include "plugin/compositor/compositor.h"
#include "plugin/intake/slot_decoder.h"
#include "plugin/ring/frame_ring_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::decode::VideoCodec;
using platform::decode::test::Bytes;

constexpr int kSeconds = 10;
constexpr int kFps = 30;

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Pages this process touched for the first time: on a virtual machine each
// costs the kernel far more than the bytes it holds.
long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// CPU time of the calling thread.
Clock::duration thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The `percent` percentile of times in microseconds, in milliseconds.
double percentile_ms(std::vector<std::int64_t> us, std::size_t percent) {
  std::sort(us.begin(), us.end());
  return us.empty() ? 0 : us[std::min(us.size() - 1, us.size() * percent / 100)] / 1000.0;
}

// When the k-th frame of a stretch that began at `start` is due.
Clock::time_point frame_due(Clock::time_point start, int k) {
  return start + std::chrono::microseconds(1'000'000LL * k / kFps);
}

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// The first two CPUs this process may use, as "a,b".
std::string pin_two_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int c : cpus) CPU_SET(c, &two);
  sched_setaffinity(0, sizeof two, &two);
  std::string list;
  for (int c : cpus) list += (list.empty() ? "" : ",") + std::to_string(c);
  return list;
}

// Seconds this process's threads spent ready to run but waiting for a CPU
// (each thread's scheduler statistics): what a shared machine, or our own
// threads outnumbering the CPUs, costs in latency. Our CPU time alone does
// not show it.
double runnable_wait_seconds() {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::FILE* f = std::fopen((task.path() / "schedstat").c_str(), "r");
    if (f == nullptr) continue;
    unsigned long long run = 0, wait = 0;
    if (std::fscanf(f, "%llu %llu", &run, &wait) == 2) total += static_cast<double>(wait) / 1e9;
    std::fclose(f);
  }
  return total;
}

// Presents into a real ring and keeps each picture's enqueue-to-ring time.
class RingTarget : public vx_texture::PresentTarget {
 public:
  RingTarget() { ring_.OpenFrameRing(); }
  bool WriteRingFrame(std::uint32_t w, std::uint32_t h, std::uint32_t stride, std::uint32_t fmt,
                      std::uint64_t ts, const std::uint8_t* data, std::uint32_t size) override {
    const auto t0 = Clock::now();
    const bool ok = ring_.WriteRingFrame(w, h, stride, fmt, ts, data, size);
    ring_time += Clock::now() - t0;
    latencies_us.push_back(now_us() - static_cast<std::int64_t>(ts / 10));
    ++writes;
    return ok;
  }
  const std::uint8_t* WriteRingFrameInPlace(std::uint32_t w, std::uint32_t h,
                                            std::uint32_t stride, std::uint32_t fmt,
                                            std::uint64_t ts, std::uint32_t size,
                                            const std::function<void(std::uint8_t*)>& fill) override {
    const auto t0 = Clock::now();
    const std::uint8_t* out = ring_.WriteRingFrameInPlace(w, h, stride, fmt, ts, size, fill);
    ring_time += Clock::now() - t0;
    if (out != nullptr) {
      latencies_us.push_back(now_us() - static_cast<std::int64_t>(ts / 10));
      ++writes;
    }
    return out;
  }
  void SetRingPrivacy(bool on) override { ring_.SetRingPrivacy(on); }
  void ResetRingSequence() override { ring_.ResetRingSequence(); }
  void PresentPreview(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t) override {}

  // Under the compositor's compose mutex.
  std::vector<std::int64_t> latencies_us;
  Clock::duration ring_time{};
  int writes = 0;

 private:
  plugin::ring::FrameRingWriter ring_;
};

// Hands decoded pictures to the compositor and keeps the slot threads' CPU
// time spent there (composition included).
class TimedSink : public vx_texture::PictureSink {
 public:
  explicit TimedSink(vx_texture::Compositor& c) : comp_(c) {}
  void StoreSlotFrame(std::uint8_t slot, const std::uint8_t* data, std::uint32_t w,
                      std::uint32_t h, std::uint32_t stride, std::uint64_t ts,
                      bool preview) override {
    const auto t0 = thread_cpu();
    comp_.StoreSlotFrame(slot, data, w, h, stride, ts, preview);
    add(thread_cpu() - t0);
  }
  void StoreSlotPicture(std::uint8_t slot, const platform::decode::Nv12Picture& picture,
                        std::uint64_t ts, bool preview) override {
    {
      std::lock_guard lock(mutex_);
      decoded_us.push_back(now_us() - static_cast<std::int64_t>(ts / 10));
      if (slot < 4) last_ts[slot] = ts;
    }
    const auto t0 = thread_cpu();
    comp_.StoreSlotPicture(slot, picture, ts, preview);
    const auto spent = thread_cpu() - t0;
    std::lock_guard lock(mutex_);
    store_time_ += spent;
    if (slot < 4) ++stored_[slot];
  }
  // Whether every slot has stored `pictures` pictures.
  bool all_stored(int pictures) {
    std::lock_guard lock(mutex_);
    return std::all_of(stored_.begin(), stored_.end(), [&](int n) { return n >= pictures; });
  }
  // Of the pictures after the first `skip`.
  double decoded_p99_ms(std::size_t skip) {
    std::lock_guard lock(mutex_);
    return percentile_ms({decoded_us.begin() + std::min(skip, decoded_us.size()), decoded_us.end()},
                         99);
  }
  std::size_t decoded() {
    std::lock_guard lock(mutex_);
    return decoded_us.size();
  }
  double store_seconds() {
    std::lock_guard lock(mutex_);
    return std::chrono::duration<double>(store_time_).count();
  }
  std::array<std::uint64_t, 4> last_ts{};

 private:
  void add(Clock::duration spent) {
    std::lock_guard lock(mutex_);
    store_time_ += spent;
  }
  vx_texture::Compositor& comp_;
  std::mutex mutex_;
  Clock::duration store_time_{};
  // Enqueue to decoded picture, of every picture.
  std::vector<std::int64_t> decoded_us;
  std::array<int, 4> stored_{};
};

struct Clip {
  std::vector<Bytes> units;
  std::vector<bool> keys;
};

Clip load_clip(const fs::path& path) {
  Clip c;
  c.units = platform::decode::test::SplitAtDelimiters(platform::decode::test::ReadAll(path),
                                                       VideoCodec::H264);
  for (const auto& u : c.units) {
    bool key = false;
    for (std::size_t i = 0; i + 4 < u.size(); ++i) {
      if (u[i] == 0 && u[i + 1] == 0 && u[i + 2] == 1 && (u[i + 3] & 0x1F) == 5) key = true;
    }
    c.keys.push_back(key);
  }
  return c;
}

struct OursResult {
  double cpu_per_second = 0;
  std::uint64_t queue_drops = 0, decoder_drops = 0;
  int ring_writes = 0;
  double p50_ms = 0, p99_ms = 0, decoded_p99_ms = 0;
  double store_s = 0, ring_s = 0, feeder_s = 0;
  // How late the feeder offered a frame time's units, at worst.
  double feeder_late_ms = 0;
  // Seconds per second our threads waited, ready, for a CPU.
  double waiting_per_second = 0;
  long faults = 0;
};

// Our side for one round: the slot threads stay up while the frames are
// offered a stretch at a time, with the floor's stretches in between.
class OursSide {
 public:
  OursSide() : comp_(target_), sink_(comp_) {
    comp_.layout.store(vx_texture::LAYOUT_GRID);
    comp_.SetStudioFx({.exposure_ev = 0.5f, .contrast = 1.1f});
    for (std::uint8_t s = 0; s < 4; ++s) {
      slots_.push_back(std::make_unique<vx_texture::SlotDecoder>(s, sink_));
      if (slots_.back()->Start()) std::abort();
    }
  }
  OursSide(const OursSide&) = delete;
  OursSide& operator=(const OursSide&) = delete;
  ~OursSide() {
    for (auto& s : slots_) s->Stop();
  }

  // Offers frames [from, to) of every clip at their rate, then waits until
  // each has come out of its slot (or a second passed). Returns the
  // process's CPU seconds from the first offer to the last picture.
  double feed(const std::vector<Clip>& clips, int from, int to) {
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    const long faults0 = minor_faults();
    const double wait0 = runnable_wait_seconds();
    const auto start = Clock::now();
    const auto feeder0 = thread_cpu();
    for (int n = from; n < to; ++n) {
      const auto due = frame_due(start, n - from);
      std::this_thread::sleep_until(due);
      late_ = std::max(late_, Clock::now() - due);
      for (std::uint8_t s = 0; s < 4; ++s) {
        const Clip& c = clips[s];
        vx_texture::EncodedFrame f{c.units[n % c.units.size()], 1,
                                   static_cast<bool>(c.keys[n % c.units.size()]),
                                   static_cast<std::uint64_t>(now_us())};
        slots_[s]->Enqueue(std::move(f));
      }
    }
    feeder_ += thread_cpu() - feeder0;
    fed_ += to - from;
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (!sink_.all_stored(fed_) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waited_ += runnable_wait_seconds() - wait0;
    faults_ += minor_faults() - faults0;
    const double cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
    cpu_ += cpu;
    return cpu;
  }

  // From here on the figures count: what came before was the warm-up
  // (decoders made, memory first touched).
  void begin_counting() {
    fed_skip_ = fed_;
    cpu_ = waited_ = 0;
    faults_ = 0;
    feeder_ = late_ = {};
    store_skip_ = sink_.store_seconds();
    decoded_skip_ = sink_.decoded();
    comp_.WithComposeLock([&] {
      latency_skip_ = target_.latencies_us.size();
      writes_skip_ = target_.writes;
      ring_skip_ = target_.ring_time;
    });
  }

  // The figures of the stretches fed since begin_counting, per second of
  // them; queue and decoder drops of all.
  OursResult result() {
    OursResult r;
    const double seconds = static_cast<double>(fed_ - fed_skip_) / kFps;
    r.feeder_s = std::chrono::duration<double>(feeder_).count();
    r.feeder_late_ms = std::chrono::duration<double, std::milli>(late_).count();
    for (auto& s : slots_) {
      r.queue_drops += s->queue_drops();
      r.decoder_drops += s->dropped_units();
    }
    r.cpu_per_second = cpu_ / seconds;
    r.faults = faults_;
    r.waiting_per_second = waited_ / seconds;
    comp_.WithComposeLock([&] {
      const std::vector<std::int64_t> lat(target_.latencies_us.begin() + latency_skip_,
                                          target_.latencies_us.end());
      r.p50_ms = percentile_ms(lat, 50);
      r.p99_ms = percentile_ms(lat, 99);
      r.ring_writes = target_.writes - writes_skip_;
      r.ring_s = std::chrono::duration<double>(target_.ring_time - ring_skip_).count();
    });
    r.decoded_p99_ms = sink_.decoded_p99_ms(decoded_skip_);
    r.store_s = sink_.store_seconds() - store_skip_;
    return r;
  }

 private:
  RingTarget target_;
  vx_texture::Compositor comp_;
  TimedSink sink_;
  std::vector<std::unique_ptr<vx_texture::SlotDecoder>> slots_;
  int fed_ = 0, fed_skip_ = 0;
  double cpu_ = 0, waited_ = 0;
  long faults_ = 0;
  Clock::duration feeder_{}, late_{};
  double store_skip_ = 0;
  std::size_t decoded_skip_ = 0, latency_skip_ = 0;
  int writes_skip_ = 0;
  Clock::duration ring_skip_{};
};

OursResult run_ours(const std::vector<Clip>& clips) {
  OursSide ours;
  ours.feed(clips, 0, kSeconds * kFps);
  return ours.result();
}

// libavcodec with our decoder's settings, its pictures left as they come.
class FloorDecoder {
 public:
  FloorDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->max_pixels = std::int64_t{3840} * 2160;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) std::abort();
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  FloorDecoder(const FloorDecoder&) = delete;
  FloorDecoder& operator=(const FloorDecoder&) = delete;
  ~FloorDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  void decode(const Bytes& unit, std::int64_t pts, bool key) {
    av_new_packet(packet_, static_cast<int>(unit.size()));
    std::memcpy(packet_->data, unit.data(), unit.size());
    packet_->pts = packet_->dts = pts;
    if (key) packet_->flags |= AV_PKT_FLAG_KEY;
    (void)avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    for (int round = 0; round < 4; ++round) {
      if (avcodec_receive_frame(ctx_, frame_) < 0) break;
      av_frame_unref(frame_);
    }
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

// The four clips decoded alone, one thread and one decoder each, the
// decoders kept from one stretch of frames to the next: by libavcodec alone
// (the floor), or by our decoder (its picture pool; the chroma left planar
// until a reader asks for NV12).
class FloorSide {
 public:
  explicit FloorSide(bool our_decoder) : our_decoder_(our_decoder) {
    for (int s = 0; s < 4; ++s) {
      if (our_decoder) {
        auto dec = platform::decode::VideoDecoder::create(VideoCodec::H264);
        if (!dec) std::abort();
        ours_.push_back(std::move(*dec));
      } else {
        floor_.push_back(std::make_unique<FloorDecoder>());
      }
    }
  }

  // Frames [from, to) of every clip: as fast as they go, or at their rate,
  // so that every decoder comes back to a cache the others have used
  // meanwhile, as the slots meet it. Returns the process's CPU seconds.
  double decode(const std::vector<Clip>& clips, int from, int to, bool paced) {
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    const long faults0 = minor_faults();
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t s = 0; s < 4; ++s) {
      threads.emplace_back([this, &c = clips[s], s, from, to, paced, start] {
        for (int n = from; n < to; ++n) {
          if (paced) {
            std::this_thread::sleep_until(frame_due(start, n - from));
          }
          decode_one(s, c, n);
        }
      });
    }
    for (auto& t : threads) t.join();
    faults += minor_faults() - faults0;
    return cpu_seconds(RUSAGE_SELF) - cpu0;
  }
  long faults = 0;

 private:
  void decode_one(std::size_t s, const Clip& c, int n) {
    const Bytes& u = c.units[n % c.units.size()];
    const bool key = c.keys[n % c.units.size()];
    if (!our_decoder_) {
      floor_[s]->decode(u, n, key);
      return;
    }
    auto& dec = *ours_[s];
    auto sent = dec.send(u, n, key);
    for (int round = 0; round < 4; ++round) {
      auto pic = dec.receive();
      if (!pic || !*pic) break;
    }
    if (!sent) (void)dec.send(u, n, false);
  }

  bool our_decoder_;
  std::vector<std::unique_ptr<FloorDecoder>> floor_;
  std::vector<std::unique_ptr<platform::decode::VideoDecoder>> ours_;
};

// For a profiler: the floor, then our side, on this thread alone, frame by
// frame, the grid's clock moved on by the frame times: the work of the
// real-time run (all four slots' pictures at every frame time) in a
// repeatable order, without the scheduler's part.
__attribute__((noinline)) void counted_floor(const std::vector<Clip>& clips, int frames) {
  std::array<FloorDecoder, 4> decoders;
  for (int n = 0; n < frames; ++n) {
    for (std::size_t s = 0; s < 4; ++s) {
      const Clip& c = clips[s];
      decoders[s].decode(c.units[n % c.units.size()], n, c.keys[n % c.units.size()]);
    }
  }
}

__attribute__((noinline)) void counted_ours(const std::vector<Clip>& clips, int frames) {
  RingTarget target;
  std::int64_t now_ms = 0;
  vx_texture::Compositor comp(target, [&now_ms] { return now_ms; });
  comp.layout.store(vx_texture::LAYOUT_GRID);
  comp.SetStudioFx({.exposure_ev = 0.5f, .contrast = 1.1f});
  TimedSink sink(comp);
  std::vector<std::unique_ptr<vx_texture::SlotDecoder>> slots;
  for (std::uint8_t s = 0; s < 4; ++s) {
    slots.push_back(std::make_unique<vx_texture::SlotDecoder>(s, sink));
  }
  int own_round = 0;
  for (int n = 0; n < frames; ++n) {
    now_ms = std::int64_t{n} * 1000 / kFps;
    for (std::uint8_t s = 0; s < 4; ++s) {
      const Clip& c = clips[s];
      const vx_texture::EncodedFrame f{c.units[n % c.units.size()], 1,
                                       static_cast<bool>(c.keys[n % c.units.size()]),
                                       static_cast<std::uint64_t>(n + 1) * 33'333};
      slots[s]->DecodeAccessUnit(f, false);
      // The decoder holds nothing back: the unit's own picture comes out of
      // its own decoding round.
      if (sink.last_ts[s] == f.timestamp_us * 10) ++own_round;
    }
  }
  std::printf("counted: %d frames a slot, %d ring writes, %d of %d pictures out of their "
              "unit's own round\n",
              frames, target.writes, own_round, 4 * frames);
}

// One ffmpeg graph making the grid, pinned to the same CPUs; CPU seconds.
// `graph_threads` 0 leaves the graph's thread count to ffmpeg (the
// -filter_threads given does not reach a -filter_complex graph).
double run_ffmpeg(const std::string& cpus, const std::vector<fs::path>& clips, int threads,
                  bool neighbour, int graph_threads) {
  std::string cmd = "taskset -c " + cpus + " ffmpeg -nostdin -hide_banner -loglevel error";
  for (const auto& c : clips) cmd += " -threads " + std::to_string(threads) + " -i '" + c.string() + "'";
  const std::string scale = neighbour ? "scale=640:360:flags=neighbor" : "scale=640:360";
  cmd += " -filter_threads 2";
  if (graph_threads > 0) cmd += " -filter_complex_threads " + std::to_string(graph_threads);
  cmd += " -filter_complex \"";
  for (int i = 0; i < 4; ++i) cmd += fmt::format("[{}:v]{}[v{}];", i, scale, i);
  cmd += "[v0][v1][v2][v3]xstack=inputs=4:layout=0_0|640_0|0_360|640_360,format=nv12\" -f null -";
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    return -1;
  }
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Four phones' clips: the test source moved by a few frames each, key
// frames every two seconds. Staggered: phones started at different moments,
// clip i has its key frames 15 i frames before clip 0's (after the first,
// which every clip opens with). Aligned: every clip's key frames on the
// same frames, the burst four decoders meet at once.
struct ClipSet {
  const char* name;
  int key_shift;  // frames per clip index
  std::vector<fs::path> paths;
  std::vector<Clip> clips;
};

bool make_clip_set(const fs::path& dir, ClipSet& set) {
  for (int i = 0; i < 4; ++i) {
    const fs::path p = dir / fmt::format("{}{}.h264", set.name, i);
    if (!fs::exists(p)) {
      const std::string cmd = fmt::format(
          "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
          "testsrc2=size=1920x1080:rate=30 -ss {} -t {} -pix_fmt yuv420p -c:v libx264 "
          "-preset veryfast -profile:v main -b:v 5M -bf 0 -g 60 -sc_threshold 0 "
          "-force_key_frames 'expr:eq(mod(n+{},60),0)' -x264-params aud=1 -f h264 '{}.part' "
          "&& mv '{}.part' '{}'",
          i, kSeconds, set.key_shift * i, p.string(), p.string(), p.string());
      if (std::system(cmd.c_str()) != 0) return false;
    }
    set.paths.push_back(p);
    set.clips.push_back(load_clip(p));
  }
  return true;
}

// Every side on one clip set, `rounds` times alternating; prints the medians.
void run_set(const ClipSet& set, const std::string& cpus, int rounds) {
  const auto& clips = set.clips;
  std::printf("\n=== %s key frames: four 1080p30 H.264 clips of %d s (%zu units each), CPUs %s, "
              "%d rounds\n",
              set.name, kSeconds, clips[0].units.size(), cpus.c_str(), rounds);
  struct Variant {
    int threads;
    bool neighbour;
    int graph_threads;
    std::vector<double> cpu;
    // Each run in floors: its CPU time over that of the floor run just
    // before it (fresh decoders, as ffmpeg's are), which the machine's
    // drift reaches alike.
    std::vector<double> floors;
  };
  std::vector<Variant> variants;
  for (int graph : {0, 1, 2}) {
    for (bool neighbour : {true, false}) {
      for (int threads : {1, 2}) variants.push_back({threads, neighbour, graph, {}, {}});
    }
  }
  std::vector<double> floor, paced, decoder_alone, ours_cpu, p50, p99, decoded_p99, store, ring,
      feeder, waiting;
  std::vector<OursResult> runs;
  for (int r = 0; r < rounds; ++r) {
    // Every side a second of frames in turn, so that the machine's drift
    // reaches them alike (a second of the floor takes a fifth of one); the
    // first second of each is a warm-up, not counted.
    OursSide ours_side;
    FloorSide floor_side(false), paced_side(false), decoder_side(true);
    double floor_cpu = 0, paced_cpu = 0, decoder_cpu = 0;
    for (int from = 0; from < (kSeconds + 1) * kFps; from += kFps) {
      const int to = from + kFps;
      ours_side.feed(clips, from, to);
      const double fl = floor_side.decode(clips, from, to, false);
      const double pa = paced_side.decode(clips, from, to, true);
      const double co = decoder_side.decode(clips, from, to, false);
      if (from == 0) {
        ours_side.begin_counting();
        paced_side.faults = 0;
        continue;
      }
      floor_cpu += fl;
      paced_cpu += pa;
      decoder_cpu += co;
    }
    const OursResult ours = ours_side.result();
    floor.push_back(floor_cpu / kSeconds);
    paced.push_back(paced_cpu / kSeconds);
    decoder_alone.push_back(decoder_cpu / kSeconds);
    const long paced_faults = paced_side.faults;
    for (auto& v : variants) {
      const double beside = FloorSide(false).decode(clips, 0, kSeconds * kFps, false);
      const double cpu = run_ffmpeg(cpus, set.paths, v.threads, v.neighbour, v.graph_threads);
      if (cpu > 0) {
        v.cpu.push_back(cpu / kSeconds);
        v.floors.push_back(cpu / beside);
      }
    }
    ours_cpu.push_back(ours.cpu_per_second);
    p50.push_back(ours.p50_ms);
    p99.push_back(ours.p99_ms);
    decoded_p99.push_back(ours.decoded_p99_ms);
    store.push_back(ours.store_s / kSeconds);
    ring.push_back(ours.ring_s / kSeconds);
    feeder.push_back(ours.feeder_s / kSeconds);
    runs.push_back(ours);
    waiting.push_back(ours.waiting_per_second);
    std::printf("  round %d: floor %.3f, at the frames' rate %.3f, ours %.3f (%+.1f %%), p99 %.1f "
                "ms, queue drops %llu, threads waiting for a CPU %.3f s per s, pages first "
                "touched: ours %ld, at the frames' rate %ld\n",
                r + 1, floor.back(), paced.back(), ours.cpu_per_second,
                100.0 * (ours.cpu_per_second - floor.back()) / floor.back(), ours.p99_ms,
                static_cast<unsigned long long>(ours.queue_drops), ours.waiting_per_second,
                ours.faults, paced_faults);
  }
  double best = 1e9, best_floors = 1e9;
  for (const auto& v : variants) {
    if (!v.cpu.empty()) best = std::min(best, median(v.cpu));
    if (!v.floors.empty()) best_floors = std::min(best_floors, median(v.floors));
  }
  std::vector<double> ours_floors;
  for (std::size_t r = 0; r < floor.size(); ++r) ours_floors.push_back(ours_cpu[r] / floor[r]);
  const double fl = median(floor), pf = median(paced), ou = median(ours_cpu);
  std::uint64_t queue_drops = 0, decoder_drops = 0;
  int writes = 0;
  double worst_p99 = 0;
  for (const auto& r : runs) {
    queue_drops += r.queue_drops;
    decoder_drops += r.decoder_drops;
    writes += r.ring_writes;
    worst_p99 = std::max(worst_p99, r.p99_ms);
  }

  std::printf("\nCPU seconds per output second, medians (lower is better)\n");
  for (const auto& v : variants) {
    const std::string graph =
        v.graph_threads > 0 ? fmt::format("-filter_complex_threads {}", v.graph_threads)
                            : std::string("graph threads by ffmpeg  ");
    std::printf("  ffmpeg -threads %d, %-8s scale, %s   %6.3f / ours %5.2fx, %5.3f floors\n",
                v.threads, v.neighbour ? "neighbor" : "default", graph.c_str(), median(v.cpu),
                median(v.cpu) / ou, median(v.floors));
  }
  std::printf("  decode floor (libavcodec alone, flat out)  %6.3f\n", fl);
  std::printf("    the same at the frames' rate             %6.3f\n", pf);
  std::printf("  our decoder alone (flat out)               %6.3f\n", median(decoder_alone));
  std::printf("  ours (decode, grid, effects, ring)         %6.3f, %5.3f floors\n", ou,
              median(ours_floors));
  std::printf("\nbest ffmpeg graph / ours                    %6.2fx (target >= 1.10x)\n",
              best / ou);
  std::printf("  the same in floors, each side against the floor run beside it: %.2fx\n",
              best_floors / median(ours_floors));
  std::printf("ours beyond the decode floor                 %6.1f %% of the floor (target <= 5 %%)\n",
              100.0 * (ou - fl) / fl);
  std::printf("  beyond the floor at the frames' rate       %6.1f %%\n", 100.0 * (ou - pf) / pf);
  // The machine's speed drifts between rounds: each round against its own
  // floor.
  std::vector<double> beyond, beyond_paced;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    beyond.push_back(100.0 * (ours_cpu[r] - floor[r]) / floor[r]);
    beyond_paced.push_back(100.0 * (ours_cpu[r] - paced[r]) / paced[r]);
  }
  std::printf("  each round against its own floor: median %.1f %%, worst %.1f %%; at the\n"
              "  frames' rate median %.1f %%, worst %.1f %%\n",
              median(beyond), *std::max_element(beyond.begin(), beyond.end()),
              median(beyond_paced), *std::max_element(beyond_paced.begin(), beyond_paced.end()));
  std::printf("headroom on 2 CPUs                           %6.1f %% (target >= 40 %%)\n",
              100.0 * (1.0 - ou / 2.0));
  std::printf("  our threads ready but waiting for a CPU    %6.3f s per s (median; the headroom\n"
              "  above counts our CPU time alone, not what other processes took)\n",
              median(waiting));
  std::printf("queue drops %llu, decoder drops %llu, ring writes %d in %d x %d s (target: no "
              "drop)\n",
              static_cast<unsigned long long>(queue_drops),
              static_cast<unsigned long long>(decoder_drops), writes, rounds, kSeconds);
  std::printf("enqueue -> ring latency p50 %.1f ms, p99 %.1f ms (medians; worst run %.1f ms; "
              "target p99 < 25 ms)\n",
              median(p50), median(p99), worst_p99);
  std::printf("  enqueue -> decoded picture p99 %.1f ms (queue wait and decoding alone)\n",
              median(decoded_p99));
  std::printf("\nwhere ours goes beyond decoding (CPU s per output s, medians)\n");
  std::printf("  our decoder alone - floor                        %.3f\n", median(decoder_alone) - fl);
  std::printf("  store + compose + effects + watermark + ring     %.3f\n", median(store));
  std::printf("    of which the ring writes (wall time; the effects   %.3f\n", median(ring));
  std::printf("    and the badge are written straight into the ring)\n");
  std::printf("  feeding the slot queues (the core's part)        %.3f\n", median(feeder));
}

}  // namespace

// With the argument "ours" only our side runs, once (for a profiler);
// "counted" runs the floor and our side on one thread, for a profiler and
// for CPU times that no scheduling disturbs; "rounds=N" sets how many times
// each side runs; "staggered" or "aligned" runs one clip set (both by
// default).
int main(int argc, char** argv) {
  // Rounds take minutes: each line as it comes, also into a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool ours_only = false, counted = false;
  int rounds = 3;
  std::vector<ClipSet> sets;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "ours") {
      ours_only = true;
    } else if (arg == "counted") {
      counted = true;
    } else if (arg == "staggered") {
      sets.push_back({"staggered", 15, {}, {}});
    } else if (arg == "aligned") {
      sets.push_back({"aligned", 0, {}, {}});
    } else if (arg.rfind("rounds=", 0) == 0) {
      rounds = std::max(1, std::atoi(arg.c_str() + 7));
    } else {
      std::fprintf(stderr,
                   "usage: plugin_bench [ours | counted] [staggered | aligned] [rounds=N]\n");
      return 2;
    }
  }
  if (sets.empty()) sets = {{"staggered", 15, {}, {}}, {"aligned", 0, {}, {}}};
  const fs::path dir = fs::temp_directory_path() / "vx-plugin-bench";
  fs::create_directories(dir);
  // The ring of this run, in a folder of its own.
  ::setenv("ProgramData", dir.c_str(), 1);
  for (auto& set : sets) {
    if (!make_clip_set(dir, set)) return 1;
  }
  const std::string cpus = pin_two_cpus();

  for (const auto& set : sets) {
    const auto& clips = set.clips;
    if (counted) {
      std::vector<double> fl, ou;
      for (int r = 0; r < rounds; ++r) {
        auto t0 = thread_cpu();
        counted_floor(clips, kSeconds * kFps);
        fl.push_back(std::chrono::duration<double>(thread_cpu() - t0).count() / kSeconds);
        t0 = thread_cpu();
        counted_ours(clips, kSeconds * kFps);
        ou.push_back(std::chrono::duration<double>(thread_cpu() - t0).count() / kSeconds);
      }
      std::printf("%s key frames, one thread, CPU s per output s (medians): floor %.3f, ours "
                  "%.3f, ours beyond the floor %.1f %%\n",
                  set.name, median(fl), median(ou), 100.0 * (median(ou) - median(fl)) / median(fl));
    } else if (ours_only) {
      const OursResult ours = run_ours(clips);
      std::printf("%s key frames: ours %.3f CPU s per output s, p50 %.1f ms, p99 %.1f ms, decoded "
                  "p99 %.1f ms, queue drops %llu, feeder late by %.1f ms at worst, threads "
                  "waiting for a CPU %.3f s per s, %ld pages first touched\n",
                  set.name, ours.cpu_per_second, ours.p50_ms, ours.p99_ms, ours.decoded_p99_ms,
                  static_cast<unsigned long long>(ours.queue_drops), ours.feeder_late_ms,
                  ours.waiting_per_second, ours.faults);
    } else {
      run_set(set, cpus, rounds);
    }
  }
  return 0;
}
