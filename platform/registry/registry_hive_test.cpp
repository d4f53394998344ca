/*
 * Runs RegistryHive against real folders: each test builds its hives below a fresh temporary
 * folder, writes through write_key, then checks the outcome through the read calls or on the disk
 * itself. Looking at the disk shows modes and leftover files that the hive's calls do not return.
 * Some tests change process-wide state (umask, file size limit, signal handling, environment
 * variables), so they depend on not running beside other threads that use it.
 */
#include "platform/registry/registry_hive.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace platform::registry {
namespace {

namespace fs = std::filesystem;
using Kind = RegistryError::Kind;

// This is kClassKey plus one component, so writing it creates the class key as an ancestor and
// deleting the class key must take it along.
constexpr std::string_view kServerKey =
    "Software\\Classes\\CLSID\\{8E4C7D21-6C5A-4F88-9B3E-2D90A4B7C11E}"
    "\\InprocServer32";
constexpr std::string_view kClassKey =
    "Software\\Classes\\CLSID\\{8E4C7D21-6C5A-4F88-9B3E-2D90A4B7C11E}";

class RegistryHiveTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and root_ can
    // be taken only after the call.
    std::string tmpl = (fs::temp_directory_path() / "hive-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  static mode_t mode_of(const fs::path& p) {
    // lstat reports a symlink itself and not its target; the mask then drops the file type bits,
    // so the result compares directly with values such as 0755.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path root_;
};

TEST_F(RegistryHiveTest, WritesReadsAndReplacesAKeyWhole) {
  RegistryHive hive(root_ / "m", 0755, 0644);
  ASSERT_TRUE(hive.write_key(kServerKey, {{"", "/opt/x/libvx_vcam_com.so"},
                                          {"ThreadingModel", "Both"}}));
  auto read = hive.read_key(kServerKey);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (KeyValues{{"", "/opt/x/libvx_vcam_com.so"},
                              {"ThreadingModel", "Both"}}));
  // The parent exists as a key without values.
  auto parent = hive.read_key(kClassKey);
  ASSERT_TRUE(parent);
  EXPECT_TRUE(parent->empty());

  // The second write leaves out ThreadingModel; comparing the whole map shows that old names are
  // dropped, not merged with the new ones.
  ASSERT_TRUE(hive.write_key(kServerKey, {{"", "other"}}));
  EXPECT_EQ(*hive.read_key(kServerKey), (KeyValues{{"", "other"}}));
}

TEST_F(RegistryHiveTest, MachineHiveIsReadableByAllWhateverTheUmask) {
  // Under umask 077 a plain mkdir with 0755 would give 0700, and a file asked for with 0644 would
  // get 0600. The umask is put back before the first ASSERT, which would return from the test on
  // failure.
  mode_t old = ::umask(077);
  RegistryHive hive(root_ / "m", 0755, 0644);
  auto ok = hive.write_key(kServerKey, {{"", "x"}});
  ::umask(old);
  ASSERT_TRUE(ok);
  EXPECT_EQ(mode_of(root_ / "m"), 0755u);
  EXPECT_EQ(mode_of(root_ / "m" / "Software" / "Classes"), 0755u);
  fs::path dir = root_ / "m" / "Software" / "Classes" / "CLSID" /
                 "{8E4C7D21-6C5A-4F88-9B3E-2D90A4B7C11E}" / "InprocServer32";
  EXPECT_EQ(mode_of(dir / VALUES_FILE_NAME), 0644u);
  RegistryHive user(root_ / "u", 0700, 0600);
  ASSERT_TRUE(user.write_key("A\\B", {{"", "y"}}));
  EXPECT_EQ(mode_of(root_ / "u" / "A"), 0700u);
  EXPECT_EQ(mode_of(root_ / "u" / "A" / "B" / VALUES_FILE_NAME), 0600u);
}

TEST_F(RegistryHiveTest, RefusesKeyPathsThatLeaveTheHive) {
  RegistryHive hive(root_ / "m", 0755, 0644);
  // After C++ escaping, the second entry has an empty middle component and the last one an empty
  // final component; ".values" would collide with the file that holds the values of A.
  for (std::string_view bad :
       {"", "A\\\\B", "A\\..\\B", "..", "A\\.", "A/B", "A\\.values", "A\\"}) {
    SCOPED_TRACE(bad);
    auto w = hive.write_key(bad, {{"", "x"}});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, Kind::InvalidKeyPath);
  }
  EXPECT_FALSE(fs::exists(root_ / "B"));
}

