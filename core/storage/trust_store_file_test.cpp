/*
 * Checks the saved trust record at three levels: its exact byte layout, the edits made to its
 * device list in memory, and loading and saving it as a file. The file tests share a fixture that
 * gives each test its own folder, key protector and identity, so nothing reaches the user's real
 * data. Records normally travel from a filled struct through sealing and encoding to disk, then
 * back through a load that is compared with the struct. Damaged files, failing steps, killed child
 * processes and competing threads are then used to show that the previous or the next complete
 * record survives. Expected bytes are built by hand, so a matching mistake in encoder and decoder
 * would still show in the layout tests.
 */
#include "core/storage/trust_store_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "core/wire/compact.h"
#include "platform/protect/user_key_protector.h"

namespace core::storage {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using platform::protect::ProtectError;
using platform::protect::Protector;
using platform::protect::Result;
using platform::protect::UserKeyProtector;

// Parts can be brace lists such as {0x02} or helper results, so an expected file can be spelled
// out field by field.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writes the length as a single byte, which matches the variable-length encoding only up to 127
// bytes; a longer text would need a second length byte. For example, text("id") gives 02 69 64.
Bytes text(std::string_view s) {
  Bytes out{static_cast<std::uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Name and fingerprint are derived from the id, so entries with different ids also differ in those
// fields, and a mix-up between entries shows in a whole-struct comparison.
TrustedDevice device(std::string id, std::string key, std::uint64_t at = 7) {
  return TrustedDevice{id,         "Phone " + id,    "Android", std::move(key),
                       "fp-" + id, "192.0.2.1:5000", at};
}

// Refuses to seal, as a user whose protection facility is broken.
class FailingProtector final : public Protector {
 public:
  // Saving asks for the seal before it writes, so this error has to surface as "random source
  // failed" with the old file still in place.
  Result<Bytes> protect(std::span<const std::uint8_t>) const override {
    return tl::unexpected(
        ProtectError::make(ProtectError::Kind::RandomFailure));
  }
  Result<Bytes> unprotect(std::span<const std::uint8_t>) const override {
    return tl::unexpected(
        ProtectError::make(ProtectError::Kind::RandomFailure));
  }
};

// State shared by the file tests: root_ is a fresh temporary folder, path_ the store below it,
// protector_ keeps its key under root_/keys, and identity_ is the key pair that planted records
// carry. Tests that compare public keys with identity_ learn whether a load kept the stored
// identity or made a new one.
class TrustStoreFileTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "store-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, so it needs the writable string, and root_
    // can be taken from it only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Points the default location into the temporary folder, so tests that pass no path stay
    // inside it too.
    ASSERT_EQ(::setenv("LOCALAPPDATA", (root_ / "local").c_str(), 1), 0);
    path_ = root_ / "store" / TRUST_STORE_FILE_NAME;
    protector_ = UserKeyProtector(root_ / "keys");
    identity_ = crypto::generate_identity().value();
  }
  void TearDown() override {
    ::unsetenv("LOCALAPPDATA");
    // Also removes a store whose own permissions were cleared, since deleting a file depends on
    // the rights of its folder.
    fs::remove_all(root_);
  }

  LoadedTrustStore load() {
    // A load that returns an error throws here and fails the test. Tests with broken files rely on
    // this, because the loader must still hand back a usable record for them.
    return load_trust_store_at(path_, protector_).value();
  }

  static void write_file(const fs::path& p, const Bytes& b) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // load that follows sees the whole file.
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()),
               static_cast<std::streamsize>(b.size()));
  }
  static Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  // A record holding `identity_` with two peers and every optional field.
  TrustStore full_record() const {
    TrustStore s;
    s.identity_pkcs8 = identity_.pkcs8;
    s.auto_accept_trusted = false;
    // The two times need variable-length encodings of different sizes: 300 takes two bytes and
    // 1'700'000'000 takes five, at seven bits a byte.
    s.trusted_devices = {device("AAAAAAAAAAAA", "key-a", 300),
                         device("BBBBBBBBBBBB", "key-b", 1'700'000'000)};
    // Characters of two and four bytes make the byte length differ from the character count, so a
    // length counted in characters would break the round trip.
    s.trusted_devices[1].name = "Zoë's phone \xF0\x9F\x93\xB7";
    s.last_connected_desktop_id = "BBBBBBBBBBBB";
    s.reserved_1 = "";
    s.reserved_2 = "kept";
    return s;
  }
  // The file as a save would write it: key sealed, then encoded.
  Bytes file_bytes(TrustStore s) const {
    // The encoder writes the key bytes as it finds them, so sealing has to come first. The record
    // is taken by value, which leaves the caller's copy with the clear key.
    s.identity_pkcs8 = protector_.protect(s.identity_pkcs8).value();
    return encode_trust_store(s);
  }

  std::vector<fs::path> files_in(const fs::path& dir,
                                 std::string_view part) const {
    std::vector<fs::path> out;
    // Iterating over a missing folder would throw, and some tests look for leftovers where no
    // folder need exist. The search covers direct entries only.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(part) != std::string::npos)
        out.push_back(e.path());
    return out;
  }
  std::vector<fs::path> set_aside_files() const {
    return files_in(path_.parent_path(), ".corrupt-");
  }
  std::vector<fs::path> temp_files() const {
    return files_in(path_.parent_path(), ".tmp");
  }

  fs::path root_;
  fs::path path_;
  // Placeholder until SetUp assigns the protector for this test's own key folder, which is not
  // known at construction.
  UserKeyProtector protector_{std::nullopt};
  crypto::DeviceIdentity identity_;
};

// ---- layout ----

TEST_F(TrustStoreFileTest, EncodesTheDocumentedBytes) {
  TrustStore fresh;
  fresh.identity_pkcs8 = identity_.pkcs8;
  // Below 128 the key length fits in one byte, which the hand-built key_field depends on.
  ASSERT_LT(fresh.identity_pkcs8.size(), 128u);
  const Bytes key_field = cat(
      {{static_cast<std::uint8_t>(identity_.pkcs8.size())}, identity_.pkcs8});
  // After the version byte and the key come auto-accept on (01), a device count of zero, and three
  // absent optional texts, one 00 tag each.
  EXPECT_EQ(encode_trust_store(fresh),
            cat({{0x02}, key_field, {0x01, 0x00, 0x00, 0x00, 0x00}}));

  struct Case {
    std::uint64_t trusted_at;
    Bytes varint;
  };
  // Seven bits go in each byte, lowest first, with the top bit set while more follow. 300 is 2 *
  // 128 + 44, so it becomes 44 with the top bit (AC) and then 02. The largest 64-bit value fills
  // nine bytes with 63 bits and leaves one bit for the tenth.
  const Case cases[] = {
      {5, {0x05}},
      {300, {0xAC, 0x02}},
      {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trusted_at);
    TrustStore s = fresh;
    // One-letter texts that all differ pin the field order, since two swapped fields would change
    // the bytes. A present optional text is written as tag 01 followed by the text.
    s.trusted_devices = {
        TrustedDevice{"i", "n", "p", "k", "f", "r", c.trusted_at}};
    s.last_connected_desktop_id = "i";
    EXPECT_EQ(encode_trust_store(s), cat({{0x02},
                                          key_field,
                                          {0x01, 0x01},
                                          text("i"),
                                          text("n"),
                                          text("p"),
                                          text("k"),
                                          text("f"),
                                          text("r"),
                                          c.varint,
                                          {0x01},
                                          text("i"),
                                          {0x00, 0x00}}));
  }
}

TEST_F(TrustStoreFileTest, DecodesWhatItEncodesAndIgnoresTrailingBytes) {
  const TrustStore s = full_record();
  Bytes bytes = encode_trust_store(s);
  EXPECT_EQ(decode_trust_store_v2(bytes).value(), s);
  // Bytes after the last field do not make a record invalid. The size-limit tests depend on this
  // when they pad a file.
  bytes.insert(bytes.end(), {0xDE, 0xAD});
  EXPECT_EQ(decode_trust_store_v2(bytes).value(), s);
}

TEST_F(TrustStoreFileTest, RejectsMalformedFields) {
  // version, key, auto-accept, one device: its six texts and trusted_at, then
  // the optional texts.
  auto record = [](Bytes auto_accept, Bytes name, Bytes tail) {
    // The key here is just the two bytes 30 00. The decoder takes it as opaque bytes; whether it
    // forms a usable key is decided later, during a load.
    return cat({{0x02, 0x02, 0x30, 0x00},
                auto_accept,
                {0x01},
                text("id"),
                name,
                text("p"),
                text("k"),
                text("f"),
                text("r"),
                {0x05},
                tail});
  };
  const Bytes ok_tail = {0x00, 0x00, 0x00};
  // Proves that the template itself decodes, so each failure below that is built from it comes
  // from the one part that was changed.
  ASSERT_TRUE(decode_trust_store_v2(record({0x01}, text("n"), ok_tail)));
  struct Case {
    const char* name;
    Bytes bytes;
    std::string_view kind;
  };
  // Each entry breaks one rule. C3 opens a two-byte UTF-8 sequence that 28 cannot continue. A
  // length of 7F claims 127 bytes where far fewer remain. Eleven length bytes exceed the ten that
  // a 64-bit value can need. The huge count announces 2^64 - 1 devices with three bytes left, so
  // the decoder has to run out of input rather than reserve room for the announced number.
  const Case cases[] = {
      {"bool byte 2", record({0x02}, text("n"), ok_tail), wire::kBadBool},
      {"invalid UTF-8", record({0x01}, {0x02, 0xC3, 0x28}, ok_tail),
       wire::kBadUtf8},
      {"option tag 2", record({0x01}, text("n"), {0x00, 0x02, 0x00}),
       wire::kBadOption},
      {"text longer than the input", record({0x01}, {0x7F, 'n'}, ok_tail),
       wire::kUnexpectedEnd},
      {"eleven-byte length",
       {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       wire::kBadVarint},
      {"huge device count",
       {0x02, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0x01, 0x00, 0x00, 0x00},
       wire::kUnexpectedEnd},
      {"empty", {}, wire::kUnexpectedEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_trust_store_v2(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), wire::serialization_error(c.kind));
  }
  // Every cut of a valid record ends too early.
  const Bytes full = encode_trust_store(full_record());
  // Starts at zero bytes and stops one short of the full length. Because the record ends exactly
  // with its last field, even the longest cut lacks a byte of that text.
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto r = decode_trust_store_v2(std::span(full).first(n));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error(), wire::serialization_error(wire::kUnexpectedEnd)) << n;
  }
}

