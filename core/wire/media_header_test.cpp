/*
 * Pins the media header's byte layout, the order in which parse failures are reported, the
 * accepted limits and the two codec numberings. Most cases start from one known-good 16-byte
 * header, or from the struct that matches it, and change a few bytes or fields. Parsed and written
 * results are then compared with literal bytes, error values and error texts, so a change to the
 * wire form shows up here.
 */
#include "core/wire/media_header.h"

#include <gtest/gtest.h>

#include <vector>

namespace core::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// First data shard of a video key frame: seq 258, 3 data shards, H.264.
const Bytes kKeyShard = {0x43, 0x00, 0x01, 0x02, 0x00, 0x03, 0x00, 0x01,
                         0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01};

// The struct form of kKeyShard. Version 1 and flags 3 make byte 0 equal 0x43, and the timestamp
// 2^32 + 5 puts 5 in the low word and 1 in the high word. Fields not set here rely on the struct's
// defaults.
MediaPacketHeader key_shard_header() {
  MediaPacketHeader h;
  h.flags = 3;
  h.frame_seq = 258;
  h.frag_idx = 0;
  h.data = 3;
  h.parity = 0;
  h.codec = codec_byte(CodecId::H264);
  h.timestamp_us = (1ull << 32) + 5;
  return h;
}

// Takes the header by value, so the shared constant stays unchanged while the copy grows to 16 +
// `payload_len` bytes filled with 0xAB.
Bytes datagram(Bytes header, std::size_t payload_len) {
  header.resize(MEDIA_HEADER_LEN + payload_len, 0xAB);
  return header;
}

TEST(MediaHeaderTest, WorkedExampleBothWays) {
  auto written = write_media_header(key_shard_header());
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(Bytes(written->begin(), written->end()), kKeyShard);

  const Bytes dg = datagram(kKeyShard, 5);
  auto parsed = parse_media_header(dg);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->header, key_shard_header());
  // Equal pointers prove that the payload is a view into `dg` and not a copy.
  EXPECT_EQ(parsed->payload.data(), dg.data() + MEDIA_HEADER_LEN);
  EXPECT_EQ(parsed->payload.size(), 5u);
}

TEST(MediaHeaderTest, ParsesEveryBitOfByteZero) {
  Bytes h = kKeyShard;
  // The bits combine to 0x7A: version 1, both type bits set, flags 0x0A.
  h[0] = 0x40 | 0x20 | 0x10 | 0x0A;  // audio, parity, last datagram, bit 1
  h[1] = 1;
  // Valid only because the parity bit is set and byte 6 becomes 2; the index is then measured
  // against parity, not against the 3 data shards.
  h[4] = 1;  // second parity shard
  h[6] = 2;
  h[7] = 17;
  auto p = parse_media_header(h);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->header.version, 1);
  EXPECT_TRUE(p->header.is_audio);
  EXPECT_TRUE(p->header.is_fec);
  EXPECT_EQ(p->header.flags, 0x0A);
  EXPECT_EQ(p->header.stream_id, 1);
  EXPECT_EQ(p->header.frag_idx, 1);
  EXPECT_EQ(p->header.parity, 2);
  EXPECT_EQ(p->header.codec, 17);
  EXPECT_TRUE(p->payload.empty());
}