TEST_F(RegistryHiveTest, AFailedWriteKeepsThePreviousValues) {
  RegistryHive hive(root_ / "m", 0755, 0644);
  ASSERT_TRUE(hive.write_key(kServerKey, {{"", "old"}}));
  // Writes past 16 bytes fail with EFBIG instead of raising SIGXFSZ.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered; with the hard limit unchanged, the process may raise it again
  // without privileges. The 100-byte value cannot fit in 16 bytes, so the write has to fail
  // partway.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto w = hive.write_key(kServerKey, {{"", std::string(100, 'n')}});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, Kind::Io);
  EXPECT_EQ(*hive.read_key(kServerKey), (KeyValues{{"", "old"}}));
  // No half-written file is left beside the values.
  fs::path dir = root_ / "m" / "Software" / "Classes" / "CLSID" /
                 "{8E4C7D21-6C5A-4F88-9B3E-2D90A4B7C11E}" / "InprocServer32";
  // The iterator does not descend, so the one regular file expected here is the values file
  // itself.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir))
    files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(RegistryHiveTest, AComponentThatIsAFileFailsTheWrite) {
  RegistryHive hive(root_ / "m", 0755, 0644);
  fs::create_directories(root_ / "m" / "Software");
  // A plain file stands where a folder is needed, so nothing can be created below it and the
  // system reports ENOTDIR. The comparison covers both the kind and the errno.
  std::ofstream(root_ / "m" / "Software" / "Classes") << "x";
  auto w = hive.write_key(kServerKey, {{"", "x"}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), (RegistryError{Kind::Io, ENOTDIR}));
}

TEST_F(RegistryHiveTest, DeletesAKeyWithItsSubkeys) {
  RegistryHive hive(root_ / "m", 0755, 0644);
  ASSERT_TRUE(hive.write_key(kClassKey, {{"", "c"}}));
  ASSERT_TRUE(hive.write_key(kServerKey, {{"", "s"}}));
  ASSERT_TRUE(hive.delete_tree(kClassKey));
  EXPECT_EQ(hive.read_key(kServerKey).error().kind, Kind::KeyNotFound);
  EXPECT_EQ(hive.read_key(kClassKey).error().kind, Kind::KeyNotFound);
  EXPECT_EQ(hive.delete_tree(kClassKey).error().kind, Kind::KeyNotFound);
  // The parent of the deleted key must survive; it has no values, yet reading it succeeds.
  EXPECT_TRUE(hive.read_key("Software\\Classes"));
}

TEST_F(RegistryHiveTest, AMalformedValuesFileIsReported) {
  RegistryHive hive(root_ / "m", 0755, 0644);
  ASSERT_TRUE(hive.write_key("K", {{"", "v"}}));
  // The file is cut down in place while the key's folder stays, so the error has to be Malformed
  // and not KeyNotFound.
  std::ofstream(root_ / "m" / "K" / VALUES_FILE_NAME, std::ios::trunc)
      << "VXREG1\n";
  EXPECT_EQ(hive.read_key("K").error().kind, Kind::Malformed);
}

TEST_F(RegistryHiveTest, TrustedReadRefusesWhatOthersCouldHaveWritten) {
  RegistryHive hive(root_ / "m", 0755, 0644);
  ASSERT_TRUE(hive.write_key(kServerKey, {{"", "lib"}}));
  ASSERT_TRUE(hive.read_trusted_key(kServerKey));
  fs::path classes = root_ / "m" / "Software" / "Classes";

  // Only the group write bit of a folder halfway down changes, so the refusal must come from
  // checking the ancestors and not just the values file.
  ASSERT_EQ(::chmod(classes.c_str(), 0775), 0);
  EXPECT_EQ(hive.read_trusted_key(kServerKey).error().kind, Kind::Untrusted);
  ASSERT_EQ(::chmod(classes.c_str(), 0755), 0);

  fs::path clsid = classes / "CLSID";
  // The link leads to the same folder with the same owner and contents: the plain read follows it,
  // while the trusted read refuses the link for being one.
  fs::rename(clsid, classes / "real");
  fs::create_directory_symlink(classes / "real", clsid);
  EXPECT_TRUE(hive.read_key(kServerKey));
  EXPECT_EQ(hive.read_trusted_key(kServerKey).error().kind, Kind::Untrusted);
  fs::remove(clsid);
  fs::rename(classes / "real", clsid);

  // Confirms that the tree is accepted again, so that the refusal below can only come from the
  // changed owner.
  ASSERT_TRUE(hive.read_trusted_key(kServerKey));
  // Giving a file to another user generally needs root, so other users skip this step.
  if (::geteuid() == 0) {
    fs::path file = clsid / "{8E4C7D21-6C5A-4F88-9B3E-2D90A4B7C11E}" /
                    "InprocServer32" / VALUES_FILE_NAME;
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(hive.read_trusted_key(kServerKey).error().kind, Kind::Untrusted);
  }
  EXPECT_EQ(hive.read_trusted_key("Missing\\Key").error().kind,
            Kind::KeyNotFound);
}

TEST_F(RegistryHiveTest, HiveFoldersComeFromTheirVariables) {
  ::setenv(MACHINE_HIVE_ENV, (root_ / "m").c_str(), 1);
  ::setenv(USER_HIVE_ENV, (root_ / "u").c_str(), 1);
  EXPECT_EQ(RegistryHive::machine().root(), root_ / "m");
  EXPECT_EQ(RegistryHive::user().root(), root_ / "u");
  ::unsetenv(MACHINE_HIVE_ENV);
  ::unsetenv(USER_HIVE_ENV);
  EXPECT_EQ(RegistryHive::machine().root(), fs::path(DEFAULT_MACHINE_HIVE_DIR));
  const char* old = std::getenv("LOCALAPPDATA");
  // Copied because a later setenv may invalidate the pointer from getenv; old itself is afterwards
  // only tested for null.
  std::string keep = old ? old : "";
  ::setenv("LOCALAPPDATA", root_.c_str(), 1);
  EXPECT_EQ(RegistryHive::user().root(), root_ / "Vantorelix" / "registry");
  if (old)
    ::setenv("LOCALAPPDATA", keep.c_str(), 1);
  else
    ::unsetenv("LOCALAPPDATA");
  // A hive without a folder can be built; the error appears only when it is used.
  RegistryHive none(std::nullopt, 0700, 0600);
  EXPECT_EQ(none.write_key("K", {}).error().kind, Kind::NoHiveFolder);
}

}  // namespace
}  // namespace platform::registry
