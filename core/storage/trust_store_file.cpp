/*
 * Turns a trust store into one binary record and back, with the identity key sealed by a Protector
 * on disk and plain in memory. A load reads a bounded number of bytes, tries layout 2 and then
 * layout 1, opens the key, and otherwise falls back to a new identity; the path it returns tells
 * later saves whether they may touch the disk. A save checks, seals and encodes the record, then
 * renames a finished temporary file over the target, all under one process-wide mutex. First
 * start, migration and replacement write through that same save.
 */
#include "core/storage/trust_store_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/common/file_io.h"
#include "core/common/paths.h"
#include "core/common/unix_clock.h"
#include "core/common/utf8.h"
#include "core/wire/compact.h"
#include "platform/protect/user_key_protector.h"

namespace core::storage {
namespace {

namespace fs = std::filesystem;
using platform::protect::ProtectError;
using platform::protect::Protector;
using wire::CompactReader;
using wire::CompactWriter;
using wire::WireError;

std::string errno_text(int err) { return std::system_category().message(err); }

// ---- encoding ----

void put_text(CompactWriter& w, const std::string& s) { w.put_string(s); }

// An absent text costs just the flag, and an empty one stays distinct from it; get_optional_text()
// reads the same pair back.
void put_optional_text(CompactWriter& w, const std::optional<std::string>& s) {
  w.put_bool(s.has_value());
  if (s) w.put_string(*s);
}

// The key comes in separately so that a save can write the sealed bytes while the caller's store
// keeps the plain ones. The order of the puts is the file format: fields carry no tags, so moving
// one here without the same change in decode_layout() and get_device() shifts everything after it.
std::vector<std::uint8_t> encode_with_key(const TrustStore& store,
                                          std::span<const std::uint8_t> key) {
  CompactWriter w;
  w.put_u8(store.version);
  w.put_len(key.size());
  w.put_bytes(key);
  w.put_bool(store.auto_accept_trusted);
  w.put_len(store.trusted_devices.size());
  for (const TrustedDevice& d : store.trusted_devices) {
    put_text(w, d.device_id);
    put_text(w, d.name);
    put_text(w, d.platform);
    put_text(w, d.public_key);
    put_text(w, d.fingerprint);
    put_text(w, d.remote_address);
    w.put_u64(d.trusted_at);
  }
  // Three optional texts are written whatever store.version says, so a record read from the old
  // layout needs its version raised before it is saved.
  put_optional_text(w, store.last_connected_desktop_id);
  put_optional_text(w, store.reserved_1);
  put_optional_text(w, store.reserved_2);
  return w.take();
}

// ---- decoding ----

#define VX_TRY_ASSIGN(lhs, expr)                                       \
  do {                                                                 \
    auto vx_try_ = (expr);                                             \
    if (!vx_try_) return core::unexpected(std::move(vx_try_).error()); \
    lhs = std::move(*vx_try_);                                         \
  } while (0)

Expected<std::optional<std::string>, WireError> get_optional_text(
    CompactReader& r) {
  bool present = false;
  VX_TRY_ASSIGN(present, r.get_option_flag());
  if (!present) return std::optional<std::string>();
  std::string s;
  VX_TRY_ASSIGN(s, r.get_string());
  return std::optional<std::string>(std::move(s));
}

Expected<TrustedDevice, WireError> get_device(CompactReader& r) {
  TrustedDevice d;
  VX_TRY_ASSIGN(d.device_id, r.get_string());
  VX_TRY_ASSIGN(d.name, r.get_string());
  VX_TRY_ASSIGN(d.platform, r.get_string());
  VX_TRY_ASSIGN(d.public_key, r.get_string());
  VX_TRY_ASSIGN(d.fingerprint, r.get_string());
  VX_TRY_ASSIGN(d.remote_address, r.get_string());
  VX_TRY_ASSIGN(d.trusted_at, r.get_u64());
  return d;
}

// `trailing_texts` is 3 for the version 2 layout; any other value reads one optional text and
// leaves both reserved ones absent. The first failing read ends the decode with its error, so no
// partial record gets out.
Expected<TrustStore, WireError> decode_layout(
    std::span<const std::uint8_t> bytes, int trailing_texts) {
  CompactReader r(bytes);
  TrustStore s;
  VX_TRY_ASSIGN(s.version, r.get_u8());
  std::uint64_t key_len = 0;
  VX_TRY_ASSIGN(key_len, r.get_len());
  {
    auto key = r.get_bytes(key_len);
    if (!key) return core::unexpected(std::move(key).error());
    s.identity_pkcs8.assign(key->begin(), key->end());
  }
  VX_TRY_ASSIGN(s.auto_accept_trusted, r.get_bool());
  std::uint64_t count = 0;
  VX_TRY_ASSIGN(count, r.get_len());
  // The count only bounds the loop: the list grows as entries arrive, and a
  // count larger than the input runs into the unexpected end.
  for (std::uint64_t i = 0; i < count; ++i) {
    TrustedDevice d;
    VX_TRY_ASSIGN(d, get_device(r));
    s.trusted_devices.push_back(std::move(d));
  }
  VX_TRY_ASSIGN(s.last_connected_desktop_id, get_optional_text(r));
  if (trailing_texts == 3) {
    VX_TRY_ASSIGN(s.reserved_1, get_optional_text(r));
    VX_TRY_ASSIGN(s.reserved_2, get_optional_text(r));
  }
  return s;
}

#undef VX_TRY_ASSIGN

// ---- files ----

struct FileRead {
  // The status decides what the loader does with the disk: Missing lets it create the file,
  // Oversized has the file moved aside and replaced, Unreadable keeps it from writing at all.
  enum class Status { Ok, Missing, Unreadable, Oversized };
  Status status;
  std::vector<std::uint8_t> bytes;
  // The errno behind Missing or Unreadable, 0 otherwise.
  int sys_errno = 0;
};

// Reads at most one byte past the limit, whatever size the file claims.
FileRead read_store_file(const fs::path& path) {
  using S = FileRead::Status;
  OpenedFile file = open_regular_file(path, ReadPolicy{});
  switch (file.status) {
    case OpenedFile::Status::Ok:
      break;
    case OpenedFile::Status::Missing:
      return {S::Missing, {}, file.sys_errno};
    // No system call failed here, so EINVAL fills the errno.
    case OpenedFile::Status::NotRegular:
      return {S::Unreadable, {}, EINVAL};
    // A symlink or a file that is not private counts as unreadable, not as corrupt, so the loader
    // leaves it where it is.
    case OpenedFile::Status::Unreadable:
    case OpenedFile::Status::Symlink:
    case OpenedFile::Status::NotPrivate:
      return {S::Unreadable, {}, file.sys_errno};
  }
  // The extra byte tells a full file from one that is too large: 262144 bytes read are accepted,
  // 262145 mean Oversized.
  std::vector<std::uint8_t> buf(MAX_TRUST_STORE_BYTES + 1);
  auto got = read_up_to(file.fd.get(), buf);
  if (!got) return {S::Unreadable, {}, got.error()};
  if (*got > MAX_TRUST_STORE_BYTES) return {S::Oversized, {}, 0};
  buf.resize(*got);
  return {S::Ok, std::move(buf), 0};
}

// rename() that never replaces; returns 0 or errno.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  // The check for an existing target and the rename are one step in the kernel, so no other
  // process can create the target in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0)
    return 0;
  // EEXIST leaves here and tells set_aside() to try its next name; just these two errors lead to
  // the link() fallback.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: link() does not replace either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Moves an unusable store out of the way so that its keys and peers survive
// the replacement; returns false when it could not be moved.
bool set_aside(const fs::path& path) {
  // In second 1700000000 the names tried end in ".corrupt-1700000000", then
  // ".corrupt-1700000000-1" and so on up to "-99", so several bad files within one second do not
  // collide.
  const std::string base =
      path.string() + ".corrupt-" + std::to_string(unix_seconds_now());
  for (int n = 0; n < 100; ++n) {
    const fs::path to =
        n == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    int e = rename_no_replace(path, to);
    if (e == 0) {
      sync_dir(path.parent_path());
      return true;
    }
    // Another name helps only when the name was taken; other errors end the search, and the caller
    // must then leave the file alone.
    if (e != EEXIST) return false;
  }
  return false;
}

// ---- loading ----

enum class KeyState { Loaded, Unusable, Unavailable };

// `identity` is set when the state is Loaded. `plain` can be filled with the state still Unusable,
// when the bytes were obtained but do not form an identity.
struct OpenedKey {
  KeyState state = KeyState::Unusable;
  std::optional<crypto::DeviceIdentity> identity;
  std::vector<std::uint8_t> plain;
  bool was_clear = false;  // the file held the key unprotected
};

// Errors that say the key cannot be reached right now, not that it is gone:
// replacing the identity over them would throw a good store away.
bool is_transient(const ProtectError& e) {
  using K = ProtectError::Kind;
  // There is no default label, so a compiler can warn about a new kind. Until it is sorted in, the
  // return below counts it as permanent, which makes the loader replace the identity.
  switch (e.kind) {
    case K::NoKeyFolder:
    case K::KeyUnreadable:
    case K::KeyFileUnsafe:
    case K::Cipher:
      return true;
    case K::KeyFolder:
    case K::KeyMissing:
    case K::KeyFileMalformed:
    case K::KeyWrite:
    case K::RandomFailure:
    case K::NotProtected:
    case K::UnsupportedVersion:
    case K::Truncated:
    case K::AuthFailed:
      return false;
  }
  return false;
}

OpenedKey open_key(const std::vector<std::uint8_t>& field,
                   const Protector& protector) {
  OpenedKey out;
  if (platform::protect::is_protected_blob(field)) {
    auto plain = protector.unprotect(field);
    if (!plain) {
      // Unavailable makes the loader keep the file and work in memory; Unusable lets it go on to
      // replace the file.
      out.state = is_transient(plain.error()) ? KeyState::Unavailable
                                              : KeyState::Unusable;
      return out;
    }
    out.plain = std::move(*plain);
  } else {
    // A field that is not a protected blob is taken as the key itself; load_identity() below
    // decides whether it really is one.
    out.plain = field;
    out.was_clear = true;
  }
  auto id = crypto::load_identity(out.plain);
  if (!id) return out;
  out.identity = std::move(*id);
  out.state = KeyState::Loaded;
  return out;
}

LoadedTrustStore fresh_record(crypto::DeviceIdentity identity,
                              std::optional<fs::path> path) {
  TrustStore store;
  // Copied before `identity` is moved from in the return. Both must hold the same key, because
  // saves write the store's copy.
  store.identity_pkcs8 = identity.pkcs8;
  return LoadedTrustStore{std::move(identity), std::move(store),
                          std::move(path)};
}

platform::protect::UserKeyProtector user_protector() {
  return platform::protect::UserKeyProtector(core::local_data_dir());
}

// The decoder refuses texts that are not UTF-8, so writing one would make
// the whole file unreadable at the next start.
bool has_only_utf8_texts(const TrustStore& s) {
  auto ok = [](const std::optional<std::string>& t) {
    return !t || core::is_valid_utf8(*t);
  };
  // Together with the return below this covers each text that encode_with_key() writes; a new text
  // field has to be added here too.
  for (const TrustedDevice& d : s.trusted_devices) {
    for (const std::string* t :
         {&d.device_id, &d.name, &d.platform, &d.public_key, &d.fingerprint,
          &d.remote_address})
      if (!core::is_valid_utf8(*t)) return false;
  }
  return ok(s.last_connected_desktop_id) && ok(s.reserved_1) &&
         ok(s.reserved_2);
}

std::mutex& save_mutex() {
  // One mutex for all paths, created on first use. It does not hold off other processes; they are
  // kept apart by the unique temporary names, and the last rename wins.
  static std::mutex m;
  return m;
}

bool is_space(char c) {
  // A fixed ASCII set, independent of the locale, so the bytes of a non-ASCII folder name are not
  // taken for white space.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

}  // namespace

std::string to_text(const StorageError& e) {
  switch (e.kind) {
    case StorageError::Kind::CreateDir:
      return "create storage dir failed: " + e.detail;
    case StorageError::Kind::Serialize:
      return "serialize trust store: " + e.detail;
    case StorageError::Kind::WriteTemp:
      return "write temp trust store: " + e.detail;
    case StorageError::Kind::Write:
      return "write trust store: " + e.detail;
  }
  return {};
}

std::optional<fs::path> trust_store_path(
    std::optional<std::string_view> storage_folder) {
  // An absent folder and one made of blanks both end as an empty view and fall through to the
  // per-user folder; " /srv/a " gives /srv/a joined with the file name.
  std::string_view folder = storage_folder.value_or(std::string_view());
  while (!folder.empty() && is_space(folder.front())) folder.remove_prefix(1);
  while (!folder.empty() && is_space(folder.back())) folder.remove_suffix(1);
  if (!folder.empty()) return fs::path(folder) / TRUST_STORE_FILE_NAME;
  std::optional<fs::path> dir = core::local_data_dir();
  if (!dir) return std::nullopt;
  return *dir / TRUST_STORE_FILE_NAME;
}

std::vector<std::uint8_t> encode_trust_store(const TrustStore& store) {
  return encode_with_key(store, store.identity_pkcs8);
}

Expected<TrustStore, WireError> decode_trust_store_v2(
    std::span<const std::uint8_t> bytes) {
  return decode_layout(bytes, 3);
}

Expected<TrustStore, WireError> decode_trust_store_v1(
    std::span<const std::uint8_t> bytes) {
  return decode_layout(bytes, 1);
}

void upsert_trusted_device(TrustStore& store, TrustedDevice device) {
  for (TrustedDevice& d : store.trusted_devices) {
    // Either match is enough, so a peer that returns with a new id but its old key, or the
    // reverse, takes over its entry instead of gaining a second one.
    if (d.device_id == device.device_id || d.public_key == device.public_key) {
      d = std::move(device);
      return;
    }
  }
  store.trusted_devices.push_back(std::move(device));
}

std::optional<TrustedDevice> remove_trusted_device(TrustStore& store,
                                                   std::string_view device_id) {
  auto& list = store.trusted_devices;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->device_id != device_id) continue;
    // Moved out first, since erase() destroys the element.
    TrustedDevice removed = std::move(*it);
    list.erase(it);
    // With A and B in the list and A as last desktop, removing A makes it B; removing B as well
    // leaves none.
    if (store.last_connected_desktop_id == device_id) {
      store.last_connected_desktop_id =
          list.empty() ? std::nullopt
                       : std::optional<std::string>(list.front().device_id);
    }
    return removed;
  }
  return std::nullopt;
}

