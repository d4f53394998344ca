/*
 * Maps Avahi's integer error codes to MdnsError values, and those values to fixed English text
 * such as the responder puts in its log fields.
 */
#include "core/discovery/mdns_error.h"

#include <avahi-common/error.h>

namespace core::discovery {

// The views point at string literals, so they stay valid for the whole run.
std::string_view to_text(MdnsError e) {
  switch (e) {
    case MdnsError::DaemonUnavailable:
      return "mDNS daemon not available";
    case MdnsError::ClientFailed:
      return "mDNS client failed";
    case MdnsError::EventLoopFailed:
      return "mDNS event loop could not start";
    case MdnsError::InvalidServiceName:
      return "invalid mDNS service name";
    case MdnsError::InvalidHostName:
      return "invalid mDNS host name";
    case MdnsError::InvalidTxt:
      return "invalid mDNS TXT property";
    case MdnsError::NameCollision:
      return "mDNS name already in use";
    case MdnsError::RegistrationFailed:
      return "mDNS registration failed";
    case MdnsError::BrowseFailed:
      return "mDNS browse could not start";
  }
  // Reached only by a value outside the cases above; with no default label, compilers can warn
  // when a new enumerator lacks its text.
  return "mDNS error";
}

// The fallback names the step that failed: a code not listed here becomes ClientFailed from open()
// but BrowseFailed from browse_mdns().
MdnsError from_avahi(int code, MdnsError fallback) {
  switch (code) {
    // The client library talks to the daemon over D-Bus, so a bus error counts as an unreachable
    // daemon too.
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DBUS_ERROR:
    case AVAHI_ERR_DISCONNECTED:
      return MdnsError::DaemonUnavailable;
    case AVAHI_ERR_INVALID_SERVICE_NAME:
      return MdnsError::InvalidServiceName;
    case AVAHI_ERR_INVALID_HOST_NAME:
      return MdnsError::InvalidHostName;
    case AVAHI_ERR_INVALID_RECORD:
      return MdnsError::InvalidTxt;
    case AVAHI_ERR_COLLISION:
      return MdnsError::NameCollision;
    default:
      return fallback;
  }
}

}  // namespace core::discovery
