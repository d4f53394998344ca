/*
 * Tests the NAL splitter and ParameterSetCache on hand-written bytes, on random buffers and on
 * clips made by a real encoder. Random buffers are cut a second time by a plain scan, and both
 * results must agree. For the clips, ffprobe supplies the position and size of each packet; those
 * slices go through the splitter and into the cache, whose sets are then put back in front of a
 * key frame stripped of its own. Units borrow the buffer they were cut from, so it has to outlive
 * them. The clip test needs ffmpeg with libx264 and libx265, and ffprobe, and fails without them.
 */
#include "core/media/nal_units.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace core::media {
namespace {

using Bytes = std::vector<std::uint8_t>;
using wire::CodecId;

// std::span has no operator==, so the borrowed bytes are copied into a vector for comparison.
Bytes unit_bytes(const NalUnit& u) { return Bytes(u.bytes.begin(), u.bytes.end()); }

struct SplitCase {
  const char* name;
  Bytes input;
  CodecId codec;
  std::vector<std::pair<Bytes, std::uint8_t>> units;  // bytes, type
};

TEST(SplitNalUnitsTest, StartCodesAndClassification) {
  // In the second case the 0x01 is at index 8 and a third zero at index 5, so the code starts at 5
  // and the first unit is bytes 3 and 4. With one more zero the code starts at 6, and the zero at
  // 5 stays in the unit. Types come from the first byte: 0x67 & 0x1F = 7 for H.264, 0x40 >> 1 = 32
  // for HEVC, and the same 0x40 read as H.264 gives 0.
  const SplitCase cases[] = {
      {"4-byte then 3-byte code",
       {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB}, CodecId::H264,
       {{{0x67, 0xAA}, 7}, {{0x68, 0xBB}, 8}}},
      {"4-byte code does not leave a zero behind",
       {0, 0, 1, 0x65, 0x11, 0, 0, 0, 1, 0x41}, CodecId::H264,
       {{{0x65, 0x11}, 5}, {{0x41}, 1}}},
      {"extra zeros stay with the unit before",
       {0, 0, 1, 0x65, 0x11, 0, 0, 0, 0, 1, 0x41}, CodecId::H264,
       {{{0x65, 0x11, 0x00}, 5}, {{0x41}, 1}}},
      {"trailing zeros stay at the end", {0, 0, 1, 0x65, 0x11, 0, 0}, CodecId::H264,
       {{{0x65, 0x11, 0, 0}, 5}}},
      {"start code at the very end adds nothing", {0, 0, 1, 0x09, 0xF0, 0, 0, 1},
       CodecId::H264, {{{0x09, 0xF0}, 9}}},
      {"only a start code", {0, 0, 1}, CodecId::H264, {}},
      {"only a 4-byte start code", {0, 0, 0, 1}, CodecId::H264, {}},
      {"back to back start codes", {0, 0, 1, 0, 0, 1, 0x68}, CodecId::H264,
       {{{0x68}, 8}}},
      {"leading bytes skipped", {0x11, 0x22, 0, 0, 1, 0x65}, CodecId::H264,
       {{{0x65}, 5}}},
      {"no start code", {0x65, 0x88, 0x00, 0x00, 0x02}, CodecId::H264, {}},
      {"00 00 00 without 01 at the end", {0, 0, 1, 0x41, 0, 0, 0}, CodecId::H264,
       {{{0x41, 0, 0, 0}, 1}}},
      {"HEVC VPS", {0, 0, 0, 1, 0x40, 0x01, 0x0C}, CodecId::Hevc,
       {{{0x40, 0x01, 0x0C}, 32}}},
      {"same unit read as H.264", {0, 0, 0, 1, 0x40, 0x01, 0x0C}, CodecId::H264,
       {{{0x40, 0x01, 0x0C}, 0}}},
      {"HEVC IDR_W_RADL", {0, 0, 1, 0x26, 0x01}, CodecId::Hevc, {{{0x26, 0x01}, 19}}},
      {"other codecs keep the whole byte", {0, 0, 1, 0xE7, 0, 0, 1, 0x40},
       CodecId::Pcm16, {{{0xE7}, 0xE7}, {{0x40}, 0x40}}},
      {"reserved codec 3", {0, 0, 1, 0x67}, CodecId::Reserved3, {{{0x67}, 0x67}}},
      {"empty", {}, CodecId::H264, {}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto units = split_nal_units(c.input, c.codec);
    // Must end the test on a mismatch, because the loop indexes both lists by one counter.
    ASSERT_EQ(units.size(), c.units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(unit_bytes(units[i]), c.units[i].first) << "unit " << i;
      EXPECT_EQ(units[i].type, c.units[i].second) << "unit " << i;
      // Borrowed from the input, not copied.
      EXPECT_GE(units[i].bytes.data(), c.input.data());
      EXPECT_LE(units[i].bytes.data() + units[i].bytes.size(),
                c.input.data() + c.input.size());
    }
  }
}

TEST(SplitNalUnitsTest, InputSizeLimit) {
  // The filler holds neither 0 nor 1, so the start code written at the front is the one in the
  // buffer and a single unit takes the rest.
  Bytes at_limit(MAX_SPLIT_INPUT, 0xAB);
  at_limit[0] = 0;
  at_limit[1] = 0;
  at_limit[2] = 1;
  at_limit[3] = 0x65;
  auto units = split_nal_units(at_limit, CodecId::H264);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].bytes.size(), MAX_SPLIT_INPUT - 3);