TEST(TrustStoreEditTest, UpsertReplacesByIdOrKeyInPlace) {
  TrustStore s;
  upsert_trusted_device(s, device("A", "ka"));
  upsert_trusted_device(s, device("B", "kb"));
  upsert_trusted_device(s, device("C", "kc"));

  // The key changes along with the name, so the match can only come from the id. Index 1 must hold
  // the new entry, which rules out removing the old one and appending.
  TrustedDevice renamed = device("B", "kb2", 99);
  upsert_trusted_device(s, renamed);  // same id
  ASSERT_EQ(s.trusted_devices.size(), 3u);
  EXPECT_EQ(s.trusted_devices[1], renamed);

  // Here the id is unknown and the match comes from the key "kc", so entry C turns into Z at index
  // 2 instead of one key being listed under two ids.
  TrustedDevice rekeyed = device("Z", "kc", 100);  // new id, stored key
  upsert_trusted_device(s, rekeyed);
  ASSERT_EQ(s.trusted_devices.size(), 3u);
  EXPECT_EQ(s.trusted_devices[2], rekeyed);

  // Neither id nor key is known, so the entry goes to the end and the order of the others stays.
  upsert_trusted_device(s, device("D", "kd"));
  ASSERT_EQ(s.trusted_devices.size(), 4u);
  EXPECT_EQ(s.trusted_devices[3].device_id, "D");
}

