// The one error type of the transport, fragmentation and reassembly. Kept
// free of any QUIC library so the wire layer can report it.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "core/crypto/crypto_error.h"
#include "core/fec/fec_error.h"
#include "core/wire/wire_error.h"

namespace core::wire {

// Carries a transport failure as a kind plus the detail that kind needs, either a wrapped
// lower-layer error, a text or a frame length. The static functions build values in which the kind
// and the filled field agree, and to_text relies on that agreement when it turns a value into a
// message.
struct TransportError {
  enum class Kind {
    Crypto,           // crypto
    Protocol,         // wire
    Fec,              // fec
    QuicConfig,       // text
    Io,               // io (an operating-system error)
    Connection,       // text
    PeerCertificate,  // nothing
    FrameTooLarge,    // frame_len
  };
  Kind kind;
  // Holds monostate for the kinds that carry only a text, a length or nothing.
  std::variant<std::monostate, crypto::CryptoError, WireError, fec::FecError,
               std::error_code>
      inner;
  std::string text;
  std::uint64_t frame_len = 0;

  // The empty braces leave unused fields at their defaults, so they do not disturb the equality
  // comparison.
  static TransportError make(Kind k) {
    TransportError e{};
    e.kind = k;
    return e;
  }
  // Sharing the namespace's name is fine here: lookup of a name before `::` ignores functions.
  static TransportError crypto(crypto::CryptoError e) {
    auto t = make(Kind::Crypto);
    t.inner = std::move(e);
    return t;
  }
  static TransportError protocol(WireError e) {
    auto t = make(Kind::Protocol);
    t.inner = std::move(e);
    return t;
  }
  static TransportError fec(fec::FecError e) {
    auto t = make(Kind::Fec);
    t.inner = e;
    return t;
  }
  static TransportError quic_config(std::string t) {
    auto e = make(Kind::QuicConfig);
    e.text = std::move(t);
    return e;
  }
  static TransportError io(std::error_code ec) {
    auto t = make(Kind::Io);
    t.inner = ec;
    return t;
  }
  static TransportError connection(std::string t) {
    auto e = make(Kind::Connection);
    e.text = std::move(t);
    return e;
  }
  static TransportError peer_certificate() {
    return make(Kind::PeerCertificate);
  }
  static TransportError frame_too_large(std::uint64_t len) {
    auto e = make(Kind::FrameTooLarge);
    e.frame_len = len;
    return e;
  }

  bool operator==(const TransportError&) const = default;
};

// std::get throws std::bad_variant_access if `inner` does not hold the type that `kind` implies,
// so a value filled in by hand must keep the two in step.
inline std::string to_text(const TransportError& e) {
  switch (e.kind) {
    case TransportError::Kind::Crypto:
      return "crypto error: " +
             crypto::to_text(std::get<crypto::CryptoError>(e.inner));
    case TransportError::Kind::Protocol:
      return "protocol error: " + to_text(std::get<WireError>(e.inner));
    case TransportError::Kind::Fec:
      return "FEC error: " + fec::to_text(std::get<fec::FecError>(e.inner));
    case TransportError::Kind::QuicConfig:
      return "QUIC configuration error: " + e.text;
    // The braces limit the scope of `ec`; without them the later case labels would jump past its
    // initialization, which does not compile.
    case TransportError::Kind::Io: {
      const auto& ec = std::get<std::error_code>(e.inner);
      return "network I/O error: " + ec.message() +
             fmt::format(" (os error {})", ec.value());
    }
    case TransportError::Kind::Connection:
      return "QUIC connection error: " + e.text;
    case TransportError::Kind::PeerCertificate:
      return "peer certificate missing or invalid";
    case TransportError::Kind::FrameTooLarge:
      return fmt::format(
          "frame too large to fragment into <= 255 datagrams ({} bytes)",
          e.frame_len);
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return {};
}

}  // namespace core::wire