  // One byte over the limit gives no units at all, not a split of the first part.
  at_limit.push_back(0xAB);
  EXPECT_TRUE(split_nal_units(at_limit, CodecId::H264).empty());
}

// The plain left-to-right byte scan the splitter must agree with: units as
// (offset, length) pairs.
std::vector<std::pair<std::size_t, std::size_t>> reference_split(const Bytes& au) {
  std::vector<std::pair<std::size_t, std::size_t>> codes;  // at, unit start
  std::size_t i = 0;
  // Written as i + 2 < size, not i < size - 2, which would wrap around for buffers shorter than
  // two bytes.
  while (i + 2 < au.size()) {
    // At 00 00 00 01 this test fails on the third byte, so the branch below takes the four-byte
    // form before `i` can reach the shorter code inside it.
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      codes.emplace_back(i, i + 3);
      i += 3;
    } else if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 &&
               i + 3 < au.size() && au[i + 3] == 1) {
      codes.emplace_back(i, i + 4);
      i += 4;
    } else {
      ++i;
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> units;
  for (std::size_t k = 0; k < codes.size(); ++k) {
    const std::size_t begin = codes[k].second;
    const std::size_t end = k + 1 < codes.size() ? codes[k + 1].first : au.size();
    // Codes do not overlap, so `end` is at least `begin`; when they are equal the unit is empty
    // and is dropped, as in the splitter.
    if (end > begin) units.emplace_back(begin, end - begin);
  }
  return units;
}

TEST(SplitNalUnitsTest, AgreesWithAPlainByteScanOnDenseZerosAndOnes) {
  // Mostly zeros and ones, so start codes of both forms, runs of zeros and
  // codes back to back come up often, at every offset.
  std::mt19937 rng(7);
  // The generator has a fixed seed, so the round number in a failure message leads back to the
  // same buffer.
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 63, which includes buffers too short for a start code.
    Bytes au(rng() % 64);
    for (auto& b : au) {
      const unsigned r = rng() % 8;
      // Of eight values, four give a zero, two a one and two an arbitrary byte.
      b = r < 4 ? 0 : r < 6 ? 1 : static_cast<std::uint8_t>(rng());
    }
    auto got = split_nal_units(au, CodecId::H264);
    auto want = reference_split(au);
    ASSERT_EQ(got.size(), want.size()) << "round " << round;
    for (std::size_t k = 0; k < got.size(); ++k) {
      // The pointer difference gives the unit's offset, which works because units point into `au`.
      EXPECT_EQ(static_cast<std::size_t>(got[k].bytes.data() - au.data()),
                want[k].first) << "round " << round << " unit " << k;
      EXPECT_EQ(got[k].bytes.size(), want[k].second) << "round " << round;
    }
  }
}

