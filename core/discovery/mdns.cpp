#include "core/discovery/mdns.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/thread-watch.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>

#include "core/common/timestamp.h"

namespace core::discovery {
namespace {

// Avahi takes the type and the domain apart.
constexpr const char* kAvahiType = "_vantorelix._udp";
constexpr const char* kAvahiDomain = "local";

std::string full_service_name(const char* name, const char* type,
                              const char* domain) {
  char buf[AVAHI_DOMAIN_NAME_MAX] = {};
  if (avahi_service_name_join(buf, sizeof buf, name, type, domain) < 0)
    return std::string(name) + "." + type + "." + domain + ".";
  return std::string(buf) + ".";
}

// Avahi wants host names without the root dot.
std::string without_root_dot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

AvahiStringList* txt_list(const std::map<std::string, std::string>& props) {
  AvahiStringList* list = nullptr;
  for (const auto& [key, value] : props) {
    std::string item = key + "=" + value;
    list = avahi_string_list_add_arbitrary(
        list, reinterpret_cast<const std::uint8_t*>(item.data()), item.size());
  }
  return list;
}

// Adds the host name's A/AAAA records: every address of every interface
// that is up and not loopback, on that interface only.
void add_host_addresses(AvahiEntryGroup* group, const std::string& host) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 ||
        (i->ifa_flags & IFF_LOOPBACK) != 0)
      continue;
    AvahiAddress a{};
    AvahiProtocol proto;
    if (i->ifa_addr->sa_family == AF_INET) {
      proto = AVAHI_PROTO_INET;
      a.proto = AVAHI_PROTO_INET;
      a.data.ipv4.address =
          reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      proto = AVAHI_PROTO_INET6;
      a.proto = AVAHI_PROTO_INET6;
      std::memcpy(
          a.data.ipv6.address,
          &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    const unsigned index = if_nametoindex(i->ifa_name);
    if (index == 0) continue;
    // One address the daemon refuses must not cost the others.
    (void)avahi_entry_group_add_address(group, static_cast<AvahiIfIndex>(index),
                                        proto, AVAHI_PUBLISH_NO_REVERSE,
                                        host.c_str(), &a);
  }
  freeifaddrs(list);
}

}  // namespace

class MdnsResponder {
 public:
  MdnsResponder() = default;
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;
  ~MdnsResponder() { shut_down(); }

  Expected<void, MdnsError> open() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return unexpected(MdnsError::EventLoopFailed);
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_),
                               static_cast<AvahiClientFlags>(0), nullptr,
                               nullptr, &error);
    if (client_ == nullptr)
      return unexpected(from_avahi(error, MdnsError::ClientFailed));
    return {};
  }

  // Runs before the event-loop thread starts, so no lock is needed.
  Expected<std::string, MdnsError> publish(const PeerAdvertisement& ad) {
    group_ = avahi_entry_group_new(client_, nullptr, nullptr);
    if (group_ == nullptr)
      return unexpected(from_avahi(avahi_client_errno(client_),
                                   MdnsError::RegistrationFailed));
    const std::string instance = mdns_instance_name(ad);
    const std::string host = without_root_dot(mdns_host_name(ad));
    AvahiStringList* txt = txt_list(mdns_txt_properties(ad));
    int r = avahi_entry_group_add_service_strlst(
        group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
        static_cast<AvahiPublishFlags>(0), instance.c_str(), kAvahiType,
        kAvahiDomain, host.c_str(), ad.port, txt);
    avahi_string_list_free(txt);
    if (r < 0) return unexpected(from_avahi(r, MdnsError::RegistrationFailed));
    add_host_addresses(group_, host);
    r = avahi_entry_group_commit(group_);
    if (r < 0) return unexpected(from_avahi(r, MdnsError::RegistrationFailed));
    full_name_ = full_service_name(instance.c_str(), kAvahiType, kAvahiDomain);
    if (avahi_threaded_poll_start(poll_) < 0)
      return unexpected(MdnsError::EventLoopFailed);
    running_ = true;
    return full_name_;
  }

  void withdraw(const std::string& full_name) {
    if (group_ == nullptr || full_name != full_name_) return;
    lock();
    (void)avahi_entry_group_reset(group_);
    unlock();
  }

  void shut_down() {
    if (poll_ != nullptr && running_) avahi_threaded_poll_stop(poll_);
    running_ = false;
    if (client_ != nullptr) avahi_client_free(client_);  // frees the group
    client_ = nullptr;
    group_ = nullptr;
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
  }

 private:
  void lock() {
    if (running_) avahi_threaded_poll_lock(poll_);
  }
  void unlock() {
    if (running_) avahi_threaded_poll_unlock(poll_);
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  std::string full_name_;
  bool running_ = false;
};

MdnsRegistration::MdnsRegistration() = default;
MdnsRegistration::MdnsRegistration(MdnsRegistration&&) noexcept = default;
MdnsRegistration& MdnsRegistration::operator=(MdnsRegistration&&) noexcept =
    default;
MdnsRegistration::~MdnsRegistration() = default;

Expected<MdnsRegistration, MdnsError> register_mdns(
    const PeerAdvertisement& advertisement) {
  auto responder = std::make_unique<MdnsResponder>();
  if (auto opened = responder->open(); !opened)
    return unexpected(opened.error());
  auto full_name = responder->publish(advertisement);
  if (!full_name) return unexpected(full_name.error());
  MdnsRegistration reg;
  reg.full_name = std::move(*full_name);
  reg.responder = std::move(responder);
  return reg;
}

