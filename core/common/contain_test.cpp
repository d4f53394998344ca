/*
 * Runs bodies that throw nothing, a standard exception or some other type through contain(), and
 * checks that the failure action runs exactly when the body throws.
 */
#include "core/common/contain.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace core {
namespace {

struct NotAStdException {};

TEST(Contain, EveryKindOfExceptionStopsAtTheEdge) {
  const struct {
    const char* name;
    std::function<void()> body;
    bool throws;
  } cases[] = {
      {"nothing thrown", [] {}, false},
      {"a std exception", [] { throw std::runtime_error("refused"); }, true},
      {"an int", [] { throw 7; }, true},
      {"a type of its own", [] { throw NotAStdException{}; }, true},
      {"a string", [] { throw std::string("text"); }, true},
  };
  for (const auto& c : cases) {
    bool ran_to_end = false, failed = false;
    // The flag is set after the body returns, so a throw skips it; this tells a finished body from
    // one cut short.
    contain(
        [&] {
          c.body();
          ran_to_end = true;
        },
        [&] { failed = true; });
    EXPECT_EQ(failed, c.throws) << c.name;
    EXPECT_EQ(ran_to_end, !c.throws) << c.name;
    // An exception that got out of this noexcept call would end the whole test program through
    // std::terminate.
    contain(c.body);  // and without a failure action
  }
}

}  // namespace
}  // namespace core
