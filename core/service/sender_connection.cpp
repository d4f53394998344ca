/*
 * Connects this device to a desktop, from a pairing URI or from discovered addresses, and turns
 * the connection into a running session. Both ways meet in connect_and_pair, which blocks its
 * caller while two coroutines on the runtime dial and then exchange the pairing messages. Once the
 * desktop accepts, the control stream is split between a writer and a reader task, and the link
 * and the status are stored in the shared core state. Failures come back as text for the caller,
 * and a failed attempt closes the endpoint it opened.
 */
#include "core/service/sender_connection.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/common/unix_clock.h"
#include "core/crypto/sas_code.h"
#include "core/service/control_stream.h"
#include "core/service/phone_admission.h"
#include "core/service/sender_session.h"
#include "core/wire/control_message.h"

namespace core::service {

using wire::ControlMessage;
using wire::TransportError;
using wire::WireError;

namespace {

// Covers the task itself failing to finish; an error the task returns is turned into text by
// wire::to_text instead. The return after the switch serves a value outside the enumerators.
std::string join_error_text(quic::JoinError e) {
  switch (e) {
    case quic::JoinError::Cancelled:
      return "connect task cancelled";
    case quic::JoinError::Failed:
      return "connect task failed";
    case quic::JoinError::OnRuntimeThread:
      return std::string(CONNECT_ON_RUNTIME_THREAD);
    case quic::JoinError::RuntimeStopped:
      return "runtime stopped";
  }
  return "connect task failed";
}

bool is_zero(const crypto::PairingNonce& nonce) {
  return std::all_of(nonce.begin(), nonce.end(),
                     [](std::uint8_t b) { return b == 0; });
}

// Unicode white space, as a trim of user-pasted text sees it.
std::string_view trim_unicode_space(std::string_view s) {
  // Gives the byte length of one white space character at the front, or 0, which ends the trimming
  // loop. A multi-byte character must be removed whole, or stray UTF-8 bytes would stay in the
  // text.
  auto space_len_at_front = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    const auto c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    auto starts = [&](std::string_view p) { return t.substr(0, p.size()) == p; };
    if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
    if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") ||
        starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
        starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
      return 3;
    // U+2000 to U+200A share their first two bytes and differ in the third, 0x80 to 0x8A. The
    // zero-width space U+200B ends in 0x8B and is therefore kept.
    if (t.size() >= 3 && t.substr(0, 2) == "\xE2\x80" &&
        static_cast<unsigned char>(t[2]) >= 0x80 &&
        static_cast<unsigned char>(t[2]) <= 0x8A)
      return 3;
    return 0;
  };
  auto space_len_at_back = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    const auto c = static_cast<unsigned char>(t.back());
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // The size check must come first: with a shorter text the subtraction would wrap and substr
    // would throw. The front version needs no such check, as substr from 0 just returns less.
    auto ends = [&](std::string_view p) {
      return t.size() >= p.size() && t.substr(t.size() - p.size()) == p;
    };
    if (ends("\xC2\x85") || ends("\xC2\xA0")) return 2;
    if (ends("\xE1\x9A\x80") || ends("\xE2\x80\xA8") || ends("\xE2\x80\xA9") ||
        ends("\xE2\x80\xAF") || ends("\xE2\x81\x9F") || ends("\xE3\x80\x80"))
      return 3;
    if (t.size() >= 3 && t.substr(t.size() - 3, 2) == "\xE2\x80" &&
        static_cast<unsigned char>(t.back()) >= 0x80 &&
        static_cast<unsigned char>(t.back()) <= 0x8A)
      return 3;
    return 0;
  };
  while (std::size_t n = space_len_at_front(s)) s.remove_prefix(n);
  while (std::size_t n = space_len_at_back(s)) s.remove_suffix(n);
  return s;
}

// Gives callers one error kind for whatever goes wrong on the link, keeping the original message
// as text. Errors in the message format do not pass through here and stay protocol errors.
TransportError as_connection_error(const TransportError& e) {
  if (e.kind == TransportError::Kind::Connection) return e;
  return TransportError::connection(wire::to_text(e));
}

