/*
 * Runs one QUIC connection on ngtcp2 and GnuTLS, with the engine, the streams and the datagram
 * queues guarded by one mutex, mu_. Received packets go through on_packet() into the engine, which
 * calls back into the on_ methods; these store data and mark what changed. write_packets() turns
 * queued stream data and datagrams into packets, sends them as one batch and wakes the waiting
 * tasks. User operations change the queues under mu_ and then write on their own thread through
 * flush_now(), while the timer and the teardown run on the strand. init_server() or init_client()
 * has to succeed first; an ended connection passes through Closing or Draining to Finished.
 */
#include "core/quic/connection_core.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "core/crypto/pinned_peer_cert_verifier.h"

namespace core::quic::detail {
namespace {

// The engine and conn_ref_ both carry the ConnectionCore itself as their user data, so one cast
// serves the ngtcp2 callbacks and the TLS glue alike.
ConnectionCore* self_of(void* user_data) {
  return static_cast<ConnectionCore*>(user_data);
}

// The TLS glue asks for the engine at each use instead of storing it, which lets conn_ref_ be
// filled in the constructor while conn_ does not exist yet.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return self_of(ref->user_data)->conn();
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// This and the thunks below drop the arguments the core has no use for and forward the rest. They
// run inside engine calls, which are made with mu_ held, so the methods they reach use the shared
// state without locking and must not lock mu_ again. A return value other than 0 would make the
// engine call fail.
int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                   std::size_t len, void* ud) {
  return self_of(ud)->on_new_cid(cid, token, len);
}
int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  return self_of(ud)->on_remove_cid(cid);
}
int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  return self_of(ud)->on_handshake_completed();
}
int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
  return self_of(ud)->on_handshake_confirmed();
}
int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                        std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  return self_of(ud)->on_stream_data(flags, id, data, len);
}
int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t off,
             std::uint64_t len, void* ud, void*) {
  return self_of(ud)->on_acked(id, off, len);
}
int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) {
  return self_of(ud)->on_stream_open(id);
}
int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t id,
                    std::uint64_t, void* ud, void*) {
  return self_of(ud)->on_stream_close(id);
}
int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t,
                    std::uint64_t code, void* ud, void*) {
  return self_of(ud)->on_stream_reset(id, code);
}
int stop_sending_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t code,
                    void* ud, void*) {
  return self_of(ud)->on_stop_sending(id, code);
}
int extend_local_bidi_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  return self_of(ud)->on_extend_local_bidi();
}
int extend_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t,
                          void* ud, void*) {
  return self_of(ud)->on_extend_stream_data(id);
}
int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                     std::size_t len, void* ud) {
  return self_of(ud)->on_datagram(data, len);
}

// GnuTLS calls this once the peer's certificates are in; ngtcp2's GnuTLS
// glue owns the session pointer, so the connection is found through it.
int verify_cb(gnutls_session_t session) {
  auto* ref =
      static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  // A result other than 0 makes GnuTLS abort the handshake, so an unaccepted peer does not get as
  // far as on_handshake_completed().
  return self_of(ref->user_data)->verify_peer(session);
}

// Packet protection and the TLS exchange go to ngtcp2's own crypto helpers; the rest goes to the
// thunks above. The roles differ at the start: a server derives its first keys from the client's
// Initial, while a client creates the Initial and may have to answer a Retry.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.stream_stop_sending = stop_sending_cb;
  cb.extend_max_local_streams_bidi = extend_local_bidi_cb;
  cb.extend_max_stream_data = extend_stream_data_cb;
  cb.recv_datagram = recv_datagram_cb;
  return cb;
}

ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, len);
  return cid;
}

// The size of a QUIC variable-length integer: two bits of the first byte hold the length, which
// leaves 6, 14, 30 or 62 bits for the value. So 63 takes one byte, 64 takes two and 16384 takes
// four.
std::size_t varint_len(std::uint64_t v) {
  return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8;
}

asio::ip::udp::endpoint to_endpoint(const ngtcp2_addr& a) {
  asio::ip::udp::endpoint ep;
  // The length is checked against the endpoint's capacity before the copy; an empty or oversized
  // address yields a default endpoint.
  if (a.addrlen > 0 && a.addrlen <= ep.capacity()) {
    std::memcpy(ep.data(), a.addr, a.addrlen);
    ep.resize(a.addrlen);
  }
  return ep;
}

}  // namespace

// No engine or TLS session is made here, because setting them up can fail and registers
// shared_from_this(), which needs a shared_ptr to own the object already. The timer is bound to
// the strand, so its handler runs in order with drive(). conn_ref_ stores the address of this
// object, which therefore has to stay where it is.
ConnectionCore::ConnectionCore(std::shared_ptr<EndpointCore> ep, bool server,
                               asio::ip::udp::endpoint remote,
                               asio::ip::udp::endpoint local, std::size_t lane)
    : ep_(std::move(ep)),
      server_(server),
      lane_(lane),
      home_(ep_->home(lane)),
      strand_(ep_->strand(lane)),
      timer_(strand_),
      remote_(remote),
      local_(local) {
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
}

ConnectionCore::~ConnectionCore() {
  // The engine goes first because it still refers to the TLS session. Either pointer can be null
  // when an init method failed partway.
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

// Nanoseconds on the steady clock. Engine timestamps, close_deadline_ and probe_at_ share this
// clock, so they can be compared and subtracted, and a change of the wall clock cannot move a
// timeout.
std::uint64_t ConnectionCore::now_ts() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

namespace {

ngtcp2_duration keep_alive_of(const TransportSettings& t) {
  return static_cast<ngtcp2_duration>(
      std::chrono::nanoseconds(t.keep_alive_interval).count());
}

void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p,
                   const TransportSettings& t, std::uint64_t now) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now;
  s.initial_rtt = static_cast<ngtcp2_duration>(
      std::chrono::nanoseconds(t.initial_rtt).count());
  s.max_tx_udp_payload_size = MAX_UDP_PAYLOAD;
  s.cc_algo = NGTCP2_CC_ALGO_BBR2;
  // Credit returns only as the reader consumes, and the windows do not
  // grow: an idle peer can park no more than these.
  s.max_window = t.connection_window;
  s.max_stream_window = t.stream_window;
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = t.max_peer_streams;
  // Streams here are bidirectional, so the peer gets no credit for unidirectional ones.
  p.initial_max_streams_uni = 0;
  p.initial_max_stream_data_bidi_local = t.stream_window;
  p.initial_max_stream_data_bidi_remote = t.stream_window;
  p.initial_max_data = t.connection_window;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::nanoseconds(t.idle_timeout).count());
  // The receive buffer, not the frame size, bounds what a peer may park
  // here; any frame that fits a packet is welcome.
  p.max_datagram_frame_size = t.datagram_receive_buffer > 0 ? 65535 : 0;
}

}  // namespace

