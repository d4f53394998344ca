#include "core/quic/endpoint.h"

#include <linux/filter.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/quic/connection_core.h"

#include <gnutls/crypto.h>

namespace core::quic {
namespace detail {

namespace {

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string token_key(const std::uint8_t* token) {
  return std::string(reinterpret_cast<const char*>(token),
                     NGTCP2_STATELESS_RESET_TOKENLEN);
}

// Writes the control message that makes a send leave from `from`'s address
// at `at` (aligned for a cmsghdr) and returns its space. The routing still
// picks the way out, except for a link-local address, which names its link.
std::size_t put_source(char* at, const asio::ip::udp::endpoint& from) {
  auto* c = reinterpret_cast<cmsghdr*>(at);
  if (from.protocol() == asio::ip::udp::v4()) {
    in_pktinfo info{};
    const auto a = from.address().to_v4().to_bytes();
    std::memcpy(&info.ipi_spec_dst, a.data(), a.size());
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
  }
  // An IPv4 peer of an IPv6 socket is answered from the mapped address.
  in6_pktinfo info{};
  const auto v6 = from.address().to_v6();
  const auto a = v6.to_bytes();
  std::memcpy(&info.ipi6_addr, a.data(), a.size());
  info.ipi6_ifindex = static_cast<unsigned>(v6.scope_id());
  c->cmsg_level = IPPROTO_IPV6;
  c->cmsg_type = IPV6_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof info);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  return CMSG_SPACE(sizeof info);
}

}  // namespace

namespace {

// Derives a 32-byte key for one purpose from `key` (random without one).
void derive_secret(std::span<const std::uint8_t> key, std::string_view label,
                   std::array<std::uint8_t, 32>& out) {
  if (key.empty() ||
      gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), label.data(),
                       label.size(), out.data()) != 0)
    gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size());
}

}  // namespace

// Datagrams taken per wake-up of the receive task before it yields.
constexpr std::size_t MAX_DATAGRAMS_PER_TURN = 64;
// Messages one receive call takes; with coalescing each may hold many
// datagrams.
constexpr std::size_t RECV_MESSAGES = 16;
constexpr std::size_t RECV_BUFFER = 65536;
constexpr int SOCKET_BUFFER_BYTES = 4 << 20;

EndpointCore::EndpointCore(Runtime& rt, bool server,
                           std::shared_ptr<const crypto::TlsConfig> tls,
                           std::shared_ptr<const TransportSettings> settings,
                           std::span<const std::uint8_t> reset_key)
    : rt_(rt),
      server_(server),
      tls_(std::move(tls)),
      settings_(std::move(settings)),
      policy_(settings_) {
  derive_secret(reset_key, "vantorelix stateless reset v1", reset_secret_);
  // Retry tokens are only read back by this endpoint, but keyed alike they
  // survive a restart between the Retry and the client's answer.
  derive_secret(reset_key, "vantorelix retry token v1", retry_secret_);
  reset_credit_ = {static_cast<double>(settings_->stateless_reset_burst),
                   now_ns()};
}

void EndpointCore::reset_token(const ngtcp2_cid& cid,
                               std::uint8_t* token) const {
  if (ngtcp2_crypto_generate_stateless_reset_token(
          token, reset_secret_.data(), reset_secret_.size(), &cid) != 0)
    gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
}

ngtcp2_cid EndpointCore::make_cid(std::size_t lane, std::size_t len) const {
  ngtcp2_cid cid{};
  cid.datalen = len;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, len);
  // The steering program takes the first byte modulo the lane count; the
  // byte stays as random as that allows.
  const std::size_t n = lanes_.size();
  if (n > 1 && len > 0)
    cid.data[0] =
        static_cast<std::uint8_t>((cid.data[0] % (256 / n)) * n + lane);
  return cid;
}

EndpointCore::~EndpointCore() {
  for (auto& lane : lanes_) {
    std::error_code ec;
    lane->socket.close(ec);
  }
}