TEST(TrustStoreEditTest, RemoveMovesTheLastDesktopToTheFirstEntryLeft) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::optional<std::string> last;
    std::string remove;
    bool removed;
    std::vector<std::string> ids_after;
    std::optional<std::string> last_after;
  };
  // The remembered desktop changes only when it is the entry being removed. With A, B, C and B
  // remembered, removing B leaves A, C and the memory moves to A; with nothing left it becomes
  // empty. An unknown id changes neither the list nor the memory.
  const Case cases[] = {
      {"named one, others left",
       {"A", "B", "C"},
       "B",
       "B",
       true,
       {"A", "C"},
       "A"},
      {"named first", {"A", "B"}, "A", "A", true, {"B"}, "B"},
      {"named the only entry", {"A"}, "A", "A", true, {}, std::nullopt},
      {"other entry", {"A", "B"}, "A", "B", true, {"A"}, "A"},
      {"unknown id", {"A"}, "A", "X", false, {"A"}, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustStore s;
    for (const std::string& id : c.ids) {
      s.trusted_devices.push_back(device(id, "k" + id));
    }
    s.last_connected_desktop_id = c.last;
    // The removed entry is handed back, and an empty result means that no entry had this id.
    std::optional<TrustedDevice> r = remove_trusted_device(s, c.remove);
    ASSERT_EQ(r.has_value(), c.removed);
    if (r) {
      EXPECT_EQ(r->device_id, c.remove);
    }
    std::vector<std::string> ids;
    for (const TrustedDevice& d : s.trusted_devices) ids.push_back(d.device_id);
    EXPECT_EQ(ids, c.ids_after);
    EXPECT_EQ(s.last_connected_desktop_id, c.last_after);
  }
}

