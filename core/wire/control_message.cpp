/*
 * Turns ControlMessage values into length-framed bytes and payloads back into messages. Encoding
 * visits the variant, writes its tag and then its fields through an Encoder; decoding reads the
 * tag through a Decoder and switches on it to read the same fields in the same order. Both helpers
 * keep the first error and let the field code run on, so the field lists hold almost no checks,
 * and the two public functions look at that error before handing anything out. The encode and
 * decode lists mirror each other and must be changed together, since the bytes carry no field
 * names or types.
 */
#include "core/wire/control_message.h"

#include <type_traits>
#include <utility>

#include "core/common/utf8.h"
#include "core/wire/compact.h"

namespace core::wire {
namespace {

constexpr std::uint32_t kUnassignedTag = 9;
constexpr std::uint32_t kMaxTag = 10;
// These counts must match the enumerators of CameraLens and PeerPlatform. An enumerator added
// without raising its count is refused when encoding and when decoding.
constexpr std::uint64_t kLensCount = 4;
constexpr std::uint64_t kPlatformCount = 6;

// Merges several lambdas into one callable, so std::visit picks the lambda by the alternative's
// type. An alternative without a lambda does not compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Writes fields and remembers the first value the peer could not decode.
class Encoder {
 public:
  void u8(std::uint8_t v) { w_.put_u8(v); }
  void boolean(bool v) { w_.put_bool(v); }
  void u16(std::uint16_t v) { w_.put_u16(v); }
  void u32(std::uint32_t v) { w_.put_u32(v); }
  void u64(std::uint64_t v) { w_.put_u64(v); }
  void f32(float v) { w_.put_f32(v); }
  // The text is written even when it is invalid. That is harmless because encode_control_message
  // checks error() before it takes the bytes.
  void string(const std::string& s) {
    if (!is_valid_utf8(s)) fail(kBadUtf8);
    w_.put_string(s);
  }
  // The check goes through the codec's byte, but the index is what gets written, and the two
  // numberings differ: the tests expect Pcm16 at index 4, yet refuse a CodecId cast from 4.
  void codec(CodecId c) {
    if (!codec_from_byte(codec_byte(c))) fail(kUnknownVariant);
    w_.put_u32(codec_index(c));
  }
  // An enum can hold a value outside its enumerators through a cast, so the range is checked
  // before writing.
  void lens(CameraLens l) {
    if (static_cast<std::uint64_t>(l) >= kLensCount) fail(kUnknownVariant);
    w_.put_u32(static_cast<std::uint8_t>(l));
  }
  void platform(PeerPlatform p) {
    if (static_cast<std::uint64_t>(p) >= kPlatformCount) fail(kUnknownVariant);
    w_.put_u32(static_cast<std::uint8_t>(p));
  }
  // Writes the presence flag, then the value only when there is one. An absent value costs just
  // the flag.
  template <class T, class F>
  void option(const std::optional<T>& v, F put) {
    w_.put_option_flag(v.has_value());
    if (v) put(*v);
  }
  template <class T, class F>
  void list(const std::vector<T>& v, F put) {
    w_.put_len(v.size());
    for (const T& x : v) put(x);
  }
  void bytes(std::span<const std::uint8_t> b) { w_.put_bytes(b); }

  const std::optional<WireError>& error() const { return error_; }
  std::vector<std::uint8_t> take() { return w_.take(); }

 private:
  // Later failures are dropped, so the caller sees the one that came first in field order.
  void fail(std::string_view kind) {
    if (!error_) error_ = serialization_error(kind);
  }
  CompactWriter w_;
  std::optional<WireError> error_;
};

// Reads fields; after the first failure every read returns a default and the
// failure is kept, so a message is either whole or not returned at all.
class Decoder {
 public:
  // Reads from the caller's buffer without owning it, so the buffer must stay alive while the
  // decoder is in use.
  explicit Decoder(std::span<const std::uint8_t> in) : r_(in) {}

