/*
 * Thin service calls in two forms: one takes a core, the other fetches the shared core, passes its
 * error on if there is none, and calls the first.
 */
#include "core/service/usb_lut_ops.h"

#include <utility>

#include "core/media/cube_lut.h"

namespace core::service {

Expected<std::vector<usb::UsbPhoneInfo>, std::string> scan_usb_phones(
    const std::shared_ptr<CoreState>& /*core*/,
    const usb::UsbScanOptions& options) {
  return usb::list_usb_phones(options);
}

Expected<std::vector<usb::UsbPhoneInfo>, std::string> scan_usb_phones() {
  auto core = core_state();
  if (!core) return unexpected(std::move(core.error()));
  return scan_usb_phones(*core);
}

Expected<StudioFxSnapshot, std::string> load_cube_lut(
    const std::shared_ptr<CoreState>& core, std::string cube_text) {
  auto parsed = media::parse_cube_lut(cube_text);
  if (!parsed) return unexpected(media::fmt_cube_lut_error(parsed.error()));
  {
    // The lock covers just the swap and ends with this block, before get_studio_fx() reads the
    // table back for its snapshot.
    auto lut = core->lut.write();
    if (lut) **lut = std::move(*parsed);
  }
  return get_studio_fx(core);
}

Expected<StudioFxSnapshot, std::string> load_cube_lut(std::string cube_text) {
  auto core = core_state();
  if (!core) return unexpected(std::move(core.error()));
  return load_cube_lut(*core, std::move(cube_text));
}

}  // namespace core::service
