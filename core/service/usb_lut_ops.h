// Two operations that hand subsystem work to the UI: the USB phone scan and
// loading a .cube colour table as the session's LUT.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/common/expected.h"
#include "core/service/core_state.h"
#include "core/service/studio_controls.h"
#include "core/usb/usb_phones.h"

namespace core::service {

// Returns list_usb_phones() unchanged; the core is only required to exist.
// Blocking (the bridge runs it on a worker); takes no lock of the core.
[[nodiscard]] Expected<std::vector<usb::UsbPhoneInfo>, std::string>
scan_usb_phones(const std::shared_ptr<CoreState>& core,
                const usb::UsbScanOptions& options = {});
[[nodiscard]] Expected<std::vector<usb::UsbPhoneInfo>, std::string>
scan_usb_phones();

// Parses `cube_text` (outside any lock) and makes it the current LUT, then
// returns get_studio_fx(). Fails with the parser's text and keeps the old
// table. A poisoned LUT lock drops the new table.
[[nodiscard]] Expected<StudioFxSnapshot, std::string> load_cube_lut(
    const std::shared_ptr<CoreState>& core, std::string cube_text);
[[nodiscard]] Expected<StudioFxSnapshot, std::string> load_cube_lut(
    std::string cube_text);

}  // namespace core::service
