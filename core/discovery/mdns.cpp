#include "core/discovery/mdns.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/defs.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <thread>

#include "core/common/log.h"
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

// One address record of the host name: an interface address of the
// machine, published on that interface only.
struct HostAddress {
  AvahiIfIndex interface;
  AvahiAddress address;

  bool operator==(const HostAddress& o) const {
    return interface == o.interface && address.proto == o.address.proto &&
           std::memcmp(&address.data, &o.address.data, sizeof address.data) ==
               0;
  }
};

// Every address of every interface that is up and not loopback.
std::vector<HostAddress> machine_addresses() {
  std::vector<HostAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 ||
        (i->ifa_flags & IFF_LOOPBACK) != 0)
      continue;
    HostAddress h{};
    if (i->ifa_addr->sa_family == AF_INET) {
      h.address.proto = AVAHI_PROTO_INET;
      h.address.data.ipv4.address =
          reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      h.address.proto = AVAHI_PROTO_INET6;
      std::memcpy(
          h.address.data.ipv6.address,
          &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    const unsigned index = if_nametoindex(i->ifa_name);
    if (index == 0) continue;
    h.interface = static_cast<AvahiIfIndex>(index);
    out.push_back(h);
  }
  freeifaddrs(list);
  return out;
}

// Events of a registration that nobody asked for: the name taken by
// another service, the daemon gone and back.
void log_mdns(std::string message, std::vector<log::Field> fields) {
  if (!log::enabled()) return;
  log::emit({log::Level::Warn, "vx_discovery::mdns", std::move(message),
             std::move(fields)});
}

