// Loopback figures of the QUIC layer beside plain sockets, in one run:
// (a) one-way 1,136-byte datagrams per second, against a plain UDP pair;
// (b) 100 MB stream throughput, against a TCP loopback pair;
// (c) round trip of a 100 KB message on a stream (p50/p99), against TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/crypto/device_identity.h"
#include "core/crypto/peer_trust_store.h"
#include "core/quic/endpoint.h"

using namespace core::quic;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Measures plain sockets and QUIC one after another in a single process, so the measurements do
// not compete with each other for CPU. `main` sets up one QUIC connection with both ends on the
// same runtime and hands that pair to every QUIC measurement, while the plain measurements open
// and close sockets of their own. The socket side uses threads; the QUIC side uses coroutines, and
// a `near` flag chooses whether a task shares a worker with its connection. Because the connection
// is reused, a measurement has to end its reader or echo task before the next one starts.
constexpr std::size_t kDatagram = 1136;
constexpr int kDatagrams = 200'000;
// 100u << 20 is 104,857,600 bytes, while the throughput functions divide by 1e6, so the MB/s they
// return are decimal megabytes.
constexpr std::size_t kStreamBytes = 100u << 20;
constexpr std::size_t kMessage = 100u << 10;
constexpr int kRoundTrips = 300;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binds to port 0, so the kernel picks a free port; `a` comes back holding the real address, which
// a sender can use as its destination.
int bound_udp(sockaddr_in& a) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  // Asks for 4 MiB each way, so bursts from an unpaced sender have more room to queue; the kernel
  // may grant less.
  int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  return fd;
}

// Datagrams received per second, first to last arrival, plain UDP.
double plain_udp_rate() {
  sockaddr_in ra, sa;
  int rx = bound_udp(ra), tx = bound_udp(sa);
  std::atomic<int> got{0};
  Clock::time_point first, last;
  // UDP has no end of stream, so the receiver stops after 200 ms without a packet. That wait stays
  // out of the rate, because `last` is stamped at the final arrival. `first` and `last` are plain
  // variables: this thread alone writes them, and they are read only after the join.
  std::thread receiver([&] {
    std::vector<char> buf(2048);
    for (;;) {
      pollfd p{rx, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) break;
      if (::recv(rx, buf.data(), buf.size(), 0) > 0) {
        if (got++ == 0) first = Clock::now();
        last = Clock::now();
      }
    }
  });
  std::vector<char> pkt(kDatagram, 'x');
  // Sends without pacing or retry, so packets can be dropped when the receive buffer fills; the
  // rate counts arrivals, not sends.
  for (int i = 0; i < kDatagrams; ++i)
    ::sendto(tx, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&ra),
             sizeof ra);
  receiver.join();
  ::close(rx);
  ::close(tx);
  std::printf("  plain UDP: %d of %d arrived\n", got.load(), kDatagrams);
  return got / seconds(last - first);
}

// A connected TCP pair made on one thread. This works because the kernel completes the handshake
// into the listen backlog, so `connect` returns before `accept` is called. The object owns both
// sockets and closes them when it goes out of scope.
struct TcpPair {
  int a = -1, b = -1;
  TcpPair() {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(l, 1);
    socklen_t len = sizeof addr;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
    a = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    b = ::accept(l, nullptr, nullptr);
    ::close(l);
    // Turns off Nagle's algorithm, which could otherwise hold back the short tail of a message
    // until earlier data is acknowledged and so inflate the round trips.
    int one = 1;
    ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TcpPair() {
    ::close(a);
    ::close(b);
  }
};

// Loops because `recv` on a stream may return fewer bytes than asked for; one 100 KB message
// usually arrives in several pieces.
void read_full(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}
void write_full(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, 0);
    if (r <= 0) return;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

double tcp_throughput() {
  TcpPair t;
  std::vector<char> buf(1 << 20, 'y');
  auto start = Clock::now();
  std::thread reader([&] {
    std::vector<char> in(1 << 20);
    std::size_t left = kStreamBytes;
    while (left > 0) {
      ssize_t r = ::recv(t.b, in.data(), std::min(in.size(), left), 0);
      if (r <= 0) break;
      left -= static_cast<std::size_t>(r);
    }
  });
  for (std::size_t sent = 0; sent < kStreamBytes; sent += buf.size())
    write_full(t.a, buf.data(), buf.size());
  // The clock is read after the join, so the time runs until the last byte has been read, not
  // merely queued in the send buffer.
  reader.join();
  return kStreamBytes / seconds(Clock::now() - start) / 1e6;
}

std::vector<double> tcp_round_trips() {
  TcpPair t;
  std::thread echo([&] {
    std::vector<char> m(kMessage);
    // Both sides run the same fixed number of rounds, so the echo thread ends by itself and can be
    // joined while the sockets are still open.
    for (int i = 0; i < kRoundTrips; ++i) {
      read_full(t.b, m.data(), m.size());
      write_full(t.b, m.data(), m.size());
    }
  });
  std::vector<char> m(kMessage, 'z');
  std::vector<double> us;
  for (int i = 0; i < kRoundTrips; ++i) {
    auto s = Clock::now();
    write_full(t.a, m.data(), m.size());
    read_full(t.a, m.data(), m.size());
    us.push_back(seconds(Clock::now() - s) * 1e6);
  }
  echo.join();
  return us;
}

// Takes `v` by value so that sorting leaves the caller's samples in order. The index is rounded
// down: with 300 samples, p = 0.99 gives 0.99 * 299 = 296.01, so element 296 of the sorted values.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

// Atomic because the reader task updates these on a runtime worker while the main thread polls
// `got`.
struct DatagramCount {
  std::atomic<int> got{0};
  std::atomic<long long> first_ns{0}, last_ns{0};
};

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Clock::now().time_since_epoch())
      .count();
}