TEST_F(TrustStoreFileTest, PathComesFromTheFolderTextOrLocalAppData) {
  const fs::path fallback =
      root_ / "local" / "Vantorelix" / TRUST_STORE_FILE_NAME;
  EXPECT_EQ(trust_store_path(std::nullopt), fallback);
  EXPECT_EQ(trust_store_path(""), fallback);
  // A folder text of nothing but whitespace counts as no folder given.
  EXPECT_EQ(trust_store_path(" \t\n "), fallback);
  // Whitespace around the folder is trimmed before the file name is appended; otherwise the
  // newline would become part of the path.
  EXPECT_EQ(trust_store_path("  /srv/vx \n"),
            fs::path("/srv/vx") / TRUST_STORE_FILE_NAME);
}

// ---- loading ----

TEST_F(TrustStoreFileTest, WithoutAPathKeepsANewRecordInMemory) {
  // With no path there is nowhere to save, yet the caller still gets a working identity. It lasts
  // only as long as the returned record.
  LoadedTrustStore l = load_trust_store_at(std::nullopt, protector_).value();
  EXPECT_FALSE(l.path.has_value());
  EXPECT_EQ(l.store.identity_pkcs8, l.identity.pkcs8);
  EXPECT_TRUE(l.store.auto_accept_trusted);
  EXPECT_FALSE(fs::exists(root_ / "store"));
}

TEST_F(TrustStoreFileTest, AMissingFileGetsANewIdentityThatStays) {
  LoadedTrustStore first = load();
  EXPECT_EQ(first.path, path_);
  // Apart from the generated key, a new record must equal a default one, so comparing whole
  // structs also catches any field the loader fills in unasked.
  TrustStore expected;
  expected.identity_pkcs8 = first.identity.pkcs8;
  EXPECT_EQ(first.store, expected);
  ASSERT_TRUE(fs::exists(path_));

  LoadedTrustStore again = load();
  // The same public key on the second load shows that the first one saved its identity; otherwise
  // paired devices would meet a new key at each start.
  EXPECT_EQ(again.identity.public_key, first.identity.public_key);
  EXPECT_EQ(again.store, first.store);
}

TEST_F(TrustStoreFileTest, SavedFileRoundTripsWithTheKeySealed) {
  const TrustStore s = full_record();
  ASSERT_TRUE(save_trust_store(path_, s, protector_).has_value());
  const Bytes on_disk = read_file(path_);
  // Searches the raw file for the clear key as one unbroken run; reaching the end means it does
  // not occur.
  EXPECT_EQ(std::search(on_disk.begin(), on_disk.end(), identity_.pkcs8.begin(),
                        identity_.pkcs8.end()),
            on_disk.end())
      << "the key must not be stored in the clear";
  LoadedTrustStore l = load();
  // The loaded record carries the key unsealed again, so it can be compared directly with the
  // record that was saved.
  EXPECT_EQ(l.store, s);
  EXPECT_EQ(l.identity.public_key, identity_.public_key);
  EXPECT_EQ(read_file(path_), on_disk) << "a clean load writes nothing";
}

TEST_F(TrustStoreFileTest, MigratesAVersionOneFile) {
  // Version 1 holds the key in the clear and ends after the remembered desktop. The extra 01 at
  // the end tells the two readers apart: read as version 2 it would announce a text that never
  // follows, and the load would fail.
  const Bytes v1 = cat({{0x01},
                        {static_cast<std::uint8_t>(identity_.pkcs8.size())},
                        identity_.pkcs8,
                        {0x00, 0x01},
                        text("AAAAAAAAAAAA"),
                        text("Pixel"),
                        text("Android"),
                        text("key-a"),
                        text("fp-a"),
                        text("10.0.0.2"),
                        {0x05},
                        {0x01},
                        text("AAAAAAAAAAAA"),
                        {0x01}});  // a v2 reader would take this as reserved_1
  write_file(path_, v1);
  LoadedTrustStore l = load();
  EXPECT_EQ(l.identity.public_key, identity_.public_key);
  TrustStore expected;
  expected.identity_pkcs8 = identity_.pkcs8;
  expected.auto_accept_trusted = false;
  expected.trusted_devices = {TrustedDevice{"AAAAAAAAAAAA", "Pixel", "Android",
                                            "key-a", "fp-a", "10.0.0.2", 5}};
  expected.last_connected_desktop_id = "AAAAAAAAAAAA";
  EXPECT_EQ(l.store, expected);
  EXPECT_EQ(l.path, path_);

  // Rewritten on the spot as version 2, with the key sealed.
  auto on_disk = decode_trust_store_v2(read_file(path_)).value();
  EXPECT_EQ(on_disk.version, 2);
  EXPECT_TRUE(platform::protect::is_protected_blob(on_disk.identity_pkcs8));
  // This load takes the version 2 route, so it checks that the migrated file holds the same data
  // as the version 1 file did.
  EXPECT_EQ(load().store, expected);
  EXPECT_TRUE(set_aside_files().empty());
}

