// Encoders of the records that replies carry: each puts the record's
// fields in their fixed order through the BridgeWriter, nothing before,
// between or after them.
#pragma once

#include "core/bridge/bridge_codec.h"
#include "core/service/core_state.h"
#include "core/service/device_lists.h"
#include "core/service/pairing_qr.h"
#include "core/service/sender_connection.h"
#include "core/service/session_status.h"
#include "core/service/studio_controls.h"
#include "core/usb/usb_phones.h"

namespace core::bridge {

void put_record(BridgeWriter& w, const service::SessionStatusSnapshot& v);
void put_record(BridgeWriter& w, const service::CameraSlotInfo& v);
void put_record(BridgeWriter& w, const service::ConnectedDeviceInfo& v);
void put_record(BridgeWriter& w, const service::TrustedDeviceInfo& v);
void put_record(BridgeWriter& w,
                const service::PendingConnectionRequestInfo& v);
void put_record(BridgeWriter& w, const service::PairingQrInfo& v);
void put_record(BridgeWriter& w, const usb::UsbPhoneInfo& v);
void put_record(BridgeWriter& w, const service::StudioFxSnapshot& v);
void put_record(BridgeWriter& w, const service::CoreInfo& v);
void put_record(BridgeWriter& w, const service::DiscoveredDesktop& v);
void put_record(BridgeWriter& w, const service::ParsedPairingQr& v);

}  // namespace core::bridge
