// Internals of core/quic: the per-connection engine around one ngtcp2_conn
// and the endpoint that owns the socket and routes packets to it. Only the
// files of core/quic include this.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <gnutls/gnutls.h>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/crypto/tls_config.h"
#include "core/quic/connection.h"
#include "core/quic/endpoint.h"
#include "core/quic/handshake_policy.h"
#include "core/quic/runtime.h"
#include "core/quic/transport_settings.h"
#include "core/quic/wait_list.h"

namespace core::quic::detail {

class EndpointCore;

// Largest UDP payload we send; PMTU discovery starts below it.
inline constexpr std::size_t MAX_UDP_PAYLOAD = 1452;
// The shortest stateless reset: a first byte, the random bytes, the token.
inline constexpr std::size_t MIN_STATELESS_RESET =
    1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
// Source connection IDs are this long.
inline constexpr std::size_t SCID_LEN = 18;
// Unacknowledged plus unsent bytes one stream may hold before write_all waits.
inline constexpr std::size_t STREAM_SEND_BUFFER = 4 << 20;
// Packets written per turn before the strand lets others run.
inline constexpr std::size_t MAX_PACKETS_PER_TURN = 32;
// Segments one segmented send may carry, and its byte limit (a UDP
// payload the kernel segments must stay below 64 KB).
inline constexpr std::size_t MAX_SEGMENTS = 44;
inline constexpr std::size_t MAX_SEGMENTED_BYTES = 65000;
// Write turns one flush on a user's thread takes before leaving the rest to
// the strand.
inline constexpr int MAX_TURNS_PER_FLUSH = 16;
// Sockets a server endpoint reads its port with, one per worker.
inline constexpr std::size_t MAX_LANES = 8;
// Congestion window that datagrams leave free. The engine arms no probe
// timeout for packets that carry only datagrams, so their loss is found
// only when a later packet is acknowledged; with the window full of them
// nothing later could leave. This room lets stream data and our own probes
// go, and their acknowledgements declare the older packets lost.
inline constexpr std::size_t DATAGRAM_WINDOW_RESERVE = 2 * MAX_UDP_PAYLOAD;
// Probes of a window that stays full back off up to 2^this probe timeouts.
inline constexpr unsigned MAX_PROBE_BACKOFF = 4;

// Both halves of one stream; guarded by the connection's mutex.
struct StreamState {
  explicit StreamState(std::int64_t i) : id(i) {}
  std::int64_t id;

  // Receiving: bytes in order, not yet read.
  std::deque<std::vector<std::uint8_t>> rx;
  std::size_t rx_front_off = 0;  // read position in rx.front()
  std::size_t rx_bytes = 0;
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;  // the peer reset it (code)
  bool rx_abandoned = false;              // our half was dropped

  // Sending: chunks whose storage never moves, since ngtcp2 keeps pointers
  // into unacknowledged data.
  std::deque<std::vector<std::uint8_t>> tx;
  std::uint64_t tx_front_start = 0;  // stream offset of tx.front()[0]
  std::uint64_t tx_end = 0;          // offset after the last written byte
  std::uint64_t tx_sent = 0;         // offset handed to ngtcp2
  std::uint64_t tx_acked = 0;        // everything below is acknowledged
  bool tx_fin = false;               // finish() was called
  bool tx_fin_sent = false;
  std::optional<std::uint64_t> tx_stopped;  // the peer stopped it (code)
  bool tx_blocked = false;                  // waiting for flow credit
  bool closed = false;                      // ngtcp2 forgot the stream

  bool has_pending_tx() const {
    return !tx_stopped && !closed &&
           (tx_sent < tx_end || (tx_fin && !tx_fin_sent));
  }
};

// One connection's engine. The mutex guards ngtcp2 and every field; user
// operations take it from any thread. Packets are read (on_packet()) and
// written (drive()) and the expiry timer runs on the strand of the
// endpoint's lane the connection lives on, so an incoming packet's answer
// goes out without a hop between threads.
class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  enum class State { Handshaking, Open, Closing, Draining, Finished };