Task<void> count_datagrams(Connection c, std::shared_ptr<DatagramCount> n) {
  for (;;) {
    auto d = co_await c.read_datagram();
    if (!d) co_return;
    if (n->got.fetch_add(1) == 0) n->first_ns = now_ns();
    n->last_ns = now_ns();
  }
}

Task<int> send_datagrams(Connection tx) {
  // One immutable packet is shared by all sends, so the loop does not build a new payload each
  // time.
  auto pkt = std::make_shared<const std::vector<std::uint8_t>>(kDatagram, 'x');
  int refused = 0;
  // `i` advances only when a send is accepted, so `refused` counts retries rather than lost
  // datagrams. Sleeping with `co_await` frees the worker, which matters when the connection's own
  // work runs on that same worker.
  for (int i = 0; i < kDatagrams;) {
    if (tx.send_datagram(pkt)) {
      ++i;
    } else {
      ++refused;  // send buffer full: let the connection drain
      co_await sleep_for(20us);
    }
  }
  co_return refused;
}

// `near`: the sending task runs on the worker that handles the sending
// connection's packets; otherwise on another worker, sharing the connection
// with it across threads.
double quic_datagram_rate(Connection tx, Connection rx, Runtime& rt, bool near) {
  auto n = std::make_shared<DatagramCount>();
  auto reader = rt.spawn_near(rx.executor(), count_datagrams(rx, n));
  int refused = (near ? rt.spawn_near(tx.executor(), send_datagrams(tx))
                      : rt.spawn(send_datagrams(tx)))
                    .wait()
                    .value();
  // All sends have been accepted by now, but some may still be in flight. The loop ends once the
  // count has stayed the same for 200 ms; starting from -1 forces at least one such wait.
  for (int seen = -1; seen != n->got;) {
    seen = n->got;
    std::this_thread::sleep_for(200ms);
  }
  // The reader would otherwise keep waiting on `rx` and take datagrams from the next run on the
  // same connection.
  reader.cancel();
  (void)reader.wait();
  std::printf("  QUIC%s: %d of %d arrived (%d sends waited for room)\n",
              near ? "" : ", sender on another worker", n->got.load(),
              kDatagrams, refused);
  return n->got / ((n->last_ns - n->first_ns) / 1e9);
}

Task<double> quic_throughput(Connection a, Connection b) {
  auto bi = (co_await a.open_bi()).value();
  std::vector<std::uint8_t> buf(1 << 20, 'y');
  // The peer learns of a new QUIC stream only when something arrives on it, so one byte is written
  // before `accept_bi` is awaited. That byte belongs to the payload, which is why the writer
  // starts at `sent = 1` and the reader's total still has to equal `kStreamBytes`.
  auto start = Clock::now();
  (void)co_await bi.send.write_all(std::span(buf).first(1));
  auto in = (co_await b.accept_bi()).value();
  auto reader = [](RecvStream r) -> Task<std::size_t> {
    std::vector<std::uint8_t> m(1 << 20);
    std::size_t total = 0;
    for (;;) {
      auto n = co_await r.read_some(m);
      if (!n || *n == 0) break;
      total += *n;
    }
    co_return total;
  };
  using namespace asio::experimental::awaitable_operators;
  auto writer = [](SendStream s, std::vector<std::uint8_t> buf) -> Task<void> {
    for (std::size_t sent = 1; sent < kStreamBytes;) {
      std::size_t n = std::min(buf.size(), kStreamBytes - sent);
      if (!co_await s.write_all(std::span(buf).first(n))) break;
      sent += n;
    }
    (void)s.finish();
  };
  // Writer and reader run concurrently, because flow control can stall a writer whose data nobody
  // reads. The streams and the buffer are moved in as parameters, so each coroutine owns what it
  // uses.
  std::size_t total = co_await (writer(std::move(bi.send), std::move(buf)) &&
                                reader(std::move(in.recv)));
  double secs = seconds(Clock::now() - start);
  if (total != kStreamBytes) std::printf("  short read: %zu\n", total);
  co_return kStreamBytes / secs / 1e6;
}

