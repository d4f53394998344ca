#include "platform/decode/video_decoder.h"
#include "platform/decode/test_clips.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace platform::decode {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::SplitAtDelimiters;
const auto read_all = test::ReadAll;

class DecoderClips : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vx-decode-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void make_clip(VideoCodec codec, int w, int h, int frames, const fs::path& clip,
                 const fs::path& nv12) {
    ASSERT_TRUE(test::MakeLosslessClip(codec, w, h, frames, clip, nv12));
  }
  void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

  fs::path dir_;
};

// Decodes every unit, draining after each; the units refused because output
// was pending are offered again once drained.
std::vector<Bytes> decode_all(VideoDecoder& d, const std::vector<Bytes>& units,
                              std::uint32_t* width = nullptr) {
  std::vector<Bytes> out;
  auto drain = [&] {
    for (;;) {
      auto pic = d.receive();
      if (!pic || !*pic) return;
      EXPECT_GE((*pic)->stride, (*pic)->width);
      EXPECT_TRUE((*pic)->owner);
      PackNv12(**pic, out.emplace_back());
      if (width) *width = (*pic)->width;
    }
  };
  std::int64_t t = 0;
  for (const auto& u : units) {
    auto sent = d.send(u, t, false);
    if (!sent && sent.error() == DecodeError::NotAccepting) {
      drain();
      sent = d.send(u, t, false);
    }
    EXPECT_TRUE(sent.has_value()) << to_text(sent.error());
    drain();
    t += 333'333;
  }
  return out;
}

TEST_F(DecoderClips, LosslessClipsDecodeToFfmpegsOwnNv12) {
  const struct {
    VideoCodec codec;
    int w, h;
  } cases[] = {
      {VideoCodec::H264, 1280, 720},
      {VideoCodec::H264, 1920, 1080},  // coded 1088 rows high
      {VideoCodec::H264, 640, 360},
      {VideoCodec::H264, 960, 540},  // chroma rows of the decoder wider than half the luma's
      {VideoCodec::Hevc, 1280, 720},
      {VideoCodec::Hevc, 640, 360},
      {VideoCodec::H264, 200, 120},  // rows of the decoder's wider than the picture
  };
  for (const auto& c : cases) {
    const auto clip = dir_ / "clip.bin", ref = dir_ / "ref.nv12";
    make_clip(c.codec, c.w, c.h, 6, clip, ref);
    auto units = SplitAtDelimiters(read_all(clip), c.codec);
    ASSERT_EQ(units.size(), 6u);
    auto dec = VideoDecoder::create(c.codec);
    ASSERT_TRUE(dec.has_value());
    std::uint32_t width = 0;
    auto pictures = decode_all(**dec, units, &width);
    ASSERT_EQ(pictures.size(), 6u) << c.w << "x" << c.h;
    EXPECT_EQ(width, static_cast<std::uint32_t>(c.w));
    const Bytes expected = read_all(ref);
    const std::size_t frame = std::size_t(c.w) * c.h * 3 / 2;
    ASSERT_EQ(expected.size(), frame * 6);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      ASSERT_EQ(pictures[i].size(), frame);
      EXPECT_TRUE(std::equal(pictures[i].begin(), pictures[i].end(), expected.begin() + i * frame))
          << "frame " << i << " of " << c.w << "x" << c.h;
    }
  }
}

