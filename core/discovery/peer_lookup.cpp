/*
 * Finds peers by two routes at once: a UDP query on the calling thread and an mDNS browse on a
 * second one. Both get the same clamped time-out and fill separate lists, which are merged after
 * the join. A failure inside either route just gives an empty list, so the other's peers still
 * come through.
 */
#include "core/discovery/peer_lookup.h"

#include <array>
#include <exception>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "core/common/timestamp.h"
#include "core/discovery/mdns.h"
#include "core/discovery/peer_merge.h"
#include "core/discovery/udp_socket.h"

namespace core::discovery {

namespace {
// Upper bound of one receive wait. With a 250 ms time-out and no traffic the waits are about 80,
// 80, 80 and 10 ms.
constexpr std::chrono::milliseconds kQueryReceiveSlice{80};
}  // namespace

std::string_view to_text(LookupError e) {
  switch (e) {
    case LookupError::BrowseThreadFailed:
      return "could not start the mDNS browse thread";
  }
  return "peer lookup failed";
}

std::vector<DiscoveredPeer> query_lan(std::uint16_t port,
                                      std::chrono::nanoseconds timeout) {
  auto socket = UdpSocket::bind_with_fallback(port);
  if (!socket) return {};
  socket->enable_broadcast();
  socket->set_receive_timeout(kQueryReceiveSlice);
  socket->send_to(DISCOVERY_QUERY,
                  SocketAddress::v4({255, 255, 255, 255}, port));
  socket->send_to(DISCOVERY_QUERY, SocketAddress::v4({127, 0, 0, 1}, port));

  std::map<std::string, DiscoveredPeer> found;
  std::array<std::uint8_t, DISCOVERY_BUFFER_LEN> buffer{};
  const Timestamp deadline = now() + timeout;
  while (now() < deadline) {
    // The last slice ends at the deadline, not up to 80 ms after it.
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - now());
    socket->set_receive_timeout(
        std::min<std::chrono::microseconds>(left, kQueryReceiveSlice));
    auto got = socket->receive(buffer);
    // A time-out or error just moves on to the next deadline check. A length above the buffer
    // would make the span below run past its end, so that datagram is dropped.
    if (!got || got->length > buffer.size()) continue;
    auto peer = parse_announcement(
        std::span<const std::uint8_t>(buffer.data(), got->length),
        IpAddress::of(got->from));
    if (!peer) continue;
    // Copied out first, because the next call moves the peer and its id with it.
    std::string id = peer->id;
    found.insert_or_assign(std::move(id), std::move(*peer));
  }
  std::vector<DiscoveredPeer> out;
  out.reserve(found.size());
  for (auto& [id, peer] : found) out.push_back(std::move(peer));
  return out;
}

Expected<std::vector<DiscoveredPeer>, LookupError> discover_peers(
    std::chrono::nanoseconds timeout, const LookupOptions& options) {
  const auto clamped = clamp_lookup_timeout(timeout);
  std::vector<DiscoveredPeer> mdns;
  std::thread browser;
  try {
    browser = std::thread([&mdns, &options, clamped] {
      try {
        auto found =
            options.browse ? options.browse(clamped) : browse_mdns(clamped);
        // A browse that returns an error leaves the list empty and is not reported to the caller.
        if (found) mdns = std::move(*found);
      } catch (...) {
        // An abnormal end of the browse counts as an empty result.
        mdns.clear();
      }
    });
  } catch (const std::system_error&) {
    return unexpected(LookupError::BrowseThreadFailed);
  }
  std::vector<DiscoveredPeer> lan = query_lan(options.port, clamped);
  // The browse thread writes mdns without a lock and refers to this call's locals, so it must end
  // before the list is read or the function returns.
  browser.join();
  return merge_peers(std::move(lan), std::move(mdns));
}

}  // namespace core::discovery
