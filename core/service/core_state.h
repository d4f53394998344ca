// The process-wide state of the core: runtime, identity, trust data, pairing
// and approval state, connected phones, the session block the UI polls and
// the studio effect values. Created once by core_state() and never destroyed
// while the process lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/expected.h"
#include "core/common/poison_lock.h"
#include "core/crypto/device_identity.h"
#include "core/crypto/peer_trust_store.h"
#include "core/crypto/pending_nonces.h"
#include "core/media/cube_lut.h"
#include "core/quic/channel.h"
#include "core/quic/runtime.h"
#include "core/service/records.h"
#include "core/storage/trust_store_file.h"
#include "core/wire/control_message.h"

namespace core::service {

// Messages returned when an operation gives up on a poisoned lock.
inline constexpr std::string_view FX_LOCK_POISONED = "fx lock poisoned";
inline constexpr std::string_view SESSION_LOCK_POISONED =
    "session lock poisoned";
inline constexpr std::string_view CONNECTED_DEVICES_LOCK_POISONED =
    "connected_devices lock poisoned";
inline constexpr std::string_view PERSISTED_LOCK_POISONED =
    "persisted state lock poisoned";
inline constexpr std::string_view RECEIVER_LOCK_POISONED =
    "receiver state lock poisoned";
inline constexpr std::string_view PENDING_APPROVALS_LOCK_POISONED =
    "pending_approvals lock poisoned";

inline constexpr std::string_view APP_VERSION = "1.0.0";
inline constexpr std::string_view DEFAULT_APP_NAME = "Vantorelix Studio";
inline constexpr std::string_view PROTOCOL_ID = "vantorelix/1";
inline constexpr std::string_view RUNTIME_THREAD_NAME = "vx-quic-rt";

// What the UI polls through the session status; field order is the
// snapshot's.
struct SessionState {
  std::string status = "Ready";
  std::string transport = "Standby (Wi-Fi / USB)";
  std::optional<std::uint16_t> receiver_port;  // present while receiving
  bool virtual_camera_active = false;
  bool virtual_mic_active = false;
  bool ai_noise_cancellation = false;
  std::uint8_t active_camera_slot = 0;
  std::uint8_t secondary_camera_slot = 1;
  std::string layout_mode = "single";
  std::optional<std::uint8_t> audio_source_slot;
  std::uint32_t reserved_stat = 0;  // number of connected phones
  std::string active_lens = "Wide 1x";
  std::string resolution_label = "1080p";
  std::uint8_t fps_target = 30;
  float measured_fps = 0;
  std::uint64_t video_frames_received = 0;
  std::uint64_t video_frames_sent = 0;
  float audio_level = 0;  // 0..1
  std::uint64_t audio_frames_received = 0;
  bool privacy_shutter = false;
  bool oled_battery_saver = true;
  bool mirror_horizontal = false;
  float rtt_ms = 0;
  float latency_ms = 0;
  std::uint32_t bitrate_kbps = 0;
  float frame_loss_percent = 0;
  std::uint32_t trusted_device_count = 0;

  bool operator==(const SessionState&) const = default;
};

// The studio colour and framing values.
struct StudioFxState {
  float exposure_ev = 0.0f;
  float contrast = 1.0f;
  float saturation = 1.0f;
  float temperature = 0.0f;
  float tint = 0.0f;
  float bokeh_strength = 0.0f;
  float zoom = 1.0f;
  float lut_intensity = 1.0f;

  bool operator==(const StudioFxState&) const = default;
};

// Processing back-ends; the core always reports DirectMl.
enum class Accelerator : std::uint8_t {
  DirectMl = 0,
  CoreMl = 1,
  Cuda = 2,
  OpenVino = 3,
  CpuFallback = 4,
};

// Returns the variant name ("DirectMl", "CoreMl", ...).
std::string_view to_text(Accelerator a);

// The running desktop receiver, defined with the receiver lifecycle.
struct ReceiverRuntime;
// The sender role's link to a desktop, defined with the sender role.
struct MobileLink;

// The one core of the process, shared by reference count. Every field has
// its own lock and operations take them one at a time (the receiver's
// start and stop hold `receiver` while they take the others). Fields marked
// fixed never change after creation and are read without a lock.
//
// The last reference must not be dropped on a runtime worker: destruction
// joins the runtime's workers.
struct CoreState {
  // Builds a complete core that is not published: loads the trust store of
  // `storage_folder` (absent: the default folder), computes the device name
  // from `app_name`, pins the stored keys and starts the runtime. Fails with
  // the trust-store load's text or the runtime's failure text.
  [[nodiscard]] static Expected<std::shared_ptr<CoreState>, std::string> create(
      std::optional<std::string_view> app_name,
      std::optional<std::string_view> storage_folder);

  CoreState(storage::LoadedTrustStore&& loaded, std::string device_name);
  ~CoreState();
  CoreState(const CoreState&) = delete;
  CoreState& operator=(const CoreState&) = delete;

