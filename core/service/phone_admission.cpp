/*
 * Takes one phone connection from its first message to the end of its session. The phone must send
 * a PairRequest in time; a pairing nonce, an existing pin or the user's answer then decides
 * whether it is admitted. An admitted phone gets a camera slot in the shared device map, and three
 * tasks serve it: media receiver, control reader and control writer. The connection sequence
 * number stored in the record ties cleanup to its own session. Lock guards are confined to short
 * scopes that end before the next co_await.
 */
#include "core/service/phone_admission.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/crypto/sas_code.h"
#include "core/discovery/announcement.h"
#include "core/service/connected_devices.h"
#include "core/service/control_stream.h"
#include "core/service/frame_io.h"
#include "core/service/media_receiver.h"
#include "core/service/session_status.h"
#include "core/storage/trust_store_file.h"

namespace core::service {

namespace {

using wire::ControlMessage;
using namespace std::chrono_literals;

// Writes the refusal, lets the phone take it, then closes with `reason`. The
// close would discard a reply still waiting in the send buffer, so it waits
// for the phone to close first, at most `grace`.
quic::Task<void> refuse(const quic::SendStream& send,
                        const quic::Connection& connection,
                        std::string_view reply, std::string_view reason,
                        std::chrono::milliseconds grace) {
  ControlMessage::PairResponse response;
  response.accepted = false;
  response.reason = std::string(reply);
  ControlMessage message{std::move(response)};
  auto written = co_await write_control_message(send, message);
  // If the reply could not be written there is nothing for the phone to take, so the close follows
  // at once.
  if (written) (void)co_await quic::with_timeout(grace, connection.closed());
  quic::close_connection(connection, reason);
}

// A nonce of all zeros counts as not sent; one nonzero byte is enough to make it count.
bool nonce_is_set(const crypto::PairingNonce& nonce) {
  return std::any_of(nonce.begin(), nonce.end(),
                     [](std::uint8_t b) { return b != 0; });
}

// A table that cannot be locked admits nobody by nonce.
bool consume_pending_nonce(CoreState& core, const crypto::PairingNonce& nonce,
                           std::uint64_t now) {
  auto table = core.pending_nonces.lock();
  if (!table) return false;
  return crypto::consume_pairing_nonce(**table, nonce, now).has_value();
}

bool auto_accept_trusted(const CoreState& core) {
  auto persisted = core.persisted.read();
  // An unreadable setting keeps the default behaviour.
  if (!persisted) return true;
  return (*persisted)->auto_accept_trusted;
}

// Removes the record at `slot` if it is still this connection's.
bool remove_own_record(CoreState& core, std::uint8_t slot,
                       std::uint64_t connection_seq) {
  std::optional<ConnectedDevice> removed;
  {
    auto devices = core.connected_devices.write();
    if (!devices) return false;
    auto it = (*devices)->find(slot);
    // The slot may already belong to a newer connection. If connection 7 sat in slot 1 and the
    // same phone came back as connection 9, the cleanup of 7 finds 9 there and must leave the
    // record alone.
    if (it == (*devices)->end() || it->second.connection_seq != connection_seq)
      return false;
    removed.emplace(std::move(it->second));
    (*devices)->erase(it);
  }
  // The record's handles go after the lock is released.
  return true;
}

// The audio level is shared by all phones, so it is reset only when none is left in the map. A map
// that cannot be read counts as empty.
void after_removal(CoreState& core) {
  bool none_left = true;
  if (auto devices = core.connected_devices.read())
    none_left = (*devices)->empty();
  if (none_left) frame_io().audio_level.store(0);
  refresh_session_status(core);
}

enum class Verdict { Admit, Refuse };

struct Decision {
  // The default is a refusal, so a Decision that is never filled in admits nobody.
  Verdict verdict = Verdict::Refuse;
  bool trust = false;
  // These are views and are still read after a co_await, so they must point to text that outlives
  // the handler's wait.
  std::string_view reply;
  std::string_view reason;
};

Decision refusal(std::string_view reply, std::string_view reason) {
  return {Verdict::Refuse, false, reply, reason};
}

// Asks the user through the approval queue; the wait is bounded by
// `timeout` and a dropped request reads as a denial.
quic::Task<Decision> ask_user(CoreState& core,
                              const quic::Connection& connection,
                              const crypto::PeerPublicKey& peer_key,
                              const std::string& name,
                              const std::string& platform,
                              const std::string& address, bool pinned,
                              std::chrono::milliseconds timeout) {
  auto exported = quic::export_sas_keying_material(connection);
  if (!exported)
    co_return refusal(REPLY_SAS_UNAVAILABLE, CLOSE_SAS_FAILURE);
  // The code is derived from this connection's keying material and both public keys, so it belongs
  // to this connection and this pair of devices.
  const crypto::SasCode sas = crypto::derive_sas(
      std::span<const std::uint8_t, crypto::SAS_KEYING_LEN>(*exported),
      core.identity.public_key, peer_key);
  const std::uint64_t request_id = core.next_request_id.fetch_add(1);
  auto [decision_tx, decision_rx] = quic::make_oneshot<ApprovalDecision>();
  {
    // The size check and the insertion share one lock, so parallel requests cannot push the queue
    // past its limit. The guard must be gone before the wait below, or whoever answers could not
    // reach the queue.
    auto approvals = core.pending_approvals.lock();
    if (!approvals || (*approvals)->size() >= MAX_PENDING_APPROVALS)
      co_return refusal(REPLY_QUEUE_FULL, CLOSE_QUEUE_FULL);
    PendingApproval entry{request_id,
                          crypto::short_device_id(peer_key),
                          name,
                          platform,
                          address,
                          sas.code,
                          sas.words,
                          pinned,
                          std::move(decision_tx)};
    (*approvals)->emplace(request_id, std::move(entry));
  }

  auto answer = co_await quic::with_timeout(timeout, decision_rx.recv());
  {
    // Declared ahead of the guard so that the entry is destroyed after the lock is released. The
    // entry may already be gone if it was taken out to be answered, so a failed lookup is normal.
    std::optional<PendingApproval> gone;
    if (auto approvals = core.pending_approvals.lock()) {
      auto it = (*approvals)->find(request_id);
      if (it != (*approvals)->end()) {
        gone.emplace(std::move(it->second));
        (*approvals)->erase(it);
      }
    }
  }
  // The outer value is empty on a timeout, the inner one when the sender was dropped; both become
  // Deny.
  const ApprovalDecision chosen = answer && *answer ? **answer
                                                    : ApprovalDecision::Deny;
  switch (chosen) {
    // Admits this session without recording trust, so an unpinned phone that returns without a
    // valid nonce is asked about again.
    case ApprovalDecision::AllowOnce:
      co_return Decision{Verdict::Admit, false, {}, {}};
    case ApprovalDecision::AlwaysTrust:
      co_return Decision{Verdict::Admit, true, {}, {}};
    case ApprovalDecision::Deny:
      break;
  }
  co_return refusal(REPLY_DECLINED, CLOSE_DECLINED);
}

}  // namespace

// Lets several phones use one displayed code, but each key once: insert reports false for a key
// already present. The expiry second itself still counts, so with expires_at = 1300 a request at
// 1300 passes and one at 1301 does not.
bool admit_by_active_offer(Mutex<std::optional<ActivePairingOffer>>& offer,
                           const crypto::PairingNonce& nonce, std::uint64_t now,
                           const crypto::PeerPublicKey& peer_key) {
  auto guard = offer.lock();
  if (!guard) return false;
  std::optional<ActivePairingOffer>& active = **guard;
  if (!active || active->nonce != nonce || now > active->expires_at)
    return false;
  return active->admitted_keys.insert(peer_key).second;
}

// A phone that is already seated keeps its slot, even when all are taken. Otherwise the lowest
// free slot wins: with 0 taken and 1 free, a new phone gets 1.
std::optional<std::uint8_t> pick_camera_slot(
    std::optional<std::uint8_t> existing, const ConnectedDeviceMap& devices) {
  if (existing) return existing;
  for (std::uint8_t slot = 0; slot < CAMERA_SLOTS; ++slot)
    if (!devices.contains(slot)) return slot;
  return std::nullopt;
}

// Pins the key in memory first, then updates the stored list, saves it and refreshes the session's
// count. If the stored list cannot be locked, the pin still holds and the count comes from the
// pinned keys instead.
void trust_device(CoreState& core, const crypto::PeerPublicKey& key,
                  std::string_view name, std::string_view platform,
                  std::string_view address, bool set_last_desktop) {
  core.peer_trust->pin_peer_key(key);
  storage::TrustedDevice entry;
  entry.device_id = crypto::short_device_id(key);
  entry.name = discovery::sanitize_display_name(name);
  entry.platform = std::string(platform);
  entry.public_key = crypto::public_key_text(key);
  entry.fingerprint = crypto::fingerprint_text(crypto::fingerprint_of(key));
  entry.remote_address = std::string(address);
  entry.trusted_at = unix_time_now();

  std::size_t count = 0;
  if (auto persisted = core.persisted.write()) {
    storage::TrustStore& store = **persisted;
    // Copied because entry is moved into the store on the next line and its id is needed
    // afterwards.
    const std::string device_id = entry.device_id;
    storage::upsert_trusted_device(store, std::move(entry));
    if (set_last_desktop) store.last_connected_desktop_id = device_id;
    count = store.trusted_devices.size();
  } else {
    count = core.peer_trust->list_pinned_keys().size();
  }
  persist_trust_store(core);
  if (auto session = core.session.write())
    (*session)->trusted_device_count = static_cast<std::uint32_t>(count);
}

// The shared pointers are taken by value so that the coroutine keeps the core and the options
// alive across its suspensions.
quic::Task<void> handle_phone_connection(
    std::shared_ptr<CoreState> core, quic::Connection connection,
    crypto::PeerPublicKey peer_key,
    std::shared_ptr<const ReceiverOptions> options,
    std::shared_ptr<UnadmittedPhones> unadmitted) {
  UnadmittedPhones::Ticket waiting;
  if (unadmitted) waiting = unadmitted->enter(connection);
  // A peer that never speaks would otherwise hold its place for as long as
  // its keep-alives run.
  const auto first_by =
      std::chrono::steady_clock::now() + options->first_message_timeout;
  auto bi = co_await quic::with_timeout(options->first_message_timeout,
                                        connection.accept_bi());
  // Two layers of result: an empty outer value means the time ran out, while a failed inner one
  // means no stream could be accepted.
  if (!bi) {
    quic::close_connection(connection, CLOSE_EXPECTED_PAIR_REQUEST);
    co_return;
  }
  if (!*bi) co_return;
  quic::SendStream send = std::move((*bi)->send);
  quic::RecvStream recv = std::move((*bi)->recv);

  std::optional<ControlMessage::PairRequest> request;
  {
    // Opening the stream and sending the first message share one time limit. With a limit of 10 s
    // and a stream opened after 4 s, 6 s remain for the message; max keeps an overrun from giving
    // a negative wait.
    const auto left = std::max<std::chrono::steady_clock::duration>(
        first_by - std::chrono::steady_clock::now(), 0ms);
    auto first = co_await quic::with_timeout(left, read_control_message(recv));
    if (first && first->is_message()) {
      if (auto* r = std::get_if<ControlMessage::PairRequest>(
              &first->message().value))
        request = std::move(*r);
    }
  }
  // Reached on a timeout, a failed read, or a first message that is anything but a PairRequest.
  if (!request) {
    quic::close_connection(connection, CLOSE_EXPECTED_PAIR_REQUEST);
    co_return;
  }
  waiting.spoke();

  const std::uint64_t now = unix_time_now();
  const std::string name = discovery::sanitize_display_name(request->device_name);
  const std::string platform(wire::to_text(request->platform));
  const auto remote = quic::connection_remote_addr(connection).address();
  const std::string address = ip_address_text(remote);
  const bool pinned = core->peer_trust->is_pinned(peer_key);
  const bool has_nonce = nonce_is_set(request->pairing_nonce);

  bool nonce_ok = false;
  if (has_nonce) {
    // The active offer is tried first. The table is consulted only if that fails, which lets a
    // code that has since been replaced on screen still work once.
    nonce_ok = admit_by_active_offer(core->pairing_offer,
                                     request->pairing_nonce, now, peer_key) ||
               consume_pending_nonce(*core, request->pairing_nonce, now);
  }
  const bool auto_accept = auto_accept_trusted(*core);

  Decision decision;
  // A valid nonce admits even an unknown phone and marks it trusted. An unpinned phone with a bad
  // nonce is refused without a prompt. The user is asked about an unpinned phone that sent no
  // nonce, and about a pinned one without a valid nonce when automatic acceptance is off.
  if (nonce_ok || (pinned && auto_accept)) {
    decision = Decision{Verdict::Admit, true, {}, {}};
  } else if (!pinned && has_nonce) {
    decision = refusal(REPLY_INVALID_NONCE, CLOSE_INVALID_NONCE);
  } else {
    decision = co_await ask_user(*core, connection, peer_key, name, platform,
                                 address, pinned, options->approval_timeout);
  }
  // Given up as soon as the verdict is known, before refuse can spend its grace period waiting.
  waiting.leave();
  if (decision.verdict == Verdict::Refuse) {
    co_await refuse(send, connection, decision.reply, decision.reason,
                    options->disconnect_grace);
    co_return;
  }

  // Seating.
  auto [outbound, outbound_rx] = make_outbound_queue();
  const std::uint64_t seq = core->next_connection_seq.fetch_add(1);
  const std::string transport = transport_text(remote);
  std::optional<std::uint8_t> seat;
  bool lock_failed = false;
  {
    // Outlives the inner scope, so the old record's handles are destroyed after the map lock is
    // released.
    std::optional<ConnectedDevice> replaced;
    {
      // Finding the old record, picking a slot and storing the new record happen under one write
      // lock, so two phones arriving together cannot get the same slot.
      auto devices = core->connected_devices.write();
      if (!devices) {
        lock_failed = true;
      } else {
        ConnectedDeviceMap& map = **devices;
        std::optional<std::uint8_t> existing;
        if (const ConnectedDevice* old = find_device_by_key(map, peer_key))
          existing = old->slot;
        seat = pick_camera_slot(existing, map);
        if (seat) {
          ConnectedDevice device;
          device.slot = *seat;
          device.device_id = crypto::short_device_id(peer_key);
          device.device_name = name;
          device.platform = platform;
          device.remote_address = address;
          device.transport = transport;
          device.outbound_queue = outbound;
          device.connection = connection;
          device.connection_seq = seq;
          device.peer_key = peer_key;
          device.connected_at = now;
          // A phone that sends only audio never gets a video statistics
          // pass, so the record starts with the handshake's estimate.
          device.rtt_ms = static_cast<float>(
              std::chrono::duration<double, std::milli>(
                  quic::connection_rtt(connection))
                  .count());
          auto it = map.find(*seat);
          if (it != map.end()) {
            // The same phone has connected again. Closing its old connection makes that handler
            // end, and its cleanup then finds a different sequence number in the slot and removes
            // nothing.
            quic::close_connection(it->second.connection, CLOSE_REPLACED);
            replaced.emplace(std::move(it->second));
            it->second = std::move(device);
          } else {
            map.emplace(*seat, std::move(device));
          }
        }
      }
    }
  }
  if (lock_failed) {
    quic::close_connection(connection, CLOSE_INTERNAL_LOCK);
    co_return;
  }
  if (!seat) {
    co_await refuse(send, connection, REPLY_SLOTS_FULL, CLOSE_SLOTS_FULL,
                    options->disconnect_grace);
    co_return;
  }
  const std::uint8_t slot = *seat;
  // Trust is recorded only after a seat was found, so a phone turned away for lack of slots is not
  // pinned by this attempt.
  if (decision.trust)
    trust_device(*core, peer_key, name, platform, address, false);

  // Reply and start.
  {
    ControlMessage::PairResponse accepted;
    accepted.accepted = true;
    ControlMessage reply{std::move(accepted)};
    auto written = co_await write_control_message(send, reply);
    if (!written) {
      if (remove_own_record(*core, slot, seq)) refresh_session_status(*core);
      co_return;
    }
  }
  {
    // Written straight to the stream, which the writer task takes over later. Messages queued by
    // others since the record was stored wait until then, so the acceptance and the capabilities
    // go out first.
    ControlMessage caps = local_capabilities();
    (void)co_await write_control_message(send, caps);
  }
  refresh_session_status(*core);

  // Beside the connection's packets: a frame reaches its slot without a
  // hop between threads.
  const quic::Executor near = connection.executor();
  auto media = core->runtime.spawn_near(
      near, run_media_receiver(connection, core, outbound, slot, seq));
  auto reader = core->runtime.spawn_near(
      near, run_control_reader(std::move(recv), core, outbound, slot));
  auto writer = core->runtime.spawn_near(
      near, run_control_writer(std::move(outbound_rx), std::move(send)));
  // The writer ends only when every sender is gone, so this coroutine must not keep its own copy.
  outbound.reset();

  // Live until either the media path or the control reader ends.
  bool reader_ended = false;
  {
    using namespace asio::experimental::awaitable_operators;
    // The index follows the operand order: 0 for the media receiver, 1 for the control reader.
    auto first = co_await (media.join() || reader.join());
    reader_ended = first.index() == 1;
  }

  // The session ends whole: the connection is closed so that the other task
  // ends too and the phone no longer feeds a slot it lost.
  const auto deadline = std::chrono::steady_clock::now() + options->disconnect_grace;
  if (reader_ended) media.cancel();
  // Comes before the wait for the writer because the record holds a sender too; left in the map,
  // it would keep the queue open until the timeout.
  if (remove_own_record(*core, slot, seq)) after_removal(*core);
  if (reader_ended) {
    // With every sender gone the writer drains the queue and ends; a
    // Disconnect the reader queued (the version gate's) goes out first.
    (void)co_await quic::with_timeout(options->disconnect_grace, writer.join());
    const auto left = deadline - std::chrono::steady_clock::now();
    // The cast drops fractions of a millisecond, so 1 ms is added: 0.4 ms left becomes a wait of 1
    // ms rather than 0. If draining took 200 ms of a 500 ms grace, about 300 ms remain here.
    if (left > 0ns)
      (void)co_await quic::with_timeout(
          std::chrono::duration_cast<std::chrono::milliseconds>(left) + 1ms,
          connection.closed());
  }
  // Matters when the drain timed out or the media path ended first, since the writer may then
  // still be waiting on its queue.
  writer.cancel();
  // Must precede the joins: when the media path ended first, the reader was not cancelled and
  // stops only through this close. Joining all three keeps any of them from outliving the handler.
  quic::close_connection(connection, CLOSE_SESSION_ENDED);
  (void)co_await media.join();
  (void)co_await reader.join();
  (void)co_await writer.join();
}

}  // namespace core::service
