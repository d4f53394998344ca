/*
 * Applies the desktop's control messages to the session and the frame flags, and takes the
 * streaming side down when a link ends. install_link_streaming() records a link's generation under
 * the gate and puts its session and queue in place. run_mobile_control_reader() loops over the
 * link's stream and, on leaving, takes the same gate and cleans up only if its generation is still
 * the current one. disconnect_mobile_session() does not use the gate: it closes the connection,
 * which makes the reader's next read fail, so the two may write the status in either order.
 */
#include "core/service/sender_session.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

#include "core/quic/endpoint.h"
#include "core/service/control_stream.h"
#include "core/service/maker_site.h"
#include "core/service/sender_connection.h"

namespace core::service {

using wire::CameraCommand;
using wire::ControlMessage;

namespace {

// The sender session and the outbound queue belong to the newest link. The
// gate orders "install a link" against "an ending reader clears its link",
// so a reader of a replaced link never clears what the newer link put in
// place. It is taken before any lock of the core and never inside one.
struct LinkGate {
  std::mutex mu;
  std::uint64_t current = 0;  // generation of the newest installed link
};

LinkGate& link_gate() {
  static LinkGate* gate = new LinkGate();  // never freed: used at exit
  return *gate;
}

// Starts at 1, so no link shares the gate's initial 0, which stands for no link installed yet.
std::atomic<std::uint64_t> g_next_generation{1};

}  // namespace

std::uint64_t next_link_generation() {
  // Relaxed order is enough because only uniqueness matters; the gate's mutex orders what links do
  // with their numbers.
  return g_next_generation.fetch_add(1, std::memory_order_relaxed);
}

std::string desktop_too_old_prompt() {
  return "Update Windows app at " + std::string(MAKER_WEB_HOST);
}

std::string_view lens_label(wire::CameraLens lens) {
  switch (lens) {
    case wire::CameraLens::Front:
      return "Front";
    case wire::CameraLens::UltraWide:
      return "Ultra-Wide 0.5x";
    case wire::CameraLens::Wide:
      return "Wide 1x";
    case wire::CameraLens::Telephoto:
      return "Telephoto";
  }
  // Reached by a value that matches none of the cases, which an enum variable can hold.
  return "Wide 1x";
}

// Judges by width alone, testing the bounds in rising order: 2560 fails the first test, passes the
// second and is labelled "1080p".
std::string_view resolution_label(std::uint16_t width) {
  if (width < 1920) return "720p";
  if (width < 3840) return "1080p";
  return "4K";
}

std::uint8_t clamp_fps_target(std::uint8_t fps) {
  return std::clamp(fps, MIN_FPS_TARGET, MAX_FPS_TARGET);
}

// The session must be locked for writing by the caller, as the reader does; the flags in `io` are
// stored one by one without a lock.
void apply_camera_command(const CameraCommand& command, SessionState& session,
                          FrameIo& io) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, CameraCommand::StreamConfig>) {
          session.resolution_label = resolution_label(c.width);
          session.fps_target = clamp_fps_target(c.fps);
        } else if constexpr (std::is_same_v<C, CameraCommand::SetLens>) {
          session.active_lens = lens_label(c.lens);
        } else if constexpr (std::is_same_v<C, CameraCommand::SetMirror>) {
          session.mirror_horizontal = c.mirror_x;
        } else if constexpr (std::is_same_v<C, CameraCommand::SetPaused>) {
          // A pause drives both flags, so un-pausing also lifts a mute that was set before the
          // pause.
          io.video_paused.store(c.paused);
          io.audio_muted.store(c.paused);
          // Drops the last measured level at once; un-pausing leaves the level as it is.
          if (c.paused) io.audio_level.store(0);
          session.privacy_shutter = c.paused;
        } else if constexpr (std::is_same_v<C,
                                            CameraCommand::SetOledBatterySaver>) {
          session.oled_battery_saver = c.enabled;
        } else if constexpr (std::is_same_v<C, CameraCommand::SetAudioMuted>) {
          io.audio_muted.store(c.muted);
          if (c.muted) io.audio_level.store(0);
          session.virtual_mic_active = !c.muted;
        }
        // The reserved commands change nothing.
      },
      command.value);
}

std::optional<std::string> desktop_version_gate(
    const ControlMessage::Capabilities& caps) {
  // The desktop's demand is tested before its own version: major 0 with a minimum of 2 yields the
  // mobile prompt. Major 2 with a minimum of 1 passes both tests and keeps the link.
  if (caps.min_peer_major >= 2) return std::string(PROMPT_UPDATE_MOBILE);
  if (caps.proto_major == 0) return desktop_too_old_prompt();
  return std::nullopt;
}

