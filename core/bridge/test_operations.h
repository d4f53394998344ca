// Helpers of the bridge's tests, fuzzer and bench: a spy table whose
// operations record their calls and answer as told, a mailbox poster that
// keeps what the dispatch posts, and argument buffers made like the app
// makes them. Process-wide state, since the table holds plain function
// pointers.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/bridge/bridge_codec.h"
#include "core/bridge/call_handler.h"
#include "core/bridge/function_table.h"

namespace core::bridge::testing {

// How every spy operation answers.
enum class SpyAnswer {
  Value,         // a value-initialised result
  Error,         // the error "spy failure"
  Throw,         // std::runtime_error("spy exploded")
  ThrowBadAlloc,
  ThrowInt,      // an exception that is no std::exception
};

struct SpyCall {
  std::int32_t id;
  std::any args;  // std::tuple of the decoded values
};

// What the spy operations saw; guarded by `mu`.
struct SpyState {
  std::mutex mu;
  std::vector<SpyCall> calls;
  SpyAnswer answer = SpyAnswer::Value;
  // Runs inside every operation, before it answers (e.g. to hold a worker).
  std::function<void(const SpyCall&)> on_call;

  void reset() {
    std::lock_guard lock(mu);
    calls.clear();
    answer = SpyAnswer::Value;
    on_call = nullptr;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

inline SpyState& spy() {
  static SpyState* s = new SpyState;
  return *s;
}

namespace detail {

using namespace kinds;

template <std::int32_t Id, class Result, class Params>
struct SpyOperation;
template <std::int32_t Id, class Result, class... Params>
struct SpyOperation<Id, Result, std::tuple<Params...>> {
  static Expected<BridgeValue<Result>, std::string> call(
      BridgeValue<Params>... args) {
    SpyCall c{Id, std::make_tuple(args...)};
    std::function<void(const SpyCall&)> hook;
    SpyAnswer answer;
    {
      std::lock_guard lock(spy().mu);
      spy().calls.push_back(c);
      hook = spy().on_call;
      answer = spy().answer;
    }
    if (hook) hook(c);
    switch (answer) {
      case SpyAnswer::Value:
        break;
      case SpyAnswer::Error:
        return unexpected(std::string("spy failure"));
      case SpyAnswer::Throw:
        throw std::runtime_error("spy exploded");
      case SpyAnswer::ThrowBadAlloc:
        throw std::bad_alloc();
      case SpyAnswer::ThrowInt:
        throw 42;
    }
    if constexpr (std::is_void_v<BridgeValue<Result>>) {
      return {};
    } else {
      return BridgeValue<Result>{};
    }
  }
};

inline BridgeOperations make_spy_operations() {
  BridgeOperations ops;
#define VX_BRIDGE_PARAM(kind, name) kind
#define VX_BRIDGE_FUNCTION(id, name, mode, params, result) \
  ops.name =                                               \
      &SpyOperation<id, result, std::tuple<VX_BRIDGE_UNPAREN params>>::call;
#include "core/bridge/function_table.def"
#undef VX_BRIDGE_FUNCTION
#undef VX_BRIDGE_PARAM
  return ops;
}

}  // namespace detail

inline const BridgeOperations& spy_operations() {
  static const BridgeOperations ops = detail::make_spy_operations();
  return ops;
}

// Returns an argument buffer holding `bytes` with `spare` zero bytes of
// capacity behind them, allocated as the app's buffer export does.
inline ArgumentBuffer argument_buffer(const std::vector<std::uint8_t>& bytes,
                                      std::size_t spare = 0) {
  const std::size_t size = bytes.size() + spare;
  auto* p = static_cast<std::uint8_t*>(std::calloc(size ? size : 1, 1));
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return ArgumentBuffer(p, static_cast<std::int32_t>(size),
                        static_cast<std::int32_t>(bytes.size()));
}

// Copies a sync reply and frees it.
inline std::vector<std::uint8_t> take_reply(BridgeWriter::Taken reply) {
  std::vector<std::uint8_t> out(reply.bytes, reply.bytes + reply.length);
  release_reply(reply.bytes, reply.length);
  return out;
}

// Keeps every posted reply by port; refuses them while `refuse` is set.
struct Mailbox {
  std::mutex mu;
  std::condition_variable arrived;
  std::map<std::int64_t, std::vector<std::vector<std::uint8_t>>> messages;
  bool refuse = false;
  std::size_t posts = 0;  // calls of the posting function

  void reset() {
    std::lock_guard lock(mu);
    messages.clear();
    refuse = false;
    posts = 0;
  }

  // Waits up to `limit` for a message on `port`; returns it, or an empty
  // vector.
  std::vector<std::uint8_t> wait(std::int64_t port,
                                 std::chrono::milliseconds limit =
                                     std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    arrived.wait_for(lock, limit, [&] { return !messages[port].empty(); });
    auto& list = messages[port];
    return list.empty() ? std::vector<std::uint8_t>() : list.front();
  }

  std::size_t count(std::int64_t port) {
    std::lock_guard lock(mu);
    return messages[port].size();
  }
};

inline Mailbox& mailbox() {
  static Mailbox* m = new Mailbox;
  return *m;
}

// A posting function over mailbox(): copies the bytes and releases them at
// once, as a runtime that is done with the array would.
inline bool post_to_mailbox(std::int64_t port, std::uint8_t* bytes,
                            std::int32_t length, BridgeReleaseFn release) {
  Mailbox& m = mailbox();
  {
    std::lock_guard lock(m.mu);
    ++m.posts;
    if (m.refuse) return false;
    m.messages[port].emplace_back(bytes, bytes + length);
  }
  m.arrived.notify_all();
  release(bytes, length);
  return true;
}

// Returns the text that follows the tag of a tag-1 or tag-3 reply.
inline std::string reply_text(const std::vector<std::uint8_t>& reply) {
  if (reply.size() < 5) return {};
  std::uint32_t n = 0;
  std::memcpy(&n, reply.data() + 1, 4);
  if (reply.size() - 5 < n) return {};
  return std::string(reply.begin() + 5, reply.begin() + 5 + n);
}

}  // namespace core::bridge::testing