Expected<void, TransportError> EndpointCore::bind(
    const asio::ip::udp::endpoint& at) {
  const std::size_t want =
      server_ ? std::clamp<std::size_t>(rt_.worker_count(), 1, MAX_LANES) : 1;
  // A client's path is the one it dialled from; only a server answers on
  // whichever of the host's addresses it was reached at.
  pktinfo_ = server_ && at.address().is_unspecified();
  asio::ip::udp::endpoint where = at;
  if (want > 1) {
    // Sockets that share a port share it with any other socket of this user
    // that asks to. A socket that does not share takes the port first, so a
    // port in use is refused here as it would be without sharing.
    std::error_code ec;
    asio::ip::udp::socket claim(rt_.next_worker());
    claim.open(at.protocol(), ec);
    if (!ec) claim.bind(at, ec);
    if (!ec) where = claim.local_endpoint(ec);
    if (ec) return unexpected(TransportError::io(ec));
  }
  for (std::size_t i = 0; i < want; ++i) {
    auto lane = std::make_unique<Lane>(i, rt_.next_worker());
    if (auto r = open_lane(*lane, where, want > 1); !r) {
      if (i == 0) return r;
      break;  // fewer lanes, the port's first ones
    }
    if (i == 0) where = local_;
    lanes_.push_back(std::move(lane));
  }
  if (lanes_.size() > 1) attach_steering();
  return {};
}

Expected<void, TransportError> EndpointCore::open_lane(
    Lane& lane, const asio::ip::udp::endpoint& at, bool shared) {
  std::error_code ec;
  auto& socket = lane.socket;
  socket.open(at.protocol(), ec);
  const int on = 1;
  if (!ec && shared &&
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on,
                   sizeof on) != 0)
    ec = std::error_code(errno, std::system_category());
  if (!ec) socket.bind(at, ec);
  if (!ec) socket.non_blocking(true, ec);
  asio::ip::udp::endpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  if (ec) {
    std::error_code ignored;
    socket.close(ignored);
    return unexpected(TransportError::io(ec));
  }
  if (lane.index == 0) local_ = local;
  // Bursts of media must not overflow the kernel's small default buffers.
  // The forcing options pass the system cap where we may; otherwise the
  // plain ones give what the cap allows.
  const int fd = lane.fd = socket.native_handle();
  const int size = SOCKET_BUFFER_BYTES;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // Where the kernel coalesces a burst of one size, one read takes it all;
  // without it reads simply carry one datagram each.
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
  // Each read tells the address it came to (on an IPv6 socket IPv4 peers'
  // too, as mapped addresses). Without it answers leave as before, from
  // the address the routing picks.
  if (pktinfo_) {
    const bool v4 = at.protocol() == asio::ip::udp::v4();
    (void)::setsockopt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6,
                       v4 ? IP_PKTINFO : IPV6_RECVPKTINFO, &on, sizeof on);
  }
  return {};
}

void EndpointCore::attach_steering() {
  // Picks the lane by the first byte of the destination connection ID: at
  // offset 6 in a long header (after flags, version and ID length), at 1 in
  // a short one. The program sees the UDP payload; a packet too short for
  // the load ends the program with 0, the first lane.
  const auto n = static_cast<std::uint32_t>(lanes_.size());
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 0, 2),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
      BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, n),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  // Without it the kernel spreads packets by address, and a connection
  // stays on the lane its first packet came to. A packet that meets a
  // connection on another lane is still read, and answered from the
  // connection's own lane.
  steered_ = ::setsockopt(lanes_[0]->fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF,
                          &prog, sizeof prog) == 0;
}

void EndpointCore::start() {
  for (auto& lane : lanes_)
    lane->recv_task =
        rt_.spawn_on(lane->strand, receive_loop(shared_from_this(), lane.get()));
}

Task<void> EndpointCore::receive_loop(std::shared_ptr<EndpointCore> self,
                                      Lane* lane) {
  for (;;) {
    auto [ec] = co_await lane->socket.async_wait(
        asio::ip::udp::socket::wait_read, AS_TUPLE);
    if (ec == asio::error::operation_aborted || !lane->socket.is_open())
      break;
    if (!ec && !self->receive_batch(*lane)) break;
    // Answer once per batch, here on the strand, without posting; a
    // connection that lives on another lane is answered from there.
    auto touched = std::move(lane->touched);
    lane->touched.clear();
    for (auto& c : touched) {
      if (c->lane() == lane->index)
        c->drive();
      else
        c->schedule_drive();
    }
  }
  std::unique_lock lock(lane->fd_mu);
  lane->fd = -1;
  std::error_code ignored;
  lane->socket.close(ignored);
}