  std::uint8_t u8() { return take(r_.get_u8()); }
  bool boolean() { return take(r_.get_bool()); }
  std::uint16_t u16() { return take(r_.get_u16()); }
  std::uint32_t u32() { return take(r_.get_u32()); }
  std::uint64_t u64() { return take(r_.get_u64()); }
  float f32() { return take(r_.get_f32()); }
  std::string string() { return take(r_.get_string()); }
  // No length is read, as the size is fixed at 16. After a failure take() returns an empty span,
  // so the size test skips the copy and the array stays zero.
  std::array<std::uint8_t, 16> bytes16() {
    std::array<std::uint8_t, 16> out{};
    auto b = take(r_.get_bytes(out.size()));
    if (b.size() == out.size()) std::copy(b.begin(), b.end(), out.begin());
    return out;
  }
  // H264 is only a filler after a failure. The early return keeps the default 0 from a failed read
  // from being looked up as if it were a real index.
  CodecId codec() {
    const std::uint32_t index = u32();
    if (failed()) return CodecId::H264;
    auto c = codec_from_index(index);
    if (!c) fail(kUnknownVariant);
    return c.value_or(CodecId::H264);
  }
  // The cast happens only after the index has passed the range check. Front stands in after a
  // failure and is never handed out, because the whole message is dropped.
  CameraLens lens() {
    const std::uint32_t index = u32();
    if (!failed() && index >= kLensCount) fail(kUnknownVariant);
    return failed() ? CameraLens::Front : static_cast<CameraLens>(index);
  }
  PeerPlatform platform() {
    const std::uint32_t index = u32();
    if (!failed() && index >= kPlatformCount) fail(kUnknownVariant);
    return failed() ? PeerPlatform::Android : static_cast<PeerPlatform>(index);
  }
  // Calls get() only when the flag was read and says present. The second check turns a value that
  // failed halfway into nullopt instead of an optional holding a default.
  template <class F>
  auto option(F get) -> std::optional<decltype(get())> {
    const bool present = take(r_.get_option_flag());
    if (!present || failed()) return std::nullopt;
    auto v = get();
    if (failed()) return std::nullopt;
    return v;
  }
  // Stops at the first failed element. That element's default may already be in the vector, which
  // does not matter because the message is then discarded.
  template <class F>
  auto list(F get) -> std::vector<decltype(get())> {
    // get_len bounds the count by the bytes left, so reserve is safe.
    const std::uint64_t n = take(r_.get_len());
    std::vector<decltype(get())> out;
    if (failed()) return out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n && !failed(); ++i) out.push_back(get());
    return out;
  }

  bool failed() const { return error_.has_value(); }
  void fail(std::string_view kind) {
    if (!error_) error_ = serialization_error(kind);
  }
  const std::optional<WireError>& error() const { return error_; }

