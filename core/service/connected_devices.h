// Operations on the connected phones that several parts of the core share:
// the occupied slots, queueing a message for the phone in a slot and the
// session refresh after the set of phones or the slot choices changed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/service/core_state.h"
#include "core/wire/control_message.h"

namespace core::service {

// Returns the occupied camera slots in ascending order; empty when the
// connected-devices lock is poisoned.
std::vector<std::uint8_t> connected_slots(const CoreState& core);

// Offers `message` to the outbound queue of the phone in `slot` without
// waiting. Drops it silently when the slot is empty, the queue is full or
// closed, or the lock is poisoned. Never offers while holding the lock.
void send_to_slot(const CoreState& core, std::uint8_t slot,
                  wire::ControlMessage message);

// Recomputes the session's status and transport texts and repairs the
// camera-slot choices from the connected phones. Takes connected_devices,
// then session, never both; a poisoned lock of either leaves everything as
// it was. When the primary slot changes, the phone there is asked for a
// key frame after the session lock is released.
void refresh_session_status(CoreState& core);

}  // namespace core::service