// Publishes the verification text for other threads, or clears it with nullopt. The step is
// skipped when the lock cannot be had.
void set_pending_sas(CoreState& core, std::optional<std::string> text) {
  if (auto sas = core.pending_mobile_sas.write()) **sas = std::move(text);
}

}  // namespace

std::chrono::milliseconds clamp_discovery_time(std::uint32_t timeout_ms) {
  return std::chrono::milliseconds(
      std::clamp(timeout_ms, MIN_DISCOVERY_MS, MAX_DISCOVERY_MS));
}

std::vector<DiscoveredDesktop> desktops_from_peers(
    const std::vector<discovery::DiscoveredPeer>& peers,
    const std::unordered_set<std::string>& fingerprints,
    const std::unordered_set<std::string>& ids) {
  std::vector<DiscoveredDesktop> out;
  for (const auto& peer : peers) {
    // Without a fingerprint the desktop's identity cannot be checked, and without an address it
    // cannot be dialled, so such a peer is not offered.
    if (peer.fingerprint.empty() || peer.addresses.empty()) continue;
    DiscoveredDesktop d;
    d.id = peer.id;
    d.name = peer.name;
    d.fingerprint = peer.fingerprint;
    for (const auto& a : peer.addresses) d.addresses.push_back(a.to_text());
    // Either match is enough. An empty set matches nothing, so its test only saves the lookup.
    d.already_trusted =
        (!fingerprints.empty() && fingerprints.contains(peer.fingerprint)) ||
        (!ids.empty() && ids.contains(peer.id));
    out.push_back(std::move(d));
  }
  // Trusted desktops come first, then names in byte order: a trusted "b" precedes an untrusted
  // "a", and "Z" precedes "a" within a group. Peers equal in both keep their discovery order.
  std::stable_sort(out.begin(), out.end(),
                   [](const DiscoveredDesktop& a, const DiscoveredDesktop& b) {
                     if (a.already_trusted != b.already_trusted)
                       return a.already_trusted;
                     // std::string compares as unsigned bytes.
                     return a.name < b.name;
                   });
  return out;
}

std::string verification_text(const crypto::SasCode& sas) {
  return sas.code + " \u00B7 " + sas.words;
}

// An IPv4 address occupies the first four bytes of `ip`; the IPv6 branch copies the whole array,
// which must fit the 16 bytes of the asio type.
asio::ip::udp::endpoint to_udp_endpoint(const SocketAddress& address) {
  if (address.is_v6()) {
    asio::ip::address_v6::bytes_type b;
    std::copy(address.ip.begin(), address.ip.end(), b.begin());
    return {asio::ip::address_v6(b), address.port};
  }
  asio::ip::address_v4::bytes_type b;
  std::copy_n(address.ip.begin(), 4, b.begin());
  return {asio::ip::address_v4(b), address.port};
}

Expected<std::vector<DiscoveredDesktop>, std::string> discover_desktops(
    const std::shared_ptr<CoreState>& core, std::uint32_t timeout_ms,
    const discovery::LookupOptions& lookup) {
  auto peers = discovery::discover_peers(clamp_discovery_time(timeout_ms), lookup);
  std::vector<discovery::DiscoveredPeer> found;
  // A failed discovery is not reported as an error: `found` stays empty and the caller gets an
  // empty list.
  if (peers) found = std::move(*peers);
  // Only the two texts are copied: the record also holds the identity key.
  std::unordered_set<std::string> fingerprints;
  std::unordered_set<std::string> ids;
  // If the record cannot be read, both sets stay empty and the desktops are listed as not trusted.
  if (auto store = core->persisted.read())
    for (const auto& d : (*store)->trusted_devices) fingerprints.insert(d.fingerprint);
  if (auto store = core->persisted.read())
    for (const auto& d : (*store)->trusted_devices) ids.insert(d.device_id);
  return desktops_from_peers(found, fingerprints, ids);
}