 private:
  // The argument is evaluated before this runs, so the reader is still called after an earlier
  // failure. Its result is thrown away here, which keeps the first error in place.
  template <class T>
  T take(Expected<T, WireError> v) {
    if (failed()) return T{};
    if (!v) {
      error_ = std::move(v.error());
      return T{};
    }
    return std::move(*v);
  }
  CompactReader r_;
  std::optional<WireError> error_;
};

// The inner tag is the alternative's position in CameraCommand::Variant, so reordering that list
// changes the wire format. The cases in decode_command use the same numbers.
void encode_command(Encoder& e, const CameraCommand& c) {
  e.u32(static_cast<std::uint32_t>(c.value.index()));
  using C = CameraCommand;
  std::visit(
      Overloaded{
          [&](const C::StreamConfig& v) {
            // Widths and heights are varints, not fixed two-byte fields: 1920 is 15 * 128 + 0,
            // written as 0x80 0x0F.
            e.u16(v.width);
            e.u16(v.height);
            e.u8(v.fps);
            e.codec(v.codec);
            e.u32(v.bitrate);
          },
          [&](const C::SetLens& v) { e.lens(v.lens); },
          [&](const C::Reserved2& v) { e.f32(v.value); },
          [&](const C::Reserved3& v) {
            e.boolean(v.flag);
            e.option(v.first, [&](std::uint32_t x) { e.u32(x); });
            e.option(v.second, [&](std::uint32_t x) { e.u32(x); });
            e.f32(v.value);
          },
          [&](const C::Reserved4& v) {
            e.boolean(v.flag);
            e.option(v.value, [&](std::uint32_t x) { e.u32(x); });
          },
          [&](const C::Reserved5& v) {
            e.boolean(v.flag);
            e.option(v.value, [&](float x) { e.f32(x); });
          },
          [&](const C::SetMirror& v) {
            e.boolean(v.mirror_x);
            e.boolean(v.mirror_y);
          },
          [&](const C::SetPaused& v) { e.boolean(v.paused); },
          [&](const C::SetOledBatterySaver& v) { e.boolean(v.enabled); },
          [&](const C::SetAudioMuted& v) { e.boolean(v.muted); },
      },
      c.value);
}

void encode_message(Encoder& e, const ControlMessage& m) {
  // The tag comes from control_tag and not from the raw index, because Capabilities sits at index
  // 9 but is sent as 10.
  e.u32(control_tag(m));
  using M = ControlMessage;
  std::visit(
      Overloaded{
          [&](const M::PairRequest& v) {
            e.string(v.device_name);
            e.platform(v.platform);
            // Written without a length, matching bytes16() in the decoder.
            e.bytes(v.pairing_nonce);
          },
          [&](const M::PairResponse& v) {
            e.boolean(v.accepted);
            e.option(v.reason, [&](const std::string& s) { e.string(s); });
          },
          [&](const M::Reserved2& v) {
            e.list(v.codecs, [&](CodecId c) { e.codec(c); });
            e.list(v.lenses, [&](CameraLens l) { e.lens(l); });
            e.u16(v.first);
            e.u16(v.second);
            e.u8(v.byte);
            e.boolean(v.flag);
          },
          [&](const M::CameraControl& v) { encode_command(e, v.command); },
          [&](const M::KeyframeRequest& v) {
            // A raw byte despite its name, so values such as 255 pass through. Using boolean()
            // would make the decoder refuse bytes above 1.
            e.u8(v.flag);
            e.u16(v.frame_seq);
          },
          [&](const M::Reserved5& v) {
            e.f32(v.f0);
            e.f32(v.f1);
            e.f32(v.f2);
            e.u32(v.u3);
            e.f32(v.f4);
            e.option(v.o5, [&](std::uint8_t x) { e.u8(x); });
            e.boolean(v.b6);
            e.boolean(v.b7);
          },
          [&](const M::Reserved6& v) { e.u64(v.value); },
          [&](const M::Reserved7& v) { e.u64(v.value); },
          [&](const M::Disconnect& v) { e.string(v.reason); },
          [&](const M::Capabilities& v) {
            e.u16(v.proto_major);
            e.u16(v.proto_minor);
            e.u16(v.min_peer_major);
            e.string(v.app_version);
            e.platform(v.platform);
            e.u64(v.features);
          },
      },
      m.value);
}

// Returns a default command on failure, which looks like a valid StreamConfig. Only the decoder's
// error tells them apart, so callers must check it.
CameraCommand decode_command(Decoder& d) {
  using C = CameraCommand;
  const std::uint32_t tag = d.u32();
  if (d.failed()) return {};
  switch (tag) {
    case 0: {
      C::StreamConfig v;
      v.width = d.u16();
      v.height = d.u16();
      v.fps = d.u8();
      v.codec = d.codec();
      v.bitrate = d.u32();
      return {v};
    }
    case 1:
      return {C::SetLens{d.lens()}};
    case 2:
      return {C::Reserved2{d.f32()}};
    case 3: {
      C::Reserved3 v;
      v.flag = d.boolean();
      v.first = d.option([&] { return d.u32(); });
      v.second = d.option([&] { return d.u32(); });
      v.value = d.f32();
      return {v};
    }
    case 4: {
      C::Reserved4 v;
      v.flag = d.boolean();
      v.value = d.option([&] { return d.u32(); });
      return {v};
    }
    case 5: {
      C::Reserved5 v;
      v.flag = d.boolean();
      v.value = d.option([&] { return d.f32(); });
      return {v};
    }
    case 6: {
      C::SetMirror v;
      v.mirror_x = d.boolean();
      v.mirror_y = d.boolean();
      return {v};
    }
    case 7:
      return {C::SetPaused{d.boolean()}};
    case 8:
      return {C::SetOledBatterySaver{d.boolean()}};
    case 9:
      return {C::SetAudioMuted{d.boolean()}};
    default:
      // Without this an unknown tag would pass as a default StreamConfig.
      d.fail(kUnknownVariant);
      return {};
  }
}

ControlMessage decode_message(Decoder& d) {
  using M = ControlMessage;
  const std::uint32_t tag = d.u32();
  if (d.failed()) return {};
  switch (tag) {
    case 0: {
      M::PairRequest v;
      v.device_name = d.string();
      v.platform = d.platform();
      v.pairing_nonce = d.bytes16();
      return {v};
    }
    case 1: {
      M::PairResponse v;
      v.accepted = d.boolean();
      v.reason = d.option([&] { return d.string(); });
      return {v};
    }
    case 2: {
      M::Reserved2 v;
      v.codecs = d.list([&] { return d.codec(); });
      v.lenses = d.list([&] { return d.lens(); });
      v.first = d.u16();
      v.second = d.u16();
      v.byte = d.u8();
      v.flag = d.boolean();
      return {v};
    }
    case 3:
      // A failure inside the command is recorded in the shared decoder, so nothing needs checking
      // here.
      return {M::CameraControl{decode_command(d)}};
    case 4: {
      M::KeyframeRequest v;
      v.flag = d.u8();
      v.frame_seq = d.u16();
      return {v};
    }
    case 5: {
      M::Reserved5 v;
      v.f0 = d.f32();
      v.f1 = d.f32();
      v.f2 = d.f32();
      v.u3 = d.u32();
      v.f4 = d.f32();
      v.o5 = d.option([&] { return d.u8(); });
      v.b6 = d.boolean();
      v.b7 = d.boolean();
      return {v};
    }
    case 6:
      return {M::Reserved6{d.u64()}};
    case 7:
      return {M::Reserved7{d.u64()}};
    case 8:
      return {M::Disconnect{d.string()}};
    // The tag is 10 although this is the alternative at index 9; the numbering skips 9.
    case kMaxTag: {
      M::Capabilities v;
      v.proto_major = d.u16();
      v.proto_minor = d.u16();
      v.min_peer_major = d.u16();
      v.app_version = d.string();
      v.platform = d.platform();
      v.features = d.u64();
      return {v};
    }
    default:  // kUnassignedTag and everything above kMaxTag
      d.fail(kUnknownVariant);
      return {};
  }
}

}  // namespace