// Pictures kept by their owners stay as they were decoded while the decoder
// goes on (it predicts from the same planes and reuses what was let go),
// their NV12 chroma made from them whenever it is first asked for, and the
// memory of those let go is used again.
TEST_F(DecoderClips, KeptPicturesStayAsDecoded) {
  const auto clip = dir_ / "clip.h264", ref = dir_ / "ref.nv12";
  make_clip(VideoCodec::H264, 640, 360, 12, clip, ref);
  auto units = SplitAtDelimiters(read_all(clip), VideoCodec::H264);
  auto dec = VideoDecoder::create(VideoCodec::H264);
  ASSERT_TRUE(dec.has_value());
  const Bytes expected = read_all(ref);
  const std::size_t frame = std::size_t{640} * 360 * 3 / 2;
  std::vector<Nv12Picture> kept;
  std::vector<const std::uint8_t*> lumas;
  for (std::size_t i = 0; i < units.size(); ++i) {
    ASSERT_TRUE((*dec)->send(units[i], 0, i == 0).has_value());
    for (auto pic = (*dec)->receive(); pic && *pic; pic = (*dec)->receive()) {
      lumas.push_back((*pic)->luma);
      // Every other picture is let go at once.
      if (lumas.size() % 2 == 1) kept.push_back(**pic);
    }
  }
  ASSERT_EQ(lumas.size(), 12u);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    // Its NV12 chroma is asked for only now, by two threads at once.
    Bytes packed, again;
    std::thread other([&] { PackNv12(kept[k], again); });
    PackNv12(kept[k], packed);
    other.join();
    EXPECT_TRUE(again == packed);
    ASSERT_EQ(packed.size(), frame);
    EXPECT_TRUE(std::equal(packed.begin(), packed.end(), expected.begin() + 2 * k * frame))
        << "picture " << 2 * k;
    for (std::size_t j = 0; j < k; ++j) EXPECT_NE(kept[j].luma, kept[k].luma);
  }
  std::sort(lumas.begin(), lumas.end());
  EXPECT_LT(std::unique(lumas.begin(), lumas.end()) - lumas.begin(), 12)
      << "no picture's memory was used again";
}

TEST_F(DecoderClips, AUnitRefusedWhileOutputIsPendingIsTakenAfterTheDrain) {
  const auto clip = dir_ / "clip.h264";
  make_clip(VideoCodec::H264, 320, 240, 4, clip, {});
  auto units = SplitAtDelimiters(read_all(clip), VideoCodec::H264);
  ASSERT_EQ(units.size(), 4u);
  auto dec = VideoDecoder::create(VideoCodec::H264);
  ASSERT_TRUE(dec.has_value());
  // Offer units without taking output until the decoder refuses one.
  std::size_t next = 0;
  for (; next < units.size(); ++next) {
    auto sent = (*dec)->send(units[next], static_cast<std::int64_t>(next), next == 0);
    if (!sent) {
      EXPECT_EQ(sent.error(), DecodeError::NotAccepting);
      break;
    }
  }
  ASSERT_LT(next, units.size()) << "the decoder never had output pending";
  std::vector<std::int64_t> times;
  auto drain = [&] {
    for (auto pic = (*dec)->receive(); pic && *pic; pic = (*dec)->receive()) {
      times.push_back((*pic)->timestamp);
    }
  };
  drain();
  for (; next < units.size(); ++next) {
    ASSERT_TRUE((*dec)->send(units[next], static_cast<std::int64_t>(next), false).has_value());
    drain();
  }
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 1, 2, 3}));
}

TEST_F(DecoderClips, OversizedStreamsAndDamagedUnitsGiveNoPicture) {
  const auto big = dir_ / "big.h264";
  run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=c=gray:size=4096x4096:rate=1 "
      "-frames:v 1 -c:v libx264 -preset ultrafast -x264-params aud=1 -f h264 '" +
      big.string() + "'");
  auto dec = VideoDecoder::create(VideoCodec::H264);
  ASSERT_TRUE(dec.has_value());
  // The stream's 4096×4096 is refused by its parameter sets, before a
  // picture of that size exists.
  for (const auto& u : SplitAtDelimiters(read_all(big), VideoCodec::H264)) {
    (void)(*dec)->send(u, 0, true);
    auto pic = (*dec)->receive();
    EXPECT_TRUE(!pic.has_value() || !pic->has_value());
  }

  const auto clip = dir_ / "clip.h264";
  make_clip(VideoCodec::H264, 320, 240, 2, clip, {});
  auto units = SplitAtDelimiters(read_all(clip), VideoCodec::H264);
  ASSERT_EQ(units.size(), 2u);
  auto fresh = VideoDecoder::create(VideoCodec::H264);
  ASSERT_TRUE(fresh.has_value());
  for (std::size_t cut : {std::size_t{0}, std::size_t{5}, units[0].size() / 3}) {
    Bytes damaged(units[0].begin(), units[0].begin() + cut);
    auto sent = (*fresh)->send(damaged, 0, true);
    if (cut == 0) {
      EXPECT_EQ(sent.error(), DecodeError::InvalidData);
    }
    (void)(*fresh)->receive();
  }
  // The decoder still decodes a whole unit afterwards.
  auto pictures = decode_all(**fresh, units);
  EXPECT_FALSE(pictures.empty());
}

}  // namespace
}  // namespace platform::decode
