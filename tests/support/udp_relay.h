// A UDP relay on loopback between one client and one server, for the tests
// and benches that need a bad link where the kernel may have no netem: it
// drops packets by a seeded generator, reorders and duplicates them,
// swallows all of them while told to (or from a point it is told of), and
// moves the address and port it forwards the client's packets from, as a
// phone whose address changes. Runs on its own thread.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace vx_test {

class UdpRelay {
 public:
  struct Faults {
    double drop = 0;       // chance a packet is lost, either way
    double duplicate = 0;  // chance it is sent twice
    double reorder = 0;    // chance it is held back behind the next one
  };
  // Forwards between a client that sends to addr() and `server`, sending
  // to the server from `source`.
  UdpRelay(asio::ip::udp::endpoint server, Faults f, std::uint32_t seed,
           asio::ip::address_v4 source = asio::ip::address_v4::loopback())
      : server_(to_sockaddr({server.address().to_v4(), server.port()})),
        faults_(f),
        rng_(seed) {
    down_ = open_socket(asio::ip::address_v4::loopback());
    up_ = open_socket(source);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpRelay() {
    stop_ = true;
    thread_.join();
    ::close(down_);
    ::close(up_);
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // Where the client sends.
  asio::ip::udp::endpoint addr() const { return local_of(down_); }
  // Where the server sees the client's packets come from.
  asio::ip::udp::endpoint source() const {
    return local_of(up_.load());
  }

  // Turning it off first drops what arrived while it was on: a packet still
  // waiting in the relay's sockets (its thread may not have run meanwhile)
  // must not get through afterwards.
  void blackhole(bool on) {
    if (on) {
      blackhole_ = true;
      return;
    }
    reopen_ = true;
    while (reopen_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Forwards only the first `n` client packets, then swallows the rest; a
  // negative `n` forwards all again.
  void limit_client_packets(int n) { client_budget_ = n; }
  // Forwards the client's packets up to its first Initial that carries a
  // token (its answer to a Retry), then swallows the rest until
  // limit_client_packets() says otherwise: the server never hears how its
  // flight went.
  void swallow_client_after_token() { until_token_ = true; }
  // Forwards of each client datagram only an Initial packet at its front,
  // padded back to the datagram's length, and swallows the datagrams that
  // start otherwise: the server hears the client acknowledge its flight
  // but never gets the client's Handshake packets.
  void initials_only_from_client(bool on) { initials_only_ = on; }
  // Holds the server's packets from now on, or lets the held ones go in
  // order and forwards the rest again.
  void hold_server_packets(bool on) {
    if (on) {
      hold_ = true;
      return;
    }
    release_ = true;
    while (release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Forwards `n` more of the server's packets, then swallows everything
  // both ways until blackhole(false): a link that goes dark right after
  // the server's first answer.
  void dark_after_server_packets(int n) { server_budget_ = n; }
  bool dark() const { return blackhole_; }
  // Client packets forwarded so far.
  int client_packets() const { return client_forwarded_; }
  // From now on loses each packet with chance `p`.
  void set_drop(double p) { drop_ = p; }
  // From now on forwards the client's packets from `source` and a fresh
  // port; the old address is gone, and what the server sends there is lost.
  void move_source(asio::ip::address_v4 source) {
    const int fd = open_socket(source);
    const int old = up_.exchange(fd);
    moved_ = old;
    while (moved_ >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  // A packet on its way: whether it leaves toward the server, and to where.
  struct Held {
    std::vector<std::uint8_t> bytes;
    bool up;
    sockaddr_in to;
  };

  // A QUIC variable-length integer at `at`, which moves past it; false when
  // it does not fit.
  static bool varint(std::span<const std::uint8_t> p, std::size_t& at,
                     std::uint64_t& v) {
    if (at >= p.size()) return false;
    const std::size_t len = std::size_t{1} << (p[at] >> 6);
    if (at + len > p.size()) return false;
    v = p[at] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | p[at + i];
    at += len;
    return true;
  }
  // Where the token length of the QUIC v1 Initial at the front of `p`
  // stands, past the two connection IDs; 0 when `p` starts with no Initial.
  // Its first byte is the long form and type 0; the fixed bit is left out,
  // since a peer may grease it once it knows it may.
  static std::size_t token_length_at(std::span<const std::uint8_t> p) {
    if (p.size() < 7 || (p[0] & 0xb0) != 0x80) return 0;
    std::size_t at = 5;
    for (int id = 0; id < 2; ++id) {
      if (at >= p.size()) return 0;
      at += 1 + p[at];
    }
    return at < p.size() ? at : 0;
  }
  // Where the QUIC v1 Initial at the front of `p` ends; 0 when there is none.
  static std::size_t initial_end(std::span<const std::uint8_t> p) {
    std::size_t at = token_length_at(p);
    std::uint64_t token = 0, length = 0;
    if (at == 0 || !varint(p, at, token) || at + token > p.size()) return 0;
    at += token;
    if (!varint(p, at, length) || at + length > p.size()) return 0;
    return at + length;
  }
  // A QUIC v1 Initial whose token is not empty.
  static bool carries_token(std::span<const std::uint8_t> p) {
    const std::size_t at = token_length_at(p);
    return at != 0 && p[at] != 0;  // a token length of 0 is one byte
  }

  static sockaddr_in to_sockaddr(const asio::ip::udp::endpoint& e) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(e.port());
    a.sin_addr.s_addr = htonl(e.address().to_v4().to_uint());
    return a;
  }
  static int open_socket(asio::ip::address_v4 at) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Bursts of media must not overflow the small default buffers.
    const int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    const sockaddr_in a = to_sockaddr({at, 0});
    ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    return fd;
  }
  static asio::ip::udp::endpoint local_of(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return {asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port)};
  }

  void run() {
    std::vector<std::uint8_t> buf(65536);
    sockaddr_in client{};
    bool have_client = false;
    std::deque<Held> held;
    std::uniform_real_distribution<double> u(0, 1);
    std::deque<std::vector<std::uint8_t>> server_held;
    while (!stop_) {
      if (const int old = moved_; old >= 0) {
        ::close(old);
        held.clear();
        moved_ = -1;
      }
      const int up = up_;
      if (release_) {
        hold_ = false;
        for (auto& b : server_held) send({std::move(b), false, client}, up);
        server_held.clear();
        release_ = false;
      }
      if (reopen_) {
        for (int fd : {down_, up})
          while (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) {
          }
        held.clear();
        blackhole_ = false;
        reopen_ = false;
      }
      pollfd p[2] = {{down_, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(p, 2, 5) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if (!(p[side].revents & POLLIN)) continue;
        const bool from_server = side == 1;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(p[side].fd, buf.data(), buf.size(),
                                     MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        if (!from_server) {
          client = from;
          have_client = true;
          const int budget = client_budget_;
          if (budget == 0) continue;
          if (budget > 0) client_budget_ = budget - 1;
          if (until_token_ && carries_token({buf.data(), static_cast<std::size_t>(n)})) {
            until_token_ = false;
            client_budget_ = 0;
          }
          if (initials_only_) {
            const std::size_t end =
                initial_end({buf.data(), static_cast<std::size_t>(n)});
            if (end == 0) continue;
            std::fill(buf.begin() + static_cast<std::ptrdiff_t>(end),
                      buf.begin() + n, 0);
          }
        }
        if (!have_client || blackhole_) continue;
        if (from_server && server_budget_ >= 0) {
          if (server_budget_ == 0) {
            blackhole_ = true;
            server_budget_ = -1;
            continue;
          }
          if (--server_budget_ == 0) {
            blackhole_ = true;
            server_budget_ = -1;
          }
        }
        if (from_server && hold_) {
          server_held.emplace_back(buf.begin(), buf.begin() + n);
          continue;
        }
        if (!from_server) ++client_forwarded_;
        if (u(rng_) < drop_) continue;
        Held h{std::vector<std::uint8_t>(buf.begin(), buf.begin() + n),
               !from_server, from_server ? client : server_};
        if (u(rng_) < faults_.reorder && held.size() < 4) {
          held.push_back(std::move(h));
          continue;
        }
        send(h, up);
        if (u(rng_) < faults_.duplicate) send(h, up);
        while (!held.empty()) {
          send(held.front(), up);
          held.pop_front();
        }
      }
    }
  }
  void send(const Held& h, int up) const {
    ::sendto(h.up ? up : down_, h.bytes.data(), h.bytes.size(), 0,
             reinterpret_cast<const sockaddr*>(&h.to), sizeof h.to);
  }

  const sockaddr_in server_;
  const Faults faults_;
  std::mt19937 rng_;
  int down_ = -1;
  std::atomic<int> up_{-1};
  std::atomic<int> moved_{-1};  // a socket the thread closes, once moved
  std::atomic<double> drop_{faults_.drop};
  std::atomic<bool> stop_{false}, blackhole_{false}, reopen_{false};
  std::atomic<int> client_budget_{-1}, server_budget_{-1};
  std::atomic<bool> hold_{false}, release_{false}, until_token_{false},
      initials_only_{false};
  std::atomic<int> client_forwarded_{0};
  std::thread thread_;
};

}  // namespace vx_test
