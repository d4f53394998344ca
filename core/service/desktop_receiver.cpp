/*
 * Runs the desktop side that phones connect to. Starting binds a QUIC endpoint, opens pairing,
 * announces the bound port, spawns the accept loop and stores the running parts in
 * `core->receiver`; stopping takes those parts out and undoes the visible state. Both hold the
 * receiver lock from beginning to end, so starts and stops never interleave. The accept loop gives
 * each identified phone its own task, and closing the endpoint is what ends the loop.
 */
#include "core/service/desktop_receiver.h"

#include <utility>

#include <asio/ip/udp.hpp>

#include "core/service/frame_io.h"
#include "core/service/phone_admission.h"

namespace core::service {

namespace {

// `port` must be the port really bound, since mDNS and the beacon both announce it to phones.
discovery::PeerAdvertisement advertisement_for(const CoreState& core,
                                               std::uint16_t port) {
  discovery::PeerAdvertisement ad;
  ad.id = crypto::identity_short_id(core.identity);
  ad.name = core.device_name;
  ad.fingerprint =
      crypto::fingerprint_text(crypto::identity_fingerprint(core.identity));
  ad.capabilities = {"h264", "pcm16", "quic"};
  ad.port = port;
  return ad;
}

Expected<quic::Endpoint, quic::TransportError> bind_endpoint(
    CoreState& core, std::uint16_t port,
    const std::shared_ptr<const quic::TransportSettings>& settings) {
  return quic::create_server_endpoint(
      core.runtime, {asio::ip::address_v4::any(), port}, core.identity,
      core.peer_trust, settings);
}

}  // namespace

Expected<std::uint16_t, std::string> start_desktop_receiver(
    const std::shared_ptr<CoreState>& core, std::uint16_t port,
    const ReceiverOptions& options) {
  auto receiver = core->receiver.lock();
  if (!receiver) return unexpected(std::string(RECEIVER_LOCK_POISONED));
  // A second start ignores its port and options: with the receiver on 5000, a request for 6000
  // returns 5000.
  if (const auto& running = **receiver) return running->port;

  auto endpoint = bind_endpoint(*core, port, options.transport);
  if (!endpoint) {
    // Port 0 already asks the system to choose, so a second attempt would only repeat the same
    // request.
    if (port == 0) return unexpected(to_text(endpoint.error()));
    endpoint = bind_endpoint(*core, 0, options.transport);
    if (!endpoint) return unexpected(to_text(endpoint.error()));
  }
  // After a request for port 0 or a fallback, only the endpoint knows which port was chosen.
  auto local = quic::endpoint_local_addr(*endpoint);
  if (!local) {
    // Nothing is stored in `core->receiver` yet, so a later stop could not find this endpoint; it
    // has to be closed here.
    quic::close_server_endpoint(*endpoint);
    return unexpected(to_text(local.error()));
  }
  const std::uint16_t bound = local->port();

  // Opened before the port is announced and the loop starts, so the first phone to arrive does not
  // find pairing closed.
  core->peer_trust->set_accept_pairing_clients(true);

  auto rt = std::make_shared<ReceiverRuntime>();
  // A shared copy, because the accept loop and the phone tasks go on using the options after the
  // caller's object may be gone.
  rt->options = std::make_shared<const ReceiverOptions>(options);
  {
    const auto ad = advertisement_for(*core, bound);
    if (options.register_mdns) {
      auto registered = discovery::register_mdns(ad);
      // The receiver is still found through the beacon and the QR code.
      if (registered) rt->mdns.emplace(std::move(*registered));
    }
    rt->beacon.emplace(discovery::start_lan_beacon_on(
        ad, options.beacon_port, options.beacon_timing));
  }

  // Passes a copy of the endpoint; the original is moved into the runtime record further down, so
  // this must come first.
  core->runtime.spawn(run_accept_loop(*endpoint, core, rt->options));

  // A poisoned session lock only skips the status update; the receiver still starts.
  if (auto session = core->session.write()) {
    SessionState& s = **session;
    s.status = "Listening (Waiting for Phone)";
    s.receiver_port = bound;
    s.virtual_camera_active = true;
  }

  rt->endpoint = std::move(*endpoint);
  rt->port = bound;
  **receiver = std::move(rt);
  return bound;
}

Expected<void, std::string> stop_desktop_receiver(
    const std::shared_ptr<CoreState>& core) {
  auto receiver = core->receiver.lock();
  if (!receiver) return unexpected(std::string(RECEIVER_LOCK_POISONED));

  // Empties the slot at once. When nothing was running this block is skipped, but the clearing
  // below still happens.
  if (std::shared_ptr<ReceiverRuntime> rt = std::exchange(**receiver, nullptr)) {
    // The announcements are withdrawn before the endpoint closes, so phones are not pointed at a
    // port that no longer answers.
    if (rt->mdns) discovery::unregister_mdns(std::move(*rt->mdns));
    rt->mdns.reset();
    if (rt->beacon) discovery::stop_lan_beacon(std::move(*rt->beacon));
    rt->beacon.reset();
    quic::close_server_endpoint(rt->endpoint);
    rt->endpoint = quic::Endpoint();
  }

  // Dropping the entries drops their decision senders: the waiting phones
  // read that as a denial.
  if (auto approvals = core->pending_approvals.lock()) (*approvals)->clear();

  if (auto devices = core->connected_devices.write()) {
    for (auto& [slot, device] : **devices)
      quic::close_connection(device.connection, "desktop receiver stopped");
    (*devices)->clear();
  }

  if (auto offer = core->pairing_offer.lock()) (*offer)->reset();
  core->peer_trust->set_accept_pairing_clients(false);
  frame_io().audio_level.store(0);
  // As when the last phone leaves: the snapshot would otherwise go on
  // showing the last phone's measured rates.
  reset_rates();

  // Resets only what the receiver and its phones drive. Values such as the layout, the lens and
  // the trusted device count survive a stop.
  if (auto session = core->session.write()) {
    SessionState& s = **session;
    s.status = "Ready";
    s.receiver_port.reset();
    s.virtual_camera_active = false;
    s.bitrate_kbps = 0;
    s.measured_fps = 0;
    s.audio_level = 0;
    s.reserved_stat = 0;
    s.active_camera_slot = 0;
    s.secondary_camera_slot = 1;
    s.audio_source_slot.reset();
  }
  return {};
}

Expected<std::uint16_t, std::string> start_desktop_receiver(
    std::uint16_t port) {
  auto core = core_state();
  if (!core) return unexpected(core.error());
  return start_desktop_receiver(*core, port);
}

Expected<void, std::string> stop_desktop_receiver() {
  // `core_state()` creates the core if there is none, so even a stop can load the trust store and
  // fail with its error text.
  auto core = core_state();
  if (!core) return unexpected(core.error());
  return stop_desktop_receiver(*core);
}

// The parameters are taken by value so that the coroutine's frame owns them; references could
// dangle once the spawning call has returned.
quic::Task<void> run_accept_loop(
    quic::Endpoint endpoint, std::shared_ptr<CoreState> core,
    std::shared_ptr<const ReceiverOptions> options) {
  // One counter serves all phones of this run, with `max_unadmitted` (32 by default) as its limit;
  // a restarted receiver begins with a new one.
  auto unadmitted = std::make_shared<UnadmittedPhones>(options->max_unadmitted);
  for (;;) {
    // accept() yields only connections whose handshake has completed; the
    // endpoint drives every handshake at once, so none waits on another.
    auto accepted = co_await endpoint.accept();
    if (!accepted) break;
    quic::Connection connection = std::move(*accepted);
    auto key = quic::peer_public_key(connection);
    // Without a public key there is nothing to admit the phone by, so the connection is closed and
    // the loop carries on with the next.
    if (!key) {
      quic::close_connection(connection, "");
      continue;
    }
    // Taken before the connection is moved into the task's arguments; reading it in the same call
    // could see a moved-from object.
    const quic::Executor near = connection.executor();
    // Spawned rather than awaited: a phone may wait 60 seconds for the user's answer, and the loop
    // must keep accepting others meanwhile.
    core->runtime.spawn_near(
        near,
        handle_phone_connection(core, std::move(connection), *key, options,
                                unadmitted));
  }
}

}  // namespace core::service
