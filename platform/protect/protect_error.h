// The error values of the per-user key protection, with their fixed texts.
#pragma once

#include <string>

namespace platform::protect {

struct ProtectError {
  enum class Kind {
    NoKeyFolder,    // no per-user data folder to keep the key in
    KeyFolder,      // sys_errno: the key folder could not be created
    KeyMissing,     // the key file does not exist (nothing to unprotect with)
    KeyUnreadable,  // sys_errno: the key file exists but could not be read
    KeyFileUnsafe,  // owned by another user, reachable by others, or not
                    // a regular file
    KeyFileMalformed,    // the key file does not hold exactly 32 bytes
    KeyWrite,            // sys_errno: a new key file could not be written
    RandomFailure,       // the random source failed
    NotProtected,        // the bytes do not start with the blob magic
    UnsupportedVersion,  // version: a blob version this build cannot read
    Truncated,           // shorter than header, nonce and tag
    AuthFailed,  // the tag does not verify: another key or altered bytes
    Cipher,      // the cipher itself failed
  };
  Kind kind;
  int sys_errno = 0;  // KeyFolder, KeyUnreadable, KeyWrite
  int version = 0;    // UnsupportedVersion

  static ProtectError make(Kind k, int err = 0) {
    ProtectError e{};
    e.kind = k;
    e.sys_errno = err;
    return e;
  }
  static ProtectError unsupported_version(int v) {
    ProtectError e = make(Kind::UnsupportedVersion);
    e.version = v;
    return e;
  }

  bool operator==(const ProtectError&) const = default;
};

// Returns the display text; those with a system error end in its text.
std::string to_text(const ProtectError& e);

}  // namespace platform::protect
