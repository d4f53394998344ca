// The sender role once linked: the two control tasks (the writer draining
// the outbound queue, the reader applying the desktop's commands and taking
// the link's streaming side down when it ends), the user's disconnect and
// the sender role's two queries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/expected.h"
#include "core/quic/connection.h"
#include "core/quic/runtime.h"
#include "core/service/control_stream.h"
#include "core/service/core_state.h"
#include "core/service/frame_io.h"
#include "core/service/records.h"
#include "core/wire/control_message.h"

namespace core::service {

inline constexpr std::string_view STATUS_STREAMING = "Streaming";
inline constexpr std::string_view STATUS_DISCONNECTED = "Disconnected";
inline constexpr std::string_view STATUS_READY = "Ready";
inline constexpr std::string_view CLOSE_USER_DISCONNECT = "user disconnect";
// Shown when the desktop needs a newer protocol than this device speaks.
inline constexpr std::string_view PROMPT_UPDATE_MOBILE =
    "Update Vantorelix on Google Play";
inline constexpr std::uint8_t MIN_FPS_TARGET = 15;
inline constexpr std::uint8_t MAX_FPS_TARGET = 60;

// Returns "Update Windows app at <maker's host>", shown when the desktop's
// protocol is too old.
std::string desktop_too_old_prompt();

// Returns the label of a lens ("Front", "Ultra-Wide 0.5x", "Wide 1x",
// "Telephoto").
std::string_view lens_label(wire::CameraLens lens);
// Returns "720p" below 1920, "1080p" up to 3839, "4K" from 3840.
std::string_view resolution_label(std::uint16_t width);
// Returns `fps` raised to 15 and cut to 60.
std::uint8_t clamp_fps_target(std::uint8_t fps);

// Applies one desktop command to `session` and to the push flags of `io`.
void apply_camera_command(const wire::CameraCommand& command,
                          SessionState& session, FrameIo& io);

// Returns the reason that ends the link for a desktop announcing `caps`, or
// nullopt when its protocol fits.
std::optional<std::string> desktop_version_gate(
    const wire::ControlMessage::Capabilities& caps);

// Writes the queued messages in order until the queue is closed and empty
// or a write fails; then releases both. The same writer as a phone's.
inline quic::Task<void> run_mobile_control_writer(OutboundReceiver queue,
                                                  quic::SendStream stream) {
  return run_control_writer(std::move(queue), std::move(stream));
}

// Reads the desktop's messages until the stream fails, a Disconnect or a
// version prompt; then, unless a later link has replaced link `generation`,
// removes the sender session and the outbound queue and writes the status.
quic::Task<void> run_mobile_control_reader(std::shared_ptr<CoreState> core,
                                           quic::RecvStream stream,
                                           std::uint64_t generation);

// Removes the sender session, takes the link out and closes it ("user
// disconnect"), and sets the status "Ready" with rates 0. Fails only with
// the core's text.
[[nodiscard]] Expected<void, std::string> disconnect_mobile_session(
    const std::shared_ptr<CoreState>& core);
[[nodiscard]] Expected<void, std::string> disconnect_mobile_session();

// The verification code while a connect waits for the desktop's decision.
// Never creates the core.
std::optional<std::string> get_pending_mobile_sas(const CoreState& core);
std::optional<std::string> get_pending_mobile_sas();

// The short id of the last desktop linked to; none when unset or the lock
// is poisoned.
[[nodiscard]] Expected<std::optional<std::string>, std::string>
get_last_connected_desktop_id(const std::shared_ptr<CoreState>& core);
[[nodiscard]] Expected<std::optional<std::string>, std::string>
get_last_connected_desktop_id();

// Installs the streaming side of a new link under the link gate, so that an
// ending reader of an older link cannot clear it: marks `generation` the
// current one, installs the sender session and replaces the outbound queue.
void install_link_streaming(CoreState& core, std::uint64_t generation,
                            SenderSession session, OutboundSender outbound);

// Returns a generation number no link has had.
std::uint64_t next_link_generation();

}  // namespace core::service