Expected<LoadedTrustStore, crypto::CryptoError> load_trust_store(
    std::optional<std::string_view> storage_folder) {
  return load_trust_store_at(trust_store_path(storage_folder),
                             user_protector());
}

// A missing file gives a new identity that is saved at `path`. An unreadable file, or one whose
// key is out of reach for now, gives a new identity in memory only. An oversized or undecodable
// file, or one whose key is lost, is moved aside and replaced. In the remaining case the stored
// identity comes back.
Expected<LoadedTrustStore, crypto::CryptoError> load_trust_store_at(
    std::optional<fs::path> path, const Protector& protector) {
  // A new identity; `keep` says where it may be saved (nullopt: nowhere).
  auto fresh = [&](std::optional<fs::path> keep)
      -> Expected<LoadedTrustStore, crypto::CryptoError> {
    auto identity = crypto::generate_identity();
    if (!identity) return core::unexpected(std::move(identity).error());
    LoadedTrustStore out = fresh_record(std::move(*identity), std::move(keep));
    // The result is dropped because the identity works without a file; the path stays set, so a
    // later save can try again.
    if (out.path) (void)save_trust_store(*out.path, out.store, protector);
    return out;
  };
  // The bad file is only moved once the new identity exists, so a failed
  // generation leaves the disk as it was.
  auto replace = [&]() -> Expected<LoadedTrustStore, crypto::CryptoError> {
    auto identity = crypto::generate_identity();
    if (!identity) return core::unexpected(std::move(identity).error());
    // If the file could not be moved, the path is dropped as well; otherwise the save below would
    // overwrite the keys and peers still in it.
    const bool moved = set_aside(*path);
    LoadedTrustStore out = fresh_record(
        std::move(*identity), moved ? path : std::optional<fs::path>());
    if (out.path) (void)save_trust_store(*out.path, out.store, protector);
    return out;
  };

  // Past this line `path` has a value, which replace() relies on when it dereferences it.
  if (!path) return fresh(std::nullopt);
  FileRead file = read_store_file(*path);
  switch (file.status) {
    case FileRead::Status::Missing:
      return fresh(path);
    // The file may hold a good identity, so nothing may be saved over it.
    case FileRead::Status::Unreadable:
      return fresh(std::nullopt);
    case FileRead::Status::Oversized:
      return replace();
    case FileRead::Status::Ok:
      break;
  }

  // Version 2, else version 1 (migrated); anything else is unusable.
  for (const std::uint8_t version : {std::uint8_t{2}, std::uint8_t{1}}) {
    auto decoded = version == 2 ? decode_trust_store_v2(file.bytes)
                                : decode_trust_store_v1(file.bytes);
    // The decoders do not check the version byte, so it is compared here. A version 2 file with an
    // unusable key also decodes as layout 1, which ignores the extra texts, but its byte 2 differs
    // from 1 and the loop runs out.
    if (!decoded || decoded->version != version) continue;
    OpenedKey key = open_key(decoded->identity_pkcs8, protector);
    // Returns at once instead of going on to replace(): the record itself decoded, and its key may
    // be reachable at the next start.
    if (key.state == KeyState::Unavailable) return fresh(std::nullopt);
    if (key.state == KeyState::Unusable) continue;
    TrustStore store = std::move(*decoded);
    // The sealed field gives way to the plain key, as a store in memory holds it; each save seals
    // it anew.
    store.identity_pkcs8 = std::move(key.plain);
    if (version == 1) {
      // Must happen before the save, which writes this byte as it stands. With 1 left in, the next
      // load would read the file as layout 1 again and lose the last two texts.
      store.version = TRUST_STORE_VERSION;
      store.reserved_1.reset();
      store.reserved_2.reset();
    }
    // Migrated records and keys found in the clear are written back at once,
    // so the key does not stay readable on disk until some later change.
    if (version == 1 || key.was_clear)
      (void)save_trust_store(*path, store, protector);
    return LoadedTrustStore{std::move(*key.identity), std::move(store),
                            std::move(path)};
  }
  // Reached when neither layout gave both a matching version byte and a usable key.
  return replace();
}