// Rows with more than one bad field show which check wins; the others isolate a single check. Both
// the error value and its text are compared.
TEST(MediaHeaderTest, ParseFailuresInCheckOrder) {
  struct Case {
    const char* name;
    Bytes bytes;
    WireError error;
    std::string text;
  };
  // The default last argument lets edits nest: with(0, 0x83, with(7, 0)) first clears byte 7 of a
  // copy of kKeyShard, then sets byte 0.
  auto with = [](std::size_t i, std::uint8_t v, Bytes b = kKeyShard) {
    b[i] = v;
    return b;
  };
  // 16 + 1121 = 1137 bytes with codec 0 and version 2 (0x83 >> 6), yet the size error has to be
  // the one reported.
  Bytes bad_everything = datagram(with(0, 0x83, with(7, 0)), 1121);
  const Case cases[] = {
      {"15 bytes", Bytes(kKeyShard.begin(), kKeyShard.end() - 1),
       WireError::buffer_too_short(16, 15),
       "buffer too short: expected at least 16 bytes, got 15"},
      {"empty", {}, WireError::buffer_too_short(16, 0),
       "buffer too short: expected at least 16 bytes, got 0"},
      {"1137 bytes, bad codec and version too", bad_everything,
       WireError::payload_too_large(1121, 1120),
       "payload exceeds maximum size: 1121 > 1120"},
      {"codec 0 before version", with(0, 0x83, with(7, 0)),
       WireError::unknown_codec(0), "unknown codec identifier: 0"},
      {"codec 4", with(7, 4), WireError::unknown_codec(4),
       "unknown codec identifier: 4"},
      {"codec 18", with(7, 18), WireError::unknown_codec(18),
       "unknown codec identifier: 18"},
      {"version 2", with(0, 0x83), WireError::unsupported_version(2),
       "unsupported protocol version: 2"},
      {"version 0", with(0, 0x03), WireError::unsupported_version(0),
       "unsupported protocol version: 0"},
      {"version 3", with(0, 0xC3), WireError::unsupported_version(3),
       "unsupported protocol version: 3"},
      {"data 0", with(5, 0), WireError::invalid_shard_geometry(0, 0, 0, false),
       "invalid shard geometry: frag_idx=0, data=0, parity=0, is_fec=false"},
      {"parity shard without parity", with(0, 0x53),
       WireError::invalid_shard_geometry(0, 3, 0, true),
       "invalid shard geometry: frag_idx=0, data=3, parity=0, is_fec=true"},
      {"frag_idx equal to data", with(4, 3),
       WireError::invalid_shard_geometry(3, 3, 0, false),
       "invalid shard geometry: frag_idx=3, data=3, parity=0, is_fec=false"},
      {"parity frag_idx equal to parity", with(0, 0x50, with(4, 2, with(6, 2))),
       WireError::invalid_shard_geometry(2, 3, 2, true),
       "invalid shard geometry: frag_idx=2, data=3, parity=2, is_fec=true"},
      {"200 + 56 shards", with(5, 200, with(6, 56)),
       WireError::invalid_shard_geometry(0, 200, 56, false),
       "invalid shard geometry: frag_idx=0, data=200, parity=56, is_fec=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse_media_header(c.bytes);
    // Stops the test on an unexpected success, before error() is read from a result that holds
    // none.
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), c.error);
    EXPECT_EQ(to_text(p.error()), c.text);
  }
}

// Values that sit exactly on a limit: payloads of 0 and 1120 bytes, 200 + 55 = 255 shards, data
// index 254 of 255 and parity index 54 of 55, plus the remaining codec bytes.
TEST(MediaHeaderTest, AcceptedBoundaries) {
  auto with = [](std::size_t i, std::uint8_t v, Bytes b = kKeyShard) {
    b[i] = v;
    return b;
  };
  const Bytes cases[] = {
      datagram(kKeyShard, 0),
      datagram(kKeyShard, 1120),
      with(5, 200, with(6, 55)),
      with(4, 254, with(5, 255)),
      with(0, 0x50, with(4, 54, with(5, 200, with(6, 55)))),
      with(7, 2), with(7, 3), with(7, 16), with(7, 17),
  };
  for (const Bytes& b : cases) {
    SCOPED_TRACE(b.size());
    auto p = parse_media_header(b);
    ASSERT_TRUE(p.has_value()) << to_text(p.error());
    auto w = write_media_header(p->header);
    ASSERT_TRUE(w.has_value());
    // Only the first 16 bytes are compared, since writing yields the header without the payload.
    EXPECT_EQ(Bytes(w->begin(), w->end()), Bytes(b.begin(), b.begin() + 16));
  }
}

