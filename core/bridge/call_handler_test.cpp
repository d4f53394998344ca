/*
 * Drives CallHandler, ReplyPoster and BridgeWorkerPool with a table of spy operations and compares
 * the reply bytes. A sync reply comes straight back from dispatch_sync(); an async one travels
 * from a worker through the poster into the mailbox, where the test waits on its port. Spy and
 * mailbox are shared by the tests, so the fixture resets both before each one. The handler is made
 * by the first call that needs it, and destroying it runs the queued jobs and joins the workers,
 * which is why tests reset it before they count what arrived.
 */
#include "core/bridge/call_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/bridge/test_operations.h"
#include "core/common/thread_name.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define VX_LEAK_CHECK 1
#endif

// Counts the largest single allocation while a test watches, so that a
// bogus count that reserved gigabytes (or even megabytes) shows.
namespace {
// Atomic because the replaced operator new runs on worker threads too, not only on the thread of
// the test.
std::atomic<bool> g_watch_allocations{false};
std::atomic<std::size_t> g_largest_allocation{0};
}  // namespace

// Not inlined: GCC 12 would then pair a `new` with the free() inside delete
// and warn (mismatched-new-delete) at -O2 and above.
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (g_watch_allocations.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so a larger value from another thread is never
    // overwritten: with seen 100 and n 300, a concurrent 500 makes the exchange fail, seen becomes
    // 500 and the loop ends.
    while (n > seen && !g_largest_allocation.compare_exchange_weak(seen, n)) {
    }
  }
  // malloc(0) may return null without having failed; asking for one byte instead makes null mean
  // out of memory.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms must be replaced along with operator new, since the memory comes from malloc and has
// to go back through free.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace core::bridge {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::argument_buffer;
using testing::mailbox;
using testing::post_to_mailbox;
using testing::reply_text;
using testing::spy;
using testing::SpyAnswer;
using testing::spy_operations;
using testing::take_reply;

// Ids as the dispatchers receive them. Each belongs to one dispatcher: 15 is sync and 30 is async,
// and sending either to the other one is answered with a panic.
constexpr std::int32_t CONNECT_TO_DISCOVERED_DESKTOP = 4;
constexpr std::int32_t CREATE_PAIRING_QR = 5;
constexpr std::int32_t DISCOVER_DESKTOPS = 8;
constexpr std::int32_t GET_SESSION_STATUS = 15;
constexpr std::int32_t INIT_CORE = 18;
constexpr std::int32_t RESPOND_CONNECTION_REQUEST = 22;
constexpr std::int32_t SET_AUTO_ACCEPT_TRUSTED = 26;
constexpr std::int32_t START_DESKTOP_RECEIVER = 30;
constexpr std::int32_t UPDATE_STUDIO_CONTROL = 32;
constexpr std::int32_t UPDATE_STUDIO_FX = 33;