Expected<void, TransportError> ConnectionCore::init_server(
    const ngtcp2_pkt_hd& hd, const ngtcp2_cid* retried,
    std::uint64_t handshake_timeout_ns) {
  // Held during the whole setup, since the engine and the endpoint learn of this object before the
  // setup is done.
  std::lock_guard lock(mu_);
  int rv = gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET |
                                  GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return unexpected(TransportError::quic_config(gnutls_strerror(rv)));
  if (auto r = ep_->tls().apply(tls_); !r)
    return unexpected(TransportError::crypto(r.error()));
  if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0)
    return unexpected(TransportError::quic_config(
        "TLS configuration unusable for QUIC"));
  gnutls_session_set_ptr(tls_, &conn_ref_);
  gnutls_session_set_verify_function(tls_, verify_cb);

  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(s, p, ep_->settings(), now_ts());
  // Replaces the default that fill_settings() left, so a peer that goes silent in mid-handshake is
  // dropped by on_timer().
  s.handshake_timeout = handshake_timeout_ns;
  // The client compares this parameter with the destination ID of its very first packet and gives
  // up on a mismatch. Without a Retry that is the ID in this header; after one, the header carries
  // the ID from the Retry and the first one comes in through retried.
  p.original_dcid = hd.dcid;
  if (retried) {
    // The client's address is proven; it now addresses us by the ID our
    // Retry chose.
    p.original_dcid = *retried;
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
    s.token = hd.token;
  }
  ngtcp2_cid scid = ep_->make_cid(lane_, SCID_LEN);
  // A server may give a reset token for its first ID in the transport parameters; a client may
  // not, so init_client() has no such step. The token is derived for exactly this scid and has to
  // be filled in before the engine encodes the parameters.
  p.stateless_reset_token_present = 1;
  ep_->reset_token(scid, p.stateless_reset_token);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(local_.data()),
                    static_cast<ngtcp2_socklen>(local_.size())},
                   {reinterpret_cast<ngtcp2_sockaddr*>(remote_.data()),
                    static_cast<ngtcp2_socklen>(remote_.size())},
                   nullptr};
  ngtcp2_callbacks cb = make_callbacks(true);
  rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb,
                              &s, &p, nullptr, this);
  if (rv != 0) return unexpected(TransportError::quic_config(ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, keep_alive_of(ep_->settings()));
  ep_->add_cid({scid.data, scid.datalen}, shared_from_this());
  // Until the client has seen the server's chosen ID it keeps addressing packets to the ID from
  // its own Initial, so both have to lead to this connection.
  ep_->add_cid({hd.dcid.data, hd.dcid.datalen}, shared_from_this());
  // Set last, so a setup that failed earlier is not reported to the endpoint as a half-open
  // handshake that ended. leave_half_open() clears it again.
  half_open_ = true;
  return {};
}

Expected<void, TransportError> ConnectionCore::init_client(
    const std::string& server_name, std::chrono::nanoseconds handshake_timeout) {
  std::lock_guard lock(mu_);
  int rv = gnutls_init(&tls_, GNUTLS_CLIENT);
  if (rv < 0) return unexpected(TransportError::quic_config(gnutls_strerror(rv)));
  if (auto r = ep_->tls().apply(tls_); !r)
    return unexpected(TransportError::crypto(r.error()));
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0)
    return unexpected(TransportError::quic_config(
        "TLS configuration unusable for QUIC"));
  gnutls_session_set_ptr(tls_, &conn_ref_);
  gnutls_session_set_verify_function(tls_, verify_cb);
  // An empty name sends no server name indication and is no error.
  if (!server_name.empty()) {
    rv = gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, server_name.data(),
                                server_name.size());
    if (rv < 0)
      return unexpected(TransportError::connection(gnutls_strerror(rv)));
  }

  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(s, p, ep_->settings(), now_ts());
  // A zero or negative time becomes 1 ns and so expires at once. Unclamped, -1 would turn into the
  // largest unsigned value, a timeout that practically never comes.
  s.handshake_timeout = static_cast<ngtcp2_duration>(
      std::max<std::int64_t>(handshake_timeout.count(), 1));
  // The client has to address the server by some ID before the server has chosen one, so a random
  // one serves until the reply. It names the peer, not this side, so only scid is registered with
  // the endpoint below.
  ngtcp2_cid dcid = random_cid(SCID_LEN);
  ngtcp2_cid scid = ep_->make_cid(lane_, SCID_LEN);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(local_.data()),
                    static_cast<ngtcp2_socklen>(local_.size())},
                   {reinterpret_cast<ngtcp2_sockaddr*>(remote_.data()),
                    static_cast<ngtcp2_socklen>(remote_.size())},
                   nullptr};
  ngtcp2_callbacks cb = make_callbacks(false);
  rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path,
                              NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this);
  if (rv != 0) return unexpected(TransportError::connection(ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, keep_alive_of(ep_->settings()));
  ep_->add_cid({scid.data, scid.datalen}, shared_from_this());
  return {};
}

// ---- packets in ------------------------------------------------------------

void ConnectionCore::on_packet(const asio::ip::udp::endpoint& from,
                               const asio::ip::udp::endpoint& local,
                               std::span<const std::uint8_t> data) {
  bool resend_close = false;
  {
    std::lock_guard lock(mu_);
    // A connection in Draining or Finished matches neither branch, so its packets are ignored:
    // after the peer's close nothing may be sent back.
    if (state_ == State::Closing) {
      // The peer did not get our close yet: repeat it.
      resend_close = !close_pkt_.empty();
    } else if (state_ == State::Handshaking || state_ == State::Open) {
      ngtcp2_path path{{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data())),
                        static_cast<ngtcp2_socklen>(local.size())},
                       {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from.data())),
                        static_cast<ngtcp2_socklen>(from.size())},
                       nullptr};
      ngtcp2_pkt_info pi{};
      int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(),
                                    data.size(), now_ts());
      if (rv == 0) {
        remote_ = from;
        local_ = local;
      } else if (rv == NGTCP2_ERR_DRAINING) {
        // The peer's close arrived. The error type tells a close by the peer's application from
        // one by its transport, and the reason is copied into a string because the engine owns the
        // bytes.
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
        ConnectionClose info;
        info.kind = ccerr.type ==
                            NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                        ? ConnectionClose::Kind::ApplicationClosed
                        : ConnectionClose::Kind::PeerError;
        info.code = ccerr.error_code;
        if (ccerr.reason)
          info.reason.assign(reinterpret_cast<const char*>(ccerr.reason),
                             ccerr.reasonlen);
        enter_terminal(State::Draining, std::move(info));
      } else if (rv == NGTCP2_ERR_DROP_CONN) {
        enter_terminal(State::Draining,
                       {ConnectionClose::Kind::Failed, 0, "connection dropped"});
        // Has to follow enter_terminal(), which sets a deadline three probe timeouts ahead. With
        // the deadline at the present, the next turn on the strand finalizes the connection
        // without a draining period.
        close_deadline_ = now_ts();
      } else if (rv == NGTCP2_ERR_CRYPTO) {
        // The alert GnuTLS raised, for instance for a refused certificate, goes into the close
        // packet so that the peer sees the TLS reason and not just a general failure.
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &ccerr, alert, nullptr, 0);
        close_with(ccerr,
                   {ConnectionClose::Kind::Failed, 0,
                    fmt::format("the cryptographic handshake failed: TLS "
                                "alert {}",
                                alert)});
        // The peer learns why at once instead of at its time-out.
        resend_close = true;
      } else {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_liberr(
            &ccerr, rv, nullptr, 0);
        close_with(ccerr,
                   {ConnectionClose::Kind::Failed, 0, ngtcp2_strerror(rv)});
        resend_close = true;
      }
    }
  }
  // Done after the block above has released mu_, because send_saved_close() locks it itself.
  if (resend_close) send_saved_close();
}

