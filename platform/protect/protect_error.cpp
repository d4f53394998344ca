/*
 * Turns a ProtectError into a line of text chosen by its kind. The folder, read and write failures
 * also use sys_errno, and an unsupported version uses version, so those fields must be filled for
 * those kinds.
 */
#include "platform/protect/protect_error.h"

#include <system_error>

namespace platform::protect {
namespace {

// Works from the stored number, not the current errno, which later calls may have changed.
std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace

std::string to_text(const ProtectError& e) {
  using K = ProtectError::Kind;
  switch (e.kind) {
    case K::NoKeyFolder:
      return "no per-user data folder for the protection key";
    case K::KeyFolder:
      return "create protection key folder failed: " + errno_text(e.sys_errno);
    case K::KeyMissing:
      return "protection key file is missing";
    case K::KeyUnreadable:
      return "read protection key failed: " + errno_text(e.sys_errno);
    case K::KeyFileUnsafe:
      return "protection key file is not private to this user";
    case K::KeyFileMalformed:
      return "protection key file is malformed";
    case K::KeyWrite:
      return "write protection key failed: " + errno_text(e.sys_errno);
    case K::RandomFailure:
      return "random source failed";
    case K::NotProtected:
      return "not a protected blob";
    case K::UnsupportedVersion:
      return "unsupported protected blob version: " + std::to_string(e.version);
    case K::Truncated:
      return "protected blob is truncated";
    case K::AuthFailed:
      return "protected blob does not verify under this user's key";
    case K::Cipher:
      return "protection cipher failed";
  }
  // Reached only by a kind outside the cases above, which yields an empty string.
  return {};
}

}  // namespace platform::protect
