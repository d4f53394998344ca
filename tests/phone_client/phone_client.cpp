/*
 * Plays the phone's side of a session over QUIC, turning coroutine calls into blocking ones by
 * running them through the client's own runtime. A connect opens one bidirectional control stream:
 * its send half stays with the client for outgoing messages, while its receive half goes to a
 * background reader. That reader shares a mutex-guarded inbox with the calling thread, which takes
 * messages out in arrival order. Pairing is built from these pieces, and media frames bypass the
 * stream as datagrams. A connect has to succeed before control messages or frames can go out.
 */
#include "tests/phone_client/phone_client.h"

#include <cstdio>
#include <thread>
#include <utility>

#include "core/wire/fragmenter.h"

namespace vx_test {

namespace quic = core::quic;
namespace crypto = core::crypto;

namespace {

// Aborts on failure, since a constructor's initializer list has no way to return an error.
crypto::DeviceIdentity fresh_identity() {
  auto id = crypto::generate_identity();
  if (!id) std::abort();
  return std::move(*id);
}

// Reads framed messages until the stream ends, handing each to `inbox`.
template <class Inbox>
quic::Task<void> read_messages(quic::RecvStream stream,
                               std::shared_ptr<Inbox> inbox) {
  for (;;) {
    std::array<std::uint8_t, 4> prefix{};
    auto got = co_await stream.read_exact(prefix);
    if (!got) break;
    // The prefix is a big-endian length: bytes 00 00 01 02 give 258.
    const std::uint32_t len = (std::uint32_t{prefix[0]} << 24) |
                              (std::uint32_t{prefix[1]} << 16) |
                              (std::uint32_t{prefix[2]} << 8) | prefix[3];
    // Checked before the payload is allocated, so a bad prefix cannot ask for up to 4 GiB. Reading
    // stops here because the stream's position is no longer at a known message boundary.
    if (len > core::wire::MAX_CONTROL_PAYLOAD) break;
    std::vector<std::uint8_t> payload(len);
    if (len > 0) {
      auto body = co_await stream.read_exact(payload);
      if (!body) break;
    }
    auto message = core::wire::decode_control_message(payload);
    // The whole payload has been consumed by now, so an undecodable message can be skipped and the
    // next prefix still lines up.
    if (!message) continue;
    {
      std::lock_guard lock(inbox->mu);
      inbox->messages.push_back(std::move(*message));
    }
    inbox->cv.notify_all();
  }
  {
    // Set under the lock so that a waiter between testing its condition and going to sleep cannot
    // miss the end.
    std::lock_guard lock(inbox->mu);
    inbox->ended = true;
  }
  inbox->cv.notify_all();
}

}  // namespace

PhoneClient::PhoneClient(
    std::shared_ptr<const quic::TransportSettings> settings)
    : identity_(fresh_identity()),
      trust_(crypto::PeerTrustStore::create()),
      settings_(std::move(settings)) {}

// The reader is cancelled and waited for before the connection and endpoint handles are let go, so
// it is not left running while they are torn down.
PhoneClient::~PhoneClient() {
  if (connection_) connection_.close({});
  send_.reset();
  if (reader_.valid()) {
    reader_.cancel();
    (void)reader_.wait();
  }
  connection_ = quic::Connection();
  if (endpoint_) quic::close_client_endpoint(endpoint_);
  endpoint_ = quic::Endpoint();
}

// The int only tells this constructor apart from the deleted copy constructor. The trust store is
// shared, so a desktop pinned through either phone is known to both; runtime, connection and inbox
// are new.
PhoneClient::PhoneClient(const PhoneClient& same, int)
    : identity_([&] {
        auto id = crypto::load_identity(same.identity_.pkcs8);
        if (!id) std::abort();
        return std::move(*id);
      }()),
      trust_(same.trust_),
      settings_(same.settings_) {}

void PhoneClient::expect_desktop(const crypto::Fingerprint& fingerprint) {
  trust_->add_pending_fingerprint(fingerprint);
}

void PhoneClient::pin_desktop(const crypto::PeerPublicKey& key) {
  trust_->pin_peer_key(key);
}

core::Expected<void, std::string> PhoneClient::connect(
    asio::ip::udp::endpoint addr) {
  // Made on the first connect and reused by later ones.
  if (!endpoint_) {
    auto ep = quic::create_client_endpoint(runtime_, identity_, trust_,
                                           settings_);
    if (!ep) return core::unexpected(to_text(ep.error()));
    endpoint_ = std::move(*ep);
  }
  auto c = runtime_.block_on(endpoint_.connect(addr, "vantorelix"));
  // Two layers can fail: the outer result is the task's own completion, the inner one the
  // connection attempt.
  if (!c) return core::unexpected(std::string("join failed"));
  if (!*c) return core::unexpected(to_text(c->error()));
  connection_ = std::move(**c);
  auto conn = connection_;
  auto bi = runtime_.block_on(conn.open_bi());
  if (!bi || !*bi) return core::unexpected(std::string("no control stream"));
  send_.emplace(std::move((*bi)->send));
  {
    // Emptied before the new reader is spawned, so none of its messages can be wiped.
    std::lock_guard lock(inbox_->mu);
    inbox_->messages.clear();
    inbox_->ended = false;
  }
  reader_ = runtime_.spawn_near(connection_.executor(),
                                read_messages(std::move((*bi)->recv), inbox_));
  return {};
}

bool PhoneClient::write_raw(std::span<const std::uint8_t> bytes) {
  if (!send_) return false;
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  // The lambda captures nothing: its arguments live in the coroutine frame, whereas captures would
  // be lost with the temporary lambda. The pointer to the stream stays good because block_on waits
  // for the write.
  auto task = [](const quic::SendStream* s,
                 std::vector<std::uint8_t> data) -> quic::Task<bool> {
    auto r = co_await s->write_all(data);
    co_return r.has_value();
  };
  auto r = runtime_.block_on(task(&*send_, std::move(copy)));
  return r && *r;
}

bool PhoneClient::send_message(const ControlMessage& message) {
  auto framed = core::wire::encode_control_message(message);
  if (!framed) return false;
  return write_raw(*framed);
}

bool PhoneClient::send_pair_request(const std::string& name,
                                    const crypto::PairingNonce& nonce) {
  ControlMessage::PairRequest request;
  request.device_name = name;
  request.platform = core::wire::PeerPlatform::Android;
  request.pairing_nonce = nonce;
  return send_message(ControlMessage{request});
}

std::optional<ControlMessage> PhoneClient::next_message(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(inbox_->mu);
  inbox_->cv.wait_for(lock, timeout, [&] {
    return !inbox_->messages.empty() || inbox_->ended;
  });
  // Tests the queue and not the end flag, so messages that came before the stream ended are still
  // handed out.
  if (inbox_->messages.empty()) return std::nullopt;
  ControlMessage m = std::move(inbox_->messages.front());
  inbox_->messages.pop_front();
  return m;
}

std::optional<ControlMessage::PairResponse> PhoneClient::pair_response(
    std::chrono::milliseconds timeout) {
  // One deadline covers all the waiting: with 5 s given and another kind of message after 2 s, 3 s
  // remain. Messages of other kinds are taken from the inbox and dropped.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto m = next_message(left);
    if (!m) return std::nullopt;
    if (auto* r = std::get_if<ControlMessage::PairResponse>(&m->value))
      return *r;
  }
}