  // Declared first so that it is destroyed last: connection handles in the
  // fields below must not outlive it. Workers are named "vx-quic-rt".
  quic::Runtime runtime;

  const crypto::DeviceIdentity identity;                  // fixed
  const std::string device_name;                          // fixed
  const std::optional<std::filesystem::path> store_path;  // fixed
  // Pins every usable stored key at creation.
  const std::shared_ptr<crypto::PeerTrustStore> peer_trust;  // fixed

  RwLock<storage::TrustStore> persisted;
  Mutex<crypto::PendingNonces> pending_nonces;
  Mutex<std::optional<ActivePairingOffer>> pairing_offer;
  Mutex<PendingApprovalMap> pending_approvals;
  std::atomic<std::uint64_t> next_request_id{1};
  RwLock<std::optional<std::string>> pending_mobile_sas;
  RwLock<ConnectedDeviceMap> connected_devices;
  std::atomic<std::uint64_t> next_connection_seq{1};
  // Null while the receiver is stopped.
  Mutex<std::shared_ptr<ReceiverRuntime>> receiver;
  // Null while the sender role has no desktop.
  Mutex<std::shared_ptr<MobileLink>> mobile_session;
  Mutex<std::optional<quic::Sender<wire::ControlMessage>>> mobile_outbound;
  RwLock<std::optional<media::CubeLut>> lut;
  RwLock<SessionState> session;
  RwLock<StudioFxState> fx;
};

namespace detail {

// A cell published once: reads are one atomic load; builders run one at a
// time, so a builder that has side effects (saving a fresh identity) never
// races another. A failed build leaves the cell empty for the next caller.
template <class T>
class PublishedCell {
 public:
  using Builder = std::function<Expected<std::shared_ptr<T>, std::string>()>;

  PublishedCell() = default;
  PublishedCell(const PublishedCell&) = delete;
  PublishedCell& operator=(const PublishedCell&) = delete;
  ~PublishedCell() { delete cell_.load(std::memory_order_acquire); }

  // Returns the published value, or null while there is none.
  std::shared_ptr<T> get() const {
    const std::shared_ptr<T>* p = cell_.load(std::memory_order_acquire);
    return p ? *p : nullptr;
  }

  // Returns the published value, or publishes what `build` makes.
  Expected<std::shared_ptr<T>, std::string> get_or_create(
      const Builder& build) {
    if (auto v = get()) return v;
    std::lock_guard lock(create_mu_);
    if (auto v = get()) return v;
    auto built = build();
    if (!built) return built;
    // Freed only with the cell; the process-wide cell is never destroyed.
    cell_.store(new std::shared_ptr<T>(*built), std::memory_order_release);
    return built;
  }

 private:
  std::atomic<const std::shared_ptr<T>*> cell_{nullptr};
  std::mutex create_mu_;
};

}  // namespace detail

// Returns the process-wide core, creating it on the first call with
// `app_name` and `storage_folder` (ignored on later calls). Fails with the
// creation's text; nothing is published then and the next call tries again.
[[nodiscard]] Expected<std::shared_ptr<CoreState>, std::string> core_state(
    std::optional<std::string_view> app_name = std::nullopt,
    std::optional<std::string_view> storage_folder = std::nullopt);

// Returns the published core without creating it; null while none exists.
std::shared_ptr<CoreState> published_core_state();

// What init_core reports about the core.
struct CoreInfo {
  std::string app_version;
  std::string device_id;
  std::string device_name;
  std::string fingerprint;
  std::string virtual_camera_backend;
  std::string audio_sink_backend;
  std::string accelerator;
  bool compositor_shader_valid = false;
  std::string protocol_id;

  bool operator==(const CoreInfo&) const = default;
};

// Returns the description of `core`; runs the compositor shader check.
CoreInfo describe_core(const CoreState& core);

// Creates the core (or finds the existing one) and describes it. Starts
// nothing. Fails with the creation's text.
[[nodiscard]] Expected<CoreInfo, std::string> init_core(
    std::string_view app_name, std::optional<std::string_view> storage_folder);

// Returns the desktop's Capabilities message: protocol 1.1, peers from major
// 1, app version "1.0.0", platform Windows, features 0x1FF.
wire::ControlMessage local_capabilities();

// Returns whole seconds since 1970 by the system clock; 0 before 1970.
std::uint64_t unix_time_now();

// The environment the device name depends on; nullopt = unset or not
// UTF-8.
struct DeviceNameEnv {
  std::optional<std::string> computer_name;  // COMPUTERNAME
  std::optional<std::string> host_name;      // HOSTNAME
  // The system's host name, consulted when neither variable has a value.
  std::optional<std::string> system_host_name;
};

// Reads COMPUTERNAME, HOSTNAME and the system host name.
DeviceNameEnv read_device_name_env();

// Returns the sanitised device name for `app_name` (absent: the default
// name): the default name, trimmed, becomes "Vantorelix (<host>)" when the
// environment names a host; any other name is used as it is.
std::string device_name_for(std::optional<std::string_view> app_name,
                            const DeviceNameEnv& env);

}  // namespace core::service