  // `local` is the address the peer reaches us at: on a server, where its
  // first packet came to.
  ConnectionCore(std::shared_ptr<EndpointCore> ep, bool server,
                 asio::ip::udp::endpoint remote, asio::ip::udp::endpoint local,
                 std::size_t lane);
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // Set-up; on failure the object is discarded. `retried` is the client's
  // first destination ID when `hd` answers our Retry.
  Expected<void, TransportError> init_server(const ngtcp2_pkt_hd& hd,
                                             const ngtcp2_cid* retried,
                                             std::uint64_t handshake_timeout_ns);
  // A client gives up on its handshake after `handshake_timeout`.
  Expected<void, TransportError> init_client(
      const std::string& server_name, std::chrono::nanoseconds handshake_timeout);

  // Feeds one UDP payload from `from` that came to `local`.
  void on_packet(const asio::ip::udp::endpoint& from,
                 const asio::ip::udp::endpoint& local,
                 std::span<const std::uint8_t> data);
  // Asks for a write turn on the strand (coalesced).
  void schedule_drive();
  // Closes with application `code` and `reason` and sends the close at once.
  void close_local(std::uint64_t code, std::span<const std::uint8_t> reason);
  // Forgets a closed connection now instead of after its closing period.
  void abandon();
  // Server: ends a handshake still in progress with CONNECTION_REFUSED and
  // forgets it, as a newer one takes its place.
  void give_way();
  // True when `data` from `from` is the peer's stateless reset of this
  // connection; the connection then ends at once.
  bool take_stateless_reset(const asio::ip::udp::endpoint& from,
                            std::span<const std::uint8_t> data);

  // User operations, all thread-safe.
  Task<Expected<BiStream, TransportError>> open_bi(
      std::shared_ptr<ConnectionRef> ref);
  Task<Expected<BiStream, TransportError>> accept_bi(
      std::shared_ptr<ConnectionRef> ref);
  Task<Expected<void, TransportError>> write_all(
      std::shared_ptr<StreamState> s, std::span<const std::uint8_t> data);
  Expected<void, TransportError> finish(StreamState& s);
  Task<Expected<std::size_t, TransportError>> read_some(
      std::shared_ptr<StreamState> s, std::span<std::uint8_t> out);
  void release_send(StreamState& s);
  void release_recv(StreamState& s);
  Expected<void, TransportError> send_datagram(
      std::shared_ptr<const std::vector<std::uint8_t>> d);
  std::size_t send_datagrams(
      std::span<const std::shared_ptr<const std::vector<std::uint8_t>>> ds,
      std::optional<TransportError>* refusal);
  Task<Expected<std::vector<std::uint8_t>, TransportError>> read_datagram();
  std::size_t max_datagram_size();
  Task<ConnectionClose> closed();
  std::optional<ConnectionClose> close_reason();
  Expected<crypto::PeerPublicKey, TransportError> peer_public_key();
  asio::ip::udp::endpoint remote_addr();
  std::chrono::nanoseconds rtt();
  Expected<std::array<std::uint8_t, SAS_KEYING_LEN>, TransportError>
  export_keying_material();
  // Client: waits until the server confirmed the handshake.
  Task<Expected<void, TransportError>> wait_confirmed();
  bool is_usable();  // handshake complete and not ended
  bool is_ended();   // closing, draining or finished
  // Sends the CONNECTION_CLOSE written when the connection failed, if any.
  void send_saved_close();