// The cache looks at the first byte alone: 0x67 & 0x1F = 7 is an SPS and 0x68 & 0x1F = 8 a PPS.
// The other bytes need not be decodable.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

// Uses the same four-byte start code as prepend(), so its result also serves as expected output
// for cached sets.
Bytes annexb(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

TEST(ParameterSetCacheTest, PrependsCachedH264Sets) {
  ParameterSetCache cache;
  // An empty cache adds nothing, not even a start code.
  EXPECT_EQ(cache.prepend(Bytes{0x65, 0x88}), (Bytes{0x65, 0x88}));

  EXPECT_TRUE(
      cache.update(annexb({{0x09, 0x10}, kSps, kPps, {0x65, 0x88, 0x84}}), CodecId::H264));
  // H.264 has no VPS, so update() reports a complete unit while this slot stays empty.
  EXPECT_FALSE(cache.vps.has_value());
  EXPECT_EQ(cache.sps, kSps);
  EXPECT_EQ(cache.pps, kPps);
  // The bytes passed in follow the sets as they are; no start code is put in front of them.
  const Bytes expected = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 0, 1,
                          0x68, 0xCE, 0x3C, 0x80, 0x65, 0x88};
  EXPECT_EQ(cache.prepend(Bytes{0x65, 0x88}), expected);

  // A frame without sets leaves them in place.
  EXPECT_FALSE(cache.update(annexb({{0x41, 0x9A}}), CodecId::H264));
  // One set alone does not carry the unit.
  EXPECT_FALSE(cache.update(annexb({kSps, {0x65, 0x88}}), CodecId::H264));
  EXPECT_EQ(cache.sps, kSps);
  EXPECT_EQ(cache.pps, kPps);
}

TEST(ParameterSetCacheTest, LaterSetWinsAndHevcFillsAllThree) {
  ParameterSetCache cache;
  // Both 0x67 units have type 7, so the second replaces the first within one call.
  cache.update(annexb({kSps, {0x67, 0x64}, kPps}), CodecId::H264);
  EXPECT_EQ(cache.sps, (Bytes{0x67, 0x64}));

  // The first bytes shifted right by one give types 32, 33 and 34. SPS and PPS share their slots
  // with H.264, so the HEVC sets overwrite those stored above.
  const Bytes vps = {0x40, 0x01, 0x0C}, sps = {0x42, 0x01, 0x01}, pps = {0x44, 0x01, 0xC1};
  // An HEVC unit without its VPS lacks a set.
  EXPECT_FALSE(cache.update(annexb({sps, pps, {0x26, 0x01, 0xAF}}), CodecId::Hevc));
  EXPECT_TRUE(cache.update(annexb({vps, sps, pps, {0x26, 0x01, 0xAF}}), CodecId::Hevc));
  EXPECT_EQ(cache.vps, vps);
  EXPECT_EQ(cache.sps, sps);
  EXPECT_EQ(cache.pps, pps);
  Bytes want = annexb({vps, sps, pps});
  // The frame keeps its own three-byte start code, while the cached sets get four-byte ones.
  want.insert(want.end(), {0, 0, 1, 0x02, 0x01});
  EXPECT_EQ(cache.prepend(Bytes{0, 0, 1, 0x02, 0x01}), want);
}

TEST(ParameterSetCacheTest, OtherCodecsAndOversizeStoreNothing) {
  const Bytes au = annexb({kSps, kPps});
  // The bytes hold complete H.264 sets, so a cache that stays empty shows that the codec decided.
  for (CodecId codec : {CodecId::Reserved3, CodecId::Reserved16, CodecId::Pcm16}) {
    ParameterSetCache cache;
    EXPECT_FALSE(cache.update(au, codec));
    EXPECT_EQ(cache, ParameterSetCache{});
  }
  ParameterSetCache cache;
  Bytes big = annexb({kSps});
  // The filler only lengthens the SPS unit, so the size, one byte over the limit, is what keeps it
  // out of the cache.
  big.resize(MAX_SPLIT_INPUT + 1, 0xAB);
  cache.update(big, CodecId::H264);
  EXPECT_EQ(cache, ParameterSetCache{});
}