TEST(MediaHeaderTest, WriteLayout) {
  MediaPacketHeader h = key_shard_header();
  h.frame_seq = 65535;
  h.timestamp_us = 1ull << 32;
  // Bit 4 of 0x1F would land on the parity bit of byte 0 if it were not masked off.
  h.flags = 0x1F;
  auto w = write_media_header(h).value();
  EXPECT_EQ(w[0], 0x4F);  // only the low 4 flag bits survive
  EXPECT_EQ(w[2], 0xFF);
  EXPECT_EQ(w[3], 0xFF);
  EXPECT_EQ(Bytes(w.begin() + 8, w.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));

  // Eight different bytes expose both the word order and the byte order within each word.
  h.timestamp_us = 0x0102030405060708ull;
  w = write_media_header(h).value();
  EXPECT_EQ(Bytes(w.begin() + 8, w.end()), (Bytes{5, 6, 7, 8, 1, 2, 3, 4}));
  auto back = parse_media_header(w).value();
  EXPECT_EQ(back.header.timestamp_us, h.timestamp_us);
}

TEST(MediaHeaderTest, WriteRefusals) {
  MediaPacketHeader h = key_shard_header();
  // 99 is no codec byte, so parsing would refuse the header that writing accepts here.
  h.codec = 99;  // not checked when writing
  EXPECT_TRUE(write_media_header(h).has_value());

  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(MediaPacketHeader&);
    WireError error;
  };
  const Case cases[] = {
      {"version 2", [](MediaPacketHeader& x) { x.version = 2; },
       WireError::unsupported_version(2)},
      {"version 0", [](MediaPacketHeader& x) { x.version = 0; },
       WireError::unsupported_version(0)},
      {"data 0", [](MediaPacketHeader& x) { x.data = 0; },
       WireError::invalid_shard_geometry(0, 0, 0, false)},
      {"fec without parity", [](MediaPacketHeader& x) { x.is_fec = true; },
       WireError::invalid_shard_geometry(0, 3, 0, true)},
      {"too many shards",
       [](MediaPacketHeader& x) {
         // 255 + 1 = 256 breaks the sum limit, while index 0 is still in range, so the sum alone
         // causes the refusal.
         x.data = 255;
         x.parity = 1;
       },
       WireError::invalid_shard_geometry(0, 255, 1, false)},
      {"frag_idx past data", [](MediaPacketHeader& x) { x.frag_idx = 3; },
       WireError::invalid_shard_geometry(3, 3, 0, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh header for each row keeps one edit from leaking into the next.
    MediaPacketHeader x = key_shard_header();
    c.edit(x);
    auto w = write_media_header(x);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), c.error);
  }
}

TEST(CodecIdTest, ByteValuesAndIndexes) {
  // Rows are in index order, so the loop counter doubles as the expected index.
  const std::pair<CodecId, std::uint8_t> table[] = {
      {CodecId::H264, 1},       {CodecId::Hevc, 2},  {CodecId::Reserved3, 3},
      {CodecId::Reserved16, 16}, {CodecId::Pcm16, 17}};
  for (std::uint8_t i = 0; i < 5; ++i) {
    EXPECT_EQ(codec_from_index(i), table[i].first);
    EXPECT_EQ(codec_index(table[i].first), i);
    EXPECT_EQ(codec_byte(table[i].first), table[i].second);
    EXPECT_EQ(codec_from_byte(table[i].second), table[i].first);
  }
  EXPECT_EQ(codec_from_index(5), std::nullopt);
  // These bytes lie just outside the valid values or in the gap between 3 and 16.
  for (int b : {0, 4, 15, 18, 255})
    EXPECT_EQ(codec_from_byte(static_cast<std::uint8_t>(b)), std::nullopt);
}

}  // namespace
}  // namespace core::wire