std::string_view to_text(PeerPlatform p) {
  switch (p) {
    case PeerPlatform::Android:
      return "Android";
    case PeerPlatform::Ios:
      return "iOS";
    case PeerPlatform::Windows:
      return "Windows";
    case PeerPlatform::Macos:
      return "macOS";
    case PeerPlatform::Linux:
      return "Linux";
    case PeerPlatform::Web:
      return "Web";
  }
  // Reached only by a value cast from outside the enumerators. The result is then an empty view.
  return {};
}

// Indexes 0 to 8 are their own tags, and from 9 on the tag is one higher, so Capabilities gives 9
// + 1 = 10. An alternative appended after it would get 11, which decode_message refuses until it
// has a case.
std::uint32_t control_tag(const ControlMessage& m) {
  const auto index = static_cast<std::uint32_t>(m.value.index());
  return index < kUnassignedTag ? index : index + 1;
}

Expected<std::vector<std::uint8_t>, WireError> encode_control_message(
    const ControlMessage& message) {
  Encoder e;
  encode_message(e, message);
  // Checked before the size, so a message that is both invalid and too large reports the invalid
  // field.
  if (e.error()) return unexpected(*e.error());
  std::vector<std::uint8_t> payload = e.take();
  // The limit covers the payload alone. A full frame can reach 65,536 + 4 = 65,540 bytes. It also
  // keeps the length within the 32-bit prefix.
  if (payload.size() > MAX_CONTROL_PAYLOAD)
    return unexpected(
        WireError::payload_too_large(payload.size(), MAX_CONTROL_PAYLOAD));
  std::vector<std::uint8_t> framed;
  framed.reserve(CONTROL_LENGTH_PREFIX_LEN + payload.size());
  const auto len = static_cast<std::uint32_t>(payload.size());
  // Sends the highest byte first. A length of 65,536 is 0x00010000 and gives 00 01 00 00.
  for (int shift = 24; shift >= 0; shift -= 8)
    framed.push_back(static_cast<std::uint8_t>(len >> shift));
  framed.insert(framed.end(), payload.begin(), payload.end());
  return framed;
}

Expected<ControlMessage, WireError> decode_control_message(
    std::span<const std::uint8_t> payload) {
  if (payload.size() > MAX_CONTROL_PAYLOAD)
    return unexpected(
        WireError::payload_too_large(payload.size(), MAX_CONTROL_PAYLOAD));
  Decoder d(payload);
  ControlMessage m = decode_message(d);
  // The one place where a decoding failure is seen. Until here the message may be filled with
  // defaults.
  if (d.error()) return unexpected(*d.error());
  return m;
}

}  // namespace core::wire