Expected<std::vector<DiscoveredDesktop>, std::string> discover_desktops(
    std::uint32_t timeout_ms) {
  auto core = core_state();
  if (!core) return unexpected(core.error());
  return discover_desktops(*core, timeout_ms);
}

Expected<SessionStatusSnapshot, std::string> connect_to_desktop_qr(
    const std::shared_ptr<CoreState>& core, std::string_view qr_payload,
    const SenderOptions& options) {
  auto offer = crypto::parse_pairing_uri(qr_payload, unix_time_now());
  // A payload that does not parse ends here, before connect_and_pair drops the current session.
  if (!offer) return unexpected(crypto::to_text(offer.error()));
  return connect_and_pair(core, offer->endpoints, offer->fingerprint,
                          offer->nonce, QR_DESKTOP_NAME, options);
}

Expected<SessionStatusSnapshot, std::string> connect_to_desktop_qr(
    std::string_view qr_payload) {
  auto core = core_state();
  if (!core) return unexpected(core.error());
  return connect_to_desktop_qr(*core, qr_payload);
}

Expected<SessionStatusSnapshot, std::string> connect_to_discovered_desktop(
    const std::shared_ptr<CoreState>& core,
    const std::vector<std::string>& addresses, std::string_view fingerprint,
    std::string_view desktop_name, const SenderOptions& options) {
  auto fp = crypto::parse_fingerprint_text(trim_unicode_space(fingerprint));
  if (!fp)
    return unexpected("invalid desktop fingerprint: " +
                      crypto::to_text(fp.error()));
  std::vector<SocketAddress> endpoints;
  // Addresses that do not parse are dropped, and the rest keep their order, which is the order of
  // dialling. The call fails only when none is left.
  for (const auto& text : addresses)
    if (auto a = SocketAddress::parse(text)) endpoints.push_back(*a);
  if (endpoints.empty()) return unexpected(std::string(NO_VALID_DISCOVERED_ADDRESS));
  // Discovery supplies no nonce. The all-zero one tells connect_and_pair to publish a verification
  // text while the desktop decides.
  return connect_and_pair(core, endpoints, *fp, crypto::PairingNonce{},
                          desktop_name, options);
}

Expected<SessionStatusSnapshot, std::string> connect_to_discovered_desktop(
    const std::vector<std::string>& addresses, std::string_view fingerprint,
    std::string_view desktop_name) {
  auto core = core_state();
  if (!core) return unexpected(core.error());
  return connect_to_discovered_desktop(*core, addresses, fingerprint,
                                       desktop_name);
}