// --- A real encoder's output, checked against ffprobe's view of it. ---

class TempDir {
 public:
  // mkdtemp overwrites the six X's in place and so needs a writable buffer. If it fails, path_
  // stays empty, which the test checks before using the directory.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nal_test.XXXXXX").string();
    if (char* p = mkdtemp(tmpl.data())) path_ = p;
  }
  ~TempDir() {
    // With an error_code, a failed removal is reported there and not thrown, as an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a fixed command line and returns its standard output.
std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    *status = -1;
    // With the status at -1, a caller that requires 0 fails even though no process ran.
    return out;
  }
  char buf[4096];
  // The pipe is read to its end before pclose, since a child blocked on a full pipe would never
  // exit. The status is 0 for a normal exit with code 0.
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// One line of ffprobe's packet list: the size in bytes, the offset in the clip file and whether it
// is a key frame.
struct Packet {
  std::size_t size;
  std::size_t pos;
  bool key;
};

struct ClipCase {
  const char* name;
  CodecId codec;
  const char* encoder_args;
  const char* format;
  // Both predicates take the type from nal_unit_type: is_vcl accepts coded picture data, is_key
  // the types that mark a key frame.
  bool (*is_vcl)(std::uint8_t);
  bool (*is_key)(std::uint8_t);
  std::vector<std::uint8_t> parameter_sets;
};

