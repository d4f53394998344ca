// The trust-store file: the device's identity key, the peers the user chose
// to trust, the auto-accept switch and the sender role's last desktop, kept
// as one compact binary record in `vantorelix_trust_v1.bin`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/expected.h"
#include "core/crypto/crypto_error.h"
#include "core/crypto/device_identity.h"
#include "core/wire/wire_error.h"
#include "platform/protect/protector.h"

namespace core::storage {

inline constexpr std::string_view TRUST_STORE_FILE_NAME =
    "vantorelix_trust_v1.bin";
// The folder inside LOCALAPPDATA when no storage folder is passed.
inline constexpr std::string_view TRUST_STORE_FOLDER = "Vantorelix";
// Larger files are not decoded; saves refuse to write larger records.
inline constexpr std::size_t MAX_TRUST_STORE_BYTES = 262'144;
inline constexpr std::uint8_t TRUST_STORE_VERSION = 2;

// One trusted peer; fields in file order, stored as the callers give them.
struct TrustedDevice {
  std::string device_id;         // 12-character short device id; lookup key
  std::string name;              // display name
  std::string platform;          // platform text ("Desktop" in the sender role)
  std::string public_key;        // 43-character base64url Ed25519 key
  std::string fingerprint;       // 43-character fingerprint text of that key
  std::string remote_address;    // address when the entry was last written
  std::uint64_t trusted_at = 0;  // Unix seconds when last written

  bool operator==(const TrustedDevice&) const = default;
};

// The whole record; fields in file order. In memory `identity_pkcs8` holds
// the plain PKCS#8 document; the file holds it protected.
struct TrustStore {
  std::uint8_t version = TRUST_STORE_VERSION;  // 1 = old layout, 2 = current
  std::vector<std::uint8_t> identity_pkcs8;
  bool auto_accept_trusted = true;
  std::vector<TrustedDevice> trusted_devices;  // in insertion order
  std::optional<std::string> last_connected_desktop_id;
  std::optional<std::string> reserved_1;  // kept as read, written back as is
  std::optional<std::string> reserved_2;

  bool operator==(const TrustStore&) const = default;
};

// What load_trust_store() hands to the core state.
struct LoadedTrustStore {
  crypto::DeviceIdentity identity;
  TrustStore store;
  // Where saves go; nullopt when the record lives in memory only (no storage
  // folder, or a file that could not be read and must not be overwritten).
  std::optional<std::filesystem::path> path;
};

// Failures of save_trust_store(); `detail` is the system's error text or the
// encoder's failure text.
struct StorageError {
  enum class Kind {
    CreateDir,  // the storage folder could not be created
    Serialize,  // encoding or key protection failed; nothing was written
    WriteTemp,  // the temporary file could not be written; target untouched
    Write,      // rename and direct write both failed
  };
  Kind kind;
  std::string detail;

  bool operator==(const StorageError&) const = default;
};

std::string to_text(const StorageError& e);

// Returns `storage_folder` without surrounding white space joined with the
// file name; when that is empty or absent, LOCALAPPDATA's Vantorelix folder
// (per core::local_data_dir()); nullopt when there is no folder at all.
std::optional<std::filesystem::path> trust_store_path(
    std::optional<std::string_view> storage_folder);

// Returns the version 2 layout of `store`, with `identity_pkcs8` written as
// it stands (save_trust_store() protects it first). Field 1 is written as it
// stands in the record.
[[nodiscard]] std::vector<std::uint8_t> encode_trust_store(
    const TrustStore& store);

// Each decodes one layout of the record; `identity_pkcs8` is field 2 as
// stored.
// Neither checks the version byte. Bytes after the last field are ignored.
// Fail with WireError::Serialization naming the kind: unexpected end, bad
// varint, bad bool, bad UTF-8 or bad option. Counts and lengths are never
// trusted for allocation.
[[nodiscard]] Expected<TrustStore, wire::WireError> decode_trust_store_v2(
    std::span<const std::uint8_t> bytes);
// The version 1 layout (one optional text at the end); fields 6 and 7 come
// back absent.
[[nodiscard]] Expected<TrustStore, wire::WireError> decode_trust_store_v1(
    std::span<const std::uint8_t> bytes);

// Replaces, in place, the first entry with the same `device_id` or the same
// `public_key` text, else appends `device`. In memory only.
void upsert_trusted_device(TrustStore& store, TrustedDevice device);

// Removes the first entry with `device_id` and returns it; none when no entry
// matches. When `last_connected_desktop_id` named it, it moves to the entry
// now first, or becomes absent. In memory only.
std::optional<TrustedDevice> remove_trusted_device(TrustStore& store,
                                                   std::string_view device_id);

// Loads the record at trust_store_path(`storage_folder`), sealing the key
// with the user's own protector (its key in core::local_data_dir()).
// Never fails because of the file: a missing, undecodable, oversized or
// foreign-keyed file yields a new identity (an existing bad file is first
// renamed to `<name>.corrupt-<unix seconds>`), a version 1 file is migrated
// and written back. A file that exists but cannot be read is left alone and
// the record is kept in memory only. Fails only when a new identity cannot
// be generated (CryptoError::RandomFailure).
[[nodiscard]] Expected<LoadedTrustStore, crypto::CryptoError> load_trust_store(
    std::optional<std::string_view> storage_folder);

// As above with the file path (nullopt: memory only) and the protector given.
[[nodiscard]] Expected<LoadedTrustStore, crypto::CryptoError>
load_trust_store_at(std::optional<std::filesystem::path> path,
                    const platform::protect::Protector& protector);

// Seams inside a save for tests that stop or fail it between its steps.
struct SaveHooks {
  // Called with the complete, synced temporary file, just before the rename.
  std::function<void(const std::filesystem::path& temp)> before_rename;
  // Stands in for rename(2); returns 0 or an errno value.
  std::function<int(const std::filesystem::path& from,
                    const std::filesystem::path& to)>
      rename;
};

// Writes the whole record to `path`: to a fresh 0600 temporary file in the
// same folder, synced, then renamed over the target and the folder synced, so
// a crash leaves the old or the new file. When the rename fails the bytes are
// written straight to the target. Saves of one process are serialised. Fails
// with CreateDir, Serialize (also for a record the loader would refuse: over
// MAX_TRUST_STORE_BYTES or with a text that is not UTF-8), WriteTemp or Write.
[[nodiscard]] Expected<void, StorageError> save_trust_store(
    const std::filesystem::path& path, const TrustStore& store);
[[nodiscard]] Expected<void, StorageError> save_trust_store(
    const std::filesystem::path& path, const TrustStore& store,
    const platform::protect::Protector& protector, const SaveHooks& hooks = {});

}  // namespace core::storage