// Blocks until the desktop has answered or a step has failed. The current session is dropped
// before dialling, so a failed attempt does not bring it back; only the two checks at the top
// leave it untouched.
Expected<SessionStatusSnapshot, std::string> connect_and_pair(
    const std::shared_ptr<CoreState>& core,
    const std::vector<SocketAddress>& endpoints,
    const crypto::Fingerprint& desktop_fingerprint,
    const crypto::PairingNonce& pairing_nonce, std::string_view desktop_name,
    const SenderOptions& options) {
  if (endpoints.empty()) return unexpected(std::string(NO_ENDPOINT_TO_CONNECT));
  // Waiting here on a worker could wait on the very thread the dial needs.
  if (quic::on_runtime_thread())
    return unexpected(std::string(CONNECT_ON_RUNTIME_THREAD));

  (void)disconnect_mobile_session(core);
  // The fingerprint has to be in peer_trust before the first dial, because the endpoint is built
  // on that same object and a new desktop's key is not pinned yet.
  core->peer_trust->add_pending_fingerprint(desktop_fingerprint);

  auto endpoint = quic::create_client_endpoint(
      core->runtime, core->identity, core->peer_trust, options.transport);
  if (!endpoint) return unexpected(wire::to_text(endpoint.error()));

  std::optional<DialedDesktop> dialed;
  std::string endpoint_text;
  std::string last_failure;
  for (const auto& address : endpoints) {
    // The result has two layers: the outer one says whether the task finished, the inner one
    // whether the dial succeeded. Either failure moves on to the next address.
    auto r = core->runtime.block_on(dial_desktop(*endpoint, to_udp_endpoint(address)));
    if (!r) {
      last_failure = address.to_text() + ": " + join_error_text(r.error());
      continue;
    }
    if (!*r) {
      last_failure = address.to_text() + ": " + wire::to_text(r->error());
      continue;
    }
    dialed = std::move(**r);
    endpoint_text = address.to_text();
    break;
  }
  // At least one address was tried, so last_failure is filled. It names only the last address;
  // earlier failures are overwritten.
  if (!dialed) {
    quic::close_client_endpoint(*endpoint);
    return unexpected(last_failure);
  }

  if (is_zero(pairing_nonce)) {
    if (auto secret = quic::export_sas_keying_material(dialed->connection)) {
      // The secret belongs to this one TLS connection. The desktop's key goes first and this
      // device's second, and the other end must keep that order to arrive at the same code.
      auto sas = crypto::derive_sas(*secret, dialed->desktop_key,
                                    core->identity.public_key);
      set_pending_sas(*core, verification_text(sas));
    }
  }

  // The text is published before this wait, because the calling thread is blocked here until the
  // desktop replies.
  auto paired = core->runtime.block_on(pair_with_desktop(
      dialed->connection, std::string(core->device_name), pairing_nonce));
  // Cleared on success and failure alike, before the result is looked at, so no early return can
  // leave an old code on show.
  set_pending_sas(*core, std::nullopt);

  std::optional<std::string> pair_failure;
  if (!paired) {
    pair_failure = join_error_text(paired.error());
  } else if (!*paired) {
    pair_failure = wire::to_text(paired->error());
  }
  if (pair_failure) {
    // Our connection handle is released before the endpoint under it is closed.
    dialed.reset();
    quic::close_client_endpoint(*endpoint);
    return unexpected(*pair_failure);
  }
  quic::BiStream stream = std::move(**paired);

  // Trust is recorded only after the desktop has accepted. The stored address is the one that
  // answered, and the last argument also marks this desktop as the last connected one.
  trust_device(*core, dialed->desktop_key, desktop_name, DESKTOP_PLATFORM_TEXT,
               endpoint_text, true);
  const auto rtt = quic::connection_rtt(dialed->connection);
  const float rtt_ms = static_cast<float>(
      std::chrono::duration<double, std::milli>(rtt).count());

  // The streaming state, the reader task and the stored link all get this same number, which ties
  // them to this connection.
  const std::uint64_t generation = next_link_generation();
  auto [queue_tx, queue_rx] =
      quic::make_channel<ControlMessage>(MOBILE_OUTBOUND_CAPACITY);
  // The sending end is installed before the writer starts. Messages queued in between wait in the
  // channel, up to its capacity.
  install_link_streaming(*core, generation,
                         SenderSession{dialed->connection, dialed->desktop_key},
                         std::move(queue_tx));

  // Both tasks are spawned near the connection's own executor. Each takes over one half of the
  // stream, so neither half has two users.
  const quic::Executor near = dialed->connection.executor();
  core->runtime.spawn_near(
      near,
      run_mobile_control_writer(std::move(queue_rx), std::move(stream.send)));
  core->runtime.spawn_near(
      near, run_mobile_control_reader(core, std::move(stream.recv), generation));

  auto link = std::make_shared<MobileLink>();
  link->endpoint = *endpoint;
  link->connection = dialed->connection;
  link->desktop_key = dialed->desktop_key;
  link->generation = generation;
  {
    std::shared_ptr<MobileLink> previous;
    // The link is complete before it goes into the slot, so whoever takes the lock sees either the
    // old link or the whole new one.
    if (auto slot = core->mobile_session.lock()) {
      previous = std::exchange(**slot, std::move(link));
    }
    // The previous link's handles go here, outside the lock; a poisoned slot
    // leaves `link` to go the same way.
  }

  // The status turns to streaming only after the tasks and the link are in place. With a round
  // trip of 20 ms, latency_ms becomes 20 * 0.5 + 18 = 28.
  if (auto session = core->session.write()) {
    (*session)->status = STATUS_STREAMING;
    (*session)->transport = "Wi-Fi";
    (*session)->rtt_ms = rtt_ms;
    (*session)->latency_ms = rtt_ms * 0.5f + 18.0f;
  }
  return get_session_status(core);
}

