/*
 * Turns the integer result of a push into the line vx-phone prints, or into nothing. The text
 * function keeps no state; report calls it only after comparing the result with the failure it
 * remembers.
 */
#include "tools/vx-phone/push_report.h"

#include "core/exports/vx_ffi.h"

namespace vx_phone {

std::string push_result_text(std::int32_t result) {
  switch (result) {
    case VX_PUSH_SENT:
      return "VX_PUSH_SENT (every datagram was handed to the connection)";
    case VX_PUSH_NOT_SENT:
      return "VX_PUSH_NOT_SENT (no session, or paused or muted)";
    case VX_PUSH_INVALID_ARGUMENT:
      return "VX_PUSH_INVALID_ARGUMENT (no data, or too long)";
    case VX_PUSH_UNKNOWN_CODEC:
      return "VX_PUSH_UNKNOWN_CODEC (a codec the desktop does not take)";
    case VX_PUSH_PACKETIZE_FAILED:
      return "VX_PUSH_PACKETIZE_FAILED (the frame could not be cut into datagrams)";
    case VX_PUSH_SEND_FAILED:
      return "VX_PUSH_SEND_FAILED (sending one of the datagrams failed)";
    default:
      return "unknown result " + std::to_string(result);
  }
}

std::optional<std::string> PushFailures::report(std::int32_t result) {
  if (result >= 0) {
    // Zero or more is no failure, but only VX_PUSH_SENT forgets the last one: a send failure, a
    // pause and the same send failure again give one line.
    if (result == VX_PUSH_SENT) failing_.reset();
    return std::nullopt;
  }
  if (failing_ == result) return std::nullopt;
  failing_ = result;
  return kind_ + " push failed: " + push_result_text(result);
}

}  // namespace vx_phone
