// Which clients a server endpoint starts handshakes for, and in whose
// place. Time and the client's address go in, a verdict comes out; the
// endpoint carries it out, so the rules read in one place and are tested
// without sockets.
//
// Each piece of evidence earns what it costs the client, against what the
// server spends on it:
// - A datagram, which anyone can send from any address: below the Retry
//   threshold a place (one round trip saved on a quiet receiver), above it
//   a Retry (one small packet, no state).
// - An answer to our Retry, which proves the address receives and costs
//   its sender a ClientHello: a claim on the proven credit (per address and
//   in all) and, with credit, a place. Admitting costs us a TLS handshake,
//   the most we spend on a stranger; the credit bounds that work.
// - A finished handshake from the address, which cost its client a key
//   exchange, a certificate and a signature, as much as ours: the address's
//   later attempts may use the reserve of the total credit.
// - Repeats and copies of a packet, acknowledgements of our flight at any
//   level: nothing. Each costs a datagram and less work than we did.
// At a cap the oldest handshake gives way, of the address holding the most,
// but never one younger than a client's answer time: whoever holds a young
// handshake has had no time to answer yet. An attempt we invited with a
// Retry and could not admit is left to its client's repeats for a while,
// then told to start again, so its client redials at once instead of
// waiting out its time-out; one Retry per attempt, as a client expects.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>

#include "core/quic/after_flood.h"
#include "core/quic/recent_table.h"
#include "core/quic/transport_settings.h"

namespace core::quic::detail {

// A connection ID as a key: the one our Retry chose names its attempt.
struct AttemptKey {
  std::array<std::uint8_t, 20> bytes{};
  std::size_t len = 0;
  AttemptKey() = default;
  explicit AttemptKey(std::span<const std::uint8_t> id)
      : len(std::min(id.size(), bytes.size())) {
    std::copy_n(id.begin(), len, bytes.begin());
  }
  bool operator==(const AttemptKey& o) const {
    return len == o.len &&
           std::equal(bytes.begin(), bytes.begin() + len, o.bytes.begin());
  }
};
struct AttemptKeyHash {
  std::size_t operator()(const AttemptKey& k) const;
};

class HandshakePolicy {
 public:
  using Address = asio::ip::address;
  // The endpoint's name for the handshake in a place; never 0.
  using Tag = std::uintptr_t;
  using Place = std::uint32_t;

  struct Verdict {
    enum class Kind {
      Admit,   // start the handshake in `place`, ending `evicted` first
      Retry,   // answer with a Retry
      Drop,    // nothing: a copy, or a repeat its client sends again soon
      Refuse,  // tell the client to start again (CONNECTION_REFUSED)
    };
    Kind kind = Kind::Drop;
    Place place = 0;
    Tag evicted = 0;
    // How long the handshake may take.
    std::uint64_t timeout_ns = 0;
    // The heap should be given back now (whatever the kind).
    bool trim = false;
  };

  explicit HandshakePolicy(std::shared_ptr<const TransportSettings> settings);
  HandshakePolicy(const HandshakePolicy&) = delete;
  HandshakePolicy& operator=(const HandshakePolicy&) = delete;

  // A client's first Initial without a token.
  Verdict first_packet(const Address& source, std::uint64_t now);
  // A client's Initial with a valid token of our Retry: `attempt` is the ID
  // the Retry was sent to, `digest` one of the whole datagram.
  Verdict answered_retry(const Address& source, const AttemptKey& attempt,
                         std::size_t digest, std::uint64_t now);
  // The handshake admitted to `place` is `tag` from now on; until then it
  // cannot give way.
  void settle(Place place, Tag tag);
  // The place was not used after all.
  void give_back(Place place);
  // The handshake in `place` ended, `completed` or not. True when the heap
  // should be given back now.
  bool ended(Place place, bool completed, std::uint64_t now);

  std::size_t in_progress() const { return in_progress_; }

  // Credit at `rate` a second, `burst` at most.
  struct Credit {
    double left = 0;
    std::uint64_t filled_at = 0;
    double refilled(double burst, double rate, std::uint64_t now) const {
      if (now <= filled_at) return left;
      return std::min(burst,
                      left + static_cast<double>(now - filled_at) / 1e9 * rate);
    }
    // Whether one can be taken at `now` leaving `keep`.
    bool has(double burst, double rate, std::uint64_t now, double keep = 0) const {
      return refilled(burst, rate, now) >= keep + 1;
    }
    void take(double burst, double rate, std::uint64_t now) {
      left = refilled(burst, rate, now) - 1;
      filled_at = std::max(filled_at, now);
    }
  };

 private:
  static constexpr std::uint32_t NONE = UINT32_MAX;
  struct Slot {  // a place
    std::uint32_t source = NONE;
    std::uint64_t started = 0;
    Tag tag = 0;
    std::uint32_t prev = NONE, next = NONE;    // all places, oldest first
    std::uint32_t sprev = NONE, snext = NONE;  // its source's, oldest first
  };
  struct Source {  // an address holding places
    Address address;
    std::uint32_t count = 0;
    std::uint32_t first = NONE, last = NONE;   // its places
    std::uint32_t bprev = NONE, bnext = NONE;  // in its count's bucket
  };
  struct Bucket {  // sources holding the same count, in order of arrival
    std::uint32_t first = NONE, last = NONE;
  };
  struct Refused {
    std::uint64_t since = 0;  // first refused
    std::size_t digest = 0;   // of the datagram last refused
  };

  // answered_retry's verdict but for `trim`.
  Verdict decide_answered(const Address& source, const AttemptKey& attempt,
                          std::size_t digest, std::uint64_t now);
  Verdict admit(const Address& source, std::uint64_t now,
                std::uint64_t timeout_ns, Tag evicted);
  // The handshake that gives way for a proven attempt from `source`, or 0
  // when none may; `source_full` when its own address is at its cap.
  std::uint32_t victim(std::uint32_t source, bool source_full,
                       std::uint64_t now) const;
  bool may_give_way(std::uint32_t place, std::uint64_t now) const;
  bool trim_due(std::uint64_t now);
  void drop_place(std::uint32_t place);
  void bucket_out(std::uint32_t source);
  void bucket_in(std::uint32_t source);
  std::uint32_t source_of(const Address& a) const;
  void expire(std::uint64_t now, std::size_t steps);

  std::shared_ptr<const TransportSettings> settings_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::uint32_t oldest_ = NONE, newest_ = NONE;
  std::vector<Source> sources_;
  std::vector<std::uint32_t> free_sources_;
  std::pmr::unsynchronized_pool_resource source_pool_;
  std::pmr::unordered_map<Address, std::uint32_t> source_index_{&source_pool_};
  std::vector<Bucket> buckets_;  // by count; 0 unused
  std::uint32_t top_ = 0;        // the highest count held
  std::size_t in_progress_ = 0;

  RecentTable<Address, Credit> source_credit_;
  Credit total_credit_;
  // Addresses whose handshake finished: theirs may use the reserve.
  RecentTable<Address, bool> finished_;
  // Attempts that opened a handshake, and the digest of the datagram that
  // did; until their token expires.
  RecentTable<AttemptKey, std::size_t, AttemptKeyHash> spent_;
  // Attempts refused for want of credit or a place, while their clients
  // repeat.
  RecentTable<AttemptKey, Refused, AttemptKeyHash> refused_;
  AfterFlood after_flood_;
};

}  // namespace core::quic::detail
