/*
 * Tests SlotDecoder from queue rules to finished NV12 pictures, using clips encoded on the spot
 * and a sink that records whatever it is given. Most cases leave the slot without a thread and
 * call DecodeAccessUnit directly, so decoding runs on the test's own thread and results can be
 * checked as soon as the call returns. Only the last case starts the slot thread and has to wait
 * on the sink's condition variable. Timestamps go in as microseconds and come out in 100-ns units,
 * so expected values are ten times the input.
 */
#include "plugin/intake/slot_decoder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/decode/test_clips.h"

namespace vx_texture {
namespace {

namespace fs = std::filesystem;
using platform::decode::VideoCodec;
using namespace platform::decode::test;

// One picture as the sink received it. The bytes are a copy, because the pointer may refer to the
// packed buffer that StoreSlotPicture destroys on return.
struct Stored {
  std::uint8_t slot;
  Bytes bytes;
  std::uint32_t width, height, stride;
  std::uint64_t timestamp;
  bool preview;
};

// Overrides only StoreSlotFrame, so a shared picture arrives through the base class's packing,
// with a stride equal to its width.
class RecordingSink : public PictureSink {
 public:
  void StoreSlotFrame(std::uint8_t slot, const std::uint8_t* data, std::uint32_t width,
                      std::uint32_t height, std::uint32_t stride, std::uint64_t ts,
                      bool preview) override {
    std::lock_guard lock(mutex);
    // NV12 holds a full-size luma plane and a half-size chroma plane: 320x240 gives 76800 * 3 / 2
    // = 115200 bytes. The stride is widened first so the product is computed as size_t.
    pictures.push_back(
        {slot, Bytes(data, data + std::size_t{stride} * height * 3 / 2), width, height, stride,
         ts, preview});
    cv.notify_all();
  }
  // Pictures stored before the call count too, since the predicate is checked before sleeping. A
  // false return means 20 seconds passed with fewer than n.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return pictures.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return pictures.size();
  }
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by the mutex while a slot thread runs. Tests read it directly only when decoding
  // happened on their own thread or after Stop has joined the slot's.
  std::vector<Stored> pictures;
};

// The one-byte default payload is enough for queue tests, which decode nothing.
EncodedFrame unit(std::uint64_t ts, bool key = false, Bytes data = {1}, std::uint8_t codec = 1) {
  return EncodedFrame{std::move(data), codec, key, ts};
}

TEST(SlotQueue, KeepsTheNewestTwoAndAKeyFrameFlushes) {
  RecordingSink sink;
  const struct {
    const char* name;
    std::vector<EncodedFrame> pushed;
    std::vector<std::uint64_t> kept;
  } cases[] = {
      {"three non-key: the one in between is lost", {unit(1), unit(2), unit(3)}, {2, 3}},
      {"a key frame discards the waiting two", {unit(1), unit(2), unit(3, true)}, {3}},
      {"frames after a key frame queue behind it", {unit(1, true), unit(2)}, {1, 2}},
      {"the oldest goes even when it is a key frame", {unit(1, true), unit(2), unit(3)}, {2, 3}},
  };
  for (const auto& c : cases) {
    SlotDecoder slot(0, sink);  // no thread: the queue only fills
    for (const auto& f : c.pushed) slot.Enqueue(f);
    EXPECT_EQ(slot.QueuedTimestamps(), c.kept) << c.name;
    // Only a unit pushed out by the two-frame rule is counted: with 1 and 2 waiting, 3 pushes out
    // 1. The key-frame case also loses units, but the count stays 0.
    EXPECT_EQ(slot.queue_drops(), c.pushed.size() == 3 && !c.pushed[2].keyframe ? 1u : 0u)
        << c.name;
  }
  // Stop also works on a slot that was never started: it empties the queue, and later units are
  // refused.
  SlotDecoder stopped(1, sink);
  stopped.Enqueue(unit(1));
  stopped.Stop();
  EXPECT_TRUE(stopped.QueuedTimestamps().empty());
  stopped.Enqueue(unit(2));
  EXPECT_TRUE(stopped.QueuedTimestamps().empty());
}

class SlotClips : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running side by side out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("vx-intake-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Encodes a clip and returns its access units, one per picture. Given `nv12`, it also fills that
  // with the reference pictures, laid end to end. Every call reuses the same file names, so the
  // results are read into memory before returning.
  std::vector<Bytes> units(VideoCodec codec, int w, int h, int frames, Bytes* nv12 = nullptr) {
    const auto clip = dir_ / "clip.bin", ref = dir_ / "ref.nv12";
    EXPECT_TRUE(MakeLosslessClip(codec, w, h, frames, clip, nv12 ? ref : fs::path()));
    if (nv12) *nv12 = ReadAll(ref);
    return SplitAtDelimiters(ReadAll(clip), codec);
  }
  fs::path dir_;
};

// Lossless encoding is what allows a byte-for-byte comparison; a lossy clip would need a
// tolerance.
TEST_F(SlotClips, LosslessClipsDecodeToFfmpegsNv12) {
  const struct {
    VideoCodec codec;
    std::uint8_t codec_id;
    int w, h;
  } cases[] = {
      {VideoCodec::H264, 1, 1280, 720},
      {VideoCodec::H264, 16, 1920, 1080},  // codec 16 decodes as H.264
      {VideoCodec::Hevc, 2, 1280, 720},
      {VideoCodec::Hevc, 2, 1920, 1080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Bytes ref;
    auto us = units(c.codec, c.w, c.h, 3, &ref);
    ASSERT_EQ(us.size(), 3u);
    RecordingSink sink;
    SlotDecoder slot(2, sink);
    for (std::size_t i = 0; i < us.size(); ++i) {
      slot.DecodeAccessUnit(unit(100 + i, i == 0, us[i], c.codec_id), i == 1);
    }
    ASSERT_EQ(sink.pictures.size(), 3u);
    // The reference is one run of frames, so picture i starts at i * frame; for 1280x720 a frame
    // is 1382400 bytes.
    const std::size_t frame = std::size_t(c.w) * c.h * 3 / 2;
    for (std::size_t i = 0; i < 3; ++i) {
      const Stored& p = sink.pictures[i];
      EXPECT_EQ(p.slot, 2);
      EXPECT_EQ(p.width, static_cast<std::uint32_t>(c.w));
      EXPECT_EQ(p.timestamp, (100 + i) * 10);  // 100-ns units
      EXPECT_EQ(p.preview, i != 1);             // not while another waits
      ASSERT_EQ(p.stride, p.width);
      EXPECT_TRUE(std::equal(p.bytes.begin(), p.bytes.end(), ref.begin() + i * frame))
          << "picture " << i;
    }
  }
}

// The two streams differ in size, so a picture's width tells which decoder made it. Four pictures
// in total show that the switch lost none.
TEST_F(SlotClips, CodecSwitchRemakesTheDecoder) {
  auto h264 = units(VideoCodec::H264, 320, 240, 2);
  auto hevc = units(VideoCodec::Hevc, 352, 288, 2);
  RecordingSink sink;
  SlotDecoder slot(0, sink);
  slot.DecodeAccessUnit(unit(1, true, h264[0], 3), false);  // 3 decodes as H.264
  slot.DecodeAccessUnit(unit(2, false, h264[1], 3), false);
  ASSERT_NE(slot.decoder(), nullptr);
  EXPECT_EQ(slot.decoder()->codec(), VideoCodec::H264);
  slot.DecodeAccessUnit(unit(3, true, hevc[0], 2), false);
  EXPECT_EQ(slot.decoder()->codec(), VideoCodec::Hevc);
  slot.DecodeAccessUnit(unit(4, false, hevc[1], 2), false);
  ASSERT_EQ(sink.pictures.size(), 4u);
  EXPECT_EQ(sink.pictures[1].width, 320u);
  EXPECT_EQ(sink.pictures[3].width, 352u);
}

TEST_F(SlotClips, AUnitRefusedWhileOutputIsPendingIsDecodedAfterTheDrain) {
  auto us = units(VideoCodec::H264, 320, 240, 5);
  ASSERT_EQ(us.size(), 5u);
  RecordingSink sink;
  SlotDecoder slot(0, sink);
  ASSERT_TRUE(slot.EnsureDecoder(1));
  // Fill the decoder without taking output until it refuses a unit.
  std::size_t next = 0;
  // Units sent here bypass DecodeAccessUnit, so the timestamp is multiplied by 10 by hand to match
  // what that method would pass on.
  for (; next < us.size(); ++next) {
    if (!slot.decoder()->send(us[next], static_cast<std::int64_t>(next * 10), next == 0)) break;
  }
  ASSERT_LT(next, us.size()) << "the decoder never had output pending";
  // Starts with the very unit that was refused. DecodeAccessUnit meets the same refusal, drains
  // and offers it again, so all five pictures arrive in order and nothing counts as dropped.
  for (; next < us.size(); ++next) slot.DecodeAccessUnit(unit(next, false, us[next]), false);
  ASSERT_EQ(sink.pictures.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(sink.pictures[i].timestamp, i * 10);
  EXPECT_EQ(slot.dropped_units(), 0u);
}

// Peak resident memory since the last reset, in kB.
long peak_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is six characters long; stol skips the blanks after it and stops at the unit. The
    // -1 below makes the later `before > 0` check fail.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(SlotClips, OversizedAndTruncatedUnitsAreDroppedWithoutALargeAllocation) {
  const auto big = dir_ / "big.h264";
  ASSERT_TRUE(platform::decode::test::Run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi "
                  "-i color=c=gray:size=8192x8192:rate=1 -frames:v 1 -c:v libx264 "
                  "-preset ultrafast -x264-params aud=1 -f h264 '" + big.string() + "'"));
  const auto big_units = SplitAtDelimiters(ReadAll(big), VideoCodec::H264);
  auto small = units(VideoCodec::H264, 320, 240, 2);
  ASSERT_FALSE(big_units.empty());

  // In a child, so the peak counts this decoding alone: one 8192x8192
  // picture would take 96 MiB.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writing 5 resets the kernel's peak to the memory resident now, so the growth measured later
    // belongs to the decoding below.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = peak_kb();
    RecordingSink sink;
    SlotDecoder slot(0, sink);
    for (const auto& u : big_units) slot.DecodeAccessUnit(unit(1, true, u), false);
    // Taken before the cut units run, since those may rightly add pictures.
    const bool none = sink.pictures.empty();
    // Cut units give no picture, or a concealed one of the stream's size.
    for (std::size_t cut : {std::size_t{0}, std::size_t{5}, small[0].size() / 3}) {
      slot.DecodeAccessUnit(unit(2, true, Bytes(small[0].begin(), small[0].begin() + cut)),
                            false);
    }
    bool sizes_ok = true;
    for (const auto& p : sink.pictures) sizes_ok &= p.width == 320 && p.height == 240;
    const long grown_kb = peak_kb() - before;
    // A whole unit still decodes afterwards.
    const std::size_t seen = sink.pictures.size();
    slot.DecodeAccessUnit(unit(3, true, small[0]), false);
    const bool recovered = sink.pictures.size() == seen + 1 && sink.pictures.back().timestamp == 30;
#if defined(__SANITIZE_THREAD__)
    const bool small_peak = true;  // the shadow of every allocation counts as resident
#else
    // 64 MiB lies below the 96 MiB of a single big picture, so filling even one such buffer fails
    // the check.
    const bool small_peak = before > 0 && grown_kb < 64 * 1024;
#endif
    if (!none || !sizes_ok || !recovered || !small_peak) {
      std::fprintf(stderr, "pictures of the big stream %d, sizes %d, recovered %d, grown %ld kB\n",
                   !none, sizes_ok, recovered, grown_kb);
      // A failed assertion in the child would not reach the parent, so the outcome travels as the
      // exit code. _exit skips the exit handlers inherited from the test program.
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // False when a signal ended the child, so a crash in the decoder fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SlotClips, PicturesInAFormatNotShownAreToldOfOncePerStream) {
  const auto clip = [&](const std::string& pix_fmt) {
    const auto path = dir_ / (pix_fmt + ".h264");
    EXPECT_TRUE(MakeLosslessClip(VideoCodec::H264, 320, 240, 3, path, {}, pix_fmt));
    return SplitAtDelimiters(ReadAll(path), VideoCodec::H264);
  };
  const auto yuv420 = clip("yuv420p");
  for (const std::string format : {"yuv444p", "yuv422p"}) {
    const auto units = clip(format);
    ASSERT_EQ(units.size(), 3u) << format;
    RecordingSink sink;
    std::vector<std::string> lines;
    // `lines` is declared before the slot, so it outlives the callback that refers to it.
    SlotDecoder slot(2, sink, [&](const std::string& line) { lines.push_back(line); });
    const auto play = [&](const std::vector<Bytes>& us) {
      for (std::size_t i = 0; i < us.size(); ++i) {
        slot.DecodeAccessUnit(unit(i, i == 0, us[i]), false);
      }
    };
    play(units);
    play(units);  // the same stream again: nothing more to tell
    EXPECT_EQ(sink.count(), 0u) << format;
    ASSERT_EQ(lines.size(), 1u) << format;
    EXPECT_EQ(lines[0].rfind("CAM 3: ", 0), 0u) << lines[0];  // slot 2, as the window says
    EXPECT_NE(lines[0].find("pixel format " + format), std::string::npos) << lines[0];
    // Pictures shown in between: a later stream in that format is told of again.
    play(yuv420);
    EXPECT_EQ(sink.count(), 3u) << format;
    play(units);
    EXPECT_EQ(lines.size(), 2u) << format;
  }
}

TEST_F(SlotClips, TheSlotThreadDecodesWhatIsQueued) {
  auto us = units(VideoCodec::H264, 320, 240, 3);
  RecordingSink sink;
  SlotDecoder slot(3, sink);
  ASSERT_FALSE(slot.Start());
  for (std::size_t i = 0; i < us.size(); ++i) {
    slot.Enqueue(unit(i, i == 0, us[i]));
    ASSERT_TRUE(sink.wait_for(i + 1));  // one at a time: nothing is dropped
  }
  // Joins the slot thread, after which the pictures can be read without the lock.
  slot.Stop();
  EXPECT_EQ(sink.count(), 3u);
  EXPECT_EQ(sink.pictures[0].slot, 3);
}

}  // namespace
}  // namespace vx_texture