// Lowest byte first, whatever the host's byte order: 1.5f has the bits 0x3FC00000 and gives 00 00
// C0 3F.
Bytes f32_bytes(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
          static_cast<std::uint8_t>(bits >> 16),
          static_cast<std::uint8_t>(bits >> 24)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A call handler over the spy table with its own poster and pool.
class CallHandlerTest : public ::testing::Test {
 protected:
  CallHandlerTest() {
    spy().reset();
    mailbox().reset();
    poster_.set(&post_to_mailbox);
  }
  ~CallHandlerTest() override {
    handler_.reset();  // runs the queued jobs and joins the workers
#ifdef VX_LEAK_CHECK
    // Comes after the join, so that replies still held by running jobs do not count as leaks. The
    // recoverable check reports and returns instead of ending the process, which ties a leak to
    // the test that caused it.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
  }

  // `workers` matters only to the call that creates the handler; later calls return the existing
  // one. After handler_.reset() the next call starts a new handler on the same poster.
  CallHandler& handler(std::size_t workers = 2) {
    if (!handler_)
      handler_ = std::make_unique<CallHandler>(spy_operations(), workers,
                                               poster_);
    return *handler_;
  }
  // `spare` is the capacity in bytes behind the data length, which the decoder must not read.
  Bytes sync(std::int32_t id, const Bytes& args, std::size_t spare = 0) {
    return take_reply(handler().dispatch_sync(id, argument_buffer(args, spare)));
  }
  // Dispatches and waits for the one reply on a fresh port.
  Bytes async(std::int32_t id, const Bytes& args) {
    // A port is used once per test, so a reply cannot be mistaken for that of an earlier call.
    const std::int64_t port = next_port_++;
    handler().dispatch_async(id, port, argument_buffer(args));
    return mailbox().wait(port);
  }
  // `Tuple` must be exactly the type the spy stored, or any_cast throws; at least one call must
  // have been recorded. The lock is needed because workers append to the same list.
  template <class Tuple>
  Tuple last_args() {
    std::lock_guard lock(spy().mu);
    return std::any_cast<Tuple>(spy().calls.back().args);
  }

  // Declared before handler_, which keeps a reference to it, so it is destroyed after the handler.
  ReplyPoster poster_;
  std::unique_ptr<CallHandler> handler_;
  std::int64_t next_port_ = 1000;
};

TEST_F(CallHandlerTest, ArgumentBytesReachTheOperation) {
  // respond_connection_request(7, "allow_once"): 22 bytes, reply 00.
  const Bytes allow_once = {7, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 'a', 'l',
                            'l', 'o', 'w', '_', 'o', 'n', 'c', 'e'};
  // 8 bytes of id, 4 of text length and 10 of text.
  ASSERT_EQ(allow_once.size(), 22u);
  EXPECT_EQ(sync(RESPOND_CONNECTION_REQUEST, allow_once), Bytes{0});
  EXPECT_EQ((last_args<std::tuple<std::uint64_t, std::string>>()),
            std::make_tuple(std::uint64_t{7}, std::string("allow_once")));

  // update_studio_fx with only zoom (parameter 7 of 8): six absent values,
  // zoom, one absent value.
  const Bytes zoom_only = cat({{0, 0, 0, 0, 0, 0, 1}, f32_bytes(1.5f), {0}});
  // Six absent flags, one present flag, four bytes of float and one absent flag.
  ASSERT_EQ(zoom_only.size(), 12u);
  EXPECT_EQ(sync(UPDATE_STUDIO_FX, zoom_only)[0], TAG_SUCCESS);
  using Fx = std::tuple<std::optional<float>, std::optional<float>,
                        std::optional<float>, std::optional<float>,
                        std::optional<float>, std::optional<float>,
                        std::optional<float>, std::optional<float>>;
  EXPECT_EQ(last_args<Fx>(), (Fx{std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt, std::nullopt, 1.5f,
                                 std::nullopt}));

  // Ten absent controls are ten zero bytes.
  EXPECT_EQ(sync(UPDATE_STUDIO_CONTROL, Bytes(10, 0))[0], TAG_SUCCESS);
  EXPECT_EQ(std::get<6>(last_args<std::tuple<
                std::optional<bool>, std::optional<bool>, std::optional<bool>,
                std::optional<bool>, std::optional<bool>, std::optional<bool>,
                std::optional<std::uint8_t>, std::optional<std::string>,
                std::optional<std::string>, std::optional<std::uint8_t>>>()),
            std::nullopt);

  // A bool byte of 2 is true.
  EXPECT_EQ(sync(SET_AUTO_ACCEPT_TRUSTED, {2})[0], TAG_SUCCESS);
  EXPECT_TRUE(std::get<0>(last_args<std::tuple<bool>>()));

  // Spare capacity behind the data length is accepted and not read.
  EXPECT_EQ(sync(GET_SESSION_STATUS, {}, 16)[0], TAG_SUCCESS);
  // One run for each of the five dispatches above, so no call ran its operation twice.
  EXPECT_EQ(spy().count(), 5u);
}

// A spy table counts the calls: none of these may reach the operation, and
// none may reserve memory for a length it has not checked.
TEST_F(CallHandlerTest, MalformedArgumentsPanicWithoutRunningTheOperation) {
  struct Case {
    const char* name;
    std::int32_t id;
    Bytes bytes;
    std::size_t spare;
    std::string text;
  };
  // The counts in the texts are what decoding needed against what was there. The huge length is
  // 0x7FFFFFFF, and with its own 4 bytes 2147483647 + 4 = 2147483651, which no longer fits 32
  // signed bits. In the UTF-8 case 0xC3 opens a two-byte sequence that 0x28 cannot continue. In
  // the spare case the empty text uses up all 4 data bytes, so the flag of the next argument would
  // be the fifth.
  const Case cases[] = {
      {"short u64", RESPOND_CONNECTION_REQUEST, {7, 0, 0, 0, 0}, 0,
       "bridge arguments: 8 bytes read of 5"},
      {"negative text length", RESPOND_CONNECTION_REQUEST,
       {7, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 0,
       "bridge arguments: negative length -1"},
      {"huge text length", INIT_CORE, {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}, 0,
       "bridge arguments: 2147483651 bytes read of 8"},
      {"bad UTF-8", INIT_CORE, {2, 0, 0, 0, 0xC3, 0x28, 0}, 0,
       "bridge arguments: text is not valid UTF-8"},
      {"one stray byte", GET_SESSION_STATUS, {0}, 0,
       "bridge arguments: 0 bytes read of 1"},
      // Zoom-only with two absent values after it: one byte too many.
      {"zoom-only with 13 bytes", UPDATE_STUDIO_FX,
       cat({{0, 0, 0, 0, 0, 0, 1}, f32_bytes(1.5f), {0, 0}}), 0,
       "bridge arguments: 12 bytes read of 13"},
      {"value in the spare capacity", INIT_CORE, {0, 0, 0, 0}, 4,
       "bridge arguments: 5 bytes read of 4"},
      {"unknown id", 19, {}, 0, "unknown bridge function id 19"},
      {"async id to the sync dispatcher", START_DESKTOP_RECEIVER,
       {0xA3, 0xBC}, 0, "unknown bridge function id 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before watching starts, so each case is measured alone. The watched span is the
    // whole round trip, in the first case including the creation of the handler and its workers.
    g_largest_allocation = 0;
    g_watch_allocations = true;
    Bytes reply = sync(c.id, c.bytes, c.spare);
    g_watch_allocations = false;
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], TAG_PANIC);
    EXPECT_EQ(reply_text(reply), c.text);
    // Leaves room for the small allocations of a normal call, yet far below the 2147483647 bytes
    // one case claims.
    EXPECT_LT(g_largest_allocation.load(), 4096u);
  }
  EXPECT_EQ(spy().count(), 0u);
}

TEST_F(CallHandlerTest, BuffersThatMustNotBeReadAreRefusedAndFreed) {
  struct Case {
    const char* name;
    bool null_address;
    std::int32_t size;
    std::int32_t data_length;
  };
  const Case cases[] = {
      {"negative size", false, -4, 0},
      {"data length above size", false, 4, 8},
      {"null address with a length", true, 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The block really has 16 bytes whatever the case declares; only the declared numbers are
    // wrong.
    auto* p = c.null_address ? nullptr
                             : static_cast<std::uint8_t*>(std::calloc(16, 1));
    Bytes reply = take_reply(handler().dispatch_sync(
        GET_SESSION_STATUS, ArgumentBuffer(p, c.size, c.data_length)));
    EXPECT_EQ(reply[0], TAG_PANIC);
    EXPECT_NE(reply_text(reply).find("bridge argument buffer is invalid"),
              std::string::npos);
    // The first buffer now belongs to the sync call, which frees it, so the async call needs one
    // of its own.
    auto* q = c.null_address ? nullptr
                             : static_cast<std::uint8_t*>(std::calloc(16, 1));
    handler().dispatch_async(CREATE_PAIRING_QR, 77,
                             ArgumentBuffer(q, c.size, c.data_length));
    EXPECT_EQ(mailbox().wait(77)[0], TAG_PANIC);
    // Every case reuses port 77, so the reply must go before the next case waits there.
    mailbox().reset();
  }
  EXPECT_EQ(spy().count(), 0u);
}

TEST_F(CallHandlerTest, AnswersCarryTheOperationsErrorOrWhatItThrew) {
  struct Case {
    SpyAnswer answer;
    std::uint8_t tag;
    std::string text;
  };
  // The thrown int is no std::exception and has no what(), which leads to the fixed text.
  const Case cases[] = {
      {SpyAnswer::Error, TAG_ERROR, "spy failure"},
      {SpyAnswer::Throw, TAG_PANIC, "spy exploded"},
      {SpyAnswer::ThrowBadAlloc, TAG_PANIC, "std::bad_alloc"},
      {SpyAnswer::ThrowInt, TAG_PANIC, std::string(PANIC_WITHOUT_MESSAGE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    spy().answer = c.answer;
    Bytes sync_reply = sync(GET_SESSION_STATUS, {});
    EXPECT_EQ(sync_reply[0], c.tag);
    EXPECT_EQ(reply_text(sync_reply), c.text);
    // The same on a worker.
    Bytes async_reply = async(DISCOVER_DESKTOPS, {0, 1, 0, 0});
    // The argument is a 32-bit number, lowest byte first: 0, 1, 0, 0 is 256.
    EXPECT_EQ(async_reply[0], c.tag);
    EXPECT_EQ(reply_text(async_reply), c.text);
  }
}

TEST_F(CallHandlerTest, EveryAsyncCallPostsExactlyOneMessage) {
  // Success, error, panic in the operation, panic while decoding, unknown
  // id, a sync id sent to the async dispatcher.
  struct Case {
    std::int32_t id;
    Bytes args;
    SpyAnswer answer;
    std::uint8_t tag;
  };
  // The receiver start takes a 16-bit number: A3 BC is 0xBCA3, 48291, while A3 alone is one byte
  // short. The connect case announces a text far longer than its buffer.
  const Case cases[] = {
      {START_DESKTOP_RECEIVER, {0xA3, 0xBC}, SpyAnswer::Value, TAG_SUCCESS},
      {START_DESKTOP_RECEIVER, {0xA3, 0xBC}, SpyAnswer::Error, TAG_ERROR},
      {START_DESKTOP_RECEIVER, {0xA3, 0xBC}, SpyAnswer::Throw, TAG_PANIC},
      {START_DESKTOP_RECEIVER, {0xA3}, SpyAnswer::Value, TAG_PANIC},
      {CONNECT_TO_DISCOVERED_DESKTOP,
       {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}, SpyAnswer::Value, TAG_PANIC},
      {2, {}, SpyAnswer::Value, TAG_PANIC},
      {GET_SESSION_STATUS, {}, SpyAnswer::Value, TAG_PANIC},
  };
  std::int64_t port = 1;
  for (const Case& c : cases) {
    spy().answer = c.answer;
    handler().dispatch_async(c.id, port, argument_buffer(c.args));
    EXPECT_EQ(mailbox().wait(port)[0], c.tag) << "port " << port;
    ++port;
  }
  handler_.reset();  // every queued job has run
  // Counting after the join also catches a second reply that a worker posts late, which wait()
  // alone would miss.
  for (std::int64_t p = 1; p < port; ++p)
    EXPECT_EQ(mailbox().count(p), 1u) << "port " << p;
  // Decoding failures never reached the pool.
  EXPECT_EQ(spy().count(), 3u);
}

TEST_F(CallHandlerTest, AsyncCallReturnsBeforeItsOperationRuns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> ran_on_caller{false};
  const auto caller = std::this_thread::get_id();
  // Holds the operation on its worker until the test releases it, so the check below cannot race
  // with its reply.
  spy().on_call = [&](const testing::SpyCall&) {
    if (std::this_thread::get_id() == caller) ran_on_caller = true;
    released.wait();
  };
  handler().dispatch_async(START_DESKTOP_RECEIVER, 5, argument_buffer({1, 0}));
  // Still running: nothing posted yet.
  EXPECT_EQ(mailbox().count(5), 0u);
  release.set_value();
  // The reply is posted after the hook returned, so this wait also keeps the captured locals alive
  // for as long as the hook uses them.
  EXPECT_EQ(mailbox().wait(5), (Bytes{0, 0, 0}));
  EXPECT_FALSE(ran_on_caller);
}

// Two workers, both held; queued jobs must then be taken strictly in the
// order of their dispatch calls. Only one worker is let go at a time, so
// the order of starts is the order of takes.
TEST_F(CallHandlerTest, QueuedJobsAreTakenInDispatchOrder) {
  // Guards the three containers below, which the workers fill and the test reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint32_t> started;
  std::set<std::uint32_t> released;
  std::set<std::string> workers;
  // Records the start, then keeps its worker busy until its own value is released. Waiting gives
  // up the lock, so the other worker can record its start meanwhile.
  spy().on_call = [&](const testing::SpyCall& c) {
    const auto value = std::get<0>(std::any_cast<std::tuple<std::uint32_t>>(c.args));
    std::unique_lock lock(mu);
    started.push_back(value);
    workers.insert(current_thread_name());
    cv.notify_all();
    cv.wait(lock, [&] { return released.count(value) > 0; });
  };
  auto wait_started = [&](std::size_t n) {
    std::unique_lock lock(mu);
    // The time limit turns a job that never starts into a failure instead of a hang.
    return cv.wait_for(lock, 10s, [&] { return started.size() >= n; });
  };
  auto let_go = [&](std::uint32_t value) {
    std::lock_guard lock(mu);
    released.insert(value);
    cv.notify_all();
  };
  // `value` is both the port and the argument, so a start can be traced to its dispatch: 1001 is
  // 0x03E9 and is sent as E9 03 00 00.
  auto dispatch = [&](std::uint32_t value) {
    handler(2).dispatch_async(
        DISCOVER_DESKTOPS, value,
        argument_buffer({static_cast<std::uint8_t>(value),
                         static_cast<std::uint8_t>(value >> 8), 0, 0}));
  };
  dispatch(1001);
  dispatch(1002);
  // Both workers must be held before anything else is queued, or an idle one would take job 1 at
  // once.
  ASSERT_TRUE(wait_started(2));
  constexpr std::uint32_t JOBS = 6;
  for (std::uint32_t k = 1; k <= JOBS; ++k) dispatch(k);
  const std::uint32_t holders[] = {1001, 1002};
  for (std::uint32_t k = 1; k <= JOBS; ++k) {
    // Frees one worker per round, which then takes job k: rounds 1 and 2 release the holders 1001
    // and 1002, round 3 releases job 1, and round 6 releases job 4.
    let_go(k <= 2 ? holders[k - 1] : k - 2);
    ASSERT_TRUE(wait_started(2 + k));
    std::lock_guard lock(mu);
    EXPECT_EQ(started.back(), k);
  }
  // Jobs 5 and 6 are still held; without this the join below would never return.
  for (std::uint32_t k = JOBS - 1; k <= JOBS; ++k) let_go(k);
  handler_.reset();
  // Read without the lock, which is fine only because the workers have been joined.
  EXPECT_EQ(workers, (std::set<std::string>{"vx-bridge-0", "vx-bridge-1"}));
  EXPECT_EQ(mailbox().count(JOBS), 1u);
}

TEST_F(CallHandlerTest, RepliesNobodyTakesAreDroppedAndFreed) {
  // No posting function: the operation still runs.
  poster_.set(nullptr);
  handler().dispatch_async(START_DESKTOP_RECEIVER, 1, argument_buffer({1, 0}));
  // The app's runtime refuses (port closed).
  handler_.reset();
  EXPECT_EQ(spy().count(), 1u);
  poster_.set(&post_to_mailbox);
  mailbox().refuse = true;
  // One reply of an operation and one panic from decoding, since {1} is half of a 16-bit number.
  // Both go through the poster, on different threads.
  handler().dispatch_async(START_DESKTOP_RECEIVER, 2, argument_buffer({1, 0}));
  handler().dispatch_async(START_DESKTOP_RECEIVER, 3, argument_buffer({1}));
  handler_.reset();
  // Both replies were offered and refused; the call made without a posting function never got this
  // far.
  EXPECT_EQ(mailbox().posts, 2u);
  EXPECT_EQ(mailbox().count(2) + mailbox().count(3), 0u);
  // Leaks of the dropped replies show in the fixture's leak check.
}

TEST_F(CallHandlerTest, ShutdownDropsTheReplyOfAJobStillRunning) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  spy().on_call = [&](const testing::SpyCall&) {
    entered.set_value();
    released.wait();
  };
  handler().dispatch_async(START_DESKTOP_RECEIVER, 9, argument_buffer({1, 0}));
  // Without this wait the shutdown could come before the operation had started.
  entered.get_future().wait();
  // Returns although the operation is still running: it waits only for posts, and none is in
  // progress.
  poster_.shut_down();
  release.set_value();
  handler_.reset();
  EXPECT_EQ(mailbox().posts, 0u);
}

// The hook waits for a post in progress, so the app's runtime is never
// entered after it returned.
namespace {
// The posting function is a plain function pointer and cannot capture, so the test hands it its
// state through these globals.
std::promise<void>* g_post_entered = nullptr;
std::shared_future<void>* g_post_release = nullptr;
std::atomic<bool> g_in_post{false};

// Returns true and so owns the bytes, which it must release itself. The flag is set before the
// test is told and cleared before the return, so it is true for the whole wait.
bool slow_post(std::int64_t, std::uint8_t* bytes, std::int32_t length,
               BridgeReleaseFn release) {
  g_in_post = true;
  g_post_entered->set_value();
  g_post_release->wait();
  g_in_post = false;
  release(bytes, length);
  return true;
}
}  // namespace

TEST_F(CallHandlerTest, ShutdownWaitsForAPostInProgress) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  g_post_entered = &entered;
  g_post_release = &released;
  poster_.set(&slow_post);
  handler().dispatch_async(START_DESKTOP_RECEIVER, 9, argument_buffer({1, 0}));
  entered.get_future().wait();
  auto shutdown = std::async(std::launch::async, [&] {
    poster_.shut_down();
    // Reads the flag right after shut_down() returned; true would mean it came back during the
    // post.
    return g_in_post.load();
  });
  // The post cannot end before release is set, so the shutdown must still be waiting here.
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  EXPECT_FALSE(shutdown.get());
  handler_.reset();
}

// Nothing waits on either id. The second buffer has no address and a negative size, so it must be
// dropped without being read.
TEST_F(CallHandlerTest, DeliverOutputFreesTheBuffer) {
  handler().deliver_output(5, argument_buffer({1, 2, 3}));
  handler().deliver_output(-1, ArgumentBuffer(nullptr, -1, 0));
  EXPECT_EQ(spy().count(), 0u);
}

TEST(BridgeWorkerPoolTest, StartsAtLeastOneWorker) {
  BridgeWorkerPool pool(0);
  EXPECT_EQ(pool.size(), 1u);
  std::promise<std::string> name;
  pool.submit([&] {
    name.set_value(current_thread_name());
    throw 1;  // ignored
  });
  EXPECT_EQ(name.get_future().get(), "vx-bridge-0");
  std::promise<void> after;
  // The pool has a single worker, so this job runs only if that worker survived the exception of
  // the first.
  pool.submit([&] { after.set_value(); });
  after.get_future().wait();
}

}  // namespace
}  // namespace core::bridge
