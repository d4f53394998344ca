/*
 * Builds the pairing codes a desktop shows and checks scanned ones. Creating a code runs in a
 * fixed order: choose a port, probe the local address, make the offer, publish it in the core's
 * nonce table and active-offer slot, and last open pairing. A failed offer returns before the
 * nonce table or the active offer changes. Parsing needs just the text and the current time, so it
 * takes no core.
 */
#include "core/service/pairing_qr.h"

#include <asio/ip/udp.hpp>
#include <asio/io_context.hpp>

#include "core/crypto/pairing_offer.h"
#include "core/crypto/pending_nonces.h"
#include "core/service/desktop_receiver.h"

namespace core::service {

namespace {

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

SocketAddress to_socket_address(const asio::ip::address& a,
                                std::uint16_t port) {
  if (a.is_v4()) return SocketAddress::v4(a.to_v4().to_bytes(), port);
  return SocketAddress::v6(a.to_v6().to_bytes(), port);
}

// An argument of 0 is treated like a missing one. A receiver lock that cannot be taken and a
// receiver that is not running both lead to the default port.
std::uint16_t choose_port(CoreState& core, std::optional<std::uint16_t> port) {
  if (port && *port != 0) return *port;
  if (auto guard = core.receiver.lock()) {
    if (const auto& running = **guard) return running->port;
  }
  return DEFAULT_RECEIVER_PORT;
}

std::vector<std::string> endpoint_texts(const std::vector<SocketAddress>& eps) {
  std::vector<std::string> out;
  out.reserve(eps.size());
  for (const auto& e : eps) out.push_back(e.to_text());
  return out;
}

}  // namespace

asio::ip::address probe_local_address() {
  const auto fallback = asio::ip::address_v4::loopback();
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  std::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (ec) return fallback;
  socket.bind({asio::ip::address_v4::any(), 0}, ec);
  if (ec) return fallback;
  // A UDP connect only picks the route; no packet leaves. 192.0.2.1 is a
  // documentation address, so the route is the default one.
  socket.connect({asio::ip::make_address_v4("192.0.2.1"), 80}, ec);
  if (ec) return fallback;
  const auto local = socket.local_endpoint(ec);
  if (ec) return fallback;
  const auto a = local.address();
  if (is_loopback(a) || a.is_unspecified()) return fallback;
  return a;
}

std::vector<SocketAddress> pairing_endpoints(const asio::ip::address& lan,
                                             std::uint16_t port) {
  std::vector<SocketAddress> eps{to_socket_address(lan, port)};
  if (!is_loopback(lan))
    eps.push_back(to_socket_address(asio::ip::address_v4::loopback(), port));
  return eps;
}

Expected<PairingQrInfo, std::string> create_pairing_qr(
    CoreState& core, std::optional<std::uint16_t> port) {
  const std::uint16_t chosen = choose_port(core, port);
  const auto endpoints = pairing_endpoints(probe_local_address(), chosen);
  // One clock reading serves both the offer's expiry and the nonce registration.
  const std::uint64_t now = unix_time_now();
  auto offer = crypto::create_pairing_offer(core.identity, endpoints, now,
                                            PAIRING_QR_TTL_SECONDS);
  if (!offer) return unexpected(crypto::to_text(offer.error()));

  // A table whose lock fails is skipped and the code is still returned. The nonce table can hold
  // earlier codes as well, while the active-offer slot holds just the newest.
  if (auto nonces = core.pending_nonces.lock())
    crypto::register_pairing_nonce(**nonces, offer->nonce, offer->expires_at,
                                   now);
  if (auto active = core.pairing_offer.lock()) {
    // A new object starts with no admitted keys, so a phone let in by the previous offer can be
    // admitted again under this nonce.
    ActivePairingOffer fresh;
    fresh.nonce = offer->nonce;
    fresh.expires_at = offer->expires_at;
    **active = std::move(fresh);
  }
  core.peer_trust->set_accept_pairing_clients(true);

  PairingQrInfo info;
  info.qr_payload = crypto::build_pairing_uri(*offer);
  info.device_id = crypto::identity_short_id(core.identity);
  info.endpoints = endpoint_texts(offer->endpoints);
  info.expires_at = offer->expires_at;
  info.ttl_seconds = PAIRING_QR_TTL_SECONDS;
  return info;
}

Expected<PairingQrInfo, std::string> create_pairing_qr(
    std::optional<std::uint16_t> port) {
  auto core = core_state();
  if (!core) return unexpected(core.error());
  return create_pairing_qr(**core, port);
}

Expected<ParsedPairingQr, std::string> parse_pairing_qr(
    std::string_view qr_payload) {
  auto offer = crypto::parse_pairing_uri(qr_payload, unix_time_now());
  if (!offer) return unexpected(crypto::to_text(offer.error()));
  ParsedPairingQr parsed;
  parsed.fingerprint = crypto::fingerprint_text(offer->fingerprint);
  parsed.endpoints = endpoint_texts(offer->endpoints);
  parsed.expires_at = offer->expires_at;
  return parsed;
}

}  // namespace core::service
