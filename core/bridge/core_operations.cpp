// The function table's operations on the process's core: each entry adapts
// the decoded values to the core operation's own signature.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/bridge/call_handler.h"
#include "core/bridge/function_table.h"
#include "core/service/desktop_receiver.h"
#include "core/service/device_lists.h"
#include "core/service/pairing_qr.h"
#include "core/service/sender_connection.h"
#include "core/service/sender_session.h"
#include "core/service/session_status.h"
#include "core/service/studio_controls.h"
#include "core/service/usb_lut_ops.h"

namespace core::bridge {

namespace {

using std::optional;
using std::string;
namespace svc = core::service;

// The view borrows the characters of `s`, so that optional must outlive each use of the result. An
// engaged empty string gives an engaged view of length 0, not nullopt.
std::optional<std::string_view> view_of(const optional<string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Fills the table with captureless lambdas, since each field is a plain function pointer and a
// capturing lambda would not convert to one. Parameter types must match the field exactly, so a
// changed kind breaks the build here. A forgotten field does not: it keeps its nullptr default and
// shows up only as the "has no operation" panic when its id is called.
BridgeOperations make_core_operations() {
  BridgeOperations ops;
  ops.connect_to_desktop_qr = [](string qr_payload) {
    return svc::connect_to_desktop_qr(qr_payload);
  };
  ops.connect_to_discovered_desktop = [](std::vector<string> addresses,
                                         string fingerprint,
                                         string desktop_name) {
    return svc::connect_to_discovered_desktop(addresses, fingerprint,
                                              desktop_name);
  };
  ops.create_pairing_qr = [](optional<std::uint16_t> port) {
    return svc::create_pairing_qr(port);
  };
  ops.disconnect_connected_device = [](std::uint8_t slot) {
    return svc::disconnect_connected_device(slot);
  };
  ops.disconnect_mobile_session = [] {
    return svc::disconnect_mobile_session();
  };
  ops.discover_desktops = [](std::uint32_t timeout_ms) {
    return svc::discover_desktops(timeout_ms);
  };
  ops.get_auto_accept_trusted = [] { return svc::get_auto_accept_trusted(); };
  ops.get_connected_devices = [] { return svc::get_connected_devices(); };
  ops.get_last_connected_desktop_id = [] {
    return svc::get_last_connected_desktop_id();
  };
  ops.get_multi_cam_slots = [] { return svc::get_multi_cam_slots(); };
  ops.get_pending_connection_requests = [] {
    return svc::get_pending_connection_requests();
  };
  // Never an error: no pending code is an absent text.
  ops.get_pending_mobile_sas = []() -> Expected<optional<string>, string> {
    // The conversion to a function pointer needs the exact return type, so the lambda spells it
    // out; an absent text then travels as a success value.
    return svc::get_pending_mobile_sas();
  };
  ops.get_session_status = [] { return svc::get_session_status(); };
  ops.get_studio_fx = [] { return svc::get_studio_fx(); };
  ops.get_trusted_devices = [] { return svc::get_trusted_devices(); };
  ops.init_core = [](string device_name, optional<string> storage_dir) {
    // The view points into the lambda's own `storage_dir`, so it is valid only until init_core
    // returns. A missing directory arrives there as nullopt, not as an empty path.
    return svc::init_core(device_name, view_of(storage_dir));
  };
  ops.load_cube_lut = [](string cube_text) {
    return svc::load_cube_lut(std::move(cube_text));
  };
  ops.parse_pairing_qr = [](string qr_payload) {
    return svc::parse_pairing_qr(qr_payload);
  };
  ops.respond_connection_request = [](std::uint64_t request_id,
                                      string decision) {
    return svc::respond_connection_request(request_id, std::move(decision));
  };
  ops.revoke_trusted_device = [](string device_id) {
    return svc::revoke_trusted_device(std::move(device_id));
  };
  ops.scan_usb_phones = [] { return svc::scan_usb_phones(); };
  ops.set_audio_source_slot = [](optional<std::uint8_t> slot) {
    return svc::set_audio_source_slot(slot);
  };
  ops.set_auto_accept_trusted = [](bool enabled) {
    return svc::set_auto_accept_trusted(enabled);
  };
  ops.set_multi_cam_layout = [](string layout_mode,
                                optional<std::uint8_t> primary_slot,
                                optional<std::uint8_t> secondary_slot) {
    return svc::set_multi_cam_layout(std::move(layout_mode), primary_slot,
                                     secondary_slot);
  };
  ops.start_desktop_receiver = [](std::uint16_t port) {
    return svc::start_desktop_receiver(port);
  };
  ops.stop_desktop_receiver = [] { return svc::stop_desktop_receiver(); };
  ops.update_studio_control =
      [](optional<bool> privacy_shutter, optional<bool> mirror_horizontal,
         optional<bool> oled_battery_saver,
         optional<bool> virtual_camera_active,
         optional<bool> virtual_mic_active,
         optional<bool> ai_noise_cancellation,
         optional<std::uint8_t> active_camera_slot,
         optional<string> active_lens, optional<string> resolution_label,
         optional<std::uint8_t> fps_target) {
        // The braces fill StudioControlChange by position, so this list must follow its member
        // order. The first six values are all optional<bool>, and swapping two of them would still
        // compile. An omitted switch stays nullopt, distinct from false.
        return svc::update_studio_control(svc::StudioControlChange{
            privacy_shutter, mirror_horizontal, oled_battery_saver,
            virtual_camera_active, virtual_mic_active, ai_noise_cancellation,
            active_camera_slot, std::move(active_lens),
            std::move(resolution_label), fps_target});
      };
  ops.update_studio_fx = [](optional<float> exposure_ev,
                            optional<float> contrast,
                            optional<float> saturation,
                            optional<float> temperature, optional<float> tint,
                            optional<float> bokeh_strength,
                            optional<float> zoom,
                            optional<float> lut_intensity) {
    // Eight values of one type are matched by position, so the compiler would not notice tint and
    // temperature changing places.
    return svc::update_studio_fx(svc::StudioFxChange{
        exposure_ev, contrast, saturation, temperature, tint, bokeh_strength,
        zoom, lut_intensity});
  };
  return ops;
}

}  // namespace

const BridgeOperations& core_operations() {
  // Built once on the first call, even when threads race to it. The reference can be kept until
  // exit, since a struct of function pointers has nothing to destroy.
  static const BridgeOperations ops = make_core_operations();
  return ops;
}

// Creates the handler on first use and returns the same one afterwards. It is never deleted, so
// its destructor does not run at process exit. If construction throws, call_once leaves the flag
// unset and the next call tries again.
CallHandler& process_call_handler() {
  static std::once_flag once;
  static CallHandler* handler = nullptr;
  std::call_once(once, [] {
    // hardware_concurrency() may return 0 when the count is unknown; the max below turns 0 into 1
    // and leaves 8 as it is.
    const std::size_t cpus = std::thread::hardware_concurrency();
    handler = new CallHandler(core_operations(), std::max<std::size_t>(cpus, 1),
                              process_reply_poster());
  });
  return *handler;
}

}  // namespace core::bridge
