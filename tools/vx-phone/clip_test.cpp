// The media files of vx-phone: WAV header checks and access-unit cutting.
#include "tools/vx-phone/clip.h"

#include <gtest/gtest.h>

namespace vx_phone {
namespace {

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
// Low byte first, as the parser reads it: 44100 is 0xAC44 and becomes 44 AC 00 00.
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
void tag(std::vector<std::uint8_t>& b, const char* t) { b.insert(b.end(), t, t + 4); }

// Builds a WAV file in memory. The defaults make one the parser accepts, so a test case changes
// just the field it is about.
struct Wav {
  std::uint16_t format = 1, channels = 1, bits = 16;
  std::uint32_t rate = 48000;
  std::vector<std::uint8_t> data = {1, 2, 3, 4};
  bool list_chunk = false;        // an odd-sized chunk before the format
  std::uint32_t data_extra = 0;   // claims more data than the file holds
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> b;
    tag(b, "RIFF");
    // The RIFF size stays zero because parse_wav does not read it.
    put32(b, 0);
    tag(b, "WAVE");
    if (list_chunk) {
      tag(b, "LIST");
      // The size says 3 while four bytes follow, since the pad byte is not counted. A parser that
      // did not skip it would look for the next tag one byte early and miss the format chunk.
      put32(b, 3);
      b.insert(b.end(), {'a', 'b', 'c', 0});
    }
    tag(b, "fmt ");
    put32(b, 16);
    put16(b, format);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * channels * bits / 8);
    put16(b, channels * bits / 8);
    put16(b, bits);
    tag(b, "data");
    // With `data_extra` at 100 the header claims 104 bytes while 4 follow.
    put32(b, static_cast<std::uint32_t>(data.size()) + data_extra);
    b.insert(b.end(), data.begin(), data.end());
    return b;
  }
};

TEST(Wav, AcceptsOnly48kMono16BitPcmInsideTheFile) {
  struct Case {
    const char* what;
    Wav wav;
    // Empty means the file must be accepted and its samples returned unchanged; otherwise this is
    // the exact message expected.
    std::optional<std::string> error;
  };
  Wav stereo;
  stereo.channels = 2;
  Wav slow;
  slow.rate = 44100;
  Wav eight;
  eight.bits = 8;
  Wav fl;
  fl.format = 3;
  Wav with_list;
  with_list.list_chunk = true;
  Wav truncated;
  truncated.data_extra = 100;
  const Case cases[] = {
      {"plain", Wav{}, std::nullopt},
      {"odd chunk first", with_list, std::nullopt},
      {"stereo", stereo, "WAV must be 48000 Hz mono 16-bit (got 48000 Hz, 2 channels, 16 bits)"},
      {"44.1 kHz", slow, "WAV must be 48000 Hz mono 16-bit (got 44100 Hz, 1 channels, 16 bits)"},
      {"8 bit", eight, "WAV must be 48000 Hz mono 16-bit (got 48000 Hz, 1 channels, 8 bits)"},
      {"float", fl, "WAV is not PCM"},
      {"data past the end", truncated, "WAV chunk runs past the end of the file"},
  };
  for (const auto& c : cases) {
    auto r = parse_wav(c.wav.bytes());
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(*r, c.wav.data) << c.what;
    }
  }
  // Six bytes, fewer than the 12 of the RIFF/WAVE header, so the length check must refuse it
  // before the tag at offset 8 is read.
  const std::uint8_t junk[] = {'R', 'I', 'F', 'F', 0, 0};
  EXPECT_EQ(parse_wav(junk).error(), "not a RIFF/WAVE file");
  // The last 12 bytes are the data chunk, 8 of header and 4 of samples. Removing them leaves 36
  // bytes that end right after a valid format chunk, so the walk runs out having seen the format.
  auto no_data = Wav{}.bytes();
  // Not resize(size() - 12): GCC 12 at -O3 with the sanitizers takes that
  // for a fill that may wrap below zero.
  no_data.erase(no_data.end() - 12, no_data.end());
  EXPECT_EQ(parse_wav(no_data).error(), "WAV has no data chunk");
}

TEST(AccessUnits, PicturesStartAtParameterSetsOrAtTheFirstMacroblock) {
  // SPS PPS IDR(mb 0) IDR(second slice, mb != 0) | P(mb 0) | SEI P(mb 0)
  const std::vector<std::uint8_t> stream = {
      0, 0, 0, 1, 0x67, 0xAA,  0, 0, 1, 0x68, 0xBB,  0, 0, 1, 0x65, 0x88,
      0, 0, 1, 0x65, 0x40,     0, 0, 0, 1, 0x41, 0x9A,
      0, 0, 1, 0x06, 0x05,     0, 0, 1, 0x41, 0x80};
  auto units = split_access_units(stream);
  // The second IDR slice has 0x40 after its header, top bit clear, and stays in the first unit.
  // 0x9A has that bit set and opens the second. The SEI opens the third, and the P slice after it
  // joins it because that unit has no slice yet.
  ASSERT_EQ(units.size(), 3u);
  EXPECT_TRUE(units[0].keyframe);
  EXPECT_FALSE(units[1].keyframe);
  EXPECT_FALSE(units[2].keyframe);
  // Some start codes in the input have three bytes; in the output they all have four.
  EXPECT_EQ(units[0].bytes, (std::vector<std::uint8_t>{
                                0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB,
                                0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x65, 0x40}));
  EXPECT_EQ(units[2].bytes, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x06, 0x05,
                                                       0, 0, 0, 1, 0x41, 0x80}));
  EXPECT_TRUE(split_access_units({}).empty());
}

}  // namespace
}  // namespace vx_phone