// `near`: both ends' tasks run on the workers that handle their
// connections' packets, as the core's own per-connection tasks do.
Task<std::vector<double>> quic_round_trips(Connection a, Connection b,
                                           Runtime& rt, bool near) {
  auto bi = (co_await a.open_bi()).value();
  std::vector<std::uint8_t> m(kMessage, 'z');
  (void)co_await bi.send.write_all(std::span(m).first(1));
  auto in = (co_await b.accept_bi()).value();
  // Reads the opening byte first, so that every later read starts on a message boundary.
  auto echo_task = [](BiStream s) -> Task<void> {
    std::vector<std::uint8_t> one(1);
    (void)co_await s.recv.read_exact(one);
    std::vector<std::uint8_t> msg(kMessage);
    for (int i = 0; i < kRoundTrips; ++i) {
      if (!co_await s.recv.read_exact(msg)) co_return;
      if (!co_await s.send.write_all(msg)) co_return;
    }
  };
  // `near` places only the echo side; the caller places this coroutine itself, through
  // `spawn_near` or `spawn`.
  auto echo = near ? rt.spawn_near(b.executor(), echo_task(std::move(in)))
                   : rt.spawn(echo_task(std::move(in)));
  std::vector<double> us;
  for (int i = 0; i < kRoundTrips; ++i) {
    auto s = Clock::now();
    if (!co_await bi.send.write_all(m)) break;
    if (!co_await bi.recv.read_exact(m)) break;
    us.push_back(seconds(Clock::now() - s) * 1e6);
  }
  (void)co_await echo.join();
  co_return us;
}

}  // namespace

int main() {
  // Line buffering makes each result appear as soon as it is printed, even when output goes to a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Runtime rt;
  auto sid = core::crypto::generate_identity().value();
  auto cid = core::crypto::generate_identity().value();
  auto st = core::crypto::PeerTrustStore::create();
  auto ct = core::crypto::PeerTrustStore::create();
  // Each side pins the other's public key before the endpoints are created, so both know their
  // peer when the handshake starts.
  st->pin_peer_key(cid.public_key);
  ct->pin_peer_key(sid.public_key);
  asio::ip::udp::endpoint lo{asio::ip::make_address("127.0.0.1"), 0};
  auto srv = create_server_endpoint(rt, lo, sid, st).value();
  auto cli = create_client_endpoint(rt, cid, ct).value();
  // Accepting is spawned first, since `block_on` holds this thread until the connect has finished.
  auto acc = rt.spawn(srv.accept());
  auto c = rt.block_on(cli.connect(srv.local_addr().value(), "desktop.vantorelix.local")).value().value();
  auto s = acc.wait().value().value();

  std::printf("(a) one-way %zu-byte datagrams per second\n", kDatagram);
  const double udp = plain_udp_rate();
  const double quic = quic_datagram_rate(c, s, rt, true);
  const double quic_far = quic_datagram_rate(c, s, rt, false);
  std::printf("  plain UDP %.0f/s, QUIC %.0f/s, ratio %.2f (target >= 0.5)\n",
              udp, quic, quic / udp);
  std::printf("  QUIC, sender on another worker: %.0f/s, ratio %.2f\n",
              quic_far, quic_far / udp);

  std::printf("(b) stream throughput, %zu MB\n", kStreamBytes >> 20);
  const double tcp = tcp_throughput();
  const double qs = rt.spawn_near(c.executor(), quic_throughput(c, s)).wait().value();
  std::printf("  TCP %.0f MB/s, QUIC %.0f MB/s, ratio %.2f (rtt %lld us)\n",
              tcp, qs, qs / tcp,
              static_cast<long long>(c.rtt().count() / 1000));

  std::printf("(c) round trip of a %zu KB message, %d times\n",
              kMessage >> 10, kRoundTrips);
  auto tr = tcp_round_trips();
  auto qr =
      rt.spawn_near(c.executor(), quic_round_trips(c, s, rt, true)).wait().value();
  auto far = rt.spawn(quic_round_trips(c, s, rt, false)).wait().value();
  std::printf("  TCP  p50 %.0f us, p99 %.0f us\n", percentile(tr, .5),
              percentile(tr, .99));
  std::printf("  QUIC p50 %.0f us, p99 %.0f us (target p99 < 1000 us), "
              "p99 ratio %.2f\n",
              percentile(qr, .5), percentile(qr, .99),
              percentile(qr, .99) / percentile(tr, .99));
  std::printf("  QUIC, tasks on other workers than their connections: "
              "p50 %.0f us, p99 %.0f us\n",
              percentile(far, .5), percentile(far, .99));
  close_client_endpoint(cli);
  close_server_endpoint(srv);
  return 0;
}