  // Engine callbacks (called by trampolines with mu_ held).
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_stream_data(std::uint32_t flags, std::int64_t id,
                     const std::uint8_t* data, std::size_t len);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::int64_t id);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_stop_sending(std::int64_t id, std::uint64_t code);
  int on_extend_local_bidi();
  int on_extend_stream_data(std::int64_t id);
  int on_datagram(const std::uint8_t* data, std::size_t len);
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int on_remove_cid(const ngtcp2_cid* cid);
  int verify_peer(gnutls_session_t session);

  ngtcp2_conn* conn() { return conn_; }
  bool is_server() const { return server_; }
  const Executor& home() const { return home_; }
  std::size_t lane() const { return lane_; }

 private:
  struct WriteResult {
    bool more = false;                   // the turn ended with more to write
    bool finalize = false;               // the closing period is over
    std::uint64_t deadline = UINT64_MAX;  // next engine expiry
  };
  // Writes and sends what ngtcp2 has; any thread. mu_ not held.
  WriteResult write_packets(bool from_strand);
  void flush_now();  // write_packets() here, the timer on the strand

 public:
  void drive();  // strand only: writes, then arms the timer

 private:
  void on_timer();
  // Writes CONNECTION_CLOSE for `ccerr` and enters Closing. mu_ held.
  void close_with(const ngtcp2_connection_close_error& ccerr,
                  ConnectionClose info);
  void enter_terminal(State s, ConnectionClose info);  // mu_ held
  void finalize();
  bool has_sendable() const;                     // mu_ held
  // Datagrams are queued and the window has no room left for them; mu_ held.
  bool datagrams_held_by_window() const;
  // Writes one PING into `buf`; its length, 0 when none could go. mu_ held.
  ngtcp2_ssize write_probe(std::uint8_t* buf, ngtcp2_path* path,
                           std::uint64_t ts);
  std::shared_ptr<StreamState> next_sendable();  // mu_ held
  TransportError closed_error() const;  // mu_ held
  // Runs `attempt` with mu_ held until it gives a value, waiting for a
  // notify of `waiters` between attempts.
  template <class T, class F>
  Task<T> retry_until(WaitList& waiters, F attempt);
  // Checks and queues one datagram; mu_ held, `limit` from
  // max_datagram_size().
  Expected<void, TransportError> queue_datagram(
      std::shared_ptr<const std::vector<std::uint8_t>> d, std::size_t limit);
  std::uint64_t now_ts() const;
  // The server's handshake is over one way or the other; mu_ held.
  void leave_half_open();

  std::shared_ptr<EndpointCore> ep_;
  const bool server_;
  const std::size_t lane_;
  Executor home_;
  Executor strand_;
  asio::steady_timer timer_;
  std::uint64_t timer_armed_at_ = UINT64_MAX;  // ngtcp2 timestamp, strand only
  // What the timer is armed for, readable off the strand; 0 when unarmed.
  std::atomic<std::uint64_t> armed_deadline_{0};

  std::mutex mu_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  State state_ = State::Handshaking;
  bool confirmed_ = false;
  std::optional<ConnectionClose> close_info_;
  std::uint64_t close_deadline_ = 0;
  std::vector<std::uint8_t> close_pkt_;
  asio::ip::udp::endpoint remote_;
  // Where the peer's packets come to, and so where ours leave from.
  asio::ip::udp::endpoint local_;
  bool half_open_ = false;  // counted by the endpoint as a handshake
  // The key under which the endpoint finds us by the peer's reset token.
  std::string reset_token_key_;
  bool drive_scheduled_ = false;
  // Set by the engine's callbacks; the next write turn wakes the waiters.
  bool stream_dirty_ = false;
  bool dgram_dirty_ = false;
  bool prefer_datagram_ = false;
  // Datagrams wait for a window that nothing frees: when it is next probed
  // (UINT64_MAX while it moves), and the probes sent since it last moved.
  std::uint64_t probe_at_ = UINT64_MAX;
  unsigned probes_ = 0;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> incoming_;
  std::int64_t last_sent_stream_ = -1;

  std::deque<std::shared_ptr<const std::vector<std::uint8_t>>> dgram_tx_;
  std::size_t dgram_tx_bytes_ = 0;
  std::deque<std::vector<std::uint8_t>> dgram_rx_;
  std::size_t dgram_rx_bytes_ = 0;

  WaitList state_waiters_;   // handshake, close
  WaitList stream_waiters_;  // stream data, credit, new streams
  WaitList dgram_waiters_;   // received datagrams

  // One turn's packets, back to back, so runs of equal size leave in one
  // segmented send. Grown on use up to a full turn: a handshake that never
  // gets far costs a few packets' worth, not a turn's.
  std::vector<std::uint8_t> batch_;
};

// What public Connection handles share; closes the connection when the
// last one goes.
struct ConnectionRef {
  explicit ConnectionRef(std::shared_ptr<ConnectionCore> c)
      : core(std::move(c)) {}
  ~ConnectionRef() { core->close_local(0, {}); }
  std::shared_ptr<ConnectionCore> core;
};

