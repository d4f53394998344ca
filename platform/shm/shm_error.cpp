/*
 * Turns a ShmError into one line of text for display: base_text picks a fixed phrase for the kind,
 * and to_text adds the system's own message when there is one.
 */
#include "platform/shm/shm_error.h"

#include <fmt/format.h>

#include <cstring>
#include <string_view>

namespace platform::shm {
namespace {

std::string_view base_text(ShmError::Kind k) {
  using K = ShmError::Kind;
  switch (k) {
    case K::Missing:
      return "shared memory object missing";
    case K::OpenFailed:
      return "shared memory object could not be opened";
    case K::Symlink:
      return "shared memory object is a symbolic link";
    case K::NotRegular:
      return "shared memory object is not a regular file";
    case K::OtherOwner:
      return "shared memory object belongs to another user";
    case K::SeveralLinks:
      return "shared memory object has more than one name";
    case K::TooShort:
      return "shared memory object is too short";
    case K::WrongSize:
      return "shared memory object has the wrong size";
    case K::Protect:
      return "shared memory object could not be made private";
    case K::Reserve:
      return "shared memory object could not be reserved";
    case K::Map:
      return "shared memory object could not be mapped";
    case K::Event:
      return "shared memory event could not be opened";
  }
  // With no default in the switch, compilers can warn about a kind that has no text; only a value
  // outside the enumerators gets here.
  return "shared memory error";
}

}  // namespace

std::string to_text(const ShmError& e) {
  std::string_view base = base_text(e.kind);
  // The errno value decides, not the kind: Map with ENOMEM gives the phrase, a colon and the
  // system's text, Map with 0 the phrase alone.
  if (e.sys_errno == 0) return std::string(base);
  return fmt::format("{}: {}", base, std::strerror(e.sys_errno));
}

}  // namespace platform::shm