// Tells whether a datagram is a stateless reset for this connection, and if so ends it. A reset
// looks like an ordinary short packet with the token as its last 16 bytes, so a false return means
// only that the datagram is no match. Nothing is sent in answer, since the peer no longer has any
// state to close.
bool ConnectionCore::take_stateless_reset(const asio::ip::udp::endpoint& from,
                                          std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  if ((state_ != State::Handshaking && state_ != State::Open) ||
      from != remote_ || data.size() < MIN_STATELESS_RESET)
    return false;
  // The token the server gave for the ID we address it by; the only one we
  // can check, since ngtcp2 keeps those of later IDs to itself.
  const ngtcp2_transport_params* rp =
      ngtcp2_conn_get_remote_transport_params(conn_);
  if (!rp || !rp->stateless_reset_token_present) return false;
  // The token is counted from the end because the bytes before it are random filler of any length.
  // In a 40-byte datagram it starts at byte 24. The size check above keeps this subtraction inside
  // the data.
  const std::uint8_t* got =
      data.data() + data.size() - NGTCP2_STATELESS_RESET_TOKENLEN;
  std::uint8_t diff = 0;  // in constant time: the token is a secret
  for (std::size_t i = 0; i < NGTCP2_STATELESS_RESET_TOKENLEN; ++i)
    diff |= static_cast<std::uint8_t>(got[i] ^ rp->stateless_reset_token[i]);
  if (diff != 0) return false;
  enter_terminal(State::Draining,
                 {ConnectionClose::Kind::Failed, 0, "reset by peer"});
  close_deadline_ = now_ts();
  return true;
}

// Copies the close packet and the addresses under the lock and sends after releasing it. The
// packet stays saved, so on_packet() can repeat it as long as the connection is in Closing.
void ConnectionCore::send_saved_close() {
  std::vector<std::uint8_t> pkt;
  asio::ip::udp::endpoint to, from;
  {
    std::lock_guard lock(mu_);
    pkt = close_pkt_;
    to = remote_;
    from = local_;
  }
  if (pkt.empty()) return;
  const std::size_t n = pkt.size();
  ep_->send(lane_, pkt.data(), {&n, 1}, to, from);
}

// ---- engine callbacks --------------------------------------------------------

int ConnectionCore::on_handshake_completed() {
  // The state changes before leave_half_open(), which reads it to report to the endpoint whether
  // the handshake succeeded.
  state_ = State::Open;
  leave_half_open();
  if (!server_) {
    // A reset from a server that forgot us is known by this token.
    const ngtcp2_transport_params* rp =
        ngtcp2_conn_get_remote_transport_params(conn_);
    // The token doubles as a lookup key in the endpoint, because a reset carries no connection ID
    // that could be used to find this connection. finalize() takes the entry out again.
    if (rp && rp->stateless_reset_token_present) {
      reset_token_key_.assign(
          reinterpret_cast<const char*>(rp->stateless_reset_token),
          NGTCP2_STATELESS_RESET_TOKENLEN);
      ep_->add_reset_token(reset_token_key_, shared_from_this());
    }
  }
  if (server_) {
    // The server's handshake completes only after the client's certificate
    // passed the verifier, so the connection may be handed out now.
    confirmed_ = true;
    ep_->push_accepted(shared_from_this());
  }
  state_waiters_.notify_all();
  return 0;
}

// For a client the completed handshake is not enough: in TLS 1.3 it finishes before the server has
// judged the client's certificate. is_usable() and wait_confirmed() therefore wait for this step.
int ConnectionCore::on_handshake_confirmed() {
  // Client side: HANDSHAKE_DONE arrived, so the server accepted us.
  confirmed_ = true;
  state_waiters_.notify_all();
  return 0;
}

int ConnectionCore::on_stream_data(std::uint32_t flags, std::int64_t id,
                                   const std::uint8_t* data, std::size_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second->rx_abandoned) {
    // Nobody reads it: give the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  StreamState& s = *it->second;
  if (len > 0) {
    // The engine's buffer lasts only for this callback, so the bytes are copied. No credit is
    // returned here; read_some() does that, which is what holds back a peer that sends faster than
    // the reader reads.
    s.rx.emplace_back(data, data + len);
    s.rx_bytes += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.rx_fin = true;
  // Only a mark: the readers wake when the next write_packets() takes it, so many stream frames in
  // one batch cost one wake-up.
  stream_dirty_ = true;
  return 0;
}

int ConnectionCore::on_acked(std::int64_t id, std::uint64_t offset,
                             std::uint64_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  StreamState& s = *it->second;
  // The bytes kept in the send buffer are those not yet acknowledged, whether sent or not, and
  // write_all() counts them the same way.
  const std::uint64_t held_before = s.tx_end - s.tx_acked;
  s.tx_acked = std::max(s.tx_acked, offset + len);
  // Drops chunks from the front once all their bytes are acknowledged; a partly acknowledged chunk
  // stays whole, as it may have to be resent from. With chunks of 65536 and 10000 bytes and
  // tx_acked at 70000, the first goes, tx_front_start becomes 65536 and the second stays.
  while (!s.tx.empty() &&
         s.tx_front_start + s.tx.front().size() <= s.tx_acked &&
         s.tx_front_start + s.tx.front().size() <= s.tx_sent) {
    s.tx_front_start += s.tx.front().size();
    s.tx.pop_front();
  }
  // Only a writer held back by a full send buffer waits for acknowledgements;
  // waking every stream waiter per ACK would cost readers a thread hop each.
  if (held_before >= STREAM_SEND_BUFFER &&
      s.tx_end - s.tx_acked < STREAM_SEND_BUFFER)
    stream_dirty_ = true;
  return 0;
}

// Called for streams the peer opens; open_bi() enters the local ones itself. The state is shared
// by streams_, for the engine's callbacks, and incoming_, until accept_bi() hands it out.
int ConnectionCore::on_stream_open(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<StreamState>(id);
  streams_.emplace(id, s);
  incoming_.push_back(std::move(s));
  stream_waiters_.notify_all();
  return 0;
}

int ConnectionCore::on_stream_close(std::int64_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end()) {
    // The handles may outlive the map entry, so the mark is left in the shared state, where
    // write_all() and the release methods look. Data already received remains there for the
    // reader.
    it->second->closed = true;
    streams_.erase(it);
  }
  // A finished stream of the peer's gives it credit for one new stream, which keeps the number
  // open at once at the configured limit. Without this the peer could open no more after its first
  // allowance.
  if (!ngtcp2_conn_is_local_stream(conn_, id))
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  stream_waiters_.notify_all();
  return 0;
}

// Records the code for read_some(), which reports it once the data received before the reset has
// been handed out.
int ConnectionCore::on_stream_reset(std::int64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it != streams_.end()) it->second->rx_reset = code;
  stream_waiters_.notify_all();
  return 0;
}

