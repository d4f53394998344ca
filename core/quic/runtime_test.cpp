/*
 * Exercises tasks, channels, oneshots and timeouts from the plain test thread, which may block in
 * wait() or block_on() where a worker may not. Coroutine lambdas take what they need as parameters
 * instead of captures, because parameters live in the coroutine frame while a temporary closure
 * dies before the task has finished. Receivers that the test and a task both need go into a
 * shared_ptr. Short sleeps through block_on() give a spawned task time to reach its wait before
 * the test thread acts on it.
 */
#include "core/quic/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "core/common/thread_name.h"
#include "core/quic/channel.h"

namespace core::quic {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeTest, TasksRunOnNamedWorkersAndJoin) {
  Runtime rt(2);
  EXPECT_EQ(rt.worker_count(), 2u);
  EXPECT_FALSE(on_runtime_thread());
  auto h = rt.spawn([]() -> Task<std::string> {
    co_return current_thread_name() + (on_runtime_thread() ? "+rt" : "-rt");
  }());
  auto r = h.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "vx-quic-rt+rt");

  // One task joins another from inside the runtime.
  auto outer = rt.spawn([](Runtime& rt) -> Task<int> {
    auto inner = rt.spawn([]() -> Task<int> {
      co_await sleep_for(1ms);
      co_return 41;
    }());
    // join() suspends the outer task instead of blocking its thread, so it is allowed here where
    // wait() would be refused.
    auto v = co_await inner.join();
    co_return v.value() + 1;
  }(rt));
  EXPECT_EQ(outer.wait().value(), 42);
}

// With a single worker, a wait that really blocked would hold the very thread `other` needs to
// finish.
TEST(RuntimeTest, BlockingWaitIsRefusedOnAWorker) {
  Runtime rt(1);
  auto other = rt.spawn([]() -> Task<void> { co_await sleep_for(1ms); }());
  auto h = rt.spawn([](JoinHandle<void> other) -> Task<int> {
    auto r = other.wait();
    co_return r.has_value() ? 0 : static_cast<int>(r.error());
  }(other));
  EXPECT_EQ(h.wait().value(), static_cast<int>(JoinError::OnRuntimeThread));
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 7; }()).value(), 7);
}

TEST(RuntimeTest, ExceptionIsReportedAsFailed) {
  Runtime rt(1);
  auto h = rt.spawn([]() -> Task<int> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine; without it the throw would leave the
    // call itself, before spawn() had a task.
    co_return 0;
  }());
  EXPECT_EQ(h.wait().error(), JoinError::Failed);
}

TEST(RuntimeTest, CancellingAWaitingReceiverTakesNothing) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(4);
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
  auto waiting = rt.spawn([](std::shared_ptr<Receiver<int>> r) -> Task<int> {
    auto v = co_await r->recv();
    co_return v.value_or(-1);
  }(shared_rx));
  // Let it park, then cancel it while it waits.
  ASSERT_TRUE(rt.block_on(sleep_for(5ms)).has_value());
  waiting.cancel();
  // Waiting for the end before sending matters: cancel() only posts the request, and a receiver
  // still unwinding could otherwise compete for the 5.
  EXPECT_EQ(waiting.wait().error(), JoinError::Cancelled);
  ASSERT_TRUE(tx.try_send(5).has_value());
  auto got = rt.block_on([](std::shared_ptr<Receiver<int>> r) -> Task<int> {
    auto v = co_await r->recv();
    co_return v.value_or(-1);
  }(shared_rx));
  EXPECT_EQ(got.value(), 5);
}

TEST(RuntimeTest, CancellingASleepingTaskEndsIt) {
  Runtime rt(1);
  // An hour outlasts the test, so wait() can return promptly only through the cancellation.
  auto h = rt.spawn([]() -> Task<void> { co_await sleep_for(1h); }());
  h.cancel();
  EXPECT_EQ(h.wait().error(), JoinError::Cancelled);
}

TEST(RuntimeTest, DestroyingTheRuntimeCancelsLiveTasks) {
  // `tx` outlives the runtime, so the receive cannot end because its sender left.
  auto [tx, rx] = make_channel<int>(1);
  JoinHandle<std::optional<int>> h;
  {
    Runtime rt(2);
    h = rt.spawn([](Receiver<int> r) -> Task<std::optional<int>> {
      co_return co_await r.recv();
    }(std::move(rx)));
  }
  ASSERT_TRUE(h.is_finished());
  // The handle's shared state survives the runtime. Cancelled, not RuntimeStopped, shows the task
  // unwound by itself before it could be abandoned, as the first finish() wins.
  EXPECT_EQ(h.wait().error(), JoinError::Cancelled);
}