TEST_F(TrustStoreFileTest, AKeyInTheClearLoadsAndIsSealedOnDisk) {
  // Skipping file_bytes leaves the key unsealed inside an otherwise current record. The loader has
  // to accept it, keep the identity and rewrite the file with a sealed key.
  Bytes clear = encode_trust_store(full_record());
  clear.insert(clear.end(), {0x00, 0x00});  // trailing bytes are ignored
  write_file(path_, clear);
  LoadedTrustStore l = load();
  EXPECT_EQ(l.identity.public_key, identity_.public_key);
  EXPECT_EQ(l.store, full_record());
  auto on_disk = decode_trust_store_v2(read_file(path_)).value();
  EXPECT_TRUE(platform::protect::is_protected_blob(on_disk.identity_pkcs8));
  EXPECT_EQ(load().store, full_record());
}

TEST_F(TrustStoreFileTest, AcceptsAFileOfExactlyTheLimit) {
  Bytes bytes = file_bytes(full_record());
  // The limit is inclusive: a file of exactly this size loads, while one byte more is treated as
  // unusable in the next test.
  bytes.resize(MAX_TRUST_STORE_BYTES, 0xEE);  // padded with trailing bytes
  write_file(path_, bytes);
  LoadedTrustStore l = load();
  EXPECT_EQ(l.identity.public_key, identity_.public_key);
  EXPECT_EQ(l.store, full_record());
  EXPECT_TRUE(set_aside_files().empty());
}

