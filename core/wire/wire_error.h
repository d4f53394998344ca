// The wire layer's error values (media header, control codec, fragmentation,
// reassembly) and their fixed texts.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

namespace core::wire {

// Describes a wire-layer failure as a kind plus a few generic number slots, a flag and a text,
// whose meaning depends on the kind. The named functions put their arguments into the right slots
// through make, and to_text reads them back in the same order. Changing a slot therefore means
// changing both sides.
struct WireError {
  enum class Kind {
    BufferTooShort,        // expected, got (bytes)
    PayloadTooLarge,       // len, max
    UnsupportedVersion,    // version
    InvalidShardGeometry,  // frag_idx, data, parity, is_fec
    UnknownCodec,          // codec
    Serialization,         // text naming the failure kind
  };
  Kind kind;
  std::uint64_t a = 0;  // expected / len / version / frag_idx / codec
  std::uint64_t b = 0;  // got / max / data
  std::uint64_t c = 0;  // parity
  bool is_fec = false;
  std::string text;

  // The parameters hide the static function's view of the equally named fields, so each one is
  // assigned through `e`.
  static WireError make(Kind k, std::uint64_t a = 0, std::uint64_t b = 0,
                        std::uint64_t c = 0, bool is_fec = false,
                        std::string text = {}) {
    WireError e{};
    e.kind = k;
    e.a = a;
    e.b = b;
    e.c = c;
    e.is_fec = is_fec;
    e.text = std::move(text);
    return e;
  }
  static WireError buffer_too_short(std::uint64_t expected, std::uint64_t got) {
    return make(Kind::BufferTooShort, expected, got);
  }
  static WireError payload_too_large(std::uint64_t len, std::uint64_t max) {
    return make(Kind::PayloadTooLarge, len, max);
  }
  static WireError unsupported_version(std::uint8_t version) {
    return make(Kind::UnsupportedVersion, version);
  }
  // For (3, 3, 0, false) the slots become a=3, b=3, c=0, and to_text prints "frag_idx=3, data=3,
  // parity=0, is_fec=false".
  static WireError invalid_shard_geometry(std::uint8_t frag_idx,
                                          std::uint8_t data,
                                          std::uint8_t parity, bool is_fec) {
    return make(Kind::InvalidShardGeometry, frag_idx, data, parity, is_fec);
  }
  static WireError unknown_codec(std::uint8_t codec) {
    return make(Kind::UnknownCodec, codec);
  }
  static WireError serialization(std::string text) {
    return make(Kind::Serialization, 0, 0, 0, false, std::move(text));
  }

  // Compares unused slots too; make leaves them zero or empty, so equal arguments to the same
  // function give equal errors.
  bool operator==(const WireError&) const = default;
};

// The tests compare several of these texts literally, so rewording one means updating them.
inline std::string to_text(const WireError& e) {
  switch (e.kind) {
    case WireError::Kind::BufferTooShort:
      return fmt::format("buffer too short: expected at least {} bytes, got {}",
                         e.a, e.b);
    case WireError::Kind::PayloadTooLarge:
      return fmt::format("payload exceeds maximum size: {} > {}", e.a, e.b);
    case WireError::Kind::UnsupportedVersion:
      return fmt::format("unsupported protocol version: {}", e.a);
    case WireError::Kind::InvalidShardGeometry:
      return fmt::format(
          "invalid shard geometry: frag_idx={}, data={}, parity={}, is_fec={}",
          e.a, e.b, e.c, e.is_fec);
    case WireError::Kind::UnknownCodec:
      return fmt::format("unknown codec identifier: {}", e.a);
    case WireError::Kind::Serialization:
      return "control message serialization failed: " + e.text;
  }
  // No case falls through to here; it covers a `kind` outside the enumerators.
  return {};
}

}  // namespace core::wire
