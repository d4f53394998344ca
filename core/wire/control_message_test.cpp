/*
 * Pins the control message format to literal bytes and checks which input is refused or tolerated.
 * One table lists messages with their exact payloads and drives encoding and decoding separately,
 * so a mistake made the same way on both sides still shows. Further tables hold broken payloads
 * with the expected error text, and odd payloads that must still decode. Expected payloads leave
 * out the four-byte length prefix, so encoder output has it stripped before it is compared, while
 * the framing tests look at the prefix itself.
 */
#include "core/wire/control_message.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace core::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;
using M = ControlMessage;
using C = CameraCommand;

// Joins byte runs in order, so that a table row can mix literal bytes with text and the nonce.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Sixteen different values, so a shifted or reversed nonce would not compare equal.
std::array<std::uint8_t, 16> counting_nonce() {
  std::array<std::uint8_t, 16> n{};
  for (std::uint8_t i = 0; i < 16; ++i) n[i] = i;
  return n;
}
// The same nonce as a byte vector, ready to be placed in expected payloads.
const Bytes kNonceBytes = [] {
  const auto n = counting_nonce();
  return Bytes(n.begin(), n.end());
}();

// Needs at least four bytes, since a shorter input would put the start past the end. Callers pass
// only frames that were encoded successfully.
Bytes payload_of(const Bytes& framed) {
  return Bytes(framed.begin() + CONTROL_LENGTH_PREFIX_LEN, framed.end());
}

// Returns "decoded" on success, so a payload that should fail but does not shows up as a text
// mismatch and no absent error is read.
std::string failure_of(std::span<const std::uint8_t> payload) {
  auto m = decode_control_message(payload);
  if (m) return "decoded";
  EXPECT_EQ(m.error().kind, WireError::Kind::Serialization);
  return m.error().text;
}

// One message and the payload it must map to in both directions, without the length prefix.
struct LayoutCase {
  const char* name;
  ControlMessage message;
  Bytes payload;
};

