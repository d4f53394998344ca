// What vx-phone says about the results of its pushes: each failure named in
// words, and a run of the same failure (a desktop that went away fails every
// push until the session ends) reported once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vx_phone {

// "VX_PUSH_SEND_FAILED (sending one of the datagrams failed)" for -4, and so
// on; a value outside the interface's list keeps its number.
std::string push_result_text(std::int32_t result);

class PushFailures {
 public:
  explicit PushFailures(std::string_view kind) : kind_(kind) {}
  // The line to print for this push's result, if any: a failure unlike
  // the one before it. A frame that goes out ends the run.
  std::optional<std::string> report(std::int32_t result);

 private:
  std::string kind_;
  std::optional<std::int32_t> failing_;
};

}  // namespace vx_phone
