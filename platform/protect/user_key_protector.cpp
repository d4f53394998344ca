/*
 * Seals and opens byte strings with AES-256-GCM under a key read from a file on each call.
 * protect() reads that key, or has create_key() make one when it is missing or has the wrong size,
 * then fills one buffer with header, fresh nonce, ciphertext and tag. unprotect() checks the
 * blob's form first, then reads the key and lets the tag decide whether the bytes are returned.
 * The two meet only through the key file, so a lost or replaced key leaves earlier blobs
 * unopenable.
 */
#include "platform/protect/user_key_protector.h"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/common/file_io.h"

namespace platform::protect {
namespace {

// Key bytes that are wiped when they go out of scope.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // An array has nothing to steal, so a move copies the bytes and wipes the source. Without the
  // wipe, returning a key by value could leave a second copy in memory.
  Key(Key&& o) noexcept : bytes_(o.bytes_) {
    gnutls_memset(o.bytes_.data(), 0, KEY_LEN);
  }
  ~Key() { gnutls_memset(bytes_.data(), 0, KEY_LEN); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<std::uint8_t, KEY_LEN> bytes_{};
};

ProtectError err(ProtectError::Kind k, int e = 0) {
  return ProtectError::make(k, e);
}

Result<Key> read_key(const std::filesystem::path& file) {
  using S = core::OpenedFile::Status;
  core::OpenedFile f = core::open_regular_file(
      file, {.refuse_symlink = true, .require_private = true});
  switch (f.status) {
    case S::Ok:
      break;
    case S::Missing:
      return tl::unexpected(err(ProtectError::Kind::KeyMissing));
    case S::Symlink:
    case S::NotRegular:
    case S::NotPrivate:
      return tl::unexpected(err(ProtectError::Kind::KeyFileUnsafe));
    case S::Unreadable:
      return tl::unexpected(
          err(ProtectError::Kind::KeyUnreadable, f.sys_errno));
  }
  // Checked before the read, so a longer file is refused and not cut to its first 32 bytes. The
  // count check after the read covers a file that shrank in between.
  if (f.size != KEY_LEN)
    return tl::unexpected(err(ProtectError::Kind::KeyFileMalformed));
  Key key;
  auto got = core::read_up_to(f.fd.get(), {key.data(), KEY_LEN});
  if (!got)
    return tl::unexpected(err(ProtectError::Kind::KeyUnreadable, got.error()));
  if (*got < KEY_LEN)
    return tl::unexpected(err(ProtectError::Kind::KeyFileMalformed));
  return key;
}

// Gives two lowercase digits per byte, so 8 bytes make 16 characters and 0x3a becomes "3a". An
// empty result means the random source failed.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  if (gnutls_rnd(GNUTLS_RND_NONCE, raw.data(), raw.size()) != 0) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Writes a fresh key under a private temporary name, then links it to
// `file`: link() never replaces, so when two callers race the loser adopts
// the winner's key and the name never shows a partly written file. With
// `replace` it is renamed over `file` instead (a malformed key, which cannot
// have sealed anything).
Result<Key> create_key(const std::filesystem::path& folder,
                       const std::filesystem::path& file, bool replace) {
  if (int e = core::make_private_dirs(folder))
    return tl::unexpected(err(ProtectError::Kind::KeyFolder, e));
  Key key;
  if (gnutls_rnd(GNUTLS_RND_KEY, key.data(), KEY_LEN) != 0)
    return tl::unexpected(err(ProtectError::Kind::RandomFailure));
  std::string suffix = random_hex(8);
  if (suffix.empty())
    return tl::unexpected(err(ProtectError::Kind::RandomFailure));
  std::filesystem::path temp =
      folder / ("." + std::string(KEY_FILE_NAME) + "." + suffix);
  // O_EXCL fails if the name is already taken, so the key goes only into a file made by this call.
  // The mode is set at creation, not afterwards, so the file is never open to others.
  core::UniqueFd fd(::open(temp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           0600));
  if (fd.get() < 0)
    return tl::unexpected(err(ProtectError::Kind::KeyWrite, errno));
  int e = core::write_sync_close(fd, {key.data(), KEY_LEN});
  // The key is published only after the write succeeded. The error is kept in e because the unlink
  // below can change errno. After a rename the temporary name is already gone and that unlink has
  // no effect.
  if (e == 0 && replace) {
    if (::rename(temp.c_str(), file.c_str()) != 0) e = errno;
  } else if (e == 0 && ::link(temp.c_str(), file.c_str()) != 0) {
    e = errno;
  }
  ::unlink(temp.c_str());
  // Another caller's link came first: the key made here is dropped, and the published file goes
  // through the same checks as on any other read.
  if (e == EEXIST) return read_key(file);
  if (e != 0) return tl::unexpected(err(ProtectError::Kind::KeyWrite, e));
  core::sync_dir(folder);
  return key;
}

// Owns one cipher handle. The init result is kept so that callers can test ok() before get(), and
// so that a handle that was never set up is not released.
class Aead {
 public:
  explicit Aead(const Key& key) {
    gnutls_datum_t k{const_cast<std::uint8_t*>(key.data()),
                     static_cast<unsigned>(KEY_LEN)};
    rc_ = gnutls_aead_cipher_init(&h_, GNUTLS_CIPHER_AES_256_GCM, &k);
  }
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  ~Aead() {
    if (rc_ == 0) gnutls_aead_cipher_deinit(h_);
  }
  bool ok() const { return rc_ == 0; }
  gnutls_aead_cipher_hd_t get() const { return h_; }