// How often one registration takes a new name in a row before it gives up.
constexpr int MAX_RENAMES = 64;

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
                               static_cast<AvahiClientFlags>(0),
                               on_client_state, this, &error);
    if (client_ == nullptr)
      return unexpected(from_avahi(error, MdnsError::ClientFailed));
    return {};
  }

  // Runs before the event-loop thread starts, so no lock is needed.
  Expected<std::string, MdnsError> publish(const PeerAdvertisement& ad,
                                           const MdnsOptions& options) {
    instance_ = mdns_instance_name(ad);
    host_label_ = without_root_dot(mdns_host_name(ad));
    const std::string domain = std::string(".") + kAvahiDomain;
    if (host_label_.ends_with(domain))
      host_label_.resize(host_label_.size() - domain.size());
    txt_ = mdns_txt_properties(ad);
    port_ = ad.port;
    addresses_ = machine_addresses();
    if (auto made = make_group(); !made) return unexpected(made.error());
    registered_name_ = published_name();
    published_ = true;
    refresh_every_ = options.address_refresh;
    if (refresh_every_.count() > 0) {
      const AvahiPoll* api = avahi_threaded_poll_get(poll_);
      timeval tv{};
      refresh_ = api->timeout_new(api, avahi_elapse_time(&tv, refresh_ms(), 0),
                                  on_refresh, this);
    }
    if (avahi_threaded_poll_start(poll_) < 0)
      return unexpected(MdnsError::EventLoopFailed);
    running_ = true;
    return registered_name_;
  }

  void withdraw(const std::string& full_name) {
    if (full_name != registered_name_) return;
    lock();
    withdrawn_ = true;
    if (group_ != nullptr) (void)avahi_entry_group_reset(group_);
    unlock();
  }

  void shut_down() {
    if (poll_ != nullptr && running_) avahi_threaded_poll_stop(poll_);
    running_ = false;
    if (refresh_ != nullptr)
      avahi_threaded_poll_get(poll_)->timeout_free(refresh_);
    refresh_ = nullptr;
    if (client_ != nullptr) avahi_client_free(client_);  // frees the group
    client_ = nullptr;
    group_ = nullptr;
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
  }

 private:
  std::string host_name() const { return host_label_ + "." + kAvahiDomain; }
  std::string published_name() const {
    return full_service_name(instance_.c_str(), kAvahiType, kAvahiDomain);
  }

  Expected<void, MdnsError> make_group() {
    group_ = avahi_entry_group_new(client_, on_group_state, this);
    if (group_ == nullptr)
      return unexpected(from_avahi(avahi_client_errno(client_),
                                   MdnsError::RegistrationFailed));
    return fill_group();
  }

  // The service with its TXT properties and the host's address records; a
  // name already taken on this machine is given up for the next free one.
  Expected<void, MdnsError> fill_group() {
    for (int renames = 0;; ++renames) {
      int r = add_records();
      if (r >= 0) r = avahi_entry_group_commit(group_);
      if (r >= 0) return {};
      if (r != AVAHI_ERR_COLLISION || renames == MAX_RENAMES)
        return unexpected(from_avahi(r, MdnsError::RegistrationFailed));
      (void)avahi_entry_group_reset(group_);
      take_next_name();
    }
  }

  int add_records() {
    AvahiStringList* txt = txt_list(txt_);
    const std::string host = host_name();
    int r = avahi_entry_group_add_service_strlst(
        group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
        static_cast<AvahiPublishFlags>(0), instance_.c_str(), kAvahiType,
        kAvahiDomain, host.c_str(), port_, txt);
    avahi_string_list_free(txt);
    if (r < 0) return r;
    for (const HostAddress& h : addresses_) {
      r = avahi_entry_group_add_address(group_, h.interface, h.address.proto,
                                        AVAHI_PUBLISH_NO_REVERSE, host.c_str(),
                                        &h.address);
      // One address the daemon refuses must not cost the others; a host
      // name that is taken does.
      if (r == AVAHI_ERR_COLLISION) return r;
    }
    return 0;
  }

  // Moves the service and its host to the next alternative names
  // ("vx-<id> #2", host "vx-<id>-2").
  void take_next_name() {
    const std::string old = published_name();
    char* service = avahi_alternative_service_name(instance_.c_str());
    char* host = avahi_alternative_host_name(host_label_.c_str());
    if (service != nullptr) instance_ = service;
    if (host != nullptr) host_label_ = host;
    avahi_free(service);
    avahi_free(host);
    log_mdns("mDNS name in use, renamed",
             {{"old", old}, {"new", published_name()}});
  }

  // On the event-loop thread (its lock held), or inside
  // avahi_entry_group_new.
  static void on_group_state(AvahiEntryGroup* g, AvahiEntryGroupState state,
                             void* user) {
    auto* self = static_cast<MdnsResponder*>(user);
    if (g != self->group_ || self->withdrawn_) return;
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      // Another host on the network holds the name: take the next one.
      self->take_next_name();
      (void)avahi_entry_group_reset(g);
      if (auto filled = self->fill_group(); !filled)
        log_mdns("mDNS registration failed after a rename",
                 {{"error", std::string(to_text(filled.error()))}});
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      log_mdns("mDNS registration failed",
               {{"name", self->published_name()},
                {"error", avahi_strerror(avahi_client_errno(self->client_))}});
    }
  }

  // On the event-loop thread (its lock held), or inside avahi_client_new.
  static void on_client_state(AvahiClient* c, AvahiClientState state,
                              void* user) {
    auto* self = static_cast<MdnsResponder*>(user);
    self->client_ = c;
    if (!self->published_ || self->withdrawn_) return;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        // Back from a restart of the daemon, or from its own host-name
        // collision: publish again.
        if (self->group_ == nullptr) {
          if (auto made = self->make_group(); !made)
            log_mdns("mDNS registration failed after the daemon came back",
                     {{"error", std::string(to_text(made.error()))}});
        } else if (avahi_entry_group_is_empty(self->group_) > 0) {
          (void)self->fill_group();
        }
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon renames its own host; ours go again once it runs.
        if (self->group_ != nullptr) (void)avahi_entry_group_reset(self->group_);
        break;
      case AVAHI_CLIENT_FAILURE:
        if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
          log_mdns("mDNS daemon gone, waiting for it",
                   {{"name", self->published_name()}});
          // Frees the group; a new client waits for the daemon to return.
          avahi_client_free(c);
          self->client_ = nullptr;
          self->group_ = nullptr;
          int error = 0;
          AvahiClient* next = avahi_client_new(
              avahi_threaded_poll_get(self->poll_), AVAHI_CLIENT_NO_FAIL,
              on_client_state, self, &error);
          self->client_ = next;
          if (next == nullptr)
            log_mdns("mDNS client could not be made again",
                     {{"error", avahi_strerror(error)}});
        } else {
          log_mdns("mDNS client failed, service not published",
                   {{"name", self->published_name()},
                    {"error", avahi_strerror(avahi_client_errno(c))}});
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  int refresh_ms() const {
    return static_cast<int>(std::max<std::int64_t>(refresh_every_.count(), 1));
  }

  // On the event-loop thread (its lock held): republishes when the
  // machine's addresses changed, so the host records stay current.
  static void on_refresh(AvahiTimeout* t, void* user) {
    auto* self = static_cast<MdnsResponder*>(user);
    if (!self->withdrawn_ && self->group_ != nullptr) {
      auto now = machine_addresses();
      if (now != self->addresses_) {
        self->addresses_ = std::move(now);
        (void)avahi_entry_group_reset(self->group_);
        (void)self->fill_group();  // nobody to tell; tried again next round
      }
    }
    timeval tv{};
    avahi_threaded_poll_get(self->poll_)
        ->timeout_update(t, avahi_elapse_time(&tv, self->refresh_ms(), 0));
  }

  void lock() {
    if (running_) avahi_threaded_poll_lock(poll_);
  }
  void unlock() {
    if (running_) avahi_threaded_poll_unlock(poll_);
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  AvahiTimeout* refresh_ = nullptr;
  // The full name register_mdns returned; a later rename keeps it as the
  // registration's handle.
  std::string registered_name_;
  std::string instance_;
  std::string host_label_;  // the host name without ".local"
  std::map<std::string, std::string> txt_;
  std::uint16_t port_ = 0;
  std::vector<HostAddress> addresses_;
  std::chrono::milliseconds refresh_every_{0};
  bool published_ = false;
  bool withdrawn_ = false;
  bool running_ = false;
};

MdnsRegistration::MdnsRegistration() = default;
MdnsRegistration::MdnsRegistration(MdnsRegistration&&) noexcept = default;
MdnsRegistration& MdnsRegistration::operator=(MdnsRegistration&&) noexcept =
    default;
MdnsRegistration::~MdnsRegistration() = default;

Expected<MdnsRegistration, MdnsError> register_mdns(
    const PeerAdvertisement& advertisement, const MdnsOptions& options) {
  auto responder = std::make_unique<MdnsResponder>();
  if (auto opened = responder->open(); !opened)
    return unexpected(opened.error());
  auto full_name = responder->publish(advertisement, options);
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
  // family) resolver reports one address of the service's host.
  struct Service {
    ResolvedService resolved;
    std::string host;
    std::vector<std::pair<std::tuple<int, int, int>, IpAddress>> by_resolver;
  };
  std::map<std::string, Service> services;
  // All A/AAAA records seen per host name, in arrival order: a resolver
  // reports one address per family, a host may have more.
  std::map<std::string, std::vector<IpAddress>> host_records;
  struct RecordQuery {
    BrowseState* state;
    std::string host;
  };
  std::list<RecordQuery> queries;  // stable addresses for the callbacks
  std::set<std::tuple<int, int, std::string>> browsed_hosts;
  std::map<std::string, DiscoveredPeer> peers;
};

void add_once(std::vector<IpAddress>& list, const IpAddress& ip) {
  if (std::find(list.begin(), list.end(), ip) == list.end()) list.push_back(ip);
}

// Rebuilds the service's record and files it under its id, replacing an
// earlier record of that id.
void update_peer(BrowseState& state, BrowseState::Service& service) {
  service.resolved.addresses.clear();
  for (const auto& slot : service.by_resolver)
    add_once(service.resolved.addresses, slot.second);
  if (auto it = state.host_records.find(service.host);
      it != state.host_records.end())
    for (const IpAddress& ip : it->second)
      add_once(service.resolved.addresses, ip);
  DiscoveredPeer peer = peer_from_resolved(service.resolved);
  std::string id = peer.id;
  state.peers.insert_or_assign(std::move(id), std::move(peer));
}

void on_record(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol,
               AvahiBrowserEvent event, const char*, std::uint16_t,
               std::uint16_t type, const void* rdata, std::size_t size,
               AvahiLookupResultFlags, void* user) {
  if (event != AVAHI_BROWSER_NEW || rdata == nullptr) return;
  auto* query = static_cast<BrowseState::RecordQuery*>(user);
  IpAddress ip;
  if (type == AVAHI_DNS_TYPE_A && size == 4) {
    std::memcpy(ip.bytes.data(), rdata, 4);
  } else if (type == AVAHI_DNS_TYPE_AAAA && size == 16) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), rdata, 16);
    ip = IpAddress::v6(b);
  } else {
    return;
  }
  BrowseState& state = *query->state;
  auto& records = state.host_records[query->host];
  if (std::find(records.begin(), records.end(), ip) != records.end()) return;
  records.push_back(ip);
  for (auto& [name, service] : state.services)
    if (service.host == query->host) update_peer(state, service);
}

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
                 const char* host, const AvahiAddress* address,
                 std::uint16_t port, AvahiStringList* txt,
                 AvahiLookupResultFlags, void* user) {
  if (event != AVAHI_RESOLVER_FOUND || address == nullptr) return;
  auto* state = static_cast<BrowseState*>(user);
  const std::string full = full_service_name(name, type, domain);
  BrowseState::Service& service = state->services[full];
  service.resolved.full_name = full;
  service.resolved.port = port;
  service.resolved.txt = txt_items(txt);
  service.host = host != nullptr ? host : "";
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
  update_peer(*state, service);

  // Watch the host's address records once per interface and protocol.
  if (service.host.empty() ||
      !state->browsed_hosts.emplace(interface, protocol, service.host).second)
    return;
  state->queries.push_back({state, service.host});
  for (std::uint16_t rr : {AVAHI_DNS_TYPE_A, AVAHI_DNS_TYPE_AAAA})
    (void)avahi_record_browser_new(state->client, interface, protocol,
                                   service.host.c_str(), AVAHI_DNS_CLASS_IN, rr,
                                   static_cast<AvahiLookupFlags>(0), on_record,
                                   &state->queries.back());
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
