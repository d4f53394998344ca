// Test support: a pair of private network namespaces joined by a veth pair,
// and running code on a thread that has entered one of them.
#pragma once

#include <functional>
#include <string>

namespace core::discovery::testing {

// True only inside the namespace the test script made (VX_IN_NETNS=1).
bool in_test_netns();

// Two fresh namespaces: a (10.77.0.1) and b (10.77.0.2) joined by vx0.
// Deleted on destruction.
class NetnsPair {
 public:
  enum class Shape {
    Pair,
    // a also has 10.77.0.3, fd77::1 and fd77::3 on vx0 (b: fd77::2), and
    // 10.77.0.4 on a second link vx1 (b: 10.77.0.5), which b reaches over
    // vx1 and a answers over vx0.
    MultiHomed,
  };
  explicit NetnsPair(Shape shape = Shape::Pair);
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;
  ~NetnsPair();

  bool ok() const { return ok_; }
  // Runs `fn` on a new thread inside namespace a or b and waits for it.
  // Threads that `fn` starts stay in that namespace.
  void in_a(const std::function<void()>& fn) const { run_in(a_, fn); }
  void in_b(const std::function<void()>& fn) const { run_in(b_, fn); }

 private:
  static void run_in(const std::string& ns, const std::function<void()>& fn);
  std::string a_, b_;
  bool ok_ = false;
};

}  // namespace core::discovery::testing

#define VX_REQUIRE_NETNS()                                                  \
  do {                                                                      \
    if (!::core::discovery::testing::in_test_netns())                       \
      GTEST_SKIP() << "needs the private network namespace of the test "    \
                      "script (VX_IN_NETNS=1): this test sends broadcasts"; \
  } while (0)