// A refusal is still returned, with accepted false; nullopt means that connecting, sending or
// waiting failed.
std::optional<ControlMessage::PairResponse> PhoneClient::pair(
    asio::ip::udp::endpoint addr, const std::string& name,
    const crypto::PairingNonce& nonce) {
  if (auto c = connect(addr); !c) {
    std::fprintf(stderr, "phone connect failed: %s\n", c.error().c_str());
    return std::nullopt;
  }
  if (!send_pair_request(name, nonce)) return std::nullopt;
  auto r = pair_response();
  // A desktop that let this phone in is trusted from now on.
  if (r && r->accepted) pin_desktop(desktop_key());
  return r;
}

// Binds the code to this connection's keying material and both public keys, the desktop's first.
std::optional<crypto::SasCode> PhoneClient::verification_code() const {
  auto secret = quic::export_sas_keying_material(connection_);
  if (!secret) return std::nullopt;
  return crypto::derive_sas(
      std::span<const std::uint8_t, crypto::SAS_KEYING_LEN>(*secret),
      desktop_key(), identity_.public_key);
}

crypto::PeerPublicKey PhoneClient::desktop_key() const {
  auto key = quic::peer_public_key(connection_);
  return key ? *key : crypto::PeerPublicKey{};
}

// Loss is simulated before sending: keep is asked once per datagram, in order, parity included.
std::size_t PhoneClient::send_frame(bool is_audio, std::uint16_t frame_seq,
                                    std::uint8_t codec, bool keyframe,
                                    std::uint64_t timestamp_us,
                                    std::span<const std::uint8_t> frame,
                                    float fec_ratio,
                                    const std::function<bool()>& keep) {
  auto datagrams = core::wire::fragment_frame(
      is_audio, is_audio ? 1 : 0, frame_seq, codec, keyframe ? 1 : 0,
      timestamp_us, frame, fec_ratio);
  if (!datagrams || !connection_) return 0;
  std::vector<core::wire::Datagram> kept;
  for (auto& d : *datagrams)
    if (!keep || keep()) kept.push_back(d);
  // The send buffer drains as packets leave; what it refused is tried again
  // shortly, since tests count on what they chose to send.
  std::span<const core::wire::Datagram> rest(kept);
  std::size_t sent = 0;
  for (int attempt = 0; attempt < 2000 && !rest.empty(); ++attempt) {
    const std::size_t n = connection_.send_datagrams(rest);
    sent += n;
    rest = rest.subspan(n);
    // Progress restarts the count, so only a run of about 2000 refusals, at least 0.4 s of
    // sleeping, gives up. If 10 are kept and 6 accepted, the next try offers the last 4.
    if (n > 0) attempt = 0;
    if (rest.empty() || connection_.close_reason()) break;
    if (n == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return sent;
}

bool PhoneClient::send_datagram(std::vector<std::uint8_t> bytes) {
  if (!connection_) return false;
  auto d = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return connection_.send_datagram(d).has_value();
}

std::optional<quic::ConnectionClose> PhoneClient::wait_closed(
    std::chrono::milliseconds timeout) {
  auto conn = connection_;
  auto r = runtime_.block_on(quic::with_timeout(timeout, conn.closed()));
  if (!r) return std::nullopt;
  return *r;
}

// Does not block: reports the close reason as it stands now.
std::optional<quic::ConnectionClose> PhoneClient::close_state() const {
  return connection_.close_reason();
}

void PhoneClient::close(const std::string& reason) {
  quic::close_connection(connection_, reason);
}

}  // namespace vx_test
