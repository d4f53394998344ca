/*
 * Keeps a bounded list of connections in arrival order under one mutex and hands each newcomer a
 * ticket made of a pointer to the set and an id. Through the ticket a phone's first message is
 * marked or its place given back, both by looking the id up under the lock. Ids rise and are not
 * reused, so a ticket whose entry was evicted finds no match. The set must outlive its tickets.
 */
#include "core/service/unadmitted_phones.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/service/phone_admission.h"

namespace core::service {

UnadmittedPhones::Ticket& UnadmittedPhones::Ticket::operator=(
    Ticket&& o) noexcept {
  if (this != &o) {
    // Gives back the place held so far; without this its entry would stay counted.
    leave();
    set_ = std::exchange(o.set_, nullptr);
    id_ = o.id_;
  }
  return *this;
}

void UnadmittedPhones::Ticket::spoke() {
  if (set_) set_->mark_spoke(id_);
}

void UnadmittedPhones::Ticket::leave() {
  if (auto* set = std::exchange(set_, nullptr)) set->remove(id_);
}

UnadmittedPhones::Ticket UnadmittedPhones::enter(
    const quic::Connection& connection) {
  std::optional<quic::Connection> evicted;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    entries_.push_back({id, connection, false});
    if (entries_.size() > cap_) {
      // With a cap of 2 and A (spoken), B, C entered in that order, B goes.
      auto silent = std::find_if(entries_.begin(), entries_.end(),
                                 [](const Entry& e) { return !e.spoke; });
      // The new one has not spoken either, so there is always one.
      evicted = std::move(silent->connection);
      entries_.erase(silent);
    }
  }
  // Its own task sees the close and ends; its ticket then finds nothing.
  if (evicted) quic::close_connection(*evicted, CLOSE_EXPECTED_PAIR_REQUEST);
  return Ticket(this, id);
}

std::size_t UnadmittedPhones::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void UnadmittedPhones::mark_spoke(std::uint64_t id) {
  std::lock_guard lock(mu_);
  for (auto& e : entries_)
    if (e.id == id) e.spoke = true;
}

void UnadmittedPhones::remove(std::uint64_t id) {
  std::optional<quic::Connection> gone;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [id](const Entry& e) { return e.id == id; });
    if (it == entries_.end()) return;
    gone = std::move(it->connection);
    entries_.erase(it);
  }
  // The handle goes with no lock held.
}

}  // namespace core::service
