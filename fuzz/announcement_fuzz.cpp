// parse_announcement on any datagram; an accepted one must rebuild into an
// announcement that parses back to the same id, fingerprint and address.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/common/utf8.h"
#include "core/discovery/announcement.h"

using namespace core::discovery;

namespace {

void check_name(const std::string& name) {
  if (name.empty() || name.size() > MAX_DISPLAY_NAME_BYTES ||
      !core::is_valid_utf8(name) || name.find('|') != std::string::npos)
    std::abort();
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_name(sanitize_display_name(text));

  const IpAddress from = IpAddress::v4(10, 0, 0, 1);
  auto peer = parse_announcement(std::span(data, size), from);
  if (!peer) return 0;
  if (peer->id.empty() || peer->id.size() > 32 ||
      peer->fingerprint.size() > 64 || peer->addresses.size() != 1 ||
      peer->addresses[0].port == 0)
    std::abort();
  check_name(peer->name);

  PeerAdvertisement ad{
      peer->id, peer->name, peer->fingerprint, {}, peer->addresses[0].port};
  const std::string again = build_announcement(ad);
  if (again.size() > 172) std::abort();
  auto back = parse_announcement(
      std::span(reinterpret_cast<const std::uint8_t*>(again.data()),
                again.size()),
      from);
  // The name may be cut to end in white space, which a second pass trims.
  if (!back || back->id != peer->id || back->fingerprint != peer->fingerprint ||
      back->addresses != peer->addresses ||
      back->name != sanitize_display_name(peer->name))
    std::abort();
  return 0;
}
