#include "core/quic/handshake_policy.h"

#include <chrono>
#include <string_view>

namespace core::quic::detail {

namespace {

std::uint64_t ns(std::chrono::nanoseconds d) {
  return d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
}

std::uint64_t before(std::uint64_t now, std::uint64_t d) {
  return now > d ? now - d : 0;
}

// Each proven attempt adds at most one entry to each table, so dropping up
// to a few of the oldest at each keeps pace without walking any table.
constexpr std::size_t EXPIRE_STEPS = 4;

}  // namespace

std::size_t AttemptKeyHash::operator()(const AttemptKey& k) const {
  return std::hash<std::string_view>{}(
      {reinterpret_cast<const char*>(k.bytes.data()), k.len});
}

HandshakePolicy::HandshakePolicy(
    std::shared_ptr<const TransportSettings> settings)
    : settings_(std::move(settings)),
      after_flood_(settings_->retry_threshold) {
  const TransportSettings& t = *settings_;
  const std::size_t places = t.max_half_open;
  // Every place and every address holding one is made here: a flood moves
  // handshakes through them without a single allocation.
  slots_.resize(places);
  sources_.resize(places);
  for (std::size_t i = places; i-- > 0;) {
    free_slots_.push_back(static_cast<std::uint32_t>(i));
    free_sources_.push_back(static_cast<std::uint32_t>(i));
  }
  source_index_.reserve(places);
  buckets_.resize(std::min(t.max_half_open_per_source, places) + 1);
  total_credit_.left = static_cast<double>(t.proven_handshake_total_burst);
}

HandshakePolicy::Verdict HandshakePolicy::first_packet(const Address& source,
                                                       std::uint64_t now) {
  const TransportSettings& t = *settings_;
  const std::uint32_t s = source_of(source);
  const std::size_t held = s == NONE ? 0 : sources_[s].count;
  Verdict v{Verdict::Kind::Retry};
  if (in_progress_ < t.retry_threshold && in_progress_ < t.max_half_open &&
      held < t.max_half_open_per_source)
    v = admit(source, now, ns(t.handshake_timeout), 0);
  v.trim = trim_due(now);
  return v;
}

HandshakePolicy::Verdict HandshakePolicy::answered_retry(
    const Address& source, const AttemptKey& attempt, std::size_t digest,
    std::uint64_t now) {
  Verdict v = decide_answered(source, attempt, digest, now);
  v.trim = trim_due(now);
  return v;
}

HandshakePolicy::Verdict HandshakePolicy::decide_answered(
    const Address& source, const AttemptKey& attempt, std::size_t digest,
    std::uint64_t now) {
  const TransportSettings& t = *settings_;
  expire(now, EXPIRE_STEPS);
  if (std::size_t* opened = spent_.find(attempt)) {
    // A copy of the datagram that opened its handshake gains nothing. Its
    // client's own repeat means the handshake is gone for it (timed out,
    // or gave way and the close was lost): it is told to start again.
    if (*opened == digest) return {Verdict::Kind::Drop};
    *opened = digest;
    return {Verdict::Kind::Refuse};
  }
  Refused* refused = refused_.find(attempt);
  if (refused && refused->digest == digest) return {Verdict::Kind::Drop};

  const auto burst = static_cast<double>(t.proven_handshake_burst);
  const auto rate = static_cast<double>(t.proven_handshakes_per_second);
  const auto total_burst = static_cast<double>(t.proven_handshake_total_burst);
  const auto total_rate =
      static_cast<double>(t.proven_handshakes_total_per_second);
  const Credit* mine = source_credit_.find(source);
  const bool reserved = finished_.find(source) != nullptr;
  bool room = (!mine || mine->has(burst, rate, now)) &&
              total_credit_.has(total_burst, total_rate, now,
                                reserved ? 0 : total_burst / 2);
  Tag evicted = 0;
  if (room) {
    const std::uint32_t s = source_of(source);
    const bool source_full =
        (s == NONE ? 0 : sources_[s].count) >= t.max_half_open_per_source;
    if (source_full || in_progress_ >= t.max_half_open) {
      const std::uint32_t v = victim(s, source_full, now);
      if (v == NONE) {
        room = false;
      } else {
        evicted = slots_[v].tag;
        drop_place(v);
      }
    }
  }
  const std::size_t cap = 64 * std::max<std::size_t>(t.max_half_open, 1);
  if (!room) {
    // Its client's repeats come within a probe timeout each, further apart
    // each time; past the patience a fresh attempt repeats soonest again.
    if (refused && now - refused->since >= ns(t.attempt_patience)) {
      refused_.erase(attempt);
      return {Verdict::Kind::Refuse};
    }
    bool made = false;
    Refused& r = refused_.touch(attempt, now, &made);
    if (made) r.since = now;
    r.digest = digest;
    while (refused_.size() > cap) refused_.drop_oldest();
    return {Verdict::Kind::Drop};
  }
  bool made = false;
  Credit& credit = source_credit_.touch(source, now, &made);
  if (made) credit = {burst, now};
  credit.take(burst, rate, now);
  total_credit_.take(total_burst, total_rate, now);
  if (refused) refused_.erase(attempt);
  spent_.touch(attempt, now) = digest;
  while (spent_.size() > cap) spent_.drop_oldest();
  return admit(source, now, ns(t.busy_handshake_timeout), evicted);
}

HandshakePolicy::Verdict HandshakePolicy::admit(const Address& source,
                                                std::uint64_t now,
                                                std::uint64_t timeout_ns,
                                                Tag evicted) {
  after_flood_.starting(in_progress_);
  std::uint32_t s = source_of(source);
  if (s == NONE) {
    s = free_sources_.back();
    free_sources_.pop_back();
    sources_[s] = Source{source};
    source_index_.emplace(source, s);
  } else {
    bucket_out(s);
  }
  Source& src = sources_[s];
  const std::uint32_t p = free_slots_.back();
  free_slots_.pop_back();
  slots_[p] = Slot{s, now, 0, newest_, NONE, src.last, NONE};
  if (newest_ != NONE)
    slots_[newest_].next = p;
  else
    oldest_ = p;
  newest_ = p;
  if (src.last != NONE)
    slots_[src.last].snext = p;
  else
    src.first = p;
  src.last = p;
  ++src.count;
  bucket_in(s);
  ++in_progress_;
  return {Verdict::Kind::Admit, p, evicted, timeout_ns};
}

std::uint32_t HandshakePolicy::victim(std::uint32_t source, bool source_full,
                                      std::uint64_t now) const {
  if (source_full) {
    if (source == NONE) return NONE;  // an address may hold none
    const std::uint32_t p = sources_[source].first;
    return may_give_way(p, now) ? p : NONE;
  }
  // The oldest of the address holding the most, so a flood from many
  // addresses pushes out its own before a phone's; else the oldest of all.
  if (top_ > 0) {
    const std::uint32_t p = sources_[buckets_[top_].first].first;
    if (may_give_way(p, now)) return p;
  }
  return oldest_ != NONE && may_give_way(oldest_, now) ? oldest_ : NONE;
}

bool HandshakePolicy::may_give_way(std::uint32_t place,
                                   std::uint64_t now) const {
  const Slot& s = slots_[place];
  return s.tag != 0 &&
         now - s.started >= ns(settings_->handshake_answer_time);
}

void HandshakePolicy::settle(Place place, Tag tag) { slots_[place].tag = tag; }

void HandshakePolicy::give_back(Place place) { drop_place(place); }

bool HandshakePolicy::ended(Place place, bool completed, std::uint64_t now) {
  if (completed) {
    finished_.touch(sources_[slots_[place].source].address, now);
    while (finished_.size() > 16 * std::max<std::size_t>(settings_->max_half_open, 1))
      finished_.drop_oldest();
  }
  drop_place(place);
  after_flood_.ended();
  return trim_due(now);
}

bool HandshakePolicy::trim_due(std::uint64_t now) {
  if (!after_flood_.trim_due(in_progress_, now)) return false;
  // What the flood left in the tables goes first, so their pools can go
  // back with the heap.
  expire(now, SIZE_MAX);
  return true;
}

void HandshakePolicy::drop_place(std::uint32_t p) {
  Slot& sl = slots_[p];
  const std::uint32_t s = sl.source;
  Source& src = sources_[s];
  (sl.prev != NONE ? slots_[sl.prev].next : oldest_) = sl.next;
  (sl.next != NONE ? slots_[sl.next].prev : newest_) = sl.prev;
  (sl.sprev != NONE ? slots_[sl.sprev].snext : src.first) = sl.snext;
  (sl.snext != NONE ? slots_[sl.snext].sprev : src.last) = sl.sprev;
  bucket_out(s);
  if (--src.count == 0) {
    source_index_.erase(src.address);
    src = Source{};
    free_sources_.push_back(s);
  } else {
    bucket_in(s);
  }
  sl = Slot{};
  free_slots_.push_back(p);
  --in_progress_;
}

void HandshakePolicy::bucket_out(std::uint32_t s) {
  Source& src = sources_[s];
  Bucket& b = buckets_[src.count];
  (src.bprev != NONE ? sources_[src.bprev].bnext : b.first) = src.bnext;
  (src.bnext != NONE ? sources_[src.bnext].bprev : b.last) = src.bprev;
  src.bprev = src.bnext = NONE;
  while (top_ > 0 && buckets_[top_].first == NONE) --top_;
}

void HandshakePolicy::bucket_in(std::uint32_t s) {
  Source& src = sources_[s];
  Bucket& b = buckets_[src.count];
  src.bprev = b.last;
  src.bnext = NONE;
  (b.last != NONE ? sources_[b.last].bnext : b.first) = s;
  b.last = s;
  top_ = std::max(top_, src.count);
}

std::uint32_t HandshakePolicy::source_of(const Address& a) const {
  const auto it = source_index_.find(a);
  return it == source_index_.end() ? NONE : it->second;
}

void HandshakePolicy::expire(std::uint64_t now, std::size_t steps) {
  const TransportSettings& t = *settings_;
  // An address unused for the time its burst takes to refill is back at
  // its whole burst.
  if (t.proven_handshakes_per_second > 0)
    source_credit_.expire(
        before(now, 1'000'000'000ull * t.proven_handshake_burst /
                        t.proven_handshakes_per_second),
        steps);
  // Past its lifetime a token is refused by its check.
  spent_.expire(before(now, ns(t.retry_token_lifetime)), steps);
  // A client waits at most a few probe timeouts between its repeats; one
  // quiet for longer starts its patience again.
  refused_.expire(before(now, 3 * ns(t.attempt_patience)), steps);
}

}  // namespace core::quic::detail