TEST(NalRealClipTest, SplitterAgreesWithFfprobe) {
  // A key frame interval of 10 with scene cuts off fixes the key frames of a 30-frame clip, so
  // their number can be checked exactly. In H.264 types 1 to 5 carry slice data and 5 is an IDR
  // slice; in HEVC types below 32 carry it and 16 to 23 are random access pictures.
  const ClipCase cases[] = {
      {"H.264", CodecId::H264, "-c:v libx264 -g 10 -x264-params scenecut=0 -bsf:v h264_mp4toannexb", "h264",
       [](std::uint8_t t) { return t >= 1 && t <= 5; },
       [](std::uint8_t t) { return t == 5; }, {H264_NAL_SPS, H264_NAL_PPS}},
      {"HEVC", CodecId::Hevc, "-c:v libx265 -x265-params log-level=error:keyint=10:scenecut=0", "hevc",
       [](std::uint8_t t) { return t <= 31; },
       [](std::uint8_t t) { return t >= 16 && t <= 23; },
       {HEVC_NAL_VPS, HEVC_NAL_SPS, HEVC_NAL_PPS}},
  };
  for (const ClipCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string file = (dir.path() / "clip.bin").string();
    int status = 0;
    run(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=30 "
                    "-frames:v 30 ") +
            c.encoder_args + " -f " + c.format + " '" + file + "' 2>&1",
        &status);
    ASSERT_EQ(status, 0) << "ffmpeg could not encode the clip";
    // csv=p=0 leaves out the section name, so a line starts with the size and fits the sscanf
    // pattern below.
    const std::string probe = run(
        std::string("ffprobe -v error -f ") + c.format +
            " -show_packets -show_entries packet=size,pos,flags -of csv=p=0 '" + file + "'",
        &status);
    ASSERT_EQ(status, 0);

    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(stream.empty());

    std::vector<Packet> packets;
    std::istringstream lines(probe);
    for (std::string line; std::getline(lines, line);) {
      Packet p{};
      char flags[8] = {};
      // %7s leaves room for the terminator in the 8-byte buffer. The flags of a key packet start
      // with K.
      ASSERT_EQ(std::sscanf(line.c_str(), "%zu,%zu,%7s", &p.size, &p.pos, flags), 3) << line;
      p.key = flags[0] == 'K';
      packets.push_back(p);
    }
    ASSERT_EQ(packets.size(), 30u);

    std::size_t key_frames = 0, units_in_packets = 0;
    ParameterSetCache cache;
    for (std::size_t k = 0; k < packets.size(); ++k) {
      const Packet& p = packets[k];
      SCOPED_TRACE("packet " + std::to_string(k));
      // The span below is built from these two numbers, so they must lie within the stream first.
      ASSERT_LE(p.pos + p.size, stream.size());
      const std::span<const std::uint8_t> au(stream.data() + p.pos, p.size);
      const auto units = split_nal_units(au, c.codec);
      ASSERT_FALSE(units.empty());
      units_in_packets += units.size();

      // Units tile the access unit: each sits right behind 00 00 01, and the
      // last runs to the end.
      for (const NalUnit& u : units) {
        const std::size_t at = static_cast<std::size_t>(u.bytes.data() - au.data());
        ASSERT_GE(at, 3u);
        EXPECT_EQ(au[at - 3], 0);
        EXPECT_EQ(au[at - 2], 0);
        EXPECT_EQ(au[at - 1], 1);
      }
      EXPECT_EQ(units.back().bytes.data() + units.back().bytes.size(), au.data() + au.size());

      std::size_t vcl = 0, key = 0;
      for (const NalUnit& u : units) {
        vcl += c.is_vcl(u.type);
        key += c.is_key(u.type);
      }
      EXPECT_EQ(vcl, 1u);  // one slice per frame at this size
      // A unit of a key type must be there exactly when ffprobe flags the packet.
      EXPECT_EQ(key > 0, p.key);
      key_frames += p.key;

      cache.update(au, c.codec);
      // Nothing comes before the first packet, so a decoder depends on the sets it carries itself.
      if (k == 0) {
        for (std::uint8_t type : c.parameter_sets) {
          bool found = false;
          for (const NalUnit& u : units) found |= u.type == type;
          EXPECT_TRUE(found) << "parameter set type " << int{type};
        }
      }
    }
    EXPECT_EQ(key_frames, 3u);  // frames 0, 10 and 20
    EXPECT_TRUE(cache.sps && cache.pps);
    EXPECT_EQ(cache.vps.has_value(), c.codec == CodecId::Hevc);
    // Cutting the whole stream at once must give as many units as cutting it packet by packet; one
    // lost or split at a packet edge would change the sum. The clip has to stay within
    // MAX_SPLIT_INPUT for this.
    EXPECT_EQ(split_nal_units(stream, c.codec).size(), units_in_packets);

    // The first key frame without its own parameter sets decodes again once
    // the cached sets are put in front of it, and not without them.
    const std::span<const std::uint8_t> first(stream.data() + packets[0].pos, packets[0].size);
    // Rebuilds the frame without its parameter sets, keeping the other units in order behind
    // four-byte start codes.
    Bytes stripped;
    for (const NalUnit& u : split_nal_units(first, c.codec)) {
      bool is_set = false;
      for (std::uint8_t type : c.parameter_sets) is_set |= u.type == type;
      if (is_set) continue;
      stripped.insert(stripped.end(), {0, 0, 0, 1});
      stripped.insert(stripped.end(), u.bytes.begin(), u.bytes.end());
    }
    // The temporary ofstream closes at the end of its statement, so the data is on file before
    // ffprobe opens it, and the next call overwrites the same file.
    auto decoded_frames = [&](const Bytes& bytes) {
      const std::string f = (dir.path() / "one.bin").string();
      std::ofstream(f, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
      int st = 0;
      const std::string n = run(std::string("ffprobe -v quiet -f ") + c.format +
                                    " -count_frames -show_entries stream=nb_read_frames"
                                    " -of csv=p=0 '" + f + "'",
                                &st);
      // atoi gives 0 for empty or non-numeric output, so a frame that cannot be decoded counts as
      // zero frames.
      return std::atoi(n.c_str());
    };
    EXPECT_EQ(decoded_frames(cache.prepend(stripped)), 1);
    EXPECT_EQ(decoded_frames(stripped), 0);
  }
}

}  // namespace
}  // namespace core::media
