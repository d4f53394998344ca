// Errors of the mDNS registration and browse, each with a fixed text.
#pragma once

#include <string_view>

namespace core::discovery {

enum class MdnsError {
  // No mDNS daemon answered on the system bus.
  DaemonUnavailable,
  // The daemon refused or dropped the client.
  ClientFailed,
  // The responder's event loop could not be set up.
  EventLoopFailed,
  // The instance name is not a valid service name.
  InvalidServiceName,
  // The host name is not a valid mDNS host name.
  InvalidHostName,
  // A TXT property could not be encoded.
  InvalidTxt,
  // The name is already held by another service or host.
  NameCollision,
  // The daemon refused the service for another reason.
  RegistrationFailed,
  // The daemon refused to start the browse.
  BrowseFailed,
};

std::string_view to_text(MdnsError e);

// Maps an Avahi error code; codes without an entry of their own give
// `fallback`.
MdnsError from_avahi(int code, MdnsError fallback);

}  // namespace core::discovery