Expected<void, StorageError> save_trust_store(const fs::path& path,
                                              const TrustStore& store) {
  return save_trust_store(path, store, user_protector());
}

Expected<void, StorageError> save_trust_store(const fs::path& path,
                                              const TrustStore& store,
                                              const Protector& protector,
                                              const SaveHooks& hooks) {
  using K = StorageError::Kind;
  // Held until the return, so the hooks run under it and must not save themselves: std::mutex is
  // not recursive.
  std::lock_guard lock(save_mutex());

  const fs::path dir = path.parent_path();
  // A bare file name has no parent part, so there is no folder to create.
  if (!dir.empty()) {
    if (int e = make_private_dirs(dir))
      return core::unexpected(StorageError{K::CreateDir, errno_text(e)});
  }

  // This check, the sealing and the size check come before the temporary file is created, so a
  // Serialize failure leaves no file behind.
  if (!has_only_utf8_texts(store))
    return core::unexpected(
        StorageError{K::Serialize, "a text field is not valid UTF-8"});
  auto sealed = protector.protect(store.identity_pkcs8);
  if (!sealed)
    return core::unexpected(
        StorageError{K::Serialize, platform::protect::to_text(sealed.error())});
  // The size is measured with the sealed key in place, because that is what the loader will read.
  const std::vector<std::uint8_t> bytes = encode_with_key(store, *sealed);
  // A larger file would be thrown away by the next load.
  if (bytes.size() > MAX_TRUST_STORE_BYTES)
    return core::unexpected(
        StorageError{K::Serialize, "record of " + std::to_string(bytes.size()) +
                                       " bytes exceeds the limit of " +
                                       std::to_string(MAX_TRUST_STORE_BYTES)});

  // A unique name beside the target, so the rename stays in one folder and
  // never meets another writer's half-written file.
  fs::path temp_name = path;
  // For vantorelix_trust_v1.bin the template becomes vantorelix_trust_v1.XXXXXX.tmp.
  temp_name.replace_extension();
  std::string temp = temp_name.string() + ".XXXXXX.tmp";
  // 4 is the length of ".tmp", which mkostemps() leaves alone while it replaces the six X's; the
  // final name is written back into `temp`.
  UniqueFd fd(::mkostemps(temp.data(), 4, O_CLOEXEC));  // created 0600
  if (fd.get() < 0)
    return core::unexpected(StorageError{K::WriteTemp, errno_text(errno)});
  // The bytes must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (int e = write_sync_close(fd, bytes)) {
    ::unlink(temp.c_str());
    return core::unexpected(StorageError{K::WriteTemp, errno_text(e)});
  }

  if (hooks.before_rename) hooks.before_rename(temp);
  const int rename_err =
      hooks.rename ? hooks.rename(temp, path)
                   : (::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno);
  if (rename_err == 0) {
    // The rename changes the folder, not the file, so the folder needs its own sync to make the
    // new entry last.
    sync_dir(dir);
    return {};
  }

  // Reached when the rename failed. The temporary file stays in place while the target is
  // rewritten from the same bytes.
  UniqueFd direct(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  int e = direct.get() < 0 ? errno : write_sync_close(direct, bytes);
  // The temporary file is kept on this path: the target may already be truncated, and the copy
  // holds the complete record.
  if (e != 0) return core::unexpected(StorageError{K::Write, errno_text(e)});
  ::unlink(temp.c_str());
  return {};
}

}  // namespace core::storage