bool EndpointCore::receive_batch(Lane& lane) {
  auto& buf = lane.recv_buf;
  if (buf.empty()) buf.resize(RECV_MESSAGES * RECV_BUFFER);
  std::array<mmsghdr, RECV_MESSAGES> msgs{};
  std::array<iovec, RECV_MESSAGES> iovs{};
  std::array<sockaddr_storage, RECV_MESSAGES> names{};
  // Room for the segment size the kernel reports with a coalesced read, and
  // the address the datagrams came to.
  struct alignas(cmsghdr) Control {
    std::array<char, CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo))>
        bytes;
  };
  std::array<Control, RECV_MESSAGES> controls{};
  std::size_t taken = 0;
  while (taken < MAX_DATAGRAMS_PER_TURN) {
    for (std::size_t i = 0; i < RECV_MESSAGES; ++i) {
      iovs[i] = {buf.data() + i * RECV_BUFFER, RECV_BUFFER};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof names[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = controls[i].bytes.data();
      msgs[i].msg_hdr.msg_controllen = controls[i].bytes.size();
    }
    const int n = ::recvmmsg(lane.fd, msgs.data(), RECV_MESSAGES, MSG_DONTWAIT,
                             nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      // An ICMP error queued on the socket surfaces here; it is not ours
      // to act on, and the socket stays usable.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH ||
          errno == ENETUNREACH)
        continue;
      return false;
    }
    for (int i = 0; i < n; ++i) {
      const msghdr& h = msgs[i].msg_hdr;
      if (h.msg_flags & MSG_TRUNC) continue;  // not a packet we could read
      asio::ip::udp::endpoint from;
      if (h.msg_namelen > from.capacity()) continue;
      std::memcpy(from.data(), h.msg_name, h.msg_namelen);
      from.resize(h.msg_namelen);
      std::size_t segment = msgs[i].msg_len;
      // A coalesced read is one flow, so one destination for all of it.
      asio::ip::udp::endpoint local = local_;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) segment = static_cast<std::size_t>(size);
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          // The destination, or for a broadcast the receiving interface's
          // address: what can answer as a source.
          asio::ip::address_v4::bytes_type a;
          std::memcpy(a.data(), &info.ipi_spec_dst, a.size());
          local = {asio::ip::address_v4(a), local_.port()};
        } else if (c->cmsg_level == IPPROTO_IPV6 &&
                   c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          asio::ip::address_v6::bytes_type a;
          std::memcpy(a.data(), &info.ipi6_addr, a.size());
          asio::ip::address_v6 v6(a);
          // A link-local address means something on its own link only.
          if (v6.is_link_local()) v6.scope_id(info.ipi6_ifindex);
          local = {v6, local_.port()};
        }
      }
      const std::uint8_t* p = static_cast<const std::uint8_t*>(iovs[i].iov_base);
      for (std::size_t off = 0; off < msgs[i].msg_len; off += segment) {
        const std::size_t len = std::min<std::size_t>(segment, msgs[i].msg_len - off);
        on_datagram(lane, {p + off, len}, from, local);
        ++taken;
      }
    }
    if (static_cast<std::size_t>(n) < RECV_MESSAGES) break;
  }
  return true;
}

void EndpointCore::on_datagram(Lane& lane, std::span<const std::uint8_t> data,
                               const asio::ip::udp::endpoint& from,
                               const asio::ip::udp::endpoint& local) {
  ngtcp2_version_cid vc;
  const int rv =
      ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), SCID_LEN);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (server_) send_version_negotiation(lane.index, vc, from, local);
    return;
  }
  if (rv != 0) return;  // junk
  std::shared_ptr<ConnectionCore> conn;
  bool accept_new = false;
  bool by_token = false;
  {
    std::lock_guard lock(mu_);
    auto it = cids_.find(
        std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it != cids_.end()) {
      conn = it->second;
    } else if (vc.version == 0) {
      // Either the peer forgot one of our connections and says so: its
      // reset ends in the token it gave us for the ID we address it by.
      if (data.size() >= MIN_STATELESS_RESET) {
        auto t = reset_tokens_.find(token_key(
            data.data() + data.size() - NGTCP2_STATELESS_RESET_TOKENLEN));
        if (t != reset_tokens_.end()) {
          conn = t->second.lock();
          by_token = true;
        }
      }
    } else {
      accept_new = server_ && !closed_;
    }
  }
  if (by_token && conn && conn->take_stateless_reset(from, data)) {
    if (std::find(lane.touched.begin(), lane.touched.end(), conn) ==
        lane.touched.end())
      lane.touched.push_back(std::move(conn));
    return;
  }
  if (by_token) return;
  if (!conn && vc.version == 0) {
    // Or we forgot one of its: then tell it, so it need not wait out its
    // idle time-out.
    if (take_reset_credit())
      send_stateless_reset(lane.index, data, vc, from, local);
    return;
  }
  if (!conn && !accept_new) return;
  if (!conn) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
    conn = accept_new_connection(hd, data, lane.index, from, local);
    if (!conn) return;
    conn->on_packet(from, local, data);
    if (conn->is_ended()) {
      // Refused at its first packet (its close went out with the answer):
      // nothing of it need stay.
      conn->abandon();
      return;
    }
  } else {
    conn->on_packet(from, local, data);
  }
  if (std::find(lane.touched.begin(), lane.touched.end(), conn) ==
      lane.touched.end())
    lane.touched.push_back(std::move(conn));
}

