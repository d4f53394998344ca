/*
 * Moves control messages between a phone's stream and the core as frames of a 4-byte length and a
 * payload. The reader task takes frames one by one, logs each capabilities announcement and checks
 * its protocol versions; a refusal goes into the outbound queue and not straight to the stream.
 * The writer task is the one that empties that queue onto the send stream. The two share only the
 * queue, so a refusal reaches the phone after whatever was queued before it.
 */
#include "core/service/control_stream.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "core/common/log.h"
#include "core/service/core_state.h"
#include "core/service/maker_site.h"

namespace core::service {

using wire::ControlMessage;
using wire::TransportError;
using wire::WireError;

namespace {

// The desktop's own protocol values, as local_capabilities() sends them.
constexpr std::uint16_t DESKTOP_PROTO_MAJOR = 1;
// With a minimum of 1, the only major this side finds too old is 0.
constexpr std::uint16_t DESKTOP_MIN_PEER_MAJOR = 1;

// Folds other failure kinds into Connection and keeps their text, so that Protocol from the
// functions below means bad content and Connection means a broken stream.
TransportError as_connection_error(const TransportError& e) {
  if (e.kind == TransportError::Kind::Connection) return e;
  return TransportError::connection(wire::to_text(e));
}

}  // namespace

void log_peer_capabilities(std::string message,
                           const ControlMessage::Capabilities& caps,
                           std::optional<std::uint8_t> slot) {
  // Returns before any field text is built, so a disabled log costs no string work.
  if (!log::enabled()) return;
  std::vector<log::Field> fields;
  if (slot) fields.push_back({"slot", std::to_string(*slot)});
  fields.insert(
      fields.end(),
      {
          {"peer_app", caps.app_version},
          {"peer_proto_major", std::to_string(caps.proto_major)},
          {"peer_proto_minor", std::to_string(caps.proto_minor)},
          {"peer_platform", std::string(platform_variant_name(caps.platform))},
          {"peer_features", std::to_string(caps.features)},
      });
  log::info("vx_ffi::api", std::move(message), std::move(fields));
}

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue() {
  return quic::make_channel<ControlMessage>(OUTBOUND_QUEUE_CAPACITY);
}

quic::Task<Expected<void, TransportError>> write_control_message(
    const quic::SendStream& stream, const ControlMessage& message) {
  // The whole frame is built before the first write, so a message that does not encode leaves the
  // stream in step for the next one.
  auto framed = wire::encode_control_message(message);
  if (!framed) co_return unexpected(TransportError::protocol(framed.error()));
  auto written = co_await stream.write_all(*framed);
  if (!written) co_return unexpected(as_connection_error(written.error()));
  co_return Expected<void, TransportError>{};
}

quic::Task<ControlReadResult> read_control_message(
    const quic::RecvStream& stream) {
  std::array<std::uint8_t, wire::CONTROL_LENGTH_PREFIX_LEN> prefix{};
  auto got = co_await stream.read_exact(prefix);
  if (!got) co_return ControlReadResult{as_connection_error(got.error())};
  // Each byte is widened to unsigned 32 bits before its shift, most significant byte first: 00 01
  // 00 01 gives 65536 + 1 = 65537.
  const std::uint32_t len = (std::uint32_t{prefix[0]} << 24) |
                            (std::uint32_t{prefix[1]} << 16) |
                            (std::uint32_t{prefix[2]} << 8) | prefix[3];
  // Checked before the buffer is allocated, since the prefix could otherwise ask for almost 4 GiB.
  // The payload stays unread, so the stream is out of step and the caller must stop reading.
  if (len > wire::MAX_CONTROL_PAYLOAD)
    co_return ControlReadResult{TransportError::protocol(
        WireError::payload_too_large(len, wire::MAX_CONTROL_PAYLOAD))};

  std::vector<std::uint8_t> payload(len, 0);
  // An empty payload needs no read but still goes to the decoder, which decides what it means.
  if (len > 0) {
    auto body = co_await stream.read_exact(payload);
    if (!body) co_return ControlReadResult{as_connection_error(body.error())};
  }
  auto decoded = wire::decode_control_message(payload);
  if (decoded) co_return ControlReadResult{std::move(*decoded)};
  // The frame was consumed in full, so the next read starts at a new prefix and the caller can
  // carry on.
  if (decoded.error().kind == WireError::Kind::Serialization)
    co_return ControlReadResult{ControlReadResult::Skipped{}};
  co_return ControlReadResult{TransportError::protocol(decoded.error())};
}

std::string_view platform_variant_name(wire::PeerPlatform platform) {
  switch (platform) {
    case wire::PeerPlatform::Android:
      return "Android";
    case wire::PeerPlatform::Ios:
      return "Ios";
    case wire::PeerPlatform::Windows:
      return "Windows";
    case wire::PeerPlatform::Macos:
      return "Macos";
    case wire::PeerPlatform::Linux:
      return "Linux";
    case wire::PeerPlatform::Web:
      return "Web";
  }
  // Reached when the value matches none of the cases above.
  return "Android";
}

std::optional<std::string> version_gate_reason(
    const ControlMessage::Capabilities& caps) {
  // This test comes first, so a phone with major 0 that also needs major 2 is told that the
  // desktop is too old. A higher major alone is no reason to refuse: major 2 with minimum 1 passes
  // both tests.
  if (caps.min_peer_major > DESKTOP_PROTO_MAJOR)
    return fmt::format(
        "Desktop app (v{}) is older than Mobile (v{}). Update Windows app at "
        "{}.",
        APP_VERSION, caps.app_version, MAKER_WEB_HOST);
  if (caps.proto_major < DESKTOP_MIN_PEER_MAJOR)
    return fmt::format(
        "Mobile app (v{}) is older than Desktop (v{}). Please update "
        "Vantorelix on Google Play.",
        caps.app_version, APP_VERSION);
  return std::nullopt;
}

quic::Task<void> run_control_reader(quic::RecvStream stream,
                                    std::shared_ptr<CoreState> core,
                                    OutboundSender outbound,
                                    std::uint8_t slot) {
  for (;;) {
    ControlReadResult r = co_await read_control_message(stream);
    // Covers oversized and unknown-kind frames as well as a lost connection, since none of them
    // leaves a usable stream.
    if (r.is_failed()) break;
    if (r.is_skipped()) continue;
    ControlMessage& m = r.message();
    if (std::holds_alternative<ControlMessage::Disconnect>(m.value)) break;
    const auto* caps = std::get_if<ControlMessage::Capabilities>(&m.value);
    if (!caps) continue;
    // Logged before the gate, so a refused phone leaves its versions in the log too.
    log_peer_capabilities("negotiated protocol capabilities with mobile peer",
                          *caps, slot);
    if (auto reason = version_gate_reason(*caps)) {
      // The one producer that waits for room: the refusal must not be lost
      // to a full queue. A closed queue drops it.
      // Built as a named value: g++ 12 destroys braced temporaries inside a
      // co_await expression twice.
      ControlMessage refusal{ControlMessage::Disconnect{std::move(*reason)}};
      (void)co_await outbound.send(std::move(refusal));
      break;
    }
  }
  (void)core;
}

quic::Task<void> run_control_writer(OutboundReceiver queue,
                                    quic::SendStream stream) {
  for (;;) {
    std::optional<ControlMessage> next = co_await queue.recv();
    // No value means the queue is closed; returning then releases the stream.
    if (!next) break;
    auto written = co_await write_control_message(stream, *next);
    // Returning also destroys the receiver, so later offers to this queue find it closed.
    if (!written) break;
  }
}

}  // namespace core::service
