/*
 * Keeps registry keys as folders under a root, with the values of a key in one file inside its
 * folder. Each operation first turns the backslash path into a folder through key_dir(), which
 * refuses components that could lead elsewhere. Writing serializes the whole value set to a
 * temporary file and renames it into place; reading bounds the size, then parses strictly.
 * read_trusted_key() adds owner and mode checks before the same read. Errors travel as
 * RegistryError and can be turned into a text or a Win32 code.
 */
#include "platform/registry/registry_hive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/common/file_io.h"
#include "core/common/paths.h"
#include "platform/com/hresult.h"

namespace platform::registry {

const char* const DEFAULT_MACHINE_HIVE_DIR = VX_MACHINE_HIVE_DIR;

namespace fs = std::filesystem;
using Kind = RegistryError::Kind;

namespace {

constexpr char kMagic[8] = {'V', 'X', 'R', 'E', 'G', '1', '\n', '\0'};
// Keys here hold a few short strings; anything larger was not written here.
constexpr std::size_t kMaxValuesFile = 1 << 20;

core::unexpected<RegistryError> fail(Kind k, int err = 0) {
  return core::unexpected(RegistryError{k, err});
}

// Least significant byte first, whatever the machine's own order: 258 is written as 2, 1, 0, 0.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A length prefix and no terminator, so "ab" takes 4 + 2 bytes and a text may contain zero bytes.
void put_text(std::vector<std::uint8_t>& out, const std::string& s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// The layout is magic, value count, then name and value for each entry. parse() must change
// together with it. An empty set gives 12 bytes.
std::vector<std::uint8_t> serialize(const KeyValues& values) {
  std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
  put_u32(out, static_cast<std::uint32_t>(values.size()));
  for (const auto& [name, value] : values) {
    put_text(out, name);
    put_text(out, value);
  }
  return out;
}

// Consumes `in` from the front and returns false when too few bytes are left. A failed text() may
// already have consumed its length, so the caller must stop at the first failure.
struct Reader {
  std::span<const std::uint8_t> in;
  bool u32(std::uint32_t& v) {
    if (in.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{in[i]} << (8 * i);
    in = in.subspan(4);
    return true;
  }
  bool text(std::string& s) {
    std::uint32_t n = 0;
    // The length is compared with what is left before anything is copied, so a huge n cannot cause
    // a large allocation.
    if (!u32(n) || in.size() < n) return false;
    s.assign(reinterpret_cast<const char*>(in.data()), n);
    in = in.subspan(n);
    return true;
  }
};

std::optional<KeyValues> parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < sizeof kMagic ||
      std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return std::nullopt;
  Reader r{bytes.subspan(sizeof kMagic)};
  std::uint32_t count = 0;
  if (!r.u32(count)) return std::nullopt;
  KeyValues values;
  // The count is not used to reserve memory; one that is too large fails at the first entry that
  // is not there. If a name occurs twice, the later value wins.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string name, value;
    if (!r.text(name) || !r.text(value)) return std::nullopt;
    values[std::move(name)] = std::move(value);
  }
  // Bytes after the last entry make the whole file malformed.
  if (!r.in.empty()) return std::nullopt;
  return values;
}

// A component becomes one folder name, so it may not climb, contain a separator or be cut short at
// a zero byte. The values file name is refused because a subkey of that name would clash with its
// parent's values.
bool valid_component(std::string_view c) {
  return !c.empty() && c != "." && c != ".." && c != VALUES_FILE_NAME &&
         c.find('/') == std::string_view::npos &&
         c.find('\0') == std::string_view::npos;
}

// Creates `dir` with `mode` unless a folder (not a symlink) is there.
int make_dir(const fs::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) {
    // Not narrowed by the umask: a machine hive must stay readable by all.
    return ::chmod(dir.c_str(), mode) == 0 ? 0 : errno;
  }
  int err = errno;
  if (err != EEXIST) return err;
  // EEXIST does not say what is there, so anything but a real folder is reported as ENOTDIR. An
  // existing folder keeps its mode.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// For /a/b this handles /a, then /a/b. The root is skipped, as is the empty part that a trailing
// slash leaves. Folders made before a failure stay.
int make_dirs(const fs::path& dir, mode_t mode) {
  fs::path at;
  for (const fs::path& part : dir) {
    at /= part;
    if (part == "/" || part.empty()) continue;
    if (int err = make_dir(at, mode)) return err;
  }
  return 0;
}

// True only for an entry of the wanted type, owned by root or the effective user, without write
// permission for group or others: 0755 passes, 0775 does not. A symlink fails, because lstat()
// does not follow it, and so does an entry that cannot be examined.
bool trusted(const fs::path& p, bool want_dir) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A folder others may add to, such as /tmp, but in which nobody can rename
// or remove what is not theirs (the sticky bit): on a path, the entry below
// it is checked on its own.
bool sticky_shared_folder(const fs::path& p) {
  // A root-owned folder with mode 1777 fails trusted() for its write bits but passes here.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

std::string to_text(const RegistryError& e) {
  switch (e.kind) {
    case Kind::NoHiveFolder:
      return "no folder for the registry hive";
    case Kind::InvalidKeyPath:
      return "invalid registry key path";
    case Kind::KeyNotFound:
      return "registry key not found";
    case Kind::Io:
      return std::string("registry file access failed: ") +
             std::strerror(e.sys_errno);
    case Kind::Malformed:
      return "registry values file is malformed";
    case Kind::Untrusted:
      return "registry hive is not protected from other users";
  }
  return "";
}

// Only Io depends on sys_errno; the other kinds map to fixed codes.
long win32_error(const RegistryError& e) {
  switch (e.kind) {
    case Kind::NoHiveFolder:
      return com::ERROR_PATH_NOT_FOUND;
    case Kind::InvalidKeyPath:
      return com::ERROR_INVALID_NAME;
    case Kind::KeyNotFound:
      return com::ERROR_FILE_NOT_FOUND;
    case Kind::Io:
      return com::win32_error_from_errno(e.sys_errno);
    case Kind::Malformed:
      return com::ERROR_BADKEY;
    case Kind::Untrusted:
      return com::ERROR_ACCESS_DENIED;
  }
  return com::ERROR_WRITE_FAULT;
}

RegistryHive::RegistryHive(std::optional<fs::path> root, mode_t dir_mode,
                           mode_t file_mode)
    : root_(std::move(root)), dir_mode_(dir_mode), file_mode_(file_mode) {}

RegistryHive RegistryHive::machine() {
  const char* env = std::getenv(MACHINE_HIVE_ENV);
  // An empty variable counts as unset. A root is set either way, so NoHiveFolder cannot come from
  // a machine hive.
  fs::path root =
      env && *env ? fs::path(env) : fs::path(DEFAULT_MACHINE_HIVE_DIR);
  return RegistryHive(std::move(root), 0755, 0644);
}

RegistryHive RegistryHive::user() {
  // Stays empty when neither the variable nor a data folder is available; key operations then fail
  // with NoHiveFolder.
  std::optional<fs::path> root;
  if (const char* env = std::getenv(USER_HIVE_ENV); env && *env)
    root = fs::path(env);
  else if (auto base = core::local_data_dir())
    root = *base / "registry";
  return RegistryHive(std::move(root), 0700, 0600);
}

// Works on the text alone and does not look at the disk. `A\B` gives root/A/B, while a leading,
// trailing or doubled backslash leaves an empty component and is refused. The result is always
// below the root, so delete_tree() cannot be pointed at the root itself.
core::Expected<fs::path, RegistryError> RegistryHive::key_dir(
    std::string_view key_path) const {
  if (!root_) return fail(Kind::NoHiveFolder);
  if (key_path.empty()) return fail(Kind::InvalidKeyPath);
  fs::path dir = *root_;
  std::size_t start = 0;
  while (true) {
    std::size_t end = key_path.find('\\', start);
    std::string_view c = key_path.substr(start, end == std::string_view::npos
                                                    ? std::string_view::npos
                                                    : end - start);
    if (!valid_component(c)) return fail(Kind::InvalidKeyPath);
    dir /= std::string(c);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return dir;
}

// Replaces the whole value set of the key; values not in `values` are gone afterwards.
core::Expected<void, RegistryError> RegistryHive::write_key(
    std::string_view key_path, const KeyValues& values) const {
  auto dir = key_dir(key_path);
  if (!dir) return core::unexpected(dir.error());
  if (int err = make_dirs(*dir, dir_mode_)) return fail(Kind::Io, err);

  // The temporary file is in the target's folder so that the rename stays within one file system.
  // Readers then see either the old file or the new one, never a partial one.
  std::string tmpl = (*dir / ".values.XXXXXX").string();
  core::UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(Kind::Io, errno);
  // mkostemp() creates the file as 0600. The final mode is set before the rename, so the file
  // never appears under its real name with the wrong one.
  if (::fchmod(fd.get(), file_mode_) != 0) {
    // Saved first, because unlink() can overwrite errno.
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail(Kind::Io, err);
  }
  std::vector<std::uint8_t> bytes = serialize(values);
  if (int err = core::write_sync_close(fd, bytes)) {
    ::unlink(tmpl.c_str());
    return fail(Kind::Io, err);
  }
  fs::path target = *dir / VALUES_FILE_NAME;
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail(Kind::Io, err);
  }
  core::sync_dir(*dir);
  return {};
}

core::Expected<KeyValues, RegistryError> RegistryHive::read_values(
    const fs::path& dir) const {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(Kind::KeyNotFound);
  core::OpenedFile f = core::open_regular_file(
      dir / VALUES_FILE_NAME, core::ReadPolicy{.refuse_symlink = true});
  using S = core::OpenedFile::Status;
  switch (f.status) {
    case S::Ok:
      break;
    case S::Missing:
      // A folder without a values file is a key without values, such as the parents that
      // make_dirs() creates on the way to a deeper key.
      return KeyValues{};
    case S::Unreadable:
      return fail(Kind::Io, f.sys_errno);
    case S::Symlink:
    case S::NotRegular:
    case S::NotPrivate:
      return fail(Kind::Malformed);
  }
  // Tested before the buffer is allocated; exactly 1048576 bytes are still accepted.
  if (f.size > kMaxValuesFile) return fail(Kind::Malformed);
  std::vector<std::uint8_t> bytes(f.size);
  auto n = core::read_up_to(f.fd.get(), bytes);
  if (!n) return fail(Kind::Io, n.error());
  // If the file shrank after its size was taken, the unread rest must not reach parse() as zeros.
  bytes.resize(*n);
  auto values = parse(bytes);
  if (!values) return fail(Kind::Malformed);
  return *values;
}

core::Expected<KeyValues, RegistryError> RegistryHive::read_key(
    std::string_view key_path) const {
  auto dir = key_dir(key_path);
  if (!dir) return core::unexpected(dir.error());
  return read_values(*dir);
}

core::Expected<KeyValues, RegistryError> RegistryHive::read_trusted_key(
    std::string_view key_path) const {
  auto dir = key_dir(key_path);
  if (!dir) return core::unexpected(dir.error());
  // The components below the root exist or the key is missing; a missing
  // one is not a trust failure.
  fs::path at = *root_;
  // An absent root also ends here as Untrusted, whereas an absent folder below it gives
  // KeyNotFound.
  if (!trusted(at, true)) return fail(Kind::Untrusted);
  for (const fs::path& part : dir->lexically_relative(*root_)) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return fail(Kind::KeyNotFound);
    if (!trusted(at, true)) return fail(Kind::Untrusted);
  }
  fs::path file = *dir / VALUES_FILE_NAME;
  struct stat st {};
  // An absent values file is let through, and read_values() then returns an empty set.
  if (::lstat(file.c_str(), &st) == 0 && !trusted(file, false))
    return fail(Kind::Untrusted);
  return read_values(*dir);
}

// Returns the topmost entry that fails, or nothing when all pass. For /tmp/x/f a sticky /tmp is
// accepted, but x must then pass by itself, and f must be a regular file that passes trusted(). A
// relative path, or one ending in a slash, is returned as it is.
std::optional<fs::path> first_untrusted_on_path(const fs::path& file) {
  if (!file.is_absolute() || !file.has_filename()) return file;
  fs::path at;
  for (const fs::path& part : file.parent_path()) {
    at /= part;
    if (!trusted(at, true) && !sticky_shared_folder(at)) return at;
  }
  if (!trusted(file, false)) return file;
  return std::nullopt;
}

core::Expected<void, RegistryError> RegistryHive::delete_tree(
    std::string_view key_path) const {
  auto dir = key_dir(key_path);
  if (!dir) return core::unexpected(dir.error());
  struct stat st {};
  // remove_all() reports no error for a path that does not exist, so the missing key has to be
  // found out beforehand.
  if (::lstat(dir->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fail(Kind::KeyNotFound);
    return fail(Kind::Io, errno);
  }
  std::error_code ec;
  // Takes the subkeys with it. A failure part way can leave some of the tree already removed.
  fs::remove_all(*dir, ec);
  if (ec) return fail(Kind::Io, ec.value());
  return {};
}

}  // namespace platform::registry
