// The framed control stream of a phone connection: reading and writing one
// length-prefixed ControlMessage, and the two per-phone tasks that run the
// stream once the phone is admitted (the reader with its version gate, the
// writer draining the outbound queue).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/common/expected.h"
#include "core/quic/channel.h"
#include "core/quic/connection.h"
#include "core/quic/runtime.h"
#include "core/service/records.h"
#include "core/wire/control_message.h"
#include "core/wire/transport_error.h"

namespace core::service {

struct CoreState;

// Room of a phone's outbound queue.
inline constexpr std::size_t OUTBOUND_QUEUE_CAPACITY = 64;

// Returns a new outbound queue with room for OUTBOUND_QUEUE_CAPACITY.
std::pair<OutboundSender, OutboundReceiver> make_outbound_queue();

// What read_control_message yields: a decoded message, a whole frame whose
// payload did not decode (the stream stays in step), or a transport failure
// after which the stream is not usable.
struct ControlReadResult {
  struct Skipped {
    bool operator==(const Skipped&) const = default;
  };
  std::variant<wire::ControlMessage, Skipped, wire::TransportError> value;

  bool is_message() const { return value.index() == 0; }
  bool is_skipped() const { return value.index() == 1; }
  bool is_failed() const { return value.index() == 2; }
  wire::ControlMessage& message() { return std::get<0>(value); }
  const wire::TransportError& error() const { return std::get<2>(value); }
};

// Writes `message` framed (4-byte big-endian length, then the payload),
// waiting as flow control requires. Fails with Protocol when it does not
// encode (nothing written) or Connection when the stream or connection
// failed (bytes already written stay written). Both arguments must outlive
// the returned task.
[[nodiscard]] quic::Task<Expected<void, wire::TransportError>>
write_control_message(const quic::SendStream& stream,
                      const wire::ControlMessage& message);

// Reads one frame. A length over 65,536 fails with Protocol
// PayloadTooLarge before reading the payload; an undecodable payload is
// Skipped; an unknown-kind decoding failure fails with Protocol; a read
// failure or early end fails with Connection. `stream` must outlive the
// returned task.
[[nodiscard]] quic::Task<ControlReadResult> read_control_message(
    const quic::RecvStream& stream);

// Returns the reason to refuse a phone announcing `caps`, or nullopt when
// its protocol fits: "Desktop app ..." when it needs a newer major than 1,
// else "Mobile app ..." when its major is 0.
std::optional<std::string> version_gate_reason(
    const wire::ControlMessage::Capabilities& caps);

// Returns the PeerPlatform variant name ("Android", "Ios", ..., "Web").
std::string_view platform_variant_name(wire::PeerPlatform platform);

// Logs `caps` (info, target "vx_ffi::api") under `message`, with the
// phone's `slot` as the first field when given. Nothing while logging is off.
void log_peer_capabilities(std::string message,
                           const wire::ControlMessage::Capabilities& caps,
                           std::optional<std::uint8_t> slot);

// Reads the phone's messages until the stream fails, the phone sends
// Disconnect, or the version gate refuses it (then a Disconnect with the
// reason is queued on `outbound`, waiting for room). Every Capabilities is
// logged (info, target "vx_ffi::api") and checked; other messages are
// ignored. Logs nothing else.
quic::Task<void> run_control_reader(quic::RecvStream stream,
                                    std::shared_ptr<CoreState> core,
                                    OutboundSender outbound, std::uint8_t slot);

// Writes the queued messages in order until the queue closes or a write
// fails; ending releases `stream`, which finishes it.
quic::Task<void> run_control_writer(OutboundReceiver queue,
                                    quic::SendStream stream);

}  // namespace core::service