std::shared_ptr<ConnectionCore> EndpointCore::accept_new_connection(
    const ngtcp2_pkt_hd& hd, std::span<const std::uint8_t> data,
    std::size_t lane, const asio::ip::udp::endpoint& from,
    const asio::ip::udp::endpoint& local) {
  using Kind = HandshakePolicy::Verdict::Kind;
  std::optional<ngtcp2_cid> retried;
  HandshakePolicy::Verdict verdict;
  const bool answers_retry =
      hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 &&
      hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  if (answers_retry) {
    // A client that answered our Retry takes no second one: a stale or bad
    // token is told so, and the client starts again.
    retried = verify_retry_token(hd, from);
    if (!retried) {
      send_initial_close(lane, hd, NGTCP2_INVALID_TOKEN, from, local);
      return nullptr;
    }
    const std::size_t digest = std::hash<std::string_view>{}(
        {reinterpret_cast<const char*>(data.data()), data.size()});
    std::lock_guard lock(half_open_mu_);
    verdict = policy_.answered_retry(from.address(),
                                     AttemptKey({hd.dcid.data, hd.dcid.datalen}),
                                     digest, now_ns());
  } else {
    std::lock_guard lock(half_open_mu_);
    verdict = policy_.first_packet(from.address(), now_ns());
  }
  if (verdict.trim) asio::post(rt_.next_worker(), [] { ::malloc_trim(0); });
  switch (verdict.kind) {
    case Kind::Retry:
      if (hd.type == NGTCP2_PKT_INITIAL) send_retry(lane, hd, from, local);
      return nullptr;
    case Kind::Refuse:
      send_initial_close(lane, hd, NGTCP2_CONNECTION_REFUSED, from, local);
      return nullptr;
    case Kind::Drop:
      return nullptr;
    case Kind::Admit:
      break;
  }
  if (verdict.evicted != 0) {
    std::shared_ptr<ConnectionCore> evicted;
    {
      std::lock_guard lock(half_open_mu_);
      const auto it = half_open_of_.find(
          reinterpret_cast<const ConnectionCore*>(verdict.evicted));
      if (it != half_open_of_.end()) {
        evicted = it->second.conn.lock();
        half_open_of_.erase(it);
      }
    }
    if (evicted) evicted->give_way();
  }
  std::shared_ptr<ConnectionCore> conn;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      conn = std::make_shared<ConnectionCore>(shared_from_this(), true, from,
                                              local, pick_lane(lane));
      add_connection(conn);
    }
  }
  const auto give_back = [&] {
    std::lock_guard lock(half_open_mu_);
    policy_.give_back(verdict.place);
  };
  if (!conn) {
    give_back();
    return nullptr;
  }
  if (!conn->init_server(hd, retried ? &*retried : nullptr,
                         verdict.timeout_ns)) {
    give_back();
    remove_connection(conn);
    return nullptr;
  }
  {
    std::lock_guard lock(half_open_mu_);
    policy_.settle(verdict.place, reinterpret_cast<HandshakePolicy::Tag>(conn.get()));
    half_open_of_[conn.get()] = {verdict.place, conn};
  }
  // The endpoint closing at once may have ended it before it held the place.
  if (conn->is_ended()) half_open_ended(conn.get());
  return conn;
}

void EndpointCore::half_open_ended(const ConnectionCore* c, bool completed) {
  std::lock_guard lock(half_open_mu_);
  auto it = half_open_of_.find(c);
  if (it == half_open_of_.end()) return;
  const HandshakePolicy::Place place = it->second.place;
  half_open_of_.erase(it);
  if (policy_.ended(place, completed, now_ns()))
    asio::post(rt_.next_worker(), [] { ::malloc_trim(0); });
}