// The parameters are taken by value, so they live in the coroutine's frame across the suspension.
quic::Task<Expected<DialedDesktop, TransportError>> dial_desktop(
    quic::Endpoint endpoint, asio::ip::udp::endpoint address) {
  auto connection =
      co_await endpoint.connect(address, std::string(DESKTOP_SERVER_NAME));
  if (!connection) co_return unexpected(as_connection_error(connection.error()));
  auto key = quic::peer_public_key(*connection);
  // Pairing needs the key for the verification code and for the trust entry, so a connection
  // without a readable one is closed at once.
  if (!key) {
    quic::close_connection(*connection, std::string_view());
    co_return unexpected(key.error());
  }
  DialedDesktop dialed;
  dialed.connection = std::move(*connection);
  dialed.desktop_key = *key;
  co_return dialed;
}

// Sends the request as the first message on a new stream and takes the next message as the answer.
// On success the stream stays open and goes back to the caller, which runs the session on it.
quic::Task<Expected<quic::BiStream, TransportError>> pair_with_desktop(
    quic::Connection connection, std::string device_name,
    crypto::PairingNonce pairing_nonce) {
  auto opened = co_await connection.open_bi();
  if (!opened) co_return unexpected(as_connection_error(opened.error()));
  quic::BiStream stream = std::move(*opened);

  ControlMessage::PairRequest request;
  request.device_name = std::move(device_name);
  request.platform = wire::PeerPlatform::Windows;
  request.pairing_nonce = pairing_nonce;
  const ControlMessage request_message{std::move(request)};
  auto written = co_await write_control_message(stream.send, request_message);
  if (!written) co_return unexpected(written.error());

  std::array<std::uint8_t, wire::CONTROL_LENGTH_PREFIX_LEN> prefix{};
  auto got = co_await stream.recv.read_exact(prefix);
  if (!got) co_return unexpected(as_connection_error(got.error()));
  // The prefix is big-endian: bytes 00 00 01 2C give 256 + 44 = 300.
  const std::uint32_t len = (std::uint32_t{prefix[0]} << 24) |
                            (std::uint32_t{prefix[1]} << 16) |
                            (std::uint32_t{prefix[2]} << 8) | prefix[3];
  // Checked before the buffer is allocated, so the peer's number cannot ask for more than
  // MAX_CONTROL_PAYLOAD bytes.
  if (len > wire::MAX_CONTROL_PAYLOAD)
    co_return unexpected(TransportError::protocol(
        WireError::payload_too_large(len, wire::MAX_CONTROL_PAYLOAD)));
  std::vector<std::uint8_t> payload(len, 0);
  // A length of 0 skips the read and leaves it to the decoder to judge an empty payload.
  if (len > 0) {
    auto body = co_await stream.recv.read_exact(payload);
    if (!body) co_return unexpected(as_connection_error(body.error()));
  }
  auto decoded = wire::decode_control_message(payload);
  if (!decoded) co_return unexpected(TransportError::protocol(decoded.error()));
  // The pointer leads into `decoded`, which must outlive its use below. Any other message type
  // yields null.
  const auto* response =
      std::get_if<ControlMessage::PairResponse>(&decoded->value);
  if (!response)
    co_return unexpected(
        TransportError::connection(std::string(UNEXPECTED_PAIRING_RESPONSE)));
  // The desktop's own reason is passed on when it gave one, so the user sees why the request was
  // refused.
  if (!response->accepted)
    co_return unexpected(TransportError::connection(
        response->reason ? *response->reason : std::string(PAIRING_REJECTED)));

  // The desktop gates on these; a failed write shows up on the reader.
  const ControlMessage caps = local_capabilities();
  (void)co_await write_control_message(stream.send, caps);
  co_return std::move(stream);
}

}  // namespace core::service