int ConnectionCore::on_stop_sending(std::int64_t, std::uint64_t) {
  // Reports our own read shutdown; a peer's STOP_SENDING shows up as
  // NGTCP2_ERR_STREAM_SHUT_WR when writing.
  return 0;
}

int ConnectionCore::on_extend_local_bidi() {
  stream_waiters_.notify_all();
  return 0;
}

// Undoes the mark that write_packets() sets when flow control refuses the stream, so
// has_sendable() and next_sendable() count it again. No task is woken, because writers wait for
// room in the send buffer and not for the peer's credit.
int ConnectionCore::on_extend_stream_data(std::int64_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end()) it->second->tx_blocked = false;
  return 0;
}

int ConnectionCore::on_datagram(const std::uint8_t* data, std::size_t len) {
  const std::size_t cap = ep_->settings().datagram_receive_buffer;
  // A datagram larger than the whole buffer is dropped before the loop, or it would push out
  // everything and still not fit. With a cap of 3000 and two datagrams of 1400 held, one of 1000
  // removes the oldest and leaves 2400 bytes.
  if (len > cap) return 0;
  // Full buffer: the oldest datagrams give way; media wants the newest.
  while (dgram_rx_bytes_ + len > cap && !dgram_rx_.empty()) {
    dgram_rx_bytes_ -= dgram_rx_.front().size();
    dgram_rx_.pop_front();
  }
  dgram_rx_.emplace_back(data, data + len);
  dgram_rx_bytes_ += len;
  dgram_dirty_ = true;
  return 0;
}

// The new ID is made for this connection's lane and registered before the engine announces it, so
// the first packet that uses it already finds its way here.
int ConnectionCore::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token,
                               std::size_t len) {
  *cid = ep_->make_cid(lane_, len);
  ep_->reset_token(*cid, token);
  ep_->add_cid({cid->data, cid->datalen}, shared_from_this());
  return 0;
}

int ConnectionCore::on_remove_cid(const ngtcp2_cid* cid) {
  ep_->remove_cid({cid->data, cid->datalen});
  return 0;
}

int ConnectionCore::verify_peer(gnutls_session_t session) {
  return ep_->tls().verify_peer(session);
}

// ---- writing -----------------------------------------------------------------

void ConnectionCore::schedule_drive() {
  {
    std::lock_guard lock(mu_);
    if (drive_scheduled_) return;
    drive_scheduled_ = true;
  }
  asio::post(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drive();
  });
}

bool ConnectionCore::has_sendable() const {
  for (const auto& [id, st] : streams_)
    if (st->has_pending_tx() && !st->tx_blocked) return true;
  return false;
}

// Keeps DATAGRAM_WINDOW_RESERVE bytes of the congestion window free of datagrams, so stream data
// and a probe can still go out when the datagrams have used up the rest.
bool ConnectionCore::datagrams_held_by_window() const {
  return !dgram_tx_.empty() &&
         ngtcp2_conn_get_cwnd_left(conn_) <= DATAGRAM_WINDOW_RESERVE;
}

ngtcp2_ssize ConnectionCore::write_probe(std::uint8_t* buf, ngtcp2_path* path,
                                         std::uint64_t ts) {
  // The engine has no call that sends a PING, but a packet written while
  // its keep-alive has expired carries one: the keep-alive expires for this
  // one write.
  ngtcp2_conn_set_keep_alive_timeout(conn_, 1);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_pkt(conn_, path, &pi, buf, MAX_UDP_PAYLOAD, ts);
  // Put back at once, or each later write would find the keep-alive expired and carry a PING too.
  ngtcp2_conn_set_keep_alive_timeout(conn_, keep_alive_of(ep_->settings()));
  return n;
}

// Works by comparing IDs, so the order in which the map yields its entries does not matter. With
// 0, 4 and 8 ready and 4 sent last it picks 8; with 8 sent last nothing comes after, and it starts
// again at 0. Returns null when no stream is ready.
std::shared_ptr<StreamState> ConnectionCore::next_sendable() {
  // Round robin over the few streams there are: the first ready one after
  // the stream that sent last.
  std::shared_ptr<StreamState> first, after;
  for (const auto& [id, st] : streams_) {
    if (!st->has_pending_tx() || st->tx_blocked) continue;
    if (!first || id < first->id) first = st;
    if (id > last_sent_stream_ && (!after || id < after->id)) after = st;
  }
  return after ? after : first;
}

