/*
 * Times simulated video frames over a QUIC connection whose two ends live in one process.
 * `link_times` builds the connection, starts `raw_reader` on the accepting end and then sends one
 * batch of datagrams per round. The first four bytes of each datagram carry the round number; the
 * reader counts arrivals per round and stamps the completion time into `done`, which the sending
 * loop polls. Both stamps come from the same steady clock, so their difference is the one-way
 * time.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/raw_link.h"
#include "core/crypto/device_identity.h"
#include "core/crypto/peer_trust_store.h"
#include "core/quic/endpoint.h"
#include "core/service/sender_connection.h"

namespace raw_link {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

core::quic::Task<void> raw_reader(core::quic::Connection conn,
                                  std::shared_ptr<std::vector<std::atomic<long long>>> done,
                                  std::shared_ptr<const std::vector<std::size_t>> per_round) {
  std::vector<std::size_t> seen(done->size());
  for (;;) {
    auto d = co_await conn.read_datagram();
    if (!d) co_return;
    std::uint32_t round = 0;
    // The number comes out of the datagram, so its length and range are checked before it is used
    // as an index.
    if (d->size() < sizeof round) continue;
    std::memcpy(&round, d->data(), sizeof round);
    if (round >= seen.size()) continue;
    // Equality makes the stamp happen once, on the datagram that completes the round.
    if (++seen[round] == (*per_round)[round]) (*done)[round] = now_ns();
  }
}

}  // namespace

// Results are appended to `one_way_ms` and added to `failed`; neither is reset here. `frames` must
// not be empty and `fps` must not be zero, since both act as divisors.
bool link_times(const std::vector<std::size_t>& frames, unsigned fps, int rounds,
                std::vector<double>& one_way_ms, int& failed) {
  core::quic::Runtime runtime(2);
  auto server_id = core::crypto::generate_identity();
  auto client_id = core::crypto::generate_identity();
  auto server_trust = core::crypto::PeerTrustStore::create();
  auto client_trust = core::crypto::PeerTrustStore::create();
  server_trust->pin_peer_key(client_id->public_key);
  client_trust->pin_peer_key(server_id->public_key);
  auto server = core::quic::create_server_endpoint(runtime, {asio::ip::address_v4::loopback(), 0},
                                                   *server_id, server_trust);
  auto client = core::quic::create_client_endpoint(runtime, *client_id, client_trust);
  if (!server || !client) return false;
  auto accepted = runtime.spawn(server->accept());
  auto conn = runtime.block_on(
      client->connect(*server->local_addr(), std::string(core::service::DESKTOP_SERVER_NAME)));
  if (!conn || !*conn) return false;
  auto peer = accepted.wait();
  if (!peer || !*peer) return false;
  const std::size_t size = std::min<std::size_t>(1136, (*conn)->max_datagram_size());
  auto per_round = std::make_shared<std::vector<std::size_t>>(rounds);
  // Rounds up to whole datagrams, and each is sent at full size: 100,000 bytes at 1,136 each
  // become 89 datagrams, or 101,104 bytes.
  for (int r = 0; r < rounds; ++r)
    (*per_round)[r] = (frames[r % frames.size()] + size - 1) / size;
  // Entries start at zero, which means the round is not complete yet.
  auto done = std::make_shared<std::vector<std::atomic<long long>>>(rounds);
  auto reader = runtime.spawn_near((**peer).executor(), raw_reader(**peer, done, per_round));
  const auto start = Clock::now();
  for (std::uint32_t round = 0; round < static_cast<std::uint32_t>(rounds); ++round) {
    // Deadlines are counted from `start`, so delays do not add up; a round that is already late
    // goes out at once.
    std::this_thread::sleep_until(start + std::chrono::nanoseconds(1'000'000'000 / fps) * round);
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> batch;
    for (std::size_t i = 0; i < (*per_round)[round]; ++i) {
      auto d = std::make_shared<std::vector<std::uint8_t>>(size, 0x5A);
      std::memcpy(d->data(), &round, sizeof round);
      batch.push_back(std::move(d));
    }
    // Stamped after the batch is built, so allocating and filling it is not timed.
    const long long t0 = now_ns();
    // A partly accepted batch can never reach its count, so the round fails without waiting.
    // Stragglers carry their own round number and do not disturb later rounds.
    if ((*conn)->send_datagrams(batch) != batch.size()) {
      ++failed;
      continue;
    }
    const auto until = Clock::now() + 1s;
    while ((*done)[round] == 0 && Clock::now() < until) std::this_thread::sleep_for(50us);
    // This is the reader's own stamp, so the 50 us polling step does not enter the result.
    const long long t1 = (*done)[round];
    if (t1 == 0) {
      ++failed;
      continue;
    }
    one_way_ms.push_back(static_cast<double>(t1 - t0) / 1e6);
  }
  reader.cancel();
  (void)reader.wait();
  core::quic::close_client_endpoint(*client);
  core::quic::close_server_endpoint(*server);
  return true;
}

}  // namespace raw_link
