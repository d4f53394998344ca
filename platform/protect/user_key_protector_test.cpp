/*
 * Exercises the key protector against real files in a temporary folder made anew for each test.
 * The tests seal a pattern, then change the blob, the key file or the folder and check which error
 * kind comes back. Several also check what is left on disk, because whether a key file is created,
 * kept or replaced is part of the behaviour under test. Folders stand in for users: two protectors
 * with different folders have different keys.
 */
#include "platform/protect/user_key_protector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace platform::protect {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Kind = ProtectError::Kind;

class UserKeyProtectorTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp() overwrites the X characters in place, so it needs a writable string, and tmpl then
    // holds the real folder name.
    std::string tmpl = (fs::temp_directory_path() / "protect-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Neither level below root_ is created here, so the first protect() has to make both.
    folder_ = root_ / "data" / "Vantorelix";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path key_file() const { return folder_ / KEY_FILE_NAME; }

  // Repeatable bytes 3, 10, 17 and so on, wrapping at 256: index 36 gives 255 and index 37 gives
  // 6.
  static Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
      b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
  }

  // Uses lstat() so that a symlink would be judged itself and not its target. The mask drops the
  // file type bits and keeps the permission and special bits.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  void write_file(const fs::path& p, const Bytes& b, mode_t mode) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()),
               static_cast<std::streamsize>(b.size()));
    // The stream creates the file with a mode that depends on the umask, so the wanted mode is set
    // explicitly.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }

  fs::path root_;
  fs::path folder_;
};

TEST_F(UserKeyProtectorTest, RoundTripsAndSealsWithAFreshNonceEachTime) {
  UserKeyProtector p(folder_);
  // Size 0 covers the empty message, whose blob is 33 bytes of header, nonce and tag.
  for (std::size_t n : {0u, 1u, 48u, 4096u}) {
    SCOPED_TRACE(n);
    const Bytes plain = pattern(n);
    Result<Bytes> a = p.protect(plain);
    Result<Bytes> b = p.protect(plain);
    ASSERT_TRUE(a.has_value()) << to_text(a.error());
    ASSERT_TRUE(b.has_value());
    EXPECT_TRUE(is_protected_blob(*a));
    EXPECT_EQ(a->size(), n + BLOB_HEADER_LEN + BLOB_NONCE_LEN + BLOB_TAG_LEN);
    EXPECT_NE(*a, *b);
    // Sizes 0 and 1 have no 16 bytes to search for. A run of 16 is long enough that a chance match
    // in the ciphertext is negligible.
    if (n >= 16) {
      // The plain bytes must not show through.
      EXPECT_EQ(
          std::search(a->begin(), a->end(), plain.begin(), plain.begin() + 16),
          a->end());
    }
    EXPECT_EQ(p.unprotect(*a).value(), plain);
    EXPECT_EQ(p.unprotect(*b).value(), plain);
  }
}

TEST_F(UserKeyProtectorTest, CreatesPrivateFolderAndKeyFile) {
  ::umask(022);
  UserKeyProtector p(folder_);
  ASSERT_TRUE(p.protect(pattern(8)).has_value());
  // The intermediate folder must be private too, not just the last one.
  EXPECT_EQ(mode_of(root_ / "data"), 0700u);
  EXPECT_EQ(mode_of(folder_), 0700u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(fs::file_size(key_file()), KEY_LEN);
  // Only the key file is left: the temporary name it was written under is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), {}), 1);
}

TEST_F(UserKeyProtectorTest, ADamagedBlobFailsWithItsOwnError) {
  UserKeyProtector p(folder_);
  const Bytes blob = p.protect(pattern(48)).value();
  struct Case {
    const char* name;
    std::size_t at;
    Kind kind;
  };
  // One bit is flipped at each offset. The version byte 1 becomes 0 and is refused before any
  // decryption, while changes from the nonce onwards are noticed only through the tag.
  const Case cases[] = {
      {"magic", 0, Kind::NotProtected},
      {"version", 4, Kind::UnsupportedVersion},
      {"nonce", BLOB_HEADER_LEN, Kind::AuthFailed},
      {"ciphertext", BLOB_HEADER_LEN + BLOB_NONCE_LEN + 5, Kind::AuthFailed},
      {"tag", blob.size() - 1, Kind::AuthFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = blob;
    bad[c.at] ^= 0x01;
    Result<Bytes> r = p.unprotect(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
  }
  struct Cut {
    std::size_t len;
    Kind kind;
  };
  // Four bytes hold the magic but no version byte. 32 bytes are one short of the minimum; 33 pass
  // the length check, and then the last 16 of them are taken as a tag, which does not verify.
  const Cut cuts[] = {
      {0, Kind::NotProtected},
      {3, Kind::NotProtected},
      {4, Kind::Truncated},
      {BLOB_HEADER_LEN + BLOB_NONCE_LEN + BLOB_TAG_LEN - 1, Kind::Truncated},
      {BLOB_HEADER_LEN + BLOB_NONCE_LEN + BLOB_TAG_LEN, Kind::AuthFailed},
      {blob.size() - 1, Kind::AuthFailed},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.len);
    Result<Bytes> r = p.unprotect(std::span(blob).first(c.len));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
  }
  // A plain DER document (it starts with a SEQUENCE tag) is not a blob.
  EXPECT_FALSE(is_protected_blob(Bytes{0x30, 0x2e, 0x02, 0x01}));
}

TEST_F(UserKeyProtectorTest, AnotherUsersKeyCannotOpenTheBlob) {
  UserKeyProtector mine(folder_);
  UserKeyProtector theirs(root_ / "other");
  const Bytes blob = mine.protect(pattern(48)).value();
  // Without a key of their own the call below would fail with KeyMissing and never reach the tag
  // check.
  ASSERT_TRUE(theirs.protect(pattern(1)).has_value());  // makes their key
  Result<Bytes> r = theirs.unprotect(blob);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::AuthFailed);
}

TEST_F(UserKeyProtectorTest, UnprotectNeverCreatesAKey) {
  const Bytes blob = UserKeyProtector(folder_).protect(pattern(48)).value();
  fs::remove(key_file());
  UserKeyProtector p(folder_);
  Result<Bytes> r = p.unprotect(blob);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::KeyMissing);
  EXPECT_FALSE(fs::exists(key_file()));
  // A new key is made by the next protect(), and it cannot open the old blob.
  ASSERT_TRUE(p.protect(pattern(2)).has_value());
  EXPECT_EQ(p.unprotect(blob).error().kind, Kind::AuthFailed);
}