std::size_t EndpointCore::half_open() {
  std::lock_guard lock(half_open_mu_);
  return policy_.in_progress();
}

void EndpointCore::send_retry(std::size_t lane, const ngtcp2_pkt_hd& hd,
                              const asio::ip::udp::endpoint& to,
                              const asio::ip::udp::endpoint& from) {
  // The client answers with our ID as its destination, steered back here.
  const ngtcp2_cid scid = make_cid(lane, SCID_LEN);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), retry_secret_.data(), retry_secret_.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(to.data()),
      static_cast<ngtcp2_socklen>(to.size()), &scid, &hd.dcid, now_ns());
  if (tokenlen < 0) return;
  std::array<std::uint8_t, MAX_UDP_PAYLOAD> buf;
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(
      buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid,
      token.data(), static_cast<std::size_t>(tokenlen));
  if (n <= 0) return;
  const std::size_t len = static_cast<std::size_t>(n);
  send(lane, buf.data(), {&len, 1}, to, from);
}

std::optional<ngtcp2_cid> EndpointCore::verify_retry_token(
    const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& from) const {
  ngtcp2_cid odcid;
  const auto lifetime = static_cast<ngtcp2_duration>(
      std::chrono::nanoseconds(settings_->retry_token_lifetime).count());
  if (ngtcp2_crypto_verify_retry_token(
          &odcid, hd.token.base, hd.token.len, retry_secret_.data(),
          retry_secret_.size(), hd.version,
          reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
          static_cast<ngtcp2_socklen>(from.size()), &hd.dcid, lifetime,
          now_ns()) != 0)
    return std::nullopt;
  return odcid;
}

bool EndpointCore::take_reset_credit() {
  const TransportSettings& t = *settings_;
  std::lock_guard lock(reset_mu_);
  // Read under the lock: a time read before it may be older than the one
  // another lane just stored.
  const auto burst = static_cast<double>(t.stateless_reset_burst);
  const auto rate = static_cast<double>(t.stateless_resets_per_second);
  const std::uint64_t now = now_ns();
  if (!reset_credit_.has(burst, rate, now)) return false;
  reset_credit_.take(burst, rate, now);
  return true;
}

void EndpointCore::add_reset_token(const std::string& token,
                                   const std::shared_ptr<ConnectionCore>& c) {
  std::lock_guard lock(mu_);
  reset_tokens_[token] = c;
}

void EndpointCore::remove_reset_token(const std::string& token) {
  std::lock_guard lock(mu_);
  reset_tokens_.erase(token);
}

std::size_t EndpointCore::pick_lane(std::size_t arrived) const {
  if (!steered_) return arrived;
  std::size_t best = arrived;
  for (std::size_t i = 0; i < lanes_.size(); ++i)
    if (lane_load_[i] < lane_load_[best]) best = i;
  return best;
}

void EndpointCore::add_connection(const std::shared_ptr<ConnectionCore>& c) {
  if (conns_.insert(c).second) ++lane_load_[c->lane()];
}

void EndpointCore::erase_connection(const std::shared_ptr<ConnectionCore>& c) {
  if (conns_.erase(c) > 0) --lane_load_[c->lane()];
}

void EndpointCore::send_initial_close(std::size_t lane, const ngtcp2_pkt_hd& hd,
                                      std::uint64_t code,
                                      const asio::ip::udp::endpoint& to,
                                      const asio::ip::udp::endpoint& from) {
  // Smaller than the client's Initial, which is at least 1,200 bytes: it
  // amplifies nothing.
  std::array<std::uint8_t, 256> buf;
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
      buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid, code, nullptr, 0);
  if (n <= 0) return;
  const std::size_t len = static_cast<std::size_t>(n);
  send(lane, buf.data(), {&len, 1}, to, from);
}

void EndpointCore::send_version_negotiation(
    std::size_t lane, const ngtcp2_version_cid& vc,
    const asio::ip::udp::endpoint& to, const asio::ip::udp::endpoint& from) {
  std::array<std::uint8_t, 256 + 2 * 255> buf;
  std::uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  // Our IDs and the client's swap places in the answer.
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
      buf.data(), buf.size(), unused, vc.scid, vc.scidlen, vc.dcid,
      vc.dcidlen, versions, std::size(versions));
  if (n <= 0) return;
  const std::size_t len = static_cast<std::size_t>(n);
  send(lane, buf.data(), {&len, 1}, to, from);
}

