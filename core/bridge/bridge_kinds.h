// The kinds a function table entry names for its parameters and result,
// and how each is read from an argument buffer or put into a reply. A kind
// is a tag type; BridgeKind<K>::Value is the C++ value it carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge/bridge_codec.h"
#include "core/bridge/bridge_records.h"

namespace core::bridge {

namespace kinds {

// The tags are empty types used to select a BridgeKind specialization; the value itself travels as
// BridgeKind<K>::Value.
struct Bool {};
struct U8 {};
struct U16 {};
struct U32 {};
struct U64 {};
struct F32 {};
struct Text {};
template <class K>
struct Optional {};
template <class K>
struct List {};
struct Nothing {};

using service::CameraSlotInfo;
using service::ConnectedDeviceInfo;
using service::CoreInfo;
using service::DiscoveredDesktop;
using service::PairingQrInfo;
using service::ParsedPairingQr;
using service::PendingConnectionRequestInfo;
using service::SessionStatusSnapshot;
using service::StudioFxSnapshot;
using service::TrustedDeviceInfo;
using usb::UsbPhoneInfo;

}  // namespace kinds

// A record kind is its own value and has only an encoder.
template <class R>
struct BridgeKind {
  using Value = R;
  // Overload resolution on R picks the encoder. A type without a specialization below lands here
  // too, and fails to compile if no put_record accepts it.
  static void put(BridgeWriter& w, const R& v) { put_record(w, v); }
};

// Binds a fixed-width kind to one reader and one writer method at compile time. Size must equal
// the bytes Get consumes, since lists use it to check their count.
template <class V, std::size_t Size, V (BridgeReader::*Get)(),
          void (BridgeWriter::*Put)(V)>
struct FixedKind {
  using Value = V;
  static constexpr std::size_t MIN_SIZE = Size;
  static V get(BridgeReader& r) { return (r.*Get)(); }
  static void put(BridgeWriter& w, V v) { (w.*Put)(v); }
};

template <>
struct BridgeKind<kinds::Bool> : FixedKind<bool, 1, &BridgeReader::get_bool,
                                           &BridgeWriter::put_bool> {};
template <>
struct BridgeKind<kinds::U8>
    : FixedKind<std::uint8_t, 1, &BridgeReader::get_u8,
                &BridgeWriter::put_u8> {};
template <>
struct BridgeKind<kinds::U16>
    : FixedKind<std::uint16_t, 2, &BridgeReader::get_u16,
                &BridgeWriter::put_u16> {};
template <>
struct BridgeKind<kinds::U32>
    : FixedKind<std::uint32_t, 4, &BridgeReader::get_u32,
                &BridgeWriter::put_u32> {};
template <>
struct BridgeKind<kinds::U64>
    : FixedKind<std::uint64_t, 8, &BridgeReader::get_u64,
                &BridgeWriter::put_u64> {};
template <>
struct BridgeKind<kinds::F32> : FixedKind<float, 4, &BridgeReader::get_f32,
                                          &BridgeWriter::put_f32> {};

template <>
struct BridgeKind<kinds::Text> {
  using Value = std::string;
  // Even an empty text occupies its 4-byte length.
  static constexpr std::size_t MIN_SIZE = 4;
  static std::string get(BridgeReader& r) { return r.get_text(); }
  static void put(BridgeWriter& w, const std::string& v) { w.put_text(v); }
};

template <class K>
struct BridgeKind<kinds::Optional<K>> {
  using Value = std::optional<typename BridgeKind<K>::Value>;
  // An absent value is just the flag byte, so this holds whatever K is: an Optional<U64> takes 1
  // byte or 9.
  static constexpr std::size_t MIN_SIZE = 1;
  static Value get(BridgeReader& r) {
    if (!r.get_bool()) return std::nullopt;
    return BridgeKind<K>::get(r);
  }
  static void put(BridgeWriter& w, const Value& v) {
    w.put_bool(v.has_value());
    if (v) BridgeKind<K>::put(w, *v);
  }
};

// Has no MIN_SIZE of its own, so a list of lists can be encoded but offers no get.
template <class K>
struct BridgeKind<kinds::List<K>> {
  using Value = std::vector<typename BridgeKind<K>::Value>;
  // Leaves get out for item kinds without a MIN_SIZE, such as records, while put still works for
  // them.
  static Value get(BridgeReader& r)
    requires requires { BridgeKind<K>::MIN_SIZE; }
  {
    // Bounds the reserve below by the bytes really left: with 12 bytes after the count, a list of
    // texts can claim at most 3 items. An item that turns out longer than the minimum may still
    // throw in the loop.
    const std::size_t n = r.get_count(BridgeKind<K>::MIN_SIZE);
    Value items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) items.push_back(BridgeKind<K>::get(r));
    return items;
  }
  static void put(BridgeWriter& w, const Value& v) {
    w.put_count(v.size());
    for (const auto& item : v) BridgeKind<K>::put(w, item);
  }
};

// Carries void and has neither get nor put, so generic code must branch on this kind before it
// encodes a result.
template <>
struct BridgeKind<kinds::Nothing> {
  using Value = void;
};

template <class K>
using BridgeValue = typename BridgeKind<K>::Value;

}  // namespace core::bridge
