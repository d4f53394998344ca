// Phones whose connection is up but whose admission is not decided yet. A
// peer with a throwaway certificate gets this far with no more than a
// handshake, so their number is bounded: the oldest that has not spoken is
// let go first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "core/quic/connection.h"

namespace core::service {

class UnadmittedPhones {
 public:
  explicit UnadmittedPhones(std::size_t cap) : cap_(cap) {}

  // One phone's place; leaves on destruction.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(UnadmittedPhones* set, std::uint64_t id) : set_(set), id_(id) {}
    Ticket(Ticket&& o) noexcept : set_(o.set_), id_(o.id_) { o.set_ = nullptr; }
    Ticket& operator=(Ticket&& o) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { leave(); }
    // The phone sent its first message: it is no longer the first to go.
    void spoke();
    // Its admission is decided.
    void leave();

   private:
    UnadmittedPhones* set_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Counts `connection` in. When that makes more than the cap, the oldest
  // connection that has not sent its first message is closed with
  // "expected pair request" (the new one, if all others have spoken).
  Ticket enter(const quic::Connection& connection);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t id;
    quic::Connection connection;
    bool spoke = false;
  };
  void mark_spoke(std::uint64_t id);
  void remove(std::uint64_t id);

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::deque<Entry> entries_;  // oldest first
  std::uint64_t next_id_ = 1;
};

}  // namespace core::service