 private:
  gnutls_aead_cipher_hd_t h_{};
  int rc_ = -1;
};

}  // namespace

bool is_protected_blob(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= sizeof BLOB_MAGIC &&
         std::equal(std::begin(BLOB_MAGIC), std::end(BLOB_MAGIC),
                    bytes.begin());
}

UserKeyProtector::UserKeyProtector(
    std::optional<std::filesystem::path> key_folder)
    : key_folder_(std::move(key_folder)) {}

Result<std::vector<std::uint8_t>> UserKeyProtector::protect(
    std::span<const std::uint8_t> plain) const {
  if (!key_folder_) return tl::unexpected(err(ProtectError::Kind::NoKeyFolder));
  const std::filesystem::path file = *key_folder_ / KEY_FILE_NAME;
  // Other errors, such as KeyFileUnsafe or KeyUnreadable, go to the caller and leave the file
  // alone, since it may hold the key of existing blobs.
  Result<Key> key = [&] {
    Result<Key> k = read_key(file);
    if (!k && k.error().kind == ProtectError::Kind::KeyMissing)
      return create_key(*key_folder_, file, /*replace=*/false);
    if (!k && k.error().kind == ProtectError::Kind::KeyFileMalformed)
      return create_key(*key_folder_, file, /*replace=*/true);
    return k;
  }();
  if (!key) return tl::unexpected(key.error());

  // For 48 plain bytes this is 5 + 12 + 48 + 16 = 81.
  std::vector<std::uint8_t> blob(BLOB_HEADER_LEN + BLOB_NONCE_LEN +
                                 plain.size() + BLOB_TAG_LEN);
  std::copy(std::begin(BLOB_MAGIC), std::end(BLOB_MAGIC), blob.begin());
  blob[4] = BLOB_VERSION;
  std::uint8_t* nonce = blob.data() + BLOB_HEADER_LEN;
  // A nonce must not repeat under one key, or GCM loses its protection. It is not secret and
  // travels in the blob.
  if (gnutls_rnd(GNUTLS_RND_NONCE, nonce, BLOB_NONCE_LEN) != 0)
    return tl::unexpected(err(ProtectError::Kind::RandomFailure));
  Aead aead(*key);
  if (!aead.ok()) return tl::unexpected(err(ProtectError::Kind::Cipher));
  std::uint8_t* out = nonce + BLOB_NONCE_LEN;
  std::size_t out_len = plain.size() + BLOB_TAG_LEN;
  // The header is authenticated, so a changed version byte fails to open.
  if (gnutls_aead_cipher_encrypt(aead.get(), nonce, BLOB_NONCE_LEN, blob.data(),
                                 BLOB_HEADER_LEN, BLOB_TAG_LEN, plain.data(),
                                 plain.size(), out, &out_len) != 0 ||
      out_len != plain.size() + BLOB_TAG_LEN)
    return tl::unexpected(err(ProtectError::Kind::Cipher));
  return blob;
}

Result<std::vector<std::uint8_t>> UserKeyProtector::unprotect(
    std::span<const std::uint8_t> blob) const {
  if (!is_protected_blob(blob))
    return tl::unexpected(err(ProtectError::Kind::NotProtected));
  // The magic check passes on exactly four bytes, so this must come before blob[4] is read.
  if (blob.size() < BLOB_HEADER_LEN)
    return tl::unexpected(err(ProtectError::Kind::Truncated));
  if (blob[4] != BLOB_VERSION)
    return tl::unexpected(ProtectError::unsupported_version(blob[4]));
  // At least 33 bytes are present from here on, so the length subtractions below cannot wrap
  // around.
  if (blob.size() < BLOB_HEADER_LEN + BLOB_NONCE_LEN + BLOB_TAG_LEN)
    return tl::unexpected(err(ProtectError::Kind::Truncated));
  if (!key_folder_) return tl::unexpected(err(ProtectError::Kind::NoKeyFolder));
  Result<Key> key = read_key(*key_folder_ / KEY_FILE_NAME);
  if (!key) return tl::unexpected(key.error());

  const std::uint8_t* nonce = blob.data() + BLOB_HEADER_LEN;
  const std::uint8_t* sealed = nonce + BLOB_NONCE_LEN;
  const std::size_t sealed_len = blob.size() - BLOB_HEADER_LEN - BLOB_NONCE_LEN;
  // An 81-byte blob has sealed_len 81 - 5 - 12 = 64, which is ciphertext plus tag, and leaves 48
  // plain bytes.
  std::vector<std::uint8_t> plain(sealed_len - BLOB_TAG_LEN);
  std::size_t plain_len = plain.size();
  Aead aead(*key);
  if (!aead.ok()) return tl::unexpected(err(ProtectError::Kind::Cipher));
  // GnuTLS rejects a null output pointer even for an empty message.
  std::uint8_t empty = 0;
  int rc = gnutls_aead_cipher_decrypt(
      aead.get(), nonce, BLOB_NONCE_LEN, blob.data(), BLOB_HEADER_LEN,
      BLOB_TAG_LEN, sealed, sealed_len, plain.empty() ? &empty : plain.data(),
      &plain_len);
  if (rc == GNUTLS_E_DECRYPTION_FAILED)
    return tl::unexpected(err(ProtectError::Kind::AuthFailed));
  if (rc != 0 || plain_len != plain.size())
    return tl::unexpected(err(ProtectError::Kind::Cipher));
  return plain;
}

}  // namespace platform::protect