void install_link_streaming(CoreState& core, std::uint64_t generation,
                            SenderSession session, OutboundSender outbound) {
  LinkGate& gate = link_gate();
  std::lock_guard lock(gate.mu);
  // From here an older reader that reaches the gate finds its number outdated and leaves the state
  // alone.
  gate.current = generation;
  set_sender_session(std::move(session));
  // The new link's receiver has no earlier frame to build on, so a fresh IDR frame is requested.
  frame_io().idr_requested.store(true);
  // The assignment also releases the sender of a replaced link if the slot still held one.
  if (auto slot = core.mobile_outbound.lock()) {
    **slot = std::move(outbound);
  } else {
    // A poisoned slot keeps nothing: releasing the only sender closes the
    // new queue at once.
    outbound.reset();
  }
}

quic::Task<void> run_mobile_control_reader(std::shared_ptr<CoreState> core,
                                           quic::RecvStream stream,
                                           std::uint64_t generation) {
  std::optional<std::string> close_reason;
  for (;;) {
    ControlReadResult r = co_await read_control_message(stream);
    if (r.is_failed()) break;
    // A skipped message leaves the stream usable, so only a failed read ends the link here.
    if (r.is_skipped()) continue;
    ControlMessage& m = r.message();
    if (auto* cc = std::get_if<ControlMessage::CameraControl>(&m.value)) {
      // The lock is held for one command at a time. If it is poisoned the command is dropped
      // whole, frame flags included.
      if (auto session = core->session.write())
        apply_camera_command(cc->command, **session, frame_io());
    } else if (std::holds_alternative<ControlMessage::KeyframeRequest>(
                   m.value)) {
      frame_io().idr_requested.store(true);
    } else if (auto* d = std::get_if<ControlMessage::Disconnect>(&m.value)) {
      // An empty reason is not kept, so the status falls back to "Disconnected".
      if (!d->reason.empty()) close_reason = d->reason;
      break;
    } else if (auto* caps = std::get_if<ControlMessage::Capabilities>(&m.value)) {
      log_peer_capabilities(
          "negotiated protocol capabilities with desktop peer", *caps,
          std::nullopt);
      if (auto prompt = desktop_version_gate(*caps)) {
        close_reason = std::move(*prompt);
        break;
      }
    }
  }

  {
    LinkGate& gate = link_gate();
    std::lock_guard lock(gate.mu);
    // A newer link owns the sender session, the queue and the status now.
    if (gate.current == generation) {
      set_sender_session(std::nullopt);
      // The sender is moved out under the slot's lock but released after it, so closing the queue
      // does not run inside that lock.
      std::optional<OutboundSender> released;
      if (auto slot = core->mobile_outbound.lock())
        released = std::exchange(**slot, std::nullopt);
      released.reset();  // closes the queue; the writer drains what is left
      // Written last, so whoever sees the new status finds the session and the queue already gone.
      if (auto session = core->session.write())
        (*session)->status =
            close_reason ? *close_reason : std::string(STATUS_DISCONNECTED);
    }
  }
}

Expected<void, std::string> disconnect_mobile_session(
    const std::shared_ptr<CoreState>& core) {
  set_sender_session(std::nullopt);
  std::shared_ptr<MobileLink> link;
  // Moving the handle out leaves the slot null, so a second disconnect finds no link and only
  // resets the status and the rates. Closing then happens outside the slot's lock.
  if (auto slot = core->mobile_session.lock()) link = std::move(**slot);
  if (link) {
    quic::close_connection(link->connection, CLOSE_USER_DISCONNECT);
    quic::close_client_endpoint(link->endpoint);
    link.reset();
  }
  if (auto session = core->session.write()) {
    (*session)->status = STATUS_READY;
    (*session)->measured_fps = 0;
    (*session)->bitrate_kbps = 0;
  }
  return {};
}

Expected<void, std::string> disconnect_mobile_session() {
  auto core = core_state();
  if (!core) return unexpected(core.error());
  return disconnect_mobile_session(*core);
}

std::optional<std::string> get_pending_mobile_sas(const CoreState& core) {
  if (auto sas = core.pending_mobile_sas.read()) return **sas;
  return std::nullopt;
}

std::optional<std::string> get_pending_mobile_sas() {
  // Asks for the published core only, so a query made before the core exists answers none instead
  // of creating it.
  auto core = published_core_state();
  if (!core) return std::nullopt;
  return get_pending_mobile_sas(*core);
}

Expected<std::optional<std::string>, std::string> get_last_connected_desktop_id(
    const std::shared_ptr<CoreState>& core) {
  if (auto store = core->persisted.read())
    return (*store)->last_connected_desktop_id;
  return std::optional<std::string>{};
}

Expected<std::optional<std::string>, std::string>
get_last_connected_desktop_id() {
  auto core = core_state();
  if (!core) return unexpected(core.error());
  return get_last_connected_desktop_id(*core);
}

}  // namespace core::service
