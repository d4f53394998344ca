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
  std::variant<std::monostate, crypto::CryptoError, WireError, fec::FecError,
               std::error_code>
      inner;
  std::string text;
  std::uint64_t frame_len = 0;

  static TransportError crypto(crypto::CryptoError e) {
    return {Kind::Crypto, std::move(e)};
  }
  static TransportError protocol(WireError e) {
    return {Kind::Protocol, std::move(e)};
  }
  static TransportError fec(fec::FecError e) { return {Kind::Fec, e}; }
  static TransportError quic_config(std::string t) {
    return {Kind::QuicConfig, {}, std::move(t)};
  }
  static TransportError io(std::error_code ec) { return {Kind::Io, ec}; }
  static TransportError connection(std::string t) {
    return {Kind::Connection, {}, std::move(t)};
  }
  static TransportError peer_certificate() { return {Kind::PeerCertificate}; }
  static TransportError frame_too_large(std::uint64_t len) {
    return {Kind::FrameTooLarge, {}, {}, len};
  }

  bool operator==(const TransportError&) const = default;
};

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
  return {};
}

}  // namespace core::wire