// One turn of sending: fills batch_ with packets, sends them, works out when the next turn is due
// and wakes tasks. It runs on the strand or on a caller's thread, so all it shares is touched
// under mu_. from_strand says that this is the turn schedule_drive() posted. The result tells
// whether more is waiting, when the timer has to fire and whether finalize() is due, which is left
// to the strand.
ConnectionCore::WriteResult ConnectionCore::write_packets(bool from_strand) {
  std::array<std::size_t, MAX_PACKETS_PER_TURN> lens{};
  std::size_t count = 0;
  std::size_t used_bytes = 0;  // of batch_
  asio::ip::udp::endpoint to, from;
  WriteResult r;
  bool wake_streams = false, wake_dgrams = false;
  {
    std::lock_guard lock(mu_);
    if (from_strand) drive_scheduled_ = false;
    const std::uint64_t ts = now_ts();
    // One burst per turn, as the congestion controller's pacing allows; the
    // expiry timer brings the next.
    const std::size_t quantum =
        conn_ ? std::max<std::size_t>(ngtcp2_conn_get_send_quantum(conn_),
                                      MAX_UDP_PAYLOAD)
              : 0;
    std::size_t burst = 0;
    // Datagrams have waited a probe timeout for a window that nothing
    // acknowledged: the turn starts with a PING, whose acknowledgement lets
    // the engine declare the datagrams' packets lost.
    const bool probe_due = state_ == State::Open && probe_at_ <= ts &&
                           datagrams_held_by_window();
    bool probe = probe_due;
    bool wrote_dgram = false;
    while ((state_ == State::Handshaking || state_ == State::Open) &&
           count < MAX_PACKETS_PER_TURN && burst < quantum) {
      // Grown as turns need it: a handshake writes a few packets a turn, a
      // media connection soon a full turn's worth.
      if (batch_.size() < used_bytes + MAX_UDP_PAYLOAD)
        batch_.resize(used_bytes + MAX_UDP_PAYLOAD);
      // Taken after the resize, which may have moved the buffer. Packets lie end to end in batch_,
      // and lens tells the endpoint where each one stops.
      std::uint8_t* buf = batch_.data() + used_bytes;
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize n = 0;
      const bool open = state_ == State::Open;
      // When both kinds are waiting, prefer_datagram_ flips after each attempt, so datagrams and
      // stream data take turns and neither starves the other. During the handshake both are held
      // back and only the engine's own packets go out.
      const bool want_dgram = open && !datagrams_held_by_window() &&
                              !dgram_tx_.empty() &&
                              (prefer_datagram_ || !has_sendable());
      if (probe) {
        probe = false;
        n = write_probe(buf, &ps.path, ts);
        // The engine wrote no probe, so the turn goes on with ordinary packets, and the attempt
        // does not count towards the back-off.
        if (n == 0) continue;
        if (n > 0) ++probes_;
      } else if (want_dgram) {
        prefer_datagram_ = false;
        const auto& d = dgram_tx_.front();
        ngtcp2_vec v{const_cast<std::uint8_t*>(d->data()), d->size()};
        int accepted = 0;
        n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf,
                                        MAX_UDP_PAYLOAD, &accepted,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v,
                                        1, ts);
        if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
          // The peer's limits changed under us: this one cannot go.
          dgram_tx_bytes_ -= d->size();
          dgram_tx_.pop_front();
          continue;
        }
        // A packet can be written without the datagram in it, when acknowledgements or other
        // frames took the space. The datagram then stays at the front for the next round.
        if (n >= 0 && accepted) {
          dgram_tx_bytes_ -= d->size();
          dgram_tx_.pop_front();
          wrote_dgram = true;
        }
      } else if (auto s = open ? next_sendable() : nullptr) {
        // Collects up to four chunks of unsent bytes, starting inside the first chunk that is not
        // fully sent. With tx_front_start at 0, chunks of 65536 and 10000 bytes and tx_sent at
        // 70000, the first is passed over, the second is entered at byte 4464 and covered ends at
        // 75536.
        prefer_datagram_ = true;
        std::array<ngtcp2_vec, 4> vecs{};
        std::size_t nv = 0;
        std::uint64_t off = s->tx_front_start;
        std::uint64_t covered = s->tx_sent;
        for (auto& chunk : s->tx) {
          const std::uint64_t end = off + chunk.size();
          if (end > s->tx_sent && nv < vecs.size()) {
            const std::size_t skip =
                s->tx_sent > off ? static_cast<std::size_t>(s->tx_sent - off)
                                 : 0;
            vecs[nv++] = {chunk.data() + skip, chunk.size() - skip};
            covered = end;
          }
          off = end;
        }
        // FIN goes with the last byte only, never ahead of unsent data.
        std::uint32_t flags = s->tx_fin && covered == s->tx_end
                                  ? NGTCP2_WRITE_STREAM_FLAG_FIN
                                  : NGTCP2_WRITE_STREAM_FLAG_NONE;
        ngtcp2_ssize used = -1;
        n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf,
                                      MAX_UDP_PAYLOAD, &used, flags, s->id,
                                      vecs.data(), nv, ts);
        // Flow control stops this stream alone, so the loop goes on and lets another stream or an
        // ordinary packet use the turn. Marking it keeps next_sendable() from choosing it again
        // straight away.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          s->tx_blocked = true;
          continue;
        }
        last_sent_stream_ = s->id;
        if (n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          // The engine's error brings no code from the peer, so 0 is stored. What counts is that
          // the optional is set, which makes write_all() and finish() fail from now on.
          if (!s->tx_stopped) s->tx_stopped = 0;
          stream_waiters_.notify_all();
          continue;
        }
        // A negative count means the packet carries nothing of this stream, not even its FIN. A
        // count smaller than what was offered means the packet was full, and then the FIN was left
        // out as well; it is taken as sent only when the data reached its end.
        if (used >= 0) {
          s->tx_sent += static_cast<std::uint64_t>(used);
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) &&
              s->tx_sent == s->tx_end)
            s->tx_fin_sent = true;
        }
      } else {
        // Without user data to send, the engine still may have acknowledgements, handshake data,
        // retransmissions or credit updates to write.
        n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, buf, MAX_UDP_PAYLOAD,
                                  ts);
      }
      if (n < 0) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_liberr(
            &ccerr, static_cast<int>(n), nullptr, 0);
        close_with(ccerr, {ConnectionClose::Kind::Failed, 0,
                           ngtcp2_strerror(static_cast<int>(n))});
        break;
      }
      // Nothing written: congestion or pacing limits this turn. (A datagram
      // too large for any packet was refused by send_datagram.)
      if (n == 0) break;
      lens[count] = static_cast<std::size_t>(n);
      burst += lens[count];
      used_bytes += lens[count];
      to = to_endpoint(ps.path.remote);
      from = to_endpoint(ps.path.local);
      ++count;
    }
    // A full turn may leave more to write; the next turn comes after the
    // strand's other work.
    r.more = count == MAX_PACKETS_PER_TURN || burst >= quantum;
    // Tells the engine that the burst is complete, from which it works out the pacing delay before
    // the next. It comes after the loop, so that the packets of one turn count as one burst.
    if (count > 0 && (state_ == State::Handshaking || state_ == State::Open))
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    if (state_ == State::Open) {
      // While datagrams are held back, this sets the time of the next PING, and each unanswered
      // one doubles the wait up to the limit. At a probe timeout of 100 ms the first goes after
      // 100 ms, the second 200 ms later and the third 400 ms later. UINT64_MAX means that no probe
      // is planned.
      const std::uint64_t pto = ngtcp2_conn_get_pto(conn_);
      if (!datagrams_held_by_window()) {
        probe_at_ = UINT64_MAX;
        probes_ = 0;
      } else if (wrote_dgram || probe_at_ == UINT64_MAX) {
        // The window moved: a probe timeout from here.
        probe_at_ = ts + pto;
        probes_ = 0;
      } else if (probe_due) {
        probe_at_ = ts + (pto << std::min(probes_, MAX_PROBE_BACKOFF));
      }
    }
    if (state_ == State::Handshaking || state_ == State::Open) {
      // A live connection wakes for whichever comes first, the engine's own timer or the next
      // probe. An ended one waits just for close_deadline_, after which it can be finalized.
      r.deadline = std::min(ngtcp2_conn_get_expiry(conn_), probe_at_);
    } else if (state_ != State::Finished) {
      r.deadline = close_deadline_;
      r.finalize = r.deadline <= ts;
    }
    if (to.size() == 0) {
      to = remote_;
      from = local_;
    }
    // Sent under the lock, so packets leave in the order they were written
    // whichever thread wrote them.
    if (count > 0)
      ep_->send(lane_, batch_.data(), {lens.data(), count}, to, from);
    // The marks are taken under the lock, and the waiters are woken after it is released, so they
    // do not run straight into a mutex that is still held.
    wake_streams = std::exchange(stream_dirty_, false);
    wake_dgrams = std::exchange(dgram_dirty_, false);
  }
  // Readers and writers wake once per batch of packets, not per packet.
  if (wake_streams) stream_waiters_.notify_all();
  if (wake_dgrams) dgram_waiters_.notify_all();
  return r;
}

void ConnectionCore::flush_now() {
  // Written on the caller's thread: the packets go out without waiting for
  // a hop to the strand. Further turns run here too, until congestion
  // control or pacing holds the rest, since each hop to the strand costs a
  // thread wake-up. The strand is asked to re-arm the timer only when it
  // must fire sooner; a timer that fires early just re-arms itself.
  WriteResult r = write_packets(false);
  // The first write counts as one turn. The limit keeps a busy connection from holding the
  // caller's thread, and the rest is passed to the strand. A due finalize ends the loop as well,
  // because teardown belongs on the strand.
  for (int turn = 1; r.more && !r.finalize && turn < MAX_TURNS_PER_FLUSH;
       ++turn)
    r = write_packets(false);
  if (r.more || r.finalize || r.deadline < armed_deadline_.load())
    schedule_drive();
}

