#include "app/async/task.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace app::async {
namespace {

// A stand-in event loop: completions are queued and run by the test.
struct Loop {
  std::deque<std::function<void()>> queue;
  void run() {
    while (!queue.empty()) {
      auto f = std::move(queue.front());
      queue.pop_front();
      f();
    }
  }
  // An operation that completes on a later turn of the loop.
  CallbackAwaiter<int> later(int v) {
    return awaitCallback<int>([this, v](std::function<void(int)> done) {
      queue.push_back([done, v] { done(v); });
    });
  }
};

Task<int> add(Loop& loop, std::vector<std::string>& log, int a, int b) {
  log.push_back("add start");
  auto first = loop.later(a);
  int x = co_await first;
  log.push_back("first");
  auto second = loop.later(b);
  int y = co_await second;
  log.push_back("second");
  co_return x + y;
}

Task<void> outer(Loop& loop, std::vector<std::string>& log, int& out) {
  auto sum = add(loop, log, 2, 3);
  out = co_await sum;
  log.push_back("outer got it");
}

TEST(Task, AwaitedStepsRunInOrderAcrossTurnsOfTheLoop) {
  Loop loop;
  std::vector<std::string> log;
  int out = 0;
  auto t = outer(loop, log, out);
  EXPECT_EQ(log, (std::vector<std::string>{"add start"}));  // ran up to its first wait
  EXPECT_FALSE(t.done());
  loop.run();
  EXPECT_TRUE(t.done());
  EXPECT_EQ(out, 5);
  EXPECT_EQ(log, (std::vector<std::string>{"add start", "first", "second", "outer got it"}));
}

TEST(Task, ATaskLetGoOfRunsToItsEndAndFreesItself) {
  Loop loop;
  std::vector<std::string> log;
  int out = 0;
  { auto dropped = outer(loop, log, out); }
  loop.run();  // LSan checks the frames were freed
  EXPECT_EQ(out, 5);
}

TEST(Task, ACompletionInsideTheStartDoesNotSuspend) {
  auto immediate = []() -> Task<int> {
    auto now = awaitCallback<int>([](std::function<void(int)> done) {
      done(7);
      done(8);  // ignored
    });
    int v = co_await now;
    co_return v;
  };
  auto t = immediate();
  ASSERT_TRUE(t.done());
  EXPECT_EQ(t.result(), 7);
}

}  // namespace
}  // namespace app::async