void EndpointCore::send_stateless_reset(std::size_t lane,
                                        std::span<const std::uint8_t> trigger,
                                        const ngtcp2_version_cid& vc,
                                        const asio::ip::udp::endpoint& to,
                                        const asio::ip::udp::endpoint& from) {
  // Shorter than what prompted it, so two endpoints that both forgot a
  // connection cannot keep resetting each other; and too short a packet
  // gets none, since no reset could be shorter.
  constexpr std::size_t MAX_RESET = 43;
  if (trigger.size() <= MIN_STATELESS_RESET || vc.dcidlen == 0 ||
      vc.dcidlen > NGTCP2_MAX_CIDLEN)
    return;
  const std::size_t len = std::min(trigger.size() - 1, MAX_RESET);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  reset_token(cid, token);
  std::array<std::uint8_t, MAX_RESET> rand;
  gnutls_rnd(GNUTLS_RND_NONCE, rand.data(), rand.size());
  std::array<std::uint8_t, MAX_RESET> buf;
  const ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(
      buf.data(), len, token, rand.data(),
      len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (n <= 0) return;
  const std::size_t sent = static_cast<std::size_t>(n);
  send(lane, buf.data(), {&sent, 1}, to, from);
}

void EndpointCore::send(std::size_t lane, const std::uint8_t* data,
                        std::span<const std::size_t> lens,
                        const asio::ip::udp::endpoint& to,
                        const asio::ip::udp::endpoint& from) {
  struct Group {
    std::size_t first = 0, offset = 0, bytes = 0, segment = 0, count = 0;
  };
  std::array<Group, MAX_PACKETS_PER_TURN> groups{};
  std::size_t ngroups = 0;
  const bool gso = gso_.load(std::memory_order_relaxed);
  // Runs of one size, the last of a run maybe shorter, go out as one
  // segmented send.
  for (std::size_t i = 0, off = 0; i < lens.size() && ngroups < groups.size();
       off += lens[i], ++i) {
    Group* g = ngroups > 0 ? &groups[ngroups - 1] : nullptr;
    const bool joins = gso && g && g->count < MAX_SEGMENTS &&
                       lens[i] <= g->segment &&
                       g->bytes % g->segment == 0 &&  // no short one yet
                       g->bytes + lens[i] <= MAX_SEGMENTED_BYTES;
    if (joins) {
      g->bytes += lens[i];
      ++g->count;
    } else {
      groups[ngroups++] = {i, off, lens[i], lens[i], 1};
    }
  }
  struct alignas(cmsghdr) Control {
    std::array<char, CMSG_SPACE(sizeof(std::uint16_t)) +
                         CMSG_SPACE(sizeof(in6_pktinfo))>
        bytes;
  };
  std::array<mmsghdr, MAX_PACKETS_PER_TURN> msgs{};
  std::array<iovec, MAX_PACKETS_PER_TURN> iovs{};
  std::array<Control, MAX_PACKETS_PER_TURN> controls{};
  // Named only where the socket is bound to every address; elsewhere the
  // bound one is the source anyway.
  const bool name_source = pktinfo_ && !from.address().is_unspecified();
  Lane& l = *lanes_[lane];
  std::shared_lock lock(l.fd_mu);
  if (l.fd < 0) return;
  for (std::size_t i = 0; i < ngroups; ++i) {
    const Group& g = groups[i];
    iovs[i].iov_base = const_cast<std::uint8_t*>(data + g.offset);
    iovs[i].iov_len = g.bytes;
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    std::size_t used = 0;
    if (g.count > 1) {
      auto* c = reinterpret_cast<cmsghdr*>(controls[i].bytes.data());
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto seg = static_cast<std::uint16_t>(g.segment);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      used += CMSG_SPACE(sizeof seg);
    }
    if (name_source) used += put_source(controls[i].bytes.data() + used, from);
    if (used > 0) {
      msgs[i].msg_hdr.msg_control = controls[i].bytes.data();
      msgs[i].msg_hdr.msg_controllen = used;
    }
  }
  std::size_t done = 0;
  while (done < ngroups) {
    int sent = ::sendmmsg(l.fd, msgs.data() + done,
                          static_cast<unsigned>(ngroups - done), 0);
    if (sent < 0 && groups[done].count > 1 &&
        (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT ||
         errno == EOPNOTSUPP)) {
      // No segmentation on this path or kernel: from now on one packet a
      // message.
      gso_.store(false, std::memory_order_relaxed);
      lock.unlock();
      send(lane, data + groups[done].offset, lens.subspan(groups[done].first),
           to, from);
      return;
    }
    // A full socket buffer drops the rest, as the network would; QUIC's
    // loss recovery takes it from there.
    if (sent <= 0) return;
    done += static_cast<std::size_t>(sent);
  }
}

void EndpointCore::add_cid(std::span<const std::uint8_t> cid,
                           const std::shared_ptr<ConnectionCore>& c) {
  std::string key(reinterpret_cast<const char*>(cid.data()), cid.size());
  std::lock_guard lock(mu_);
  auto& slot = cids_[key];
  if (slot == c) return;
  if (slot) std::erase(cids_of_[slot.get()], key);
  slot = c;
  cids_of_[c.get()].push_back(std::move(key));
}

void EndpointCore::remove_cid(std::span<const std::uint8_t> cid) {
  const std::string key(reinterpret_cast<const char*>(cid.data()), cid.size());
  std::lock_guard lock(mu_);
  const auto it = cids_.find(key);
  if (it == cids_.end()) return;
  const auto held = cids_of_.find(it->second.get());
  if (held != cids_of_.end()) std::erase(held->second, key);
  cids_.erase(it);
}

void EndpointCore::remove_connection(const std::shared_ptr<ConnectionCore>& c) {
  {
    std::lock_guard lock(mu_);
    if (const auto held = cids_of_.find(c.get()); held != cids_of_.end()) {
      for (const auto& k : held->second) {
        auto it = cids_.find(k);
        if (it != cids_.end() && it->second == c) cids_.erase(it);
      }
      cids_of_.erase(held);
    }
    erase_connection(c);
    auto q = std::find(accept_q_.begin(), accept_q_.end(), c);
    if (q != accept_q_.end()) accept_q_.erase(q);
  }
  maybe_stop();
}

void EndpointCore::push_accepted(std::shared_ptr<ConnectionCore> c) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    accept_q_.push_back(std::move(c));
  }
  accept_waiters_.notify_all();
}