// Runs on the strand, as do on_timer() and finalize(), so timer_ and timer_armed_at_ need no lock.
// Each pass writes one batch; further batches are posted as new turns, which lets other work on
// the strand in between.
void ConnectionCore::drive() {
  WriteResult r = write_packets(true);
  if (r.finalize) {
    finalize();
    return;
  }
  if (r.more) schedule_drive();
  // Only a sooner deadline re-arms: a later one, or none, lets the armed
  // timer fire early and re-arm itself, which costs less than re-arming on
  // every turn.
  const std::uint64_t deadline = r.deadline;
  if (deadline < timer_armed_at_) {
    timer_armed_at_ = deadline;
    armed_deadline_ = deadline;
    const std::uint64_t now = now_ts();
    // Setting a new time cancels the previous wait, whose handler then arrives with an error and
    // returns. A deadline already past becomes a wait of zero instead of wrapping round to a huge
    // one.
    timer_.expires_after(
        std::chrono::nanoseconds(deadline > now ? deadline - now : 0));
    timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_timer();
    });
  }
}

void ConnectionCore::on_timer() {
  timer_armed_at_ = UINT64_MAX;
  armed_deadline_ = 0;  // nothing armed: writers must ask for a turn
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Handshaking || state_ == State::Open) {
      // Lets the engine mark packets as lost or note that the keep-alive is due, but it sends
      // nothing itself; the packets go out in the drive() below. A timer that fired early finds
      // nothing due here and is armed again there.
      int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
      if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        // Silent: the peer is gone, there is nobody to tell.
        enter_terminal(State::Draining,
                       {ConnectionClose::Kind::TimedOut, 0, {}});
        close_deadline_ = now_ts();
      } else if (rv != 0) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv,
                                                                 nullptr, 0);
        close_with(ccerr,
                   {ConnectionClose::Kind::Failed, 0, ngtcp2_strerror(rv)});
      }
    }
  }
  drive();
}

// Requires mu_ and a live engine. The close packet has to be written and saved before the state
// changes, as nothing writes packets after that. If the engine can write none, for example with no
// keys yet, close_pkt_ stays empty and nothing is sent. Sending is left to the caller, after the
// lock is released.
void ConnectionCore::close_with(const ngtcp2_connection_close_error& ccerr,
                                ConnectionClose info) {
  std::array<std::uint8_t, MAX_UDP_PAYLOAD> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
  if (n > 0) close_pkt_.assign(buf.data(), buf.data() + n);
  enter_terminal(State::Closing, std::move(info));
}

// The exchange makes the report happen at most once, however many of the handshake, an ending and
// finalize() come through here. Clients do not set the flag and so report nothing.
void ConnectionCore::leave_half_open() {
  if (std::exchange(half_open_, false))
    ep_->half_open_ended(this, state_ == State::Open);
}

void ConnectionCore::enter_terminal(State s, ConnectionClose info) {
  state_ = s;
  leave_half_open();
  // The first cause stays: a later failure while the connection winds down does not change what
  // closed() and close_reason() return.
  if (!close_info_) close_info_ = std::move(info);
  // Closing and draining last three probe timeouts (RFC 9000 10.2).
  close_deadline_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
  // Waiters of all three kinds are woken, or a task waiting for data, stream credit or
  // confirmation would sleep on after the end. The retried attempts need mu_, so they run once the
  // caller has let it go.
  state_waiters_.notify_all();
  stream_waiters_.notify_all();
  dgram_waiters_.notify_all();
}

// Does nothing on a connection that has already ended, so repeated closes are harmless and the
// first reason remains.
void ConnectionCore::close_local(std::uint64_t code,
                                 std::span<const std::uint8_t> reason) {
  bool send_now = false;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Handshaking && state_ != State::Open) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reason.data(), reason.size());
    close_with(ccerr, {ConnectionClose::Kind::LocallyClosed, code,
                       std::string(reason.begin(), reason.end())});
    send_now = !close_pkt_.empty();
  }
  if (send_now) send_saved_close();
  // No packet from the peer need arrive any more, so this turn is what arms the timer for the end
  // of the closing period.
  schedule_drive();
}

// Ends a handshake and removes it right away, without the closing period of close_local(), so its
// place is free soon. A handshake that completed in the meantime is left alone, which is why the
// state is checked again under the lock.
void ConnectionCore::give_way() {
  bool send_now = false;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Handshaking) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error(
        &ccerr, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    close_with(ccerr, {ConnectionClose::Kind::Failed, 0,
                       "handshake gave way to a newer one"});
    send_now = !close_pkt_.empty();
  }
  // A real client learns at once, not at its time-out.
  if (send_now) send_saved_close();
  abandon();
}

// Has an effect only on a connection that has already ended, so the caller has to close it first.
// The posted task holds a strong reference, because the object has to live until finalize() has
// run, even if the caller lets go of it now.
void ConnectionCore::abandon() {
  asio::post(strand_, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mu_);
      if (self->state_ == State::Handshaking || self->state_ == State::Open)
        return;
    }
    self->finalize();
  });
}

// The last step, reached from drive() or abandon(). Setting Finished under the lock makes a second
// call return at once. The endpoint is called after the lock is released, and the entries are
// removed by a shared pointer that keeps this object alive through the call.
void ConnectionCore::finalize() {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Finished) return;
    state_ = State::Finished;
    leave_half_open();
    timer_.cancel();
  }
  if (!reset_token_key_.empty()) ep_->remove_reset_token(reset_token_key_);
  ep_->remove_connection(shared_from_this());
}

// Requires mu_. The second text is for a connection that has no cause recorded, which includes one
// that is still handshaking.
TransportError ConnectionCore::closed_error() const {
  if (close_info_) return TransportError::connection(to_text(*close_info_));
  return TransportError::connection("connection lost");
}

bool ConnectionCore::is_usable() {
  std::lock_guard lock(mu_);
  return state_ == State::Open && confirmed_;
}

bool ConnectionCore::is_ended() {
  std::lock_guard lock(mu_);
  return state_ != State::Handshaking && state_ != State::Open;
}

// ---- user operations -------------------------------------------------------------

template <class T, class F>
Task<T> ConnectionCore::retry_until(WaitList& waiters, F attempt) {
  // Common to the waiting operations that have one wait list: attempt runs under mu_ and returns a
  // result, or nullopt to wait and try again. The lock is released before the wait, so the
  // coroutine does not hold it while suspended. A wake-up is just a hint, and a task that finds
  // nothing waits once more.
  for (;;) {
    // Read before the attempt, so a notify in between ends the wait at once.
    std::uint64_t gen = waiters.generation();
    {
      std::lock_guard lock(mu_);
      if (std::optional<T> r = attempt()) co_return std::move(*r);
    }
    co_await waiters.async_wait(gen, asio::use_awaitable);
  }
}

// The close is looked at first, so a connection that was confirmed and has since ended reports its
// error.
Task<Expected<void, TransportError>> ConnectionCore::wait_confirmed() {
  using R = Expected<void, TransportError>;
  return retry_until<R>(state_waiters_, [this]() -> std::optional<R> {
    if (close_info_) return R(unexpected(closed_error()));
    if (confirmed_) return R{};
    return std::nullopt;
  });
}