void unregister_mdns(MdnsRegistration registration) {
  if (!registration.responder) return;
  registration.responder->withdraw(registration.full_name);
  registration.responder->shut_down();
}

namespace {

// State of one browse, touched only by the browsing thread (the simple poll
// runs its callbacks there).
struct BrowseState {
  AvahiClient* client = nullptr;
  // Resolutions merged per service: each (interface, protocol, address
  // family) resolver reports one address.
  struct Service {
    ResolvedService resolved;
    std::vector<std::pair<std::tuple<int, int, int>, IpAddress>> by_resolver;
  };
  std::map<std::string, Service> services;
  std::map<std::string, DiscoveredPeer> peers;
};

IpAddress from_avahi_address(const AvahiAddress& a) {
  if (a.proto == AVAHI_PROTO_INET6) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), a.data.ipv6.address, 16);
    return IpAddress::v6(b);
  }
  IpAddress ip;
  std::memcpy(ip.bytes.data(), &a.data.ipv4.address, 4);
  return ip;
}

std::vector<TxtItem> txt_items(AvahiStringList* txt) {
  std::vector<TxtItem> items;
  for (AvahiStringList* l = txt; l != nullptr;
       l = avahi_string_list_get_next(l)) {
    const std::string raw(
        reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
        avahi_string_list_get_size(l));
    const std::size_t eq = raw.find('=');
    if (eq == std::string::npos)
      items.push_back({raw, std::nullopt});
    else
      items.push_back({raw.substr(0, eq), raw.substr(eq + 1)});
  }
  // The client library hands the items over in record order.
  return items;
}

void on_resolved(AvahiServiceResolver*, AvahiIfIndex interface,
                 AvahiProtocol protocol, AvahiResolverEvent event,
                 const char* name, const char* type, const char* domain,
                 const char*, const AvahiAddress* address, std::uint16_t port,
                 AvahiStringList* txt, AvahiLookupResultFlags, void* user) {
  if (event != AVAHI_RESOLVER_FOUND || address == nullptr) return;
  auto* state = static_cast<BrowseState*>(user);
  const std::string full = full_service_name(name, type, domain);
  BrowseState::Service& service = state->services[full];
  service.resolved.full_name = full;
  service.resolved.port = port;
  service.resolved.txt = txt_items(txt);
  const auto key =
      std::tuple<int, int, int>(interface, protocol, address->proto);
  const IpAddress ip = from_avahi_address(*address);
  auto& slots = service.by_resolver;
  auto it = std::find_if(slots.begin(), slots.end(),
                         [&](const auto& s) { return s.first == key; });
  if (it == slots.end())
    slots.emplace_back(key, ip);
  else
    it->second = ip;
  service.resolved.addresses.clear();
  for (const auto& s : slots)
    if (std::find(service.resolved.addresses.begin(),
                  service.resolved.addresses.end(),
                  s.second) == service.resolved.addresses.end())
      service.resolved.addresses.push_back(s.second);
  DiscoveredPeer peer = peer_from_resolved(service.resolved);
  state->peers.insert_or_assign(peer.id, std::move(peer));
}

void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface,
               AvahiProtocol protocol, AvahiBrowserEvent event,
               const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags, void* user) {
  if (event != AVAHI_BROWSER_NEW) return;
  auto* state = static_cast<BrowseState*>(user);
  // One resolver per address family, so that a host's A and AAAA records
  // both arrive. The client frees them when the browse ends.
  for (AvahiProtocol family : {AVAHI_PROTO_INET, AVAHI_PROTO_INET6})
    (void)avahi_service_resolver_new(
        state->client, interface, protocol, name, type, domain, family,
        static_cast<AvahiLookupFlags>(0), on_resolved, state);
}

}  // namespace

Expected<std::vector<DiscoveredPeer>, MdnsError> browse_mdns(
    std::chrono::nanoseconds timeout) {
  const Timestamp deadline = now() + timeout;
  std::unique_ptr<AvahiSimplePoll, void (*)(AvahiSimplePoll*)> poll(
      avahi_simple_poll_new(), avahi_simple_poll_free);
  if (!poll) return unexpected(MdnsError::EventLoopFailed);
  BrowseState state;
  int error = 0;
  std::unique_ptr<AvahiClient, void (*)(AvahiClient*)> client(
      avahi_client_new(avahi_simple_poll_get(poll.get()),
                       static_cast<AvahiClientFlags>(0), nullptr, nullptr,
                       &error),
      avahi_client_free);
  if (!client) return unexpected(from_avahi(error, MdnsError::ClientFailed));
  state.client = client.get();
  AvahiServiceBrowser* browser = avahi_service_browser_new(
      client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kAvahiType,
      kAvahiDomain, static_cast<AvahiLookupFlags>(0), on_browse, &state);
  if (browser == nullptr)
    return unexpected(
        from_avahi(avahi_client_errno(client.get()), MdnsError::BrowseFailed));

  using std::chrono::milliseconds;
  for (Timestamp t = now(); t < deadline; t = now()) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - t);
    const auto slice = std::min<milliseconds>(left, milliseconds(100));
    if (avahi_simple_poll_iterate(poll.get(), static_cast<int>(slice.count())) <
        0) {
      // A broken loop is skipped like a failed receive, until the deadline.
      std::this_thread::sleep_for(std::min(deadline - now(), timeout));
      break;
    }
  }
  std::vector<DiscoveredPeer> out;
  out.reserve(state.peers.size());
  for (auto& [id, peer] : state.peers) out.push_back(std::move(peer));
  return out;
}

}  // namespace core::discovery
