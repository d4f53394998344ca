/*
 * Checks record encoders against byte strings assembled by a small separate builder, so a mistake
 * in BridgeWriter cannot cancel itself out. Each test fills a record, encodes it with the
 * put_record overload for its type and compares the bytes in full or from a known offset. Where
 * optional fields matter, the same record is encoded with and without them. A deliberate change to
 * the field order of a tested record has to be repeated in its expected chain here.
 */
#include "core/bridge/bridge_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace core::bridge {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds expected bytes field by field, independently of BridgeWriter.
struct Expect {
  Bytes b;
  Expect& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Appends the low n bytes of v, lowest first: le(48291, 2) gives A3 BC. One function thus covers
  // the 2, 4 and 8 byte integers as well as lengths and counts.
  Expect& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Expect& f32(float v) {
    std::uint32_t bits;
    // Copies the bit pattern instead of converting the number: 1.5f becomes 0x3FC00000 and goes
    // out as 00 00 C0 3F.
    std::memcpy(&bits, &v, 4);
    return le(bits, 4);
  }
  Expect& text(std::string_view s) {
    // The prefix counts bytes, not characters, which differ for text outside ASCII.
    le(s.size(), 4);
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

// Overload resolution on R chooses the encoder, so one helper serves all the records tested here.
template <class R>
Bytes encoded(const R& record) {
  BridgeWriter w;
  put_record(w, record);
  return Bytes(w.data(), w.data() + w.size());
}

// Only label, is_active and transport are set; the rest relies on the defaults of the struct,
// including slot 0 and the unset name and platform. The size adds up as 1 for the slot, 9 for the
// label, 2 absent flags, 4 bools, 11 for the transport and 8 for two floats, 35 in all.
TEST(BridgeRecordsTest, EmptyCameraSlotIsThirtyFiveBytes) {
  service::CameraSlotInfo slot;
  slot.label = "Cam 1";
  slot.is_active = true;
  slot.transport = "Standby";
  Bytes bytes = encoded(slot);
  EXPECT_EQ(bytes.size(), 35u);
  EXPECT_EQ(bytes, Expect{}
                       .u8(0)
                       .text("Cam 1")
                       .u8(0)
                       .u8(0)
                       .u8(0)
                       .u8(1)
                       .u8(0)
                       .u8(0)
                       .text("Standby")
                       .f32(0)
                       .f32(0)
                       .b);
}

TEST(BridgeRecordsTest, SessionSnapshotFieldsInOrder) {
  // Every field differs from its neighbours, so a swap shows.
  service::SessionStatusSnapshot s{
      "Live: Pixel", "USB",    48291,  true,  false, true, 2,     3,
      "grid",        1,        4,      "Front", "720p", 60, 29.5f, 1001,
      1002,          0.25f,    1003,   true,  false, true, 40.0f, 38.0f,
      5000,          1.5f,     7};
  EXPECT_EQ(encoded(s), Expect{}
                            .text("Live: Pixel")
                            .text("USB")
                            .u8(1)
                            .le(48291, 2)
                            .u8(1)
                            .u8(0)
                            .u8(1)
                            .u8(2)
                            .u8(3)
                            .text("grid")
                            .u8(1)
                            .u8(1)
                            .le(4, 4)
                            .text("Front")
                            .text("720p")
                            .u8(60)
                            .f32(29.5f)
                            .le(1001, 8)
                            .le(1002, 8)
                            .f32(0.25f)
                            .le(1003, 8)
                            .u8(1)
                            .u8(0)
                            .u8(1)
                            .f32(40)
                            .f32(38)
                            .le(5000, 4)
                            .f32(1.5f)
                            .le(7, 4)
                            .b);
  // Stopped receiver: the port is the single byte 00 after the transport.
  const std::size_t full = encoded(s).size();
  s.receiver_port.reset();
  s.audio_source_slot.reset();
  Bytes stopped = encoded(s);
  // The flags stay and only the values go: 2 bytes of port and 1 byte of audio slot.
  EXPECT_EQ(stopped.size(), full - 3);
  // Offset 22 follows two texts: 4 + 11 for the status and 4 + 3 for the transport.
  EXPECT_EQ(stopped[4 + 11 + 4 + 3], 0x00);
  // With the port value gone, the true virtual_camera_active moves up to directly behind the flag.
  EXPECT_EQ(stopped[4 + 11 + 4 + 3 + 1], 0x01);
}

TEST(BridgeRecordsTest, LutFieldsAreAbsentTogetherOrPresentTogether) {
  service::StudioFxSnapshot fx;
  fx.accelerator = "DirectMl";
  Bytes none = encoded(fx);
  // Eight floats give 32 bytes, the two absent flags 2, and the accelerator a 4-byte length and 8
  // letters, 46 in all. ASSERT stops the test here, since the indexing below needs at least 34
  // bytes.
  ASSERT_EQ(none.size(), 32u + 2 + 4 + 8);
  EXPECT_EQ(none[32], 0x00);
  EXPECT_EQ(none[33], 0x00);
  fx.lut_title = "Teal";
  fx.lut_size = 33;
  Bytes with = encoded(fx);
  // Skips the floats, so the comparison does not depend on their default values.
  Bytes tail(with.begin() + 32, with.end());
  EXPECT_EQ(tail, Expect{}
                      .u8(1)
                      .text("Teal")
                      .u8(1)
                      .le(33, 4)
                      .text("DirectMl")
                      .b);
}

TEST(BridgeRecordsTest, ListsAndTextsOfTheOtherRecords) {
  // Two endpoints, so the expected list starts with a 4-byte count of 2, and each endpoint then
  // has its own length prefix.
  service::PairingQrInfo qr{"vx://pair", "abc", {"10.0.0.2:48291",
                                                 "127.0.0.1:48291"},
                            1300, 300};
  EXPECT_EQ(encoded(qr), Expect{}
                             .text("vx://pair")
                             .text("abc")
                             .le(2, 4)
                             .text("10.0.0.2:48291")
                             .text("127.0.0.1:48291")
                             .le(1300, 8)
                             .le(300, 8)
                             .b);
  // The four flags alternate between true and false, so swapping two neighbours changes the bytes.
  service::ConnectedDeviceInfo d{0,     "id", "Pixel", "Android", "127.0.0.1",
                                 "USB", "Wide 1x", true, false, true, false,
                                 30.0f, 5000, 12.0f, 0.5f, 900, 61};
  EXPECT_EQ(encoded(d), Expect{}
                            .u8(0)
                            .text("id")
                            .text("Pixel")
                            .text("Android")
                            .text("127.0.0.1")
                            .text("USB")
                            .text("Wide 1x")
                            .u8(1)
                            .u8(0)
                            .u8(1)
                            .u8(0)
                            .f32(30)
                            .le(5000, 4)
                            .f32(12)
                            .f32(0.5f)
                            .le(900, 8)
                            .le(61, 8)
                            .b);
  // All eight texts differ, so any two of them trading places would show.
  service::CoreInfo info{"1.0.0", "id", "Desk", "fp", "vcam", "sink",
                         "DirectMl", true, "vantorelix/1"};
  EXPECT_EQ(encoded(info), Expect{}
                               .text("1.0.0")
                               .text("id")
                               .text("Desk")
                               .text("fp")
                               .text("vcam")
                               .text("sink")
                               .text("DirectMl")
                               .u8(1)
                               .text("vantorelix/1")
                               .b);
  // The code has leading zeros, which would be lost if the field were ever encoded as a number.
  service::PendingConnectionRequestInfo p{9, "id", "Pixel", "Android",
                                          "10.0.0.3", "0042", "alpha-bravo",
                                          true};
  EXPECT_EQ(encoded(p), Expect{}
                            .le(9, 8)
                            .text("id")
                            .text("Pixel")
                            .text("Android")
                            .text("10.0.0.3")
                            .text("0042")
                            .text("alpha-bravo")
                            .u8(1)
                            .b);
}

}  // namespace
}  // namespace core::bridge