Task<Expected<BiStream, TransportError>> ConnectionCore::open_bi(
    std::shared_ptr<ConnectionRef> ref) {
  using R = Expected<BiStream, TransportError>;
  return retry_until<R>(stream_waiters_, [this, ref]() -> std::optional<R> {
    // A connection still in its handshake is refused here and not waited for, so wait_confirmed()
    // has to come first.
    if (state_ != State::Open) return R(unexpected(closed_error()));
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamState>(id);
      // Entered under the same lock that opened the stream, so the engine cannot deliver data for
      // an ID the map does not know yet. Both halves keep ref, which holds the connection open
      // while either of them lives.
      streams_.emplace(id, s);
      return R(BiStream{SendStream(ref, s), RecvStream(ref, s)});
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      return R(unexpected(TransportError::connection(ngtcp2_strerror(rv))));
    // The peer's stream limit is used up. on_extend_local_bidi() wakes this task when the peer
    // raises it.
    return std::nullopt;
  });
}

Task<Expected<BiStream, TransportError>> ConnectionCore::accept_bi(
    std::shared_ptr<ConnectionRef> ref) {
  using R = Expected<BiStream, TransportError>;
  return retry_until<R>(stream_waiters_, [this, ref]() -> std::optional<R> {
    // Checked before the state, so streams that arrived before the connection ended are still
    // handed out.
    if (!incoming_.empty()) {
      auto s = std::move(incoming_.front());
      incoming_.pop_front();
      return R(BiStream{SendStream(ref, s), RecvStream(ref, s)});
    }
    if (state_ != State::Open) return R(unexpected(closed_error()));
    return std::nullopt;
  });
}

// Copies data into the stream's chunks as far as the send buffer has room, writes it out and waits
// for acknowledgements to make more. With 1000 bytes of room and 5000 to write, 1000 are taken and
// flushed at once and the rest waits. The caller's bytes have to stay valid until the task is
// done. Empty data succeeds without looking at the connection.
Task<Expected<void, TransportError>> ConnectionCore::write_all(
    std::shared_ptr<StreamState> sp, std::span<const std::uint8_t> data) {
  constexpr std::size_t CHUNK = 64 * 1024;
  while (!data.empty()) {
    std::uint64_t gen = stream_waiters_.generation();
    bool wrote = false;
    {
      std::lock_guard lock(mu_);
      StreamState& s = *sp;
      if (state_ != State::Open) co_return unexpected(closed_error());
      if (s.tx_stopped)
        co_return unexpected(TransportError::connection(
            fmt::format("stream stopped by peer (code {})", *s.tx_stopped)));
      if (s.tx_fin || s.closed)
        co_return unexpected(TransportError::connection("stream finished"));
      // A writer sleeps only while held is at or above the limit, and on_acked() wakes it when
      // held falls below. The two tests have to stay alike, or a writer could sleep for good.
      const std::uint64_t held = s.tx_end - s.tx_acked;
      if (held < STREAM_SEND_BUFFER) {
        std::size_t room = static_cast<std::size_t>(STREAM_SEND_BUFFER - held);
        while (room > 0 && !data.empty()) {
          // A chunk is filled up to its reserved capacity and then a new one is started. It must
          // not grow beyond that, since the engine keeps pointers to bytes in flight until they
          // are acknowledged and a reallocation would leave them dangling.
          if (s.tx.empty() || s.tx.back().size() == s.tx.back().capacity()) {
            // With no chunk left, the next one starts at the current end of the stream, and the
            // offsets in write_packets() and on_acked() count from there.
            if (s.tx.empty()) s.tx_front_start = s.tx_end;
            s.tx.emplace_back().reserve(CHUNK);
          }
          auto& chunk = s.tx.back();
          std::size_t n = std::min({room, data.size(),
                                    chunk.capacity() - chunk.size()});
          chunk.insert(chunk.end(), data.begin(), data.begin() + n);
          data = data.subspan(n);
          room -= n;
          s.tx_end += n;
        }
        wrote = true;
      }
    }
    if (wrote) flush_now();
    if (data.empty()) break;
    if (!wrote) co_await stream_waiters_.async_wait(gen, asio::use_awaitable);
  }
  co_return Expected<void, TransportError>{};
}

Expected<void, TransportError> ConnectionCore::finish(StreamState& s) {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Open) return unexpected(closed_error());
    if (s.tx_fin) return unexpected(TransportError::connection("stream finished"));
    if (s.tx_stopped)
      return unexpected(TransportError::connection(
          fmt::format("stream stopped by peer (code {})", *s.tx_stopped)));
    // Only marks the end. Data still in the buffer goes first, and write_packets() adds the FIN to
    // the last of it.
    s.tx_fin = true;
  }
  flush_now();
  return {};
}

// Received data comes before any reset, end or close, so what arrived in time is still delivered.
// One call may gather bytes from several chunks, and rx_front_off remembers how far the first has
// been read. An empty out returns 0 without waiting unless the stream was reset.
Task<Expected<std::size_t, TransportError>> ConnectionCore::read_some(
    std::shared_ptr<StreamState> sp, std::span<std::uint8_t> out) {
  for (;;) {
    std::uint64_t gen = stream_waiters_.generation();
    std::size_t got = 0;
    {
      std::lock_guard lock(mu_);
      StreamState& s = *sp;
      while (got < out.size() && !s.rx.empty()) {
        auto& front = s.rx.front();
        std::size_t n =
            std::min(out.size() - got, front.size() - s.rx_front_off);
        std::memcpy(out.data() + got, front.data() + s.rx_front_off, n);
        got += n;
        s.rx_front_off += n;
        if (s.rx_front_off == front.size()) {
          s.rx.pop_front();
          s.rx_front_off = 0;
        }
      }
      if (got > 0) {
        s.rx_bytes -= got;
        // On an ended connection the engine is left alone, as there is no peer to give credit to.
        if (state_ == State::Open) {
          // Credit goes back only as the reader consumes.
          ngtcp2_conn_extend_max_stream_offset(conn_, s.id, got);
          ngtcp2_conn_extend_max_offset(conn_, got);
        }
      } else if (s.rx_reset) {
        co_return unexpected(TransportError::connection(
            fmt::format("stream reset by peer (code {})", *s.rx_reset)));
      } else if (s.rx_fin || out.empty()) {
        co_return std::size_t{0};
      } else if (state_ != State::Open) {
        co_return unexpected(closed_error());
      }
    }
    if (got > 0) {
      // Sends the returned credit now; a peer that has used up its window would otherwise stay
      // stopped until something else causes a write.
      flush_now();
      co_return got;
    }
    co_await stream_waiters_.async_wait(gen, asio::use_awaitable);
  }
}

// The quiet counterpart of finish() for a dropped handle: it ends the stream the same way, but has
// no one to report to when the stream or the connection has already ended.
void ConnectionCore::release_send(StreamState& s) {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Open || s.tx_fin || s.tx_stopped || s.closed) return;
    s.tx_fin = true;
  }
  flush_now();
}

