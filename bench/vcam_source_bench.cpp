// Virtual camera source rows of vcam_bench, each beside its peer in the
// same run:
//   BuildSample 1280x720 ring frame -> 1920x1080 sample (own buffer and
//     allocator sample) and the scaling step alone, beside libswscale's
//     SWS_POINT on the same NV12 frame;
//   600 paced samples at 30 and 60 fps beside a plain
//     clock_nanosleep(TIMER_ABSTIME) loop: mean period and p99 jitter;
//   ring -> PipeWire consumer latency through vx-camera-host's node, on a
//     private PipeWire session when none is running.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/vcam_bench.h"
#include "tests/e2e/own_pipewire_session.h"
#include "platform/mf/media_source.h"
#include "plugin/ring/frame_ring_writer.h"
#include "vcam/source/media_source.h"
#include "vcam/source/nv12_draw.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::mf;
using platform::com::ComPtr;
using platform::com::S_OK;
using vantorelix::winmf::VantorelixMediaSource;

constexpr std::uint32_t kSrcW = 1280, kSrcH = 720, kDstW = 1920, kDstH = 1080;

// NV12 takes one and a half bytes per pixel, so 1280x720 gives 1,382,400 bytes. Each byte is bits
// 24 to 31 of its index times the constant: index 1 gives 158, index 2 gives 60. The content is
// the same on every call, so peers scale identical input.
std::vector<std::uint8_t> Frame(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> f(std::size_t{w} * h * 3 / 2);
  for (std::size_t i = 0; i < f.size(); ++i)
    f[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  return f;
}

// The monotonic clock is shared by all processes of the machine and does not jump when the wall
// clock is set. The pacing loops sleep against the same clock.
std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A ring of the bench's own: ProgramData and the named ring's name.
struct BenchRing {
  BenchRing() {
    // mkdtemp() writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/vx-vcam-bench.XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("ProgramData", dir.c_str(), 1);
    setenv("VX_VCAM_RING_NAME",
           ("/vx-vcam-bench." + std::to_string(getpid())).c_str(), 1);
  }
  ~BenchRing() { fs::remove_all(dir); }
  std::string dir;
};

// The first call creates the directory and sets the environment, and later calls return the same
// ring. Rows that use the ring call this before they open a writer or start a source.
BenchRing& Ring() {
  static BenchRing ring;
  return ring;
}

// A new source started in the format at `type_index` of its stream.
ComPtr<VantorelixMediaSource> StartedSource(std::uint32_t type_index) {
  auto source =
      ComPtr<VantorelixMediaSource>::attach(VantorelixMediaSource::Create());
  ComPtr<IMFPresentationDescriptor> pd;
  source->CreatePresentationDescriptor(pd.put());
  bool sel = false;
  ComPtr<IMFStreamDescriptor> sd;
  pd->GetStreamDescriptorByIndex(0, &sel, sd.put());
  ComPtr<IMFMediaTypeHandler> handler;
  sd->GetMediaTypeHandler(handler.put());
  ComPtr<IMFMediaType> type;
  handler->GetMediaTypeByIndex(type_index, type.put());
  // In Media Foundation the format is selected on the stream's type handler first, and Start() is
  // then handed the descriptor that carries the choice.
  handler->SetCurrentMediaType(type.get());
  source->Start(pd.get(), nullptr, nullptr);
  return source;
}

// A started source whose current format is 1920x1080 at 30, reading a ring
// that holds one 1280x720 frame.
struct ScalingSource {
  // The order matters: Ring() sets the ring's name, the writer opens it and puts one frame in, and
  // then the source starts. The writer stays open for the row's lifetime, so the iterations find
  // that same frame.
  ScalingSource() {
    Ring();
    frame = Frame(kSrcW, kSrcH);
    writer.OpenFrameRing();
    writer.WriteRingFrame(kSrcW, kSrcH, kSrcW, 1, 0, frame.data(),
                          static_cast<std::uint32_t>(frame.size()));
    source = StartedSource(2);  // 1920x1080 at 30
  }
  ~ScalingSource() {
    // The source is shut down while the ring is still open on the writer's side.
    source->Shutdown();
    writer.CloseFrameRing();
  }
  std::vector<std::uint8_t> frame;
  plugin::ring::FrameRingWriter writer;
  ComPtr<VantorelixMediaSource> source;
};

// The sample is released at the end of each iteration, so that cost is timed too. With the
// allocator row it also gives the sample back to a pool of two, which would run dry if samples
// were kept.
void BuildSamples(benchmark::State& state, VantorelixMediaSource* source) {
  for (auto _ : state) {
    ComPtr<IMFSample> sample;
    if (source->BuildSample(sample.put()) != S_OK)
      state.SkipWithError("BuildSample");
    benchmark::DoNotOptimize(sample.get());
  }
}

void BM_BuildSample_720pTo1080p_OwnBuffer(benchmark::State& state) {
  ScalingSource s;
  BuildSamples(state, s.source.get());
}
BENCHMARK(BM_BuildSample_720pTo1080p_OwnBuffer)->Unit(benchmark::kMicrosecond);

void BM_BuildSample_720pTo1080p_Allocator(benchmark::State& state) {
  // Setup before the loop is not timed. No allocator is set in this row, so the source supplies
  // the buffer itself.
  ScalingSource s;
  ComPtr<IMFVideoSampleAllocatorEx> alloc;
  MFCreateVideoSampleAllocatorEx(IMFVideoSampleAllocatorEx::IID,
                                 alloc.put_void());
  ComPtr<IMFMediaType> type;
  // The allocator's samples must have the format that ScalingSource selected, 1920x1080 at 30.
  vantorelix::winmf::CreateNv12MediaType(kDstW, kDstH, 30, type.put());
  alloc->InitializeSampleAllocatorEx(2, 2, nullptr, type.get());
  s.source->SetDefaultAllocator(0, alloc.get());
  BuildSamples(state, s.source.get());
}
BENCHMARK(BM_BuildSample_720pTo1080p_Allocator)->Unit(benchmark::kMicrosecond);

void BM_CopyOrScaleNv12_720pTo1080p(benchmark::State& state) {
  auto src = Frame(kSrcW, kSrcH);
  std::vector<std::uint8_t> dst(std::size_t{kDstW} * kDstH * 3 / 2);
  for (auto _ : state) {
    // Rows are packed without padding, so the strides equal the widths.
    vantorelix::winmf::CopyOrScaleNv12(src.data(), kSrcW, kSrcH, kSrcW,
                                       dst.data(), kDstW, kDstH, kDstW);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_CopyOrScaleNv12_720pTo1080p)->Unit(benchmark::kMicrosecond);

void BM_SwsPoint_720pTo1080p(benchmark::State& state) {
  auto src = Frame(kSrcW, kSrcH);
  std::vector<std::uint8_t> dst(std::size_t{kDstW} * kDstH * 3 / 2);
  // SWS_POINT takes the nearest pixel without blending. The context is built outside the timed
  // loop, so its setup does not count against the peer.
  SwsContext* ctx =
      sws_getContext(kSrcW, kSrcH, AV_PIX_FMT_NV12, kDstW, kDstH,
                     AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
  // The interleaved chroma plane follows the luma, 921,600 bytes in for the source. Its rows hold
  // half as many samples but two bytes each, so both planes share one stride.
  const std::uint8_t* in[2] = {src.data(), src.data() + kSrcW * kSrcH};
  const int in_stride[2] = {int(kSrcW), int(kSrcW)};
  std::uint8_t* out[2] = {dst.data(), dst.data() + kDstW * kDstH};
  const int out_stride[2] = {int(kDstW), int(kDstW)};
  for (auto _ : state) {
    sws_scale(ctx, in, in_stride, 0, kSrcH, out, out_stride);
    benchmark::DoNotOptimize(dst.data());
  }
  sws_freeContext(ctx);
}
BENCHMARK(BM_SwsPoint_720pTo1080p)->Unit(benchmark::kMicrosecond);

// Pacing: the times at which 600 samples were delivered.
struct PacingFigures {
  double mean_period_us = 0, p99_jitter_us = 0;
};
// The mean depends on the first and last times alone; the jitter is each interval's distance from
// the ideal period. Times of 0, 33 and 67 ms against 33,333 us give a mean of 33,500 us and
// jitters of 333 and 667 us. With 600 samples there are 599 intervals, and p99 is the sorted entry
// at index 592. Fewer than two times leave both figures at zero.
PacingFigures Figures(const std::vector<std::int64_t>& t, double period_us) {
  PacingFigures f;
  if (t.size() < 2) return f;
  f.mean_period_us =
      double(t.back() - t.front()) / 1000.0 / double(t.size() - 1);
  std::vector<double> jitter;
  for (std::size_t i = 1; i < t.size(); ++i)
    jitter.push_back(std::fabs(double(t[i] - t[i - 1]) / 1000.0 - period_us));
  std::sort(jitter.begin(), jitter.end());
  f.p99_jitter_us = jitter[std::size_t(0.99 * double(jitter.size() - 1))];
  return f;
}
// Filled by the two pacing rows and read by PrintSection, since the timings map holds just one
// duration per run.
PacingFigures g_pacing[2][2];  // [fps 30, 60][ours, loop]
constexpr int kPacedSamples = 600;

// One iteration is a whole series of 600 samples, about 20 s at 30 fps and 10 s at 60, which is
// why the row is registered with a single iteration.
void BM_Pacing(benchmark::State& state) {
  const std::uint32_t fps = std::uint32_t(state.range(0));
  Ring();
  for (auto _ : state) {
    auto source = StartedSource(fps == 60 ? 1 : 0);
    ComPtr<IMFMediaStream> stream;
    // Start() announces the stream through the source's event queue. Events are drained until one
    // carries an object that answers as a media stream; NO_WAIT ends the search on an empty queue
    // instead of blocking.
    while (!stream) {
      ComPtr<IMFMediaEvent> ev;
      if (source->GetEvent(MF_EVENT_FLAG_NO_WAIT, ev.put()) != S_OK) break;
      MediaEventType t = 0;
      ev->GetType(&t);
      PropVariant v;
      ev->GetValue(&v);
      if (auto* u = std::get_if<ComPtr<platform::com::IUnknown>>(&v.value))
        u->as(&stream);
    }
    std::vector<std::int64_t> times;
    for (int i = 0; i < kPacedSamples; ++i) {
      // The next sample is requested as soon as the last one has arrived, so the spacing measured
      // is the source's own. The inner loop blocks for events and passes over those that are not
      // samples.
      stream->RequestSample(nullptr);
      ComPtr<IMFMediaEvent> ev;
      MediaEventType t = 0;
      while (t != MEMediaSample && stream->GetEvent(0, ev.put()) == S_OK)
        ev->GetType(&t);
      times.push_back(NowNs());
    }
    g_pacing[fps == 60][0] = Figures(times, 1e6 / fps);
    source->Shutdown();
  }
}
BENCHMARK(BM_Pacing)->Arg(30)->Arg(60)->Iterations(1)->Unit(
    benchmark::kMillisecond);

void BM_NanosleepLoop(benchmark::State& state) {
  const std::uint32_t fps = std::uint32_t(state.range(0));
  for (auto _ : state) {
    std::vector<std::int64_t> times;
    const std::int64_t period = 1'000'000'000 / fps;
    // Deadlines are absolute and advance by a fixed period, so a late wake-up does not push back
    // the later ones. The first deadline is already due, so the first time is taken at once.
    std::int64_t next = NowNs();
    for (int i = 0; i < kPacedSamples; ++i) {
      timespec ts{time_t(next / 1'000'000'000), long(next % 1'000'000'000)};
      // clock_nanosleep() returns the error instead of setting errno. After a signal the same
      // absolute deadline can be used again, with no remaining time to work out.
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) ==
             EINTR) {
      }
      times.push_back(NowNs());
      next += period;
    }
    g_pacing[fps == 60][1] = Figures(times, 1e6 / fps);
  }
}
BENCHMARK(BM_NanosleepLoop)
    ->Arg(30)
    ->Arg(60)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Ring -> PipeWire consumer: the bench writes frames carrying their write
// time into the ring; vx-camera-host serves them on a node; the consumer
// prints each frame's age on arrival.
pid_t Spawn(std::vector<std::string> argv, int stdout_fd) {
  // execv() does not search PATH, so the first argument must be a path. A negative descriptor
  // leaves the child's output where the parent's goes. The caller has to wait for the returned
  // pid.
  pid_t pid = fork();
  if (pid == 0) {
    if (stdout_fd >= 0) dup2(stdout_fd, STDOUT_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    // _exit() keeps a child whose exec failed from running the parent's exit handlers or flushing
    // its copied stdio buffers.
    _exit(127);
  }
  return pid;
}

double g_latency_p50_us = -1, g_latency_p99_us = -1;
std::size_t g_latency_frames = 0;

void BM_RingToPipeWireConsumer(benchmark::State& state) {
  for (auto _ : state) {
    // A session of the row's own, stopped with the row.
    vx_test::OwnPipeWireSession session;
    if (!session.Start()) {
      state.SkipWithError("no PipeWire session");
      return;
    }
    const std::string hives = Ring().dir + "/hives";
    // The registry directories lie inside the bench's temporary one and are removed with it. They
    // are set before any child is spawned, so the registration and the host inherit the same
    // values.
    setenv("VX_REGISTRY_MACHINE_DIR", (hives + "/machine").c_str(), 1);
    setenv("VX_REGISTRY_USER_DIR", (hives + "/user").c_str(), 1);
    int st = 0;
    // Waiting here makes the registration finish before the host starts.
    waitpid(Spawn({VX_REGSVR, "-s", VX_VCAM_COM}, -1), &st, 0);
    plugin::ring::FrameRingWriter writer;
    writer.OpenFrameRing();
    auto frame = Frame(kSrcW, kSrcH);
    std::atomic<bool> run{true};
    // The writer at 60 fps, each frame stamped with its write time.
    std::thread writing([&] {
      std::int64_t next = NowNs();
      while (run) {
        std::int64_t now = NowNs();
        // The write time replaces the first eight bytes of the picture. Until the join, this
        // thread alone touches the frame and the writer.
        std::memcpy(frame.data(), &now, sizeof now);
        writer.WriteRingFrame(kSrcW, kSrcH, kSrcW, 1, 0, frame.data(),
                              std::uint32_t(frame.size()));
        next += 1'000'000'000 / 60;
        timespec ts{time_t(next / 1'000'000'000), long(next % 1'000'000'000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
      }
    });
    const std::string node = "vx-bench-camera-" + std::to_string(getpid());
    int devnull = open("/dev/null", O_WRONLY);
    pid_t host =
        Spawn({VX_CAMERA_HOST, "--pipewire", "--node-name", node}, devnull);
    // Gives the host time to put up its node before the consumer looks for it by name.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int pipe_fds[2];
    (void)!pipe(pipe_fds);
    pid_t consumer = Spawn({VCAM_PW_CONSUMER, "--target", node, "--frames",
                            "300", "--latency", "--timeout", "20"},
                           pipe_fds[1]);
    // read() reports the end once no process holds the write end, so the parent must drop its
    // copy. The host was forked before the pipe existed and has none.
    close(pipe_fds[1]);
    std::string out;
    char buf[4096];
    // The pipe is emptied before waiting for the consumer; a consumer blocked on a full pipe would
    // never exit.
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;)
      out.append(buf, std::size_t(n));
    close(pipe_fds[0]);
    waitpid(consumer, &st, 0);
    // The host and the writer are stopped after the consumer has finished, so frames keep coming
    // for as long as it reads.
    kill(host, SIGTERM);
    waitpid(host, &st, 0);
    close(devnull);
    run = false;
    writing.join();
    std::vector<double> lat;
    for (std::size_t at = 0;
         (at = out.find("latency_us ", at)) != std::string::npos;) {
      // Steps over the 11 characters of the label, and atof() stops at the first character that is
      // not part of the number.
      at += 11;
      lat.push_back(std::atof(out.c_str() + at));
    }
    std::sort(lat.begin(), lat.end());
    g_latency_frames = lat.size();
    if (!lat.empty()) {
      // With 300 latencies these are the sorted entries at index 150 and 296.
      g_latency_p50_us = lat[lat.size() / 2];
      g_latency_p99_us = lat[std::size_t(0.99 * double(lat.size() - 1))];
    }
  }
}
BENCHMARK(BM_RingToPipeWireConsumer)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Scaling rows come from the timings map, pacing and latency from the globals their rows filled. A
// row that did not run shows as zero, and a missing libswscale time gives a ratio of 0 instead of
// a division by zero.
void PrintSection(const vcam_bench::Timings& t) {
  std::printf(
      "\nsource: BuildSample 1280x720 ring frame -> 1920x1080 sample\n");
  const double sws = vcam_bench::timing(t, "BM_SwsPoint_720pTo1080p");
  for (const char* row : {"BM_BuildSample_720pTo1080p_OwnBuffer",
                          "BM_BuildSample_720pTo1080p_Allocator",
                          "BM_CopyOrScaleNv12_720pTo1080p"}) {
    const double ours = vcam_bench::timing(t, row);
    std::printf(
        "  %-40s %9.1f us   libswscale SWS_POINT %9.1f us   ratio %.2fx\n",
        row + 3, ours, sws, sws > 0 ? ours / sws : 0.0);
  }
  std::printf(
      "\nsource: %d paced samples beside clock_nanosleep(TIMER_ABSTIME)\n",
      kPacedSamples);
  for (int i = 0; i < 2; ++i) {
    const double fps = i ? 60 : 30, period = 1e6 / fps;
    const PacingFigures& ours = g_pacing[i][0];
    const PacingFigures& loop = g_pacing[i][1];
    // The percentage is the drift from the ideal period: a mean of 33,340 us at 30 fps prints as
    // +0.0200 %.
    std::printf(
        "  %2.0f fps: mean period ours %.2f us (%+.4f %%), loop %.2f us (%+.4f "
        "%%); "
        "p99 jitter ours %.0f us, loop %.0f us, difference %+.0f us\n",
        fps, ours.mean_period_us, (ours.mean_period_us / period - 1) * 100,
        loop.mean_period_us, (loop.mean_period_us / period - 1) * 100,
        ours.p99_jitter_us, loop.p99_jitter_us,
        ours.p99_jitter_us - loop.p99_jitter_us);
  }
  if (g_latency_frames)
    std::printf(
        "\nsource: ring -> vx-camera-host -> PipeWire consumer, %zu frames: "
        "latency p50 %.2f ms, p99 %.2f ms\n",
        g_latency_frames, g_latency_p50_us / 1000, g_latency_p99_us / 1000);
  else
    std::printf(
        "\nsource: ring -> PipeWire consumer latency not measured (no "
        "session)\n");
}
// The initialiser registers the section before main() runs; the value exists just to give the call
// a place. The list is a function-local static, so the initialisation order of the files does not
// matter.
[[maybe_unused]] const bool kSection = vcam_bench::add_section(PrintSection);

}  // namespace