TEST_F(UserKeyProtectorTest, RefusesAKeyFileOthersCouldReadOrReplace) {
  UserKeyProtector p(folder_);
  const Bytes blob = p.protect(pattern(48)).value();
  // The real key bytes are planted in the file cases below, so a refusal can come only from the
  // mode or the file type, not from the content.
  Bytes key(KEY_LEN);
  {
    std::ifstream in(key_file(), std::ios::binary);
    in.read(reinterpret_cast<char*>(key.data()), KEY_LEN);
  }
  struct Case {
    const char* name;
    void (*plant)(UserKeyProtectorTest&, const Bytes& key);
    Kind kind;
  };
  const Case cases[] = {
      {"group readable",
       [](UserKeyProtectorTest& t, const Bytes& k) {
         t.write_file(t.key_file(), k, 0640);
       },
       Kind::KeyFileUnsafe},
      {"others writable",
       [](UserKeyProtectorTest& t, const Bytes& k) {
         t.write_file(t.key_file(), k, 0602);
       },
       Kind::KeyFileUnsafe},
      {"symlink to a private key",
       [](UserKeyProtectorTest& t, const Bytes& k) {
         t.write_file(t.root_ / "elsewhere.key", k, 0600);
         fs::create_symlink(t.root_ / "elsewhere.key", t.key_file());
       },
       Kind::KeyFileUnsafe},
      {"directory",
       [](UserKeyProtectorTest& t, const Bytes&) {
         fs::create_directory(t.key_file());
         ::chmod(t.key_file().c_str(), 0700);
       },
       Kind::KeyFileUnsafe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a directory or a symlink here; remove_all() handles both and
    // does not follow the link.
    fs::remove_all(key_file());
    fs::remove(root_ / "elsewhere.key");
    c.plant(*this, key);
    EXPECT_EQ(p.unprotect(blob).error().kind, c.kind);
    // protect() must not replace the file either.
    EXPECT_EQ(p.protect(pattern(4)).error().kind, c.kind);
    // symlink_status() looks at the entry itself, so the planted symlink counts as still being
    // there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(key_file())));
  }
}

TEST_F(UserKeyProtectorTest, ReplacesAKeyFileOfTheWrongSize) {
  UserKeyProtector p(folder_);
  const Bytes blob = p.protect(pattern(48)).value();
  // 31 bytes with mode 0600 pass the privacy check, so the size check is what refuses the file.
  write_file(key_file(), pattern(KEY_LEN - 1), 0600);
  EXPECT_EQ(p.unprotect(blob).error().kind, Kind::KeyFileMalformed);
  const Bytes next = p.protect(pattern(8)).value();
  EXPECT_EQ(fs::file_size(key_file()), KEY_LEN);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(p.unprotect(next).value(), pattern(8));
  // The replacement key is random, so the blob sealed before the damage stays unopenable.
  EXPECT_EQ(p.unprotect(blob).error().kind, Kind::AuthFailed);
}

TEST_F(UserKeyProtectorTest, RefusesAKeyFileOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  UserKeyProtector p(folder_);
  const Bytes blob = p.protect(pattern(48)).value();
  // The mode stays 0600, so only the owner can be the reason for the refusal.
  ASSERT_EQ(::chown(key_file().c_str(), 4242, 4242), 0);
  EXPECT_EQ(p.unprotect(blob).error().kind, Kind::KeyFileUnsafe);
  EXPECT_EQ(p.protect(pattern(1)).error().kind, Kind::KeyFileUnsafe);
}

TEST_F(UserKeyProtectorTest, ReportsAMissingOrUnusableFolder) {
  UserKeyProtector none(std::nullopt);
  EXPECT_EQ(none.protect(pattern(1)).error().kind, Kind::NoKeyFolder);

  write_file(root_ / "plain-file", pattern(3), 0600);
  // The parent is a regular file, so the folder cannot be created. KeyFolder comes from
  // create_key(), which means the key must first have been reported as missing.
  UserKeyProtector blocked(root_ / "plain-file" / "Vantorelix");
  Result<Bytes> r = blocked.protect(pattern(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::KeyFolder);
  EXPECT_EQ(to_text(r.error()),
            "create protection key folder failed: Not a directory");
}

TEST_F(UserKeyProtectorTest, ConcurrentFirstUsesAgreeOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<Result<Bytes>> blobs(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        blobs[i] = UserKeyProtector(folder_).protect(pattern(40 + i));
      });
  }
  UserKeyProtector p(folder_);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(blobs[i].has_value()) << to_text(blobs[i].error());
    EXPECT_EQ(p.unprotect(*blobs[i]).value(), pattern(40 + i));
  }
  // Callers that lost the race must also have removed their temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), {}), 1);
}

}  // namespace
}  // namespace platform::protect
