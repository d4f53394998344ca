/*
 * Builds the process's one long-lived core and answers questions about it. `core_state()` first
 * reads the published cell; if that is empty, a single builder at a time runs `CoreState::create`,
 * which loads the trust store, derives the device name from the app name and the host environment,
 * and constructs the core. The constructor moves the loaded record in, pins its keys and sets the
 * session's device count. `init_core` takes the same path and then describes the result, so
 * whichever call creates the core fixes its name and folder for the rest of the process.
 */
#include "core/service/core_state.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "core/common/unix_clock.h"
#include "core/common/utf8.h"
#include "core/crypto/crypto_error.h"
#include "core/discovery/announcement.h"
#include "core/media/compositor_shader.h"

namespace core::service {

namespace {

// Returns a view into the argument, so the caller's text must outlive the result. Text made only
// of whitespace gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view WS = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(WS);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(WS);
  return s.substr(first, last - first + 1);
}

// A variable that is set but empty comes back as "", not as nullopt; `device_name_for` relies on
// that difference when it picks a host.
std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string value(v);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

// A count that does not fit in 32 bits becomes 0 rather than the largest value.
std::uint32_t clamp_count(std::size_t n) {
  return n > UINT32_MAX ? 0 : static_cast<std::uint32_t>(n);
}

}  // namespace

std::string_view to_text(Accelerator a) {
  switch (a) {
    case Accelerator::DirectMl:
      return "DirectMl";
    case Accelerator::CoreMl:
      return "CoreMl";
    case Accelerator::Cuda:
      return "Cuda";
    case Accelerator::OpenVino:
      return "OpenVino";
    case Accelerator::CpuFallback:
      return "CpuFallback";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "DirectMl";
}

DeviceNameEnv read_device_name_env() {
  DeviceNameEnv env;
  env.computer_name = utf8_env("COMPUTERNAME");
  env.host_name = utf8_env("HOSTNAME");
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends the string if the
  // name was cut without a terminator.
  if (gethostname(buf, sizeof buf - 1) == 0) {
    std::string host(buf);
    if (is_valid_utf8(host)) env.system_host_name = std::move(host);
  }
  return env;
}

std::string device_name_for(std::optional<std::string_view> app_name,
                            const DeviceNameEnv& env) {
  std::string name(trim(app_name.value_or(DEFAULT_APP_NAME)));
  // The comparison is exact and follows trimming: "  Vantorelix Studio  " with host " LAB "
  // becomes "Vantorelix (LAB)", while "vantorelix studio" is kept as typed.
  if (name == DEFAULT_APP_NAME) {
    // The first variable with a usable value decides, even an empty one.
    const std::optional<std::string>& host =
        env.computer_name ? env.computer_name
        : env.host_name   ? env.host_name
                          : env.system_host_name;
    if (host) {
      const std::string_view trimmed = trim(*host);
      if (!trimmed.empty()) name = "Vantorelix (" + std::string(trimmed) + ")";
    }
  }
  return discovery::sanitize_display_name(name);
}

CoreState::CoreState(storage::LoadedTrustStore&& loaded,
                     std::string device_name_value)
    : runtime(0),
      identity(std::move(loaded.identity)),
      device_name(std::move(device_name_value)),
      store_path(std::move(loaded.path)),
      peer_trust(crypto::PeerTrustStore::create()),
      persisted(std::move(loaded.store)) {
  // The lock is held across both the pinning and the count, so both come from the same device
  // list.
  auto p = persisted.write_ignoring_poison();
  for (const storage::TrustedDevice& d : p->trusted_devices) {
    // Entries with an unusable key are kept and counted, just not pinned.
    if (auto key = crypto::parse_public_key_text(d.public_key))
      peer_trust->pin_peer_key(*key);
  }
  // Counts records, not pinned keys: one good and one unparsable key give a count of 2 with one
  // key pinned.
  session.write_ignoring_poison()->trusted_device_count =
      clamp_count(p->trusted_devices.size());
}

// The body runs before the members are destroyed, so the key bytes are overwritten while their
// buffer still exists. Ignoring poison makes the wipe happen even if an earlier holder of the lock
// failed.
CoreState::~CoreState() {
  auto p = persisted.write_ignoring_poison();
  crypto::wipe_bytes(p->identity_pkcs8);
}

Expected<std::shared_ptr<CoreState>, std::string> CoreState::create(
    std::optional<std::string_view> app_name,
    std::optional<std::string_view> storage_folder) {
  auto loaded = storage::load_trust_store(storage_folder);
  if (!loaded) return unexpected(crypto::to_text(loaded.error()));
  std::string name = device_name_for(app_name, read_device_name_env());
  try {
    // Only `std::system_error` becomes an error text here; other exceptions, such as a failed
    // allocation, pass through to the caller.
    return std::make_shared<CoreState>(std::move(*loaded), std::move(name));
  } catch (const std::system_error& e) {
    // The runtime is built first, so nothing was moved out of `loaded`; the
    // identity wipes itself, the record's copy of the key is wiped here.
    crypto::wipe_bytes(loaded->store.identity_pkcs8);
    return unexpected(std::string(e.what()));
  }
}

namespace {

detail::PublishedCell<CoreState>& published_cell() {
  // Never destroyed: the core outlives every thread that may still use it.
  static auto* cell = new detail::PublishedCell<CoreState>;
  return *cell;
}

}  // namespace

Expected<std::shared_ptr<CoreState>, std::string> core_state(
    std::optional<std::string_view> app_name,
    std::optional<std::string_view> storage_folder) {
  auto& cell = published_cell();
  // Once the core exists, callers leave here without touching the creation mutex, and their
  // arguments go unused.
  if (auto core = cell.get()) return core;
  return cell.get_or_create(
      [&] { return CoreState::create(app_name, storage_folder); });
}

std::shared_ptr<CoreState> published_core_state() {
  return published_cell().get();
}

// Reads only fields that are fixed after creation, so it needs no lock. The back-end texts are
// constants and no device is probed.
CoreInfo describe_core(const CoreState& core) {
  CoreInfo info;
  info.app_version = APP_VERSION;
  info.device_id = crypto::identity_short_id(core.identity);
  info.device_name = core.device_name;
  info.fingerprint =
      crypto::fingerprint_text(crypto::identity_fingerprint(core.identity));
  info.virtual_camera_backend =
      "Windows 11 MFCreateVirtualCamera (User-Mode) / Win10 DirectShow "
      "Fallback";
  info.audio_sink_backend =
      "Windows WASAPI 48 kHz Live Audio Sink (VB-Cable / SysVAD Virtual Mic)";
  info.accelerator = to_text(Accelerator::DirectMl);
  // The shader error text is not part of the description.
  info.compositor_shader_valid =
      media::validate_compositor_shader().has_value();
  info.protocol_id = PROTOCOL_ID;
  return info;
}

Expected<CoreInfo, std::string> init_core(
    std::string_view app_name, std::optional<std::string_view> storage_folder) {
  auto core = core_state(app_name, storage_folder);
  if (!core) return unexpected(core.error());
  return describe_core(**core);
}

wire::ControlMessage local_capabilities() {
  wire::ControlMessage::Capabilities caps;
  caps.proto_major = 1;
  caps.proto_minor = 1;
  caps.min_peer_major = 1;
  caps.app_version = APP_VERSION;
  caps.platform = wire::PeerPlatform::Windows;
  // Sets the nine low bits, 0 to 8.
  caps.features = 0x1FF;
  return wire::ControlMessage{caps};
}

std::uint64_t unix_time_now() { return unix_seconds_now(); }

}  // namespace core::service