Task<Expected<Connection, TransportError>> EndpointCore::accept() {
  for (;;) {
    std::uint64_t gen = accept_waiters_.generation();
    std::shared_ptr<ConnectionCore> c;
    {
      std::lock_guard lock(mu_);
      if (closed_ || !server_)
        co_return unexpected(TransportError::connection("endpoint closed"));
      if (!accept_q_.empty()) {
        c = std::move(accept_q_.front());
        accept_q_.pop_front();
      }
    }
    if (c) {
      // A connection that ended while queued is not worth handing out.
      if (c->is_usable())
        co_return Connection(std::make_shared<ConnectionRef>(std::move(c)));
      continue;
    }
    co_await accept_waiters_.async_wait(gen, asio::use_awaitable);
  }
}

Task<Expected<Connection, TransportError>> EndpointCore::connect(
    asio::ip::udp::endpoint addr, std::string server_name) {
  using Clock = std::chrono::steady_clock;
  // Redials come no faster than this, whatever a server says.
  constexpr auto MIN_REDIAL_GAP = std::chrono::milliseconds(100);
  const auto deadline = Clock::now() + settings_->handshake_timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_)
        co_return unexpected(TransportError::connection("endpoint closed"));
    }
    const auto dialled = Clock::now();
    auto c = std::make_shared<ConnectionCore>(shared_from_this(), false, addr,
                                             local_, 0);
    {
      std::lock_guard lock(mu_);
      add_connection(c);
    }
    if (auto r = c->init_client(server_name, deadline - dialled); !r) {
      remove_connection(c);
      co_return unexpected(r.error());
    }
    // From here the handle owns it: a cancelled connect closes it.
    Connection conn(std::make_shared<ConnectionRef>(c));
    c->schedule_drive();
    auto ok = co_await c->wait_confirmed();
    if (ok) co_return conn;
    // A server that gave up on this attempt and said so (no room for it
    // yet, or its token went stale) expects a new one at once.
    const auto why = c->close_reason();
    const bool again =
        why && why->kind == ConnectionClose::Kind::PeerError &&
        (why->code == NGTCP2_CONNECTION_REFUSED ||
         why->code == NGTCP2_INVALID_TOKEN);
    const auto next = std::max(Clock::now(), dialled + MIN_REDIAL_GAP);
    if (!again || next >= deadline) co_return unexpected(ok.error());
    if (next > Clock::now()) co_await sleep_for(next - Clock::now());
  }
}