// Every variant, reserved ones included, with its exact bytes.
std::vector<LayoutCase> layout_cases() {
  // The first StreamConfig row reads as follows: 03 is the CameraControl tag and 00 the inner tag.
  // 1920 is 15 * 128 + 0, giving 80 0F, and 1080 is 8 * 128 + 56, giving B8 08. Then come 30 as
  // 1E, Hevc as index 1, and 8000 = 62 * 128 + 64 as C0 3E. Floats are four little-endian bytes,
  // so -2.0f is 00 00 00 C0.
  return {
      {"PairRequest, empty name", {M::PairRequest{"", PeerPlatform::Ios, counting_nonce()}},
       concat({{0x00, 0x00, 0x01}, kNonceBytes})},
      {"PairRequest", {M::PairRequest{"Pixel", PeerPlatform::Web, counting_nonce()}},
       concat({{0x00, 0x05}, text("Pixel"), {0x05}, kNonceBytes})},
      {"PairResponse accepted", {M::PairResponse{true, std::nullopt}}, {0x01, 0x01, 0x00}},
      {"PairResponse refused", {M::PairResponse{false, "busy"}},
       concat({{0x01, 0x00, 0x01, 0x04}, text("busy")})},
      {"Reserved2",
       {M::Reserved2{{CodecId::H264, CodecId::Pcm16}, {CameraLens::Telephoto}, 300, 1, 255, true}},
       {0x02, 0x02, 0x00, 0x04, 0x01, 0x03, 0xAC, 0x02, 0x01, 0xFF, 0x01}},
      {"Reserved2 empty lists", {M::Reserved2{}}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"StreamConfig",
       {M::CameraControl{{C::StreamConfig{1920, 1080, 30, CodecId::Hevc, 8000}}}},
       {0x03, 0x00, 0x80, 0x0F, 0xB8, 0x08, 0x1E, 0x01, 0xC0, 0x3E}},
      {"StreamConfig Pcm16", {M::CameraControl{{C::StreamConfig{1, 1, 1, CodecId::Pcm16, 1}}}},
       {0x03, 0x00, 0x01, 0x01, 0x01, 0x04, 0x01}},
      {"SetLens", {M::CameraControl{{C::SetLens{CameraLens::UltraWide}}}}, {0x03, 0x01, 0x01}},
      {"camera Reserved2", {M::CameraControl{{C::Reserved2{1.0f}}}},
       {0x03, 0x02, 0x00, 0x00, 0x80, 0x3F}},
      {"camera Reserved3", {M::CameraControl{{C::Reserved3{true, 5, std::nullopt, -2.0f}}}},
       {0x03, 0x03, 0x01, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0xC0}},
      {"camera Reserved4", {M::CameraControl{{C::Reserved4{false, 0xFFFFFFFFu}}}},
       {0x03, 0x04, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"camera Reserved5", {M::CameraControl{{C::Reserved5{true, 0.5f}}}},
       {0x03, 0x05, 0x01, 0x01, 0x00, 0x00, 0x00, 0x3F}},
      {"camera Reserved5 absent", {M::CameraControl{{C::Reserved5{false, std::nullopt}}}},
       {0x03, 0x05, 0x00, 0x00}},
      {"SetMirror", {M::CameraControl{{C::SetMirror{true, false}}}}, {0x03, 0x06, 0x01, 0x00}},
      {"SetPaused", {M::CameraControl{{C::SetPaused{true}}}}, {0x03, 0x07, 0x01}},
      {"SetOledBatterySaver", {M::CameraControl{{C::SetOledBatterySaver{false}}}},
       {0x03, 0x08, 0x00}},
      {"SetAudioMuted", {M::CameraControl{{C::SetAudioMuted{true}}}}, {0x03, 0x09, 0x01}},
      {"KeyframeRequest", {M::KeyframeRequest{0, 300}}, {0x04, 0x00, 0xAC, 0x02}},
      {"Reserved5", {M::Reserved5{1.0f, 0.0f, -1.0f, 128, 2.0f, 7, true, false}},
       {0x05, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0xBF,
        0x80, 0x01, 0x00, 0x00, 0x00, 0x40, 0x01, 0x07, 0x01, 0x00}},
      {"Reserved6", {M::Reserved6{std::numeric_limits<std::uint64_t>::max()}},
       {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"Reserved7", {M::Reserved7{1}}, {0x07, 0x01}},
      {"Disconnect", {M::Disconnect{"Disconnected from Desktop"}},
       concat({{0x08, 0x19}, text("Disconnected from Desktop")})},
      {"Capabilities", {M::Capabilities{1, 2, 1, "1.0", PeerPlatform::Linux, 5}},
       concat({{0x0A, 0x01, 0x02, 0x01, 0x03}, text("1.0"), {0x04, 0x05}})},
  };
}

TEST(ControlMessageTest, EveryVariantEncodesAndDecodesByteForByte) {
  for (const LayoutCase& c : layout_cases()) {
    SCOPED_TRACE(c.name);
    auto framed = encode_control_message(c.message);
    // An assertion leaves the whole test and not just this row, so the rows after a failed one are
    // not run.
    ASSERT_TRUE(framed.has_value()) << to_text(framed.error());
    EXPECT_EQ(payload_of(*framed), c.payload);
    // Decodes the table's bytes and not the encoder's output, so the decoder is tested on its own.
    auto back = decode_control_message(c.payload);
    ASSERT_TRUE(back.has_value()) << to_text(back.error());
    EXPECT_EQ(*back, c.message);
  }
}

TEST(ControlMessageTest, FramingIsBigEndianLengthThenPayload) {
  // The payload is tag 04, flag 00 and 300 as AC 02. That makes four bytes, so the prefix is 00 00
  // 00 04.
  auto framed = encode_control_message({M::KeyframeRequest{0, 300}}).value();
  EXPECT_EQ(framed, (Bytes{0x00, 0x00, 0x00, 0x04, 0x04, 0x00, 0xAC, 0x02}));

  auto empty_name =
      encode_control_message({M::PairRequest{"", PeerPlatform::Android, {}}}).value();
  // One byte each for the tag, the zero name length and the platform, plus 16 nonce bytes, makes
  // 19.
  EXPECT_EQ(payload_of(empty_name).size(), 19u);
  EXPECT_EQ(Bytes(empty_name.begin(), empty_name.begin() + 4), (Bytes{0, 0, 0, 19}));

  auto long_name = encode_control_message({M::Disconnect{std::string(128, 'x')}}).value();
  // Starts behind the prefix: tag 8, then 128 as the two-byte varint 80 01.
  EXPECT_EQ(Bytes(long_name.begin() + 4, long_name.begin() + 7), (Bytes{0x08, 0x80, 0x01}));
  // Four prefix bytes, three for the tag and text length, then the text: 135 in all.
  EXPECT_EQ(long_name.size(), 4u + 3 + 128);
}

TEST(ControlMessageTest, PayloadSizeLimitBothWays) {
  // Tag, 3-byte length and 65,532 text bytes: exactly 65,536.
  const M::Disconnect at_limit{std::string(65'532, 'a')};
  auto framed = encode_control_message({at_limit});
  ASSERT_TRUE(framed.has_value());
  // 65,536 is 0x00010000, the largest length the prefix can carry here.
  EXPECT_EQ(Bytes(framed->begin(), framed->begin() + 4), (Bytes{0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(framed->size(), 65'540u);
  const Bytes payload = payload_of(*framed);
  EXPECT_EQ(decode_control_message(payload).value(), ControlMessage{at_limit});

  // One more text byte gives 1 + 3 + 65,533 = 65,537, just over the limit.
  auto over = encode_control_message({M::Disconnect{std::string(65'533, 'a')}});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), WireError::payload_too_large(65'537, 65'536));
  EXPECT_EQ(to_text(over.error()), "payload exceeds maximum size: 65537 > 65536");

  // Refused before any byte is looked at, even when the bytes would decode.
  Bytes big = payload;
  // Trailing bytes are otherwise ignored, so only the size check can refuse this payload.
  big.push_back(0);
  auto refused = decode_control_message(big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), WireError::payload_too_large(65'537, 65'536));
}

TEST(ControlMessageTest, MalformedPayloads) {
  struct Case {
    const char* name;
    Bytes payload;
    const char* kind;
  };
  // Many rows sit one step past what is allowed: platform 6, lens 4, codec index 5, camera tag 10
  // and a nonce of 15 bytes. In the rows with a bad codec or lens inside a list, the remaining
  // fields are all present, so the refused value is the only possible cause. The list count row
  // claims 4,294,967,295 elements with no bytes behind it and must fail at the count itself.
  const Case cases[] = {
      {"empty", {}, "unexpected end"},
      {"tag 9 is unassigned", {0x09}, "unknown variant"},
      {"tag 11", {0x0B}, "unknown variant"},
      {"tag 200", {0xC8, 0x01}, "unknown variant"},
      {"tag varint too long", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, "bad varint"},
      {"KeyframeRequest without u16", {0x04, 0x00}, "unexpected end"},
      {"KeyframeRequest u16 FF FF 04", {0x04, 0x00, 0xFF, 0xFF, 0x04}, "bad varint"},
      {"accepted byte 2", {0x01, 0x02, 0x00}, "bad bool"},
      {"presence byte 2", {0x01, 0x01, 0x02}, "bad option"},
      {"reason cut short", {0x01, 0x00, 0x01, 0x05, 'a'}, "unexpected end"},
      {"name not UTF-8", concat({{0x00, 0x01, 0xFF, 0x00}, kNonceBytes}), "bad UTF-8"},
      {"platform 6", concat({{0x00, 0x00, 0x06}, kNonceBytes}), "unknown variant"},
      {"nonce 15 bytes", concat({{0x00, 0x00, 0x00}, Bytes(15, 0)}), "unexpected end"},
      {"camera tag 10", {0x03, 0x0A}, "unknown variant"},
      {"camera command missing", {0x03}, "unexpected end"},
      {"codec index 5", {0x03, 0x00, 0x01, 0x01, 0x1E, 0x05, 0x01}, "unknown variant"},
      {"lens 4", {0x03, 0x01, 0x04}, "unknown variant"},
      {"mirror_y byte 7", {0x03, 0x06, 0x01, 0x07}, "bad bool"},
      {"camera Reserved4 presence 3", {0x03, 0x04, 0x00, 0x03}, "bad option"},
      {"list count beyond input", {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, "unexpected end"},
      {"codec 5 inside list", {0x02, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}, "unknown variant"},
      {"lens 4 inside list", {0x02, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00}, "unknown variant"},
      {"Reserved5 f32 cut", {0x05, 0x00, 0x00, 0x80}, "unexpected end"},
      {"Reserved6 u64 11 bytes",
       {0x06, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, "bad varint"},
      {"Capabilities platform 9",
       concat({{0x0A, 0x01, 0x00, 0x01, 0x00}, {0x09, 0x00}}), "unknown variant"},
      {"Capabilities u16 FF FF 04", {0x0A, 0xFF, 0xFF, 0x04}, "bad varint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(c.payload), c.kind);
  }
  // The table compares only the short error text. This checks the full sentence that to_text
  // builds around it.
  auto e = decode_control_message(Bytes{0x0B});
  EXPECT_EQ(to_text(e.error()), "control message serialization failed: unknown variant");
}

TEST(ControlMessageTest, LenientDecoding) {
  struct Case {
    const char* name;
    Bytes payload;
    ControlMessage message;
  };
  // In the first row FF is a plain byte and not a bool, 01 is the sequence number and the last 00
  // is left unread. In the padded row 84 00 is 4 + 0 * 128 = 4 and 81 80 00 is 1, because extra
  // zero groups add nothing.
  const Case cases[] = {
      {"any flag byte, trailing byte ignored", {0x04, 0xFF, 0x01, 0x00},
       {M::KeyframeRequest{255, 1}}},
      {"u16 FF FF 03", {0x04, 0x00, 0xFF, 0xFF, 0x03}, {M::KeyframeRequest{0, 65'535}}},
      {"padded tag and u16", {0x84, 0x00, 0x00, 0x81, 0x80, 0x00}, {M::KeyframeRequest{0, 1}}},
      {"Reserved5 optional u8 any byte",
       {0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0, 0, 0, 0, 0x01, 0xFE, 0x00, 0x01},
       {M::Reserved5{0, 0, 0, 0, 0, 0xFE, false, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decode_control_message(c.payload);
    ASSERT_TRUE(m.has_value()) << to_text(m.error());
    // Only decoding is checked. Encoding the padded row's message would give the shorter 04 00 01,
    // so its bytes would not come back the same.
    EXPECT_EQ(*m, c.message);
  }
}

TEST(ControlMessageTest, EncoderRefusesWhatThePeerWouldRefuse) {
  // C3 starts a two-byte UTF-8 sequence, and the second byte is absent.
  auto bad_text = encode_control_message({M::Disconnect{"\xC3"}});
  ASSERT_FALSE(bad_text.has_value());
  EXPECT_EQ(bad_text.error(), WireError::serialization("bad UTF-8"));

  // The same text check, this time reached through an optional field.
  auto bad_reason = encode_control_message({M::PairResponse{false, std::string("\xFF")}});
  ASSERT_FALSE(bad_reason.has_value());
  EXPECT_EQ(bad_reason.error(), WireError::serialization("bad UTF-8"));

  // Telephoto is 3, so 4 is the first value without an enumerator. The cast is well defined
  // because the enum has a fixed underlying type.
  auto bad_lens =
      encode_control_message({M::CameraControl{{C::SetLens{static_cast<CameraLens>(4)}}}});
  ASSERT_FALSE(bad_lens.has_value());
  EXPECT_EQ(bad_lens.error(), WireError::serialization("unknown variant"));

  M::Reserved2 bad_codec;
  // 4 is refused as a CodecId value although index 4 on the wire means Pcm16. This row would catch
  // a check made against the index range.
  bad_codec.codecs = {static_cast<CodecId>(4)};
  auto refused = encode_control_message({bad_codec});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), WireError::serialization("unknown variant"));
}

TEST(ControlMessageTest, TagsSkipNine) {
  // Disconnect is the last alternative below the gap and Capabilities, at index 9, the first above
  // it.
  EXPECT_EQ(control_tag({M::Disconnect{}}), 8u);
  EXPECT_EQ(control_tag({M::Capabilities{}}), 10u);
  EXPECT_EQ(control_tag({M::PairRequest{}}), 0u);
}

TEST(PeerPlatformTest, DisplayTexts) {
  // Lists all six platforms, so a new enumerator needs a row here as well as a case in to_text.
  const std::pair<PeerPlatform, std::string_view> table[] = {
      {PeerPlatform::Android, "Android"}, {PeerPlatform::Ios, "iOS"},
      {PeerPlatform::Windows, "Windows"}, {PeerPlatform::Macos, "macOS"},
      {PeerPlatform::Linux, "Linux"},     {PeerPlatform::Web, "Web"}};
  for (const auto& [p, t] : table) EXPECT_EQ(to_text(p), t);
}

}  // namespace
}  // namespace core::wire