// The sockets, the CID map and the accept queue of one endpoint.
//
// A server endpoint has one lane per worker (up to MAX_LANES): a socket of
// its own on the shared port, read on that worker. The kernel steers each
// packet to a lane by the first byte of its destination connection ID, and
// the IDs a connection hands out name its lane there, so each connection's
// packets are read and answered on one worker and connections on different
// lanes run in parallel.
class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  // `reset_key` keys the stateless reset tokens; the same key gives the
  // same tokens, so peers of an earlier run of this device learn at once
  // that it forgot them.
  EndpointCore(Runtime& rt, bool server,
               std::shared_ptr<const crypto::TlsConfig> tls,
               std::shared_ptr<const TransportSettings> settings,
               std::span<const std::uint8_t> reset_key);
  ~EndpointCore();

  Expected<void, TransportError> bind(const asio::ip::udp::endpoint& at);
  void start();

  // Sends the packets laid out back to back in `data`, of `lens` bytes
  // each, to `to`, from `lane`'s socket and the address of `from` (one of
  // ours: where the peer's packets came to). Thread-safe.
  void send(std::size_t lane, const std::uint8_t* data,
            std::span<const std::size_t> lens,
            const asio::ip::udp::endpoint& to,
            const asio::ip::udp::endpoint& from);
  // A fresh connection ID of ours for a connection on `lane`.
  ngtcp2_cid make_cid(std::size_t lane, std::size_t len) const;

  void add_cid(std::span<const std::uint8_t> cid,
               const std::shared_ptr<ConnectionCore>& c);
  void remove_cid(std::span<const std::uint8_t> cid);
  // Forgets `c` and every ID that names it.
  void remove_connection(const std::shared_ptr<ConnectionCore>& c);
  void push_accepted(std::shared_ptr<ConnectionCore> c);

  Task<Expected<Connection, TransportError>> accept();
  Task<Expected<Connection, TransportError>> connect(
      asio::ip::udp::endpoint addr, std::string server_name);
  void close(std::string_view reason);
  void release_handle();  // the last public handle is gone
  Expected<asio::ip::udp::endpoint, TransportError> local_addr();
  Endpoint::Load load();

  // The token a peer may end `cid` with once we forgot it.
  // Writes NGTCP2_STATELESS_RESET_TOKENLEN bytes to `token`.
  void reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const;
  // The connection a stateless reset ending in `token` is for, by the token
  // its peer gave; registered once the peer's parameters are known.
  void add_reset_token(const std::string& token,
                       const std::shared_ptr<ConnectionCore>& c);
  void remove_reset_token(const std::string& token);
  // A server connection's handshake ended (done, failed, timed out or gave
  // way); its place is free. `completed` when it ended done.
  void half_open_ended(const ConnectionCore* c, bool completed = false);
  // Server handshakes in progress.
  std::size_t half_open();

  Runtime& runtime() { return rt_; }
  // The strand that reads `lane`'s socket and runs the engine turns of the
  // connections on it.
  const Executor& strand(std::size_t lane) const {
    return lanes_[lane]->strand;
  }
  // The worker that strand runs on.
  const Executor& home(std::size_t lane) const { return lanes_[lane]->home; }
  const crypto::TlsConfig& tls() const { return *tls_; }
  const TransportSettings& settings() const { return *settings_; }
  const asio::ip::udp::endpoint& local() const { return local_; }

 private:
  struct Lane {
    Lane(std::size_t i, Executor worker)
        : index(i),
          home(std::move(worker)),
          strand(asio::make_strand(home)),
          socket(strand) {}
    const std::size_t index;
    const Executor home;
    const Executor strand;
    asio::ip::udp::socket socket;
    std::shared_mutex fd_mu;  // sends share it; closing the socket takes it
    int fd = -1;
    JoinHandle<void> recv_task;
    std::vector<std::uint8_t> recv_buf;  // strand only
    // Connections that took packets in the current receive batch; strand
    // only.
    std::vector<std::shared_ptr<ConnectionCore>> touched;
  };

  // Opens `lane`'s socket on `at`, sharing the port with the other lanes
  // when `shared`.
  Expected<void, TransportError> open_lane(Lane& lane,
                                           const asio::ip::udp::endpoint& at,
                                           bool shared);
  void attach_steering();
  static Task<void> receive_loop(std::shared_ptr<EndpointCore> self,
                                 Lane* lane);
  // Reads what the socket holds, up to one turn's worth; false when the
  // socket failed.
  bool receive_batch(Lane& lane);
  // One datagram from `from` that came to `local`. Answers to it leave
  // from `local`.
  void on_datagram(Lane& lane, std::span<const std::uint8_t> data,
                   const asio::ip::udp::endpoint& from,
                   const asio::ip::udp::endpoint& local);
  void send_version_negotiation(std::size_t lane, const ngtcp2_version_cid& vc,
                                const asio::ip::udp::endpoint& to,
                                const asio::ip::udp::endpoint& from);
  void send_stateless_reset(std::size_t lane,
                            std::span<const std::uint8_t> trigger,
                            const ngtcp2_version_cid& vc,
                            const asio::ip::udp::endpoint& to,
                            const asio::ip::udp::endpoint& from);
  // Answers the client Initial `hd` with a Retry carrying an address token.
  void send_retry(std::size_t lane, const ngtcp2_pkt_hd& hd,
                  const asio::ip::udp::endpoint& to,
                  const asio::ip::udp::endpoint& from);
  // Checks the Retry token of `hd` from `from`; the client's first
  // destination ID on success.
  std::optional<ngtcp2_cid> verify_retry_token(
      const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& from) const;
  // Takes one reset from the bucket; false when it is empty.
  bool take_reset_credit();
  // The server connection for a client's first packet `hd`, read on
  // `lane`; none when the handshake limits turn it away (with a Retry when
  // the client should prove its address first).
  std::shared_ptr<ConnectionCore> accept_new_connection(
      const ngtcp2_pkt_hd& hd, std::span<const std::uint8_t> data,
      std::size_t lane, const asio::ip::udp::endpoint& from,
      const asio::ip::udp::endpoint& local);
  // Answers the client Initial `hd` with an Initial that closes its
  // attempt with transport error `code`, keeping no state: the client
  // learns at once, and redials, instead of waiting out its time-out.
  void send_initial_close(std::size_t lane, const ngtcp2_pkt_hd& hd,
                          std::uint64_t code, const asio::ip::udp::endpoint& to,
                          const asio::ip::udp::endpoint& from);
  // The lane for a new connection: the one with the fewest, `arrived` among
  // equals; without steering, `arrived`. mu_ held.
  std::size_t pick_lane(std::size_t arrived) const;
  // Keeps `c` (and counts it on its lane), or forgets it. mu_ held.
  void add_connection(const std::shared_ptr<ConnectionCore>& c);
  void erase_connection(const std::shared_ptr<ConnectionCore>& c);
  void maybe_stop();

  Runtime& rt_;
  const bool server_;
  std::shared_ptr<const crypto::TlsConfig> tls_;
  std::shared_ptr<const TransportSettings> settings_;
  // Fixed once bound.
  std::vector<std::unique_ptr<Lane>> lanes_;
  bool steered_ = false;  // the kernel picks lanes by connection ID
  asio::ip::udp::endpoint local_;
  // Bound to every address: each datagram tells which one it came to, and
  // answers name it as their source.
  bool pktinfo_ = false;

  // The kernel segments our sends (until it refuses once).
  std::atomic<bool> gso_{true};
  // Keys the stateless reset tokens of this endpoint's connection IDs.
  std::array<std::uint8_t, 32> reset_secret_{};
  // Keys the address tokens of our Retry packets.
  std::array<std::uint8_t, 32> retry_secret_{};
  // Who gets a server handshake; the places of those in progress.
  std::mutex half_open_mu_;
  HandshakePolicy policy_;
  struct HalfOpen {
    HandshakePolicy::Place place;
    std::weak_ptr<ConnectionCore> conn;
  };
  std::unordered_map<const ConnectionCore*, HalfOpen> half_open_of_;
  // The stateless reset bucket.
  std::mutex reset_mu_;
  HandshakePolicy::Credit reset_credit_;

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<ConnectionCore>> cids_;
  // The IDs each connection holds in cids_, so it goes without a sweep.
  std::unordered_map<const ConnectionCore*, std::vector<std::string>> cids_of_;
  std::array<std::size_t, MAX_LANES> lane_load_{};  // connections by lane
  std::unordered_map<std::string, std::weak_ptr<ConnectionCore>> reset_tokens_;
  std::unordered_set<std::shared_ptr<ConnectionCore>> conns_;
  std::deque<std::shared_ptr<ConnectionCore>> accept_q_;
  bool closed_ = false;
  bool has_handles_ = true;
  bool stopping_ = false;
  std::string close_reason_;
  WaitList accept_waiters_;
};

// What public Endpoint handles share.
struct EndpointRef {
  explicit EndpointRef(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
  ~EndpointRef() { core->release_handle(); }
  std::shared_ptr<EndpointCore> core;
};

}  // namespace core::quic::detail