void EndpointCore::close(std::string_view reason) {
  std::vector<std::shared_ptr<ConnectionCore>> all;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    close_reason_ = std::string(reason);
    all.assign(conns_.begin(), conns_.end());
    accept_q_.clear();
  }
  accept_waiters_.notify_all();
  const auto* r = reinterpret_cast<const std::uint8_t*>(reason.data());
  for (auto& c : all) c->close_local(0, {r, reason.size()});
  maybe_stop();
}

void EndpointCore::release_handle() {
  std::vector<std::shared_ptr<ConnectionCore>> closing;
  {
    std::lock_guard lock(mu_);
    has_handles_ = false;
    // Closed and unreferenced: nobody needs the closing period's repeats.
    if (closed_) closing.assign(conns_.begin(), conns_.end());
  }
  for (auto& c : closing) c->abandon();
  maybe_stop();
}

void EndpointCore::maybe_stop() {
  {
    std::lock_guard lock(mu_);
    // The socket stays while connections still close or drain on it.
    if (stopping_ || !conns_.empty() || (has_handles_ && !closed_)) return;
    stopping_ = true;
  }
  for (auto& lane : lanes_)
    if (lane->recv_task.valid()) lane->recv_task.cancel();
}

Endpoint::Load EndpointCore::load() {
  const std::size_t handshakes = half_open();
  std::lock_guard lock(mu_);
  return {conns_.size(), handshakes};
}

Expected<asio::ip::udp::endpoint, TransportError> EndpointCore::local_addr() {
  return local_;
}

}  // namespace detail

namespace {

Expected<Endpoint, TransportError> make_endpoint(
    Runtime& runtime, bool server, asio::ip::udp::endpoint bind,
    const crypto::DeviceIdentity& identity,
    std::shared_ptr<crypto::PeerTrustStore> trust_store,
    std::shared_ptr<const TransportSettings> settings) {
  auto tls = server ? crypto::server_tls_config(identity, std::move(trust_store))
                    : crypto::client_tls_config(identity, std::move(trust_store));
  if (!tls) return unexpected(TransportError::crypto(tls.error()));
  if (!settings) settings = build_transport_config();
  auto core = std::make_shared<detail::EndpointCore>(
      runtime, server, *tls, std::move(settings), identity.pkcs8);
  if (auto r = core->bind(bind); !r) return unexpected(r.error());
  core->start();
  return Endpoint(std::make_shared<detail::EndpointRef>(std::move(core)));
}

}  // namespace

Task<Expected<Connection, TransportError>> Endpoint::accept() const {
  auto core = ref_->core;
  co_return co_await core->accept();
}

Task<Expected<Connection, TransportError>> Endpoint::connect(
    asio::ip::udp::endpoint addr, std::string server_name) const {
  auto core = ref_->core;
  co_return co_await core->connect(addr, std::move(server_name));
}

void Endpoint::close(std::string_view reason) const { ref_->core->close(reason); }

Expected<asio::ip::udp::endpoint, TransportError> Endpoint::local_addr() const {
  return ref_->core->local_addr();
}

Endpoint::Load Endpoint::load() const { return ref_->core->load(); }

Executor Endpoint::executor() const { return ref_->core->home(0); }

Expected<Endpoint, TransportError> create_server_endpoint(
    Runtime& runtime, asio::ip::udp::endpoint bind,
    const crypto::DeviceIdentity& identity,
    std::shared_ptr<crypto::PeerTrustStore> trust_store,
    std::shared_ptr<const TransportSettings> settings) {
  return make_endpoint(runtime, true, bind, identity, std::move(trust_store),
                       std::move(settings));
}

Expected<Endpoint, TransportError> create_client_endpoint(
    Runtime& runtime, const crypto::DeviceIdentity& identity,
    std::shared_ptr<crypto::PeerTrustStore> trust_store,
    std::shared_ptr<const TransportSettings> settings) {
  std::error_code ec;
  auto any = asio::ip::make_address("0.0.0.0", ec);
  if (ec) return unexpected(TransportError::quic_config("invalid bind addr"));
  return make_endpoint(runtime, false, {any, 0}, identity,
                       std::move(trust_store), std::move(settings));
}

Expected<asio::ip::udp::endpoint, TransportError> endpoint_local_addr(
    const Endpoint& e) {
  return e.local_addr();
}

void close_server_endpoint(const Endpoint& e) { e.close("server shutdown"); }
void close_client_endpoint(const Endpoint& e) { e.close("client shutdown"); }

}  // namespace core::quic