TEST(ChannelTest, TrySendRefusesWhenFullOrClosed) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1).has_value());
  EXPECT_TRUE(tx.try_send(2).has_value());
  EXPECT_EQ(tx.try_send(3).error(), SendError::Full);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(tx.try_send(3).has_value());
  rx.close();
  // The queue was full again with 2 and 3 when it closed, so this also pins that Closed is
  // reported ahead of Full.
  EXPECT_EQ(tx.try_send(4).error(), SendError::Closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(ChannelTest, ClosesWhenTheLastSenderGoesAfterDrainingItems) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(8);
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send(1).has_value());
  ASSERT_TRUE(tx2.try_send(2).has_value());
  tx.reset();
  auto r = std::make_shared<Receiver<int>>(std::move(rx));
  auto drain = [](std::shared_ptr<Receiver<int>> r) -> Task<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await r->recv()) got.push_back(*v);
    co_return got;
  };
  auto h = rt.spawn(drain(r));
  ASSERT_TRUE(rt.block_on(sleep_for(2ms)).has_value());
  EXPECT_FALSE(h.is_finished());  // one sender is still alive
  // Dropping the last sender makes recv() return empty, which ends the drain loop.
  tx2.reset();
  EXPECT_EQ(h.wait().value(), (std::vector<int>{1, 2}));
}

TEST(ChannelTest, WaitingSendResumesWhenRoomAppears) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  auto h = rt.spawn([](Sender<int> tx) -> Task<bool> {
    auto r = co_await tx.send(2);
    co_return r.has_value();
  }(tx));
  ASSERT_TRUE(rt.block_on(sleep_for(2ms)).has_value());
  EXPECT_FALSE(h.is_finished());
  EXPECT_EQ(rx.try_recv(), 1);
  // Waiting for the send to complete ensures the 2 is queued before the next try_recv().
  EXPECT_TRUE(h.wait().value());
  EXPECT_EQ(rx.try_recv(), 2);
}

// Producer p sends p * 500 to p * 500 + 499, so together they send 0 to 3999 once each: 4000 items
// with the sum 4000 * 3999 / 2 = 7998000. The capacity of 16 is far below that, so senders also
// have to wait for room.
TEST(ChannelTest, ManyProducersDeliverEveryItemOnce) {
  Runtime rt(4);
  constexpr int kProducers = 8, kEach = 500;
  auto [tx, rx] = make_channel<int>(16);
  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(rt.spawn([](Sender<int> tx, int p) -> Task<void> {
      for (int i = 0; i < kEach; ++i)
        (void)co_await tx.send(p * kEach + i);
    }(tx, p)));
  }
  // The test's own sender must go too, or the receiving loop would never see the channel close.
  tx.reset();
  auto r = std::make_shared<Receiver<int>>(std::move(rx));
  auto sum = rt.block_on([](std::shared_ptr<Receiver<int>> r) -> Task<std::pair<long, int>> {
    long s = 0;
    int n = 0;
    while (auto v = co_await r->recv()) {
      s += *v;
      ++n;
    }
    co_return std::pair<long, int>{s, n};
  }(r));
  constexpr long total = kProducers * kEach;
  EXPECT_EQ(sum.value().second, total);
  EXPECT_EQ(sum.value().first, total * (total - 1) / 2);
}

TEST(OneshotTest, DeliversTheValueOrTheSendersDeparture) {
  Runtime rt(1);
  {
    auto [tx, rx] = make_oneshot<int>();
    auto r = std::make_shared<OneshotReceiver<int>>(std::move(rx));
    auto h = rt.spawn([](std::shared_ptr<OneshotReceiver<int>> r)
                          -> Task<std::optional<int>> {
      co_return co_await r->recv();
    }(r));
    // The send may come before or after the task starts to receive; the value must arrive either
    // way.
    EXPECT_TRUE(tx.send(9));
    EXPECT_EQ(h.wait().value(), 9);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    auto r = std::make_shared<OneshotReceiver<int>>(std::move(rx));
    auto h = rt.spawn([](std::shared_ptr<OneshotReceiver<int>> r)
                          -> Task<std::optional<int>> {
      co_return co_await r->recv();
    }(r));
    { auto gone = std::move(tx); }
    EXPECT_EQ(h.wait().value(), std::nullopt);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(TimeoutTest, ReturnsTheValueOrNulloptAndCancelsTheLoser) {
  Runtime rt(2);
  auto fast = rt.block_on(with_timeout(1s, []() -> Task<int> {
    co_return 3;
  }()));
  EXPECT_EQ(fast.value(), 3);
  auto [tx, rx] = make_oneshot<int>();
  auto r = std::make_shared<OneshotReceiver<int>>(std::move(rx));
  auto slow = rt.block_on(with_timeout(5ms, [](std::shared_ptr<OneshotReceiver<int>> r)
                                     -> Task<std::optional<int>> {
    co_return co_await r->recv();
  }(r)));
  ASSERT_TRUE(slow.has_value());
  // The result is an optional inside an optional. Only the outer one being empty equals nullopt,
  // so this tells a timeout from a receive that ended without a value.
  EXPECT_EQ(*slow, std::nullopt);
}

}  // namespace
}  // namespace core::quic