// Every unusable file is replaced by a new identity, and kept aside first.
TEST_F(TrustStoreFileTest, ReplacesAnUnusableFileAndKeepsItAside) {
  struct Case {
    const char* name;
    // The maker receives the fixture because some cases also have to change the key folder, not
    // just return bytes.
    std::function<Bytes(TrustStoreFileTest&)> make;
  };
  const Case cases[] = {
      {"one byte over the limit",
       [](TrustStoreFileTest& t) {
         Bytes b = t.file_bytes(t.full_record());
         b.resize(MAX_TRUST_STORE_BYTES + 1, 0xEE);
         return b;
       }},
      {"version 3",
       [](TrustStoreFileTest& t) {
         Bytes b = t.file_bytes(t.full_record());
         // Only the version byte changes, so the file is refused for its version and not for its
         // contents.
         b[0] = 3;
         return b;
       }},
      {"empty", [](TrustStoreFileTest&) { return Bytes{}; }},
      {"garbage", [](TrustStoreFileTest&) { return Bytes(100, 0xFF); }},
      {"cut short",
       [](TrustStoreFileTest& t) {
         Bytes b = t.file_bytes(t.full_record());
         // Not resize(size() - 3): GCC 12 at -O3 with the sanitizers takes
         // that for a fill that may wrap below zero.
         b.erase(b.end() - 3, b.end());
         return b;
       }},
      {"key that does not load",
       [](TrustStoreFileTest& t) {
         TrustStore s = t.full_record();
         s.identity_pkcs8 = {0x30, 0x03, 0x02, 0x01, 0x00};
         return encode_trust_store(s);
       }},
      {"sealed key whose key file is gone",
       [](TrustStoreFileTest& t) {
         // The record has to be sealed before the keys go; in the other order sealing would simply
         // create them anew. The file stays well formed, but its key can no longer be opened.
         Bytes b = t.file_bytes(t.full_record());
         fs::remove_all(t.root_ / "keys");
         return b;
       }},
      {"sealed key whose key file is damaged",
       [](TrustStoreFileTest& t) {
         Bytes b = t.file_bytes(t.full_record());
         fs::resize_file(t.root_ / "keys" / platform::protect::KEY_FILE_NAME,
                         5);
         return b;
       }},
      {"sealed under another user's key",
       [](TrustStoreFileTest& t) {
         TrustStore s = t.full_record();
         // A second protector with its own folder stands for another user: the seal itself is
         // intact, but protector_ holds a different key.
         s.identity_pkcs8 = UserKeyProtector(t.root_ / "other")
                                .protect(s.identity_pkcs8)
                                .value();
         return encode_trust_store(s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears files set aside by the previous case, so the count of exactly one below belongs to
    // this case alone.
    fs::remove_all(path_.parent_path());
    const Bytes old = c.make(*this);
    write_file(path_, old);

    LoadedTrustStore l = load();
    // A new identity with no devices is correct here, since the old key could not be recovered.
    // The path stays set, so later saves go to the replacement file.
    EXPECT_NE(l.identity.public_key, identity_.public_key);
    EXPECT_TRUE(l.store.trusted_devices.empty());
    EXPECT_EQ(l.path, path_);

    std::vector<fs::path> aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_THAT(
        aside[0].filename().string(),
        ::testing::MatchesRegex("vantorelix_trust_v1\\.bin\\.corrupt-[0-9]+"));
    // The set-aside copy must match byte for byte, so nothing is lost if the file can be rescued
    // later.
    EXPECT_EQ(read_file(aside[0]), old);
    // The replacement is on disk and loads as the same new identity.
    EXPECT_EQ(load().identity.public_key, l.identity.public_key);
  }
}

TEST_F(TrustStoreFileTest, KeepsEarlierSetAsideFilesOfTheSameSecond) {
  for (int i = 0; i < 3; ++i) {
    // Each round overwrites the replacement store of the round before with different garbage, so
    // three distinct files pass through the loader in quick succession.
    write_file(path_, Bytes(10, static_cast<std::uint8_t>(0xF0 + i)));
    (void)load();
  }
  std::vector<fs::path> aside = set_aside_files();
  ASSERT_EQ(aside.size(), 3u);
  // A set drops equal contents, so three entries prove that no earlier copy was overwritten when
  // names based on the time would clash.
  std::set<Bytes> contents;
  for (const fs::path& p : aside) contents.insert(read_file(p));
  EXPECT_EQ(contents.size(), 3u);
}

// A store that exists but cannot be read now is not touched during this run.
TEST_F(TrustStoreFileTest, LeavesAFileItCannotReadNowInPlace) {
  struct Case {
    const char* name;
    std::function<void(TrustStoreFileTest&)> plant;
  };
  // These stores may be fine but cannot be read at the moment, unlike the unusable ones above.
  // Replacing them would destroy a good identity, so the loader returns one held in memory without
  // a path, and a caller then has no path to save over the file with.
  const Case cases[] = {
      {"a directory at the path",
       [](TrustStoreFileTest& t) { fs::create_directories(t.path_); }},
      {"key file open to others",
       [](TrustStoreFileTest& t) {
         // Building the file also creates the protector's key file, which must exist before its
         // permissions can be changed.
         write_file(t.path_, t.file_bytes(t.full_record()));
         fs::permissions(t.root_ / "keys" / platform::protect::KEY_FILE_NAME,
                         fs::perms::owner_read | fs::perms::owner_write |
                             fs::perms::others_read);
       }},
      {"no access",
       [](TrustStoreFileTest& t) {
         write_file(t.path_, t.file_bytes(t.full_record()));
         fs::permissions(t.path_, fs::perms::none);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Root bypasses permission bits, so the file would be readable and the case would test
    // nothing.
    if (std::string_view(c.name) == "no access" && ::geteuid() == 0) continue;
    fs::remove_all(path_.parent_path());
    // Drops a key file left by an earlier case, including one with loosened permissions, so
    // sealing in the next case starts afresh.
    fs::remove_all(root_ / "keys");
    c.plant(*this);
    const auto before = fs::last_write_time(path_);
    const Bytes old = fs::is_regular_file(path_) ? read_file(path_) : Bytes{};

    LoadedTrustStore l = load();
    EXPECT_FALSE(l.path.has_value());
    EXPECT_EQ(l.store.identity_pkcs8, l.identity.pkcs8);
    EXPECT_EQ(fs::last_write_time(path_), before);
    if (fs::is_regular_file(path_)) {
      fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(read_file(path_), old);
    }
    EXPECT_TRUE(set_aside_files().empty());
  }
}

// ---- saving ----

TEST_F(TrustStoreFileTest, SaveCreatesPrivateFolderAndFile) {
  ::umask(0);
  const fs::path deep = root_ / "a" / "b" / TRUST_STORE_FILE_NAME;
  ASSERT_TRUE(save_trust_store(deep, full_record(), protector_).has_value());
  // Checks the upper of the two folders the save had to create, since private rights on the
  // innermost one alone would leave its parent open.
  EXPECT_EQ(fs::status(root_ / "a").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(deep).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  ::umask(022);
  EXPECT_TRUE(files_in(deep.parent_path(), ".tmp").empty());
}

TEST_F(TrustStoreFileTest, SaveErrorsCarryTheirTexts) {
  // A regular file stands where a folder is needed, so creating the folder fails with "Not a
  // directory".
  write_file(root_ / "blocker", {1});
  auto r =
      save_trust_store(root_ / "blocker" / "x.bin", full_record(), protector_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_text(r.error()), "create storage dir failed: Not a directory");

  write_file(path_, {9, 9, 9});
  r = save_trust_store(path_, full_record(), FailingProtector());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_text(r.error()), "serialize trust store: random source failed");
  // The seal fails before any file step, so the existing bytes stay and no temporary file appears.
  EXPECT_EQ(read_file(path_), (Bytes{9, 9, 9}));
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(TrustStoreFileTest, RefusesToSaveARecordTheLoaderWouldDiscard) {
  ASSERT_TRUE(save_trust_store(path_, full_record(), protector_).has_value());
  const Bytes before = read_file(path_);
  // 700 keys of 400 characters come to 280,000 bytes before the other fields are counted, and the
  // assertion below confirms that this passes the limit.
  TrustStore big = full_record();
  for (int i = 0; i < 700; ++i)
    big.trusted_devices.push_back(
        device(std::to_string(i), std::string(400, 'k')));
  ASSERT_GT(encode_trust_store(big).size(), MAX_TRUST_STORE_BYTES);
  TrustStore bad_text = full_record();
  bad_text.trusted_devices[0].name = "\xC3\x28";
  TrustStore bad_reserved = full_record();
  bad_reserved.reserved_2 = "\xFF";
  // Writing any of these would succeed now and cost the user the identity at the next load, when
  // the file would be set aside. The save therefore has to fail first, with the good file
  // unchanged.
  for (const TrustStore* s : {&big, &bad_text, &bad_reserved}) {
    auto r = save_trust_store(path_, *s, protector_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, StorageError::Kind::Serialize);
    EXPECT_EQ(read_file(path_), before);
  }
  EXPECT_EQ(to_text(save_trust_store(path_, bad_text, protector_).error()),
            "serialize trust store: a text field is not valid UTF-8");
}

TEST_F(TrustStoreFileTest, FailedTempWriteLeavesTheTargetUntouched) {
  write_file(path_, {1, 2, 3});
  // Otherwise the child would have to create the key file under the size limit, and the failure
  // could come from sealing instead of from the temporary file.
  ASSERT_TRUE(protector_.protect(Bytes{1}).has_value());  // key file made here
  // In a child, so the file-size limit binds only that process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past 16 bytes returns an error instead of ending the child, so
    // the save gets the chance to report it and clean up.
    rlimit lim{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // The child reports its result through the exit code and leaves with _exit, so it never runs
    // the fixture's TearDown, which would delete the folder the parent still uses.
    auto r = save_trust_store(path_, full_record(), protector_);
    ::_exit(!r && to_text(r.error()) == "write temp trust store: File too large"
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(path_), (Bytes{1, 2, 3}));
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(TrustStoreFileTest, FallsBackToWritingInPlaceWhenRenameFails) {
  write_file(path_, {1, 2, 3});
  SaveHooks hooks;
  // The hook takes the place of the rename and returns an error number, here EBUSY, as if another
  // program held the target.
  hooks.rename = [](const fs::path&, const fs::path&) { return EBUSY; };
  ASSERT_TRUE(
      save_trust_store(path_, full_record(), protector_, hooks).has_value());
  EXPECT_EQ(load().store, full_record());
  EXPECT_TRUE(temp_files().empty());

  // Rename and the direct write both fail: the temporary copy stays.
  fs::remove(path_);
  // A directory at the target makes the direct write fail as well, even though the temporary file
  // beside it can still be written.
  fs::create_directory(path_);
  auto r = save_trust_store(path_, full_record(), protector_, hooks);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_text(r.error()), "write trust store: Is a directory");
  std::vector<fs::path> temps = temp_files();
  // At this point the temporary file is the only copy of the new record, so deleting it as in the
  // successful case would lose the data.
  ASSERT_EQ(temps.size(), 1u);
  // Only the devices are compared, because the key in the file is sealed and would differ from the
  // clear one in full_record().
  EXPECT_EQ(decode_trust_store_v2(read_file(temps[0]))->trusted_devices,
            full_record().trusted_devices);
}

TEST_F(TrustStoreFileTest, ACrashBeforeTheRenameKeepsTheOldStore) {
  TrustStore old_store = full_record();
  ASSERT_TRUE(save_trust_store(path_, old_store, protector_).has_value());
  const Bytes old_bytes = read_file(path_);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Emptying the device list makes the new record clearly different, so a store that was
    // replaced too early cannot pass for the old one.
    TrustStore next = old_store;
    next.trusted_devices.clear();
    SaveHooks hooks;
    // SIGKILL cannot be caught, so the child stops with the new record still under its temporary
    // name and no cleanup code runs.
    hooks.before_rename = [](const fs::path&) { ::raise(SIGKILL); };
    (void)save_trust_store(path_, next, protector_, hooks);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that got past the hook would exit with code 3 and fail here, so this also proves that
  // the kill happened inside the save.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_file(path_), old_bytes);
  EXPECT_EQ(load().store, old_store);
}

TEST_F(TrustStoreFileTest, KillingSavesAtAnyMomentLeavesOldOrNew) {
  TrustStore a = full_record();
  TrustStore b = a;
  // Large enough that writing it takes a while, so kills land mid-write.
  for (int i = 0; i < 60; ++i)
    b.trusted_devices.push_back(
        device("C" + std::to_string(i), std::string(3000, 'c')));
  ASSERT_TRUE(save_trust_store(path_, a, protector_).has_value());
  // The wait is 100 + (round * 3967) % 20000 microseconds. Round 5 waits 19,935 and round 6 wraps
  // round to 3,902, so successive rounds hit different stages of a save.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Begins with b because the store holds a at first, then alternates without end, so nearly
      // each save changes the contents until the kill arrives.
      for (int i = 0;; ++i)
        (void)save_trust_store(path_, i % 2 ? a : b, protector_);
    }
    // Kill points spread over the first few saves (each takes milliseconds,
    // most of it in fsync).
    std::this_thread::sleep_for(
        std::chrono::microseconds(100 + (round * 3'967) % 20'000));
    ::kill(pid, SIGKILL);
    int status = 0;
    // The child must be gone before the file is read, or it could still be replacing it. Temporary
    // files are not checked here, since a killed save cannot remove its own.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto on_disk = decode_trust_store_v2(read_file(path_));
    ASSERT_TRUE(on_disk.has_value()) << "broken store after a kill";
    // a and b hold the clear key while the file holds a sealed one, so it has to be opened before
    // whole records can be compared. This also shows that the sealed key itself survived the kill.
    on_disk->identity_pkcs8 =
        protector_.unprotect(on_disk->identity_pkcs8).value();
    ASSERT_TRUE(*on_disk == a || *on_disk == b);
  }
}

TEST_F(TrustStoreFileTest, ConcurrentSavesRunOneAtATime) {
  constexpr int kThreads = 6;
  constexpr int kSaves = 10;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  SaveHooks hooks;
  // Sits in the middle of the file steps; a second save here means the saves
  // were not serialised.
  hooks.before_rename = [&](const fs::path&) {
    // fetch_add returns the count before the addition, so anything but zero means another thread
    // is already between these two steps.
    if (inside.fetch_add(1) != 0) overlapped = true;
    // Holding the spot for a moment makes an overlap likely to be seen if the saves do not wait
    // for each other.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    inside.fetch_sub(1);
  };
  std::vector<TrustStore> records;
  for (int t = 0; t < kThreads; ++t) {
    TrustStore s = full_record();
    // The extra device makes each thread's record unique, so a file mixing parts of two saves
    // would match none of them.
    s.trusted_devices.push_back(
        device("T" + std::to_string(t), "k" + std::to_string(t)));
    records.push_back(s);
  }
  std::atomic<int> failures{0};
  {
    // The threads join when this block closes, so the counters and the file are read below only
    // after the last save has finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kSaves; ++i)
          if (!save_trust_store(path_, records[t], protector_, hooks))
            ++failures;
      });
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(overlapped.load());
  // Which thread saves last is left open, so any one of the records is accepted, provided it is
  // complete.
  TrustStore final_store = load().store;
  EXPECT_NE(std::find(records.begin(), records.end(), final_store),
            records.end());
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(TrustStoreFileTest, DefaultEntryPointsUseLocalAppData) {
  // These overloads take no protector, so this covers the default one together with the default
  // path; the blank folder text selects the local application data folder.
  auto l = load_trust_store("   ").value();
  const fs::path expected =
      root_ / "local" / "Vantorelix" / TRUST_STORE_FILE_NAME;
  EXPECT_EQ(l.path, expected);
  EXPECT_TRUE(fs::exists(expected));
  // The default protector keeps its key file in the same folder as the store.
  EXPECT_TRUE(fs::exists(root_ / "local" / "Vantorelix" /
                         platform::protect::KEY_FILE_NAME));
  upsert_trusted_device(l.store, device("AAAAAAAAAAAA", "ka"));
  ASSERT_TRUE(save_trust_store(*l.path, l.store).has_value());
  // No folder and a blank one must lead to the same file, so this load has to find the record and
  // identity that were saved just before.
  auto again = load_trust_store(std::nullopt).value();
  EXPECT_EQ(again.store, l.store);
  EXPECT_EQ(again.identity.public_key, l.identity.public_key);
}

}  // namespace
}  // namespace core::storage