void ConnectionCore::release_recv(StreamState& s) {
  {
    std::lock_guard lock(mu_);
    // Set even when the connection is over, and before the buffer is emptied. From then on
    // on_stream_data() returns the credit for late data instead of storing it.
    s.rx_abandoned = true;
    const std::size_t unread = s.rx_bytes;
    s.rx.clear();
    s.rx_bytes = 0;
    if (state_ != State::Open || s.closed) return;
    // Unread bytes still count against the connection's shared window, so their credit goes back,
    // or each dropped stream would shrink it for the others. The stream's own window is left,
    // since its reading side is being shut.
    if (unread > 0) ngtcp2_conn_extend_max_offset(conn_, unread);
    // The peer is asked to stop only if it has not already ended or reset its side.
    if (!s.rx_fin && !s.rx_reset)
      ngtcp2_conn_shutdown_stream_read(conn_, s.id, 0);
  }
  flush_now();
}

std::size_t ConnectionCore::max_datagram_size() {
  std::lock_guard lock(mu_);
  if (state_ != State::Open) return 0;
  const ngtcp2_transport_params* rp =
      ngtcp2_conn_get_remote_transport_params(conn_);
  if (!rp || rp->max_datagram_frame_size == 0) return 0;
  // A frame is a type byte, a length and the payload; a short-header packet
  // adds a flags byte, the peer's ID, up to 4 bytes of packet number and the
  // 16-byte AEAD tag.
  const std::size_t frame_limit =
      rp->max_datagram_frame_size > 3 ? rp->max_datagram_frame_size - 3 : 0;
  const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // The packet number is counted at its longest, so the result may be slightly low but still fits.
  // With a path size of 1200 and an 8-byte peer ID the header is 13 and the overhead 32, which
  // leaves 1168 bytes. A peer limit of 65535 gives a frame limit of 65532, so the packet decides.
  const std::size_t header = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4;
  const std::size_t overhead = header + 16 + 3;
  const std::size_t packet_limit = path > overhead ? path - overhead : 0;
  return std::min(frame_limit, packet_limit);
}

// Requires mu_. It checks and queues but does not write, so send_datagrams() can queue many and
// flush once.
Expected<void, TransportError> ConnectionCore::queue_datagram(
    std::shared_ptr<const std::vector<std::uint8_t>> d, std::size_t limit) {
  if (state_ != State::Open) return unexpected(closed_error());
  const ngtcp2_transport_params* rp =
      ngtcp2_conn_get_remote_transport_params(conn_);
  if (!rp || rp->max_datagram_frame_size == 0)
    return unexpected(
        TransportError::connection("datagrams not supported by peer"));
  // The limit counts two bytes for the length field, so a size that needs more, from 16384 up, is
  // refused too. A null datagram ends here as well.
  if (!d || d->size() > limit || varint_len(d->size()) > 2)
    return unexpected(TransportError::connection(
        fmt::format("datagram too large ({} bytes, at most {})",
                    d ? d->size() : 0, limit)));
  if (dgram_tx_bytes_ + d->size() > ep_->settings().datagram_send_buffer)
    return unexpected(TransportError::connection("datagram send buffer full"));
  // The size is added before the pointer is moved from. write_packets() subtracts it again when
  // the datagram leaves the queue.
  dgram_tx_bytes_ += d->size();
  dgram_tx_.push_back(std::move(d));
  return {};
}

Expected<void, TransportError> ConnectionCore::send_datagram(
    std::shared_ptr<const std::vector<std::uint8_t>> d) {
  // Read before the lock is taken, because max_datagram_size() locks mu_ itself. After the end it
  // is 0, but queue_datagram() looks at the state first, so the caller gets the close reason and
  // not a size error.
  const std::size_t limit = max_datagram_size();
  {
    std::lock_guard lock(mu_);
    if (auto r = queue_datagram(std::move(d), limit); !r) return r;
  }
  flush_now();
  return {};
}

std::size_t ConnectionCore::send_datagrams(
    std::span<const std::shared_ptr<const std::vector<std::uint8_t>>> ds,
    std::optional<TransportError>* refusal) {
  const std::size_t limit = max_datagram_size();
  std::size_t queued = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& d : ds) {
      auto r = queue_datagram(d, limit);
      if (!r) {
        if (refusal) *refusal = r.error();
        // Stops at the first refusal, so the return value is also the index of the datagram that
        // was refused and the caller knows where to resume.
        break;
      }
      ++queued;
    }
  }
  if (queued > 0) flush_now();
  return queued;
}

Task<Expected<std::vector<std::uint8_t>, TransportError>>
ConnectionCore::read_datagram() {
  using R = Expected<std::vector<std::uint8_t>, TransportError>;
  return retry_until<R>(dgram_waiters_, [this]() -> std::optional<R> {
    // Datagrams that arrived before the connection ended are handed out first; the error comes
    // once the queue is empty.
    if (!dgram_rx_.empty()) {
      std::vector<std::uint8_t> d = std::move(dgram_rx_.front());
      dgram_rx_.pop_front();
      dgram_rx_bytes_ -= d.size();
      return R(std::move(d));
    }
    if (state_ != State::Open) return R(unexpected(closed_error()));
    return std::nullopt;
  });
}

// close_info_ is itself an optional, so it serves directly as the attempt: empty means wait, and
// once set a copy is returned, also to tasks that ask after the end.
Task<ConnectionClose> ConnectionCore::closed() {
  return retry_until<ConnectionClose>(
      state_waiters_, [this]() { return close_info_; });
}

std::optional<ConnectionClose> ConnectionCore::close_reason() {
  std::lock_guard lock(mu_);
  return close_info_;
}

Expected<crypto::PeerPublicKey, TransportError>
ConnectionCore::peer_public_key() {
  std::vector<std::uint8_t> der;
  {
    std::lock_guard lock(mu_);
    unsigned int n = 0;
    // The certificate list belongs to the TLS session, so the first entry, the peer's own
    // certificate, is copied under the lock and parsed after it is released.
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(tls_, &n);
    if (!chain || n == 0) return unexpected(TransportError::peer_certificate());
    der.assign(chain[0].data, chain[0].data + chain[0].size);
  }
  auto key = crypto::certificate_public_key(der);
  if (!key) return unexpected(TransportError::peer_certificate());
  return *key;
}

asio::ip::udp::endpoint ConnectionCore::remote_addr() {
  std::lock_guard lock(mu_);
  return remote_;
}

std::chrono::nanoseconds ConnectionCore::rtt() {
  std::lock_guard lock(mu_);
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  return std::chrono::nanoseconds(st.smoothed_rtt);
}

Expected<std::array<std::uint8_t, SAS_KEYING_LEN>, TransportError>
ConnectionCore::export_keying_material() {
  std::array<std::uint8_t, SAS_KEYING_LEN> out{};
  std::lock_guard lock(mu_);
  // Also true after a close, since the TLS session lives as long as this object. Waiting for
  // confirmed_ means a client gets no keying material before the server has accepted it.
  const bool ready = state_ != State::Handshaking && confirmed_;
  if (!ready ||
      gnutls_prf_rfc5705(tls_, SAS_EXPORTER_LABEL.size(),
                         SAS_EXPORTER_LABEL.data(), 0, nullptr, out.size(),
                         reinterpret_cast<char*>(out.data())) < 0)
    return unexpected(TransportError::connection(
        "TLS 1.3 keying material exporter unavailable"));
  return out;
}

}  // namespace core::quic::detail
