/*
 * Exercises the server through its exports and the objects they lead to, linked into the test
 * program itself. The first fixture checks object lifetime: it records ServerObjectCount before
 * each test and expects the same value afterwards, so a leaked factory, source, stream or
 * activation object fails the test that leaked it. The second points both registry hives at a
 * temporary folder, then registers, reads the keys back and unregisters. One test makes the
 * machine hive read-only to see how a partial failure is reported.
 */
#include "vcam/server/com_server.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/com/com_ptr.h"
#include "platform/mf/media_source.h"
#include "plugin/ring/ring_test_support.h"
#include "vcam/server/virtual_camera_activate.h"
#include "vcam/source/server_object_count.h"

namespace vantorelix::winmf {
namespace {

namespace fs = std::filesystem;
using namespace platform::mf;
using platform::com::CLASS_E_CLASSNOTAVAILABLE;
using platform::com::CLASS_E_NOAGGREGATION;
using platform::com::ComPtr;
using platform::com::E_NOINTERFACE;
using platform::com::E_OUTOFMEMORY;
using platform::com::IClassFactory;
using platform::com::IUnknown;
using platform::com::S_FALSE;
using platform::com::S_OK;
using platform::registry::KeyValues;
using platform::registry::RegistryHive;

// Expectations are relative to baseline_ instead of zero, so a test stays valid when something
// else in the process already holds a count.
class ComServerTest : public ::testing::Test {
 public:
  void SetUp() override {
    baseline_ = ServerObjectCount.load();
    ASSERT_EQ(DllCanUnloadNow(), baseline_ == 0 ? S_OK : S_FALSE);
  }
  void TearDown() override { EXPECT_EQ(ServerObjectCount.load(), baseline_); }

  // The returned pointer holds the sole reference. In a chained call such as
  // Factory()->CreateInstance, the factory therefore dies at the end of the statement and drops
  // out of the count.
  ComPtr<IClassFactory> Factory() {
    ComPtr<IClassFactory> f;
    EXPECT_EQ(DllGetClassObject(kVirtualCameraSourceClsid, IClassFactory::IID,
                                f.put_void()),
              S_OK);
    return f;
  }

  plugin::ring::testing::PrivateRing ring_;
  std::int32_t baseline_ = 0;
};

TEST_F(ComServerTest, ClassObjectAnswers) {
  // A non-null start value makes it visible that a failing call clears the output.
  void* out = reinterpret_cast<void*>(1);
  // Any identifier other than the camera's serves as an unknown class; here it is that of
  // IUnknown.
  EXPECT_EQ(DllGetClassObject(IUnknown::IID, IClassFactory::IID, &out),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<void*>(1);
  // The class is right but the factory does not implement IMFActivate, so a factory is built and
  // then refused. The unchanged count below shows that it was destroyed again.
  EXPECT_EQ(
      DllGetClassObject(kVirtualCameraSourceClsid, IMFActivate::IID, &out),
      E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ServerObjectCount.load(), baseline_);
  EXPECT_EQ(
      DllGetClassObject(kVirtualCameraSourceClsid, IClassFactory::IID, nullptr),
      platform::com::E_POINTER);

  ComPtr<IClassFactory> f = Factory();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  ComPtr<IUnknown> u;
  // A non-null outer object asks for aggregation, which is refused before the interface is looked
  // at; the factory itself is merely a convenient non-null pointer.
  EXPECT_EQ(f->CreateInstance(f.get(), IMFActivate::IID, u.put_void()),
            CLASS_E_NOAGGREGATION);
  // Going to 2 and back to 1 proves that f held exactly one reference, so DllGetClassObject kept
  // none.
  EXPECT_EQ(f->AddRef(), 2u);
  EXPECT_EQ(f->Release(), 1u);
  f.reset();
  EXPECT_EQ(DllCanUnloadNow(), baseline_ == 0 ? S_OK : S_FALSE);
}

TEST_F(ComServerTest, LockServerHoldsTheServer) {
  ComPtr<IClassFactory> f = Factory();
  ASSERT_EQ(f->LockServer(true), S_OK);
  // With the factory gone, the lock is the one count left above the baseline.
  f.reset();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  // A new factory releases the lock taken through the old one, because both work on the same
  // count.
  Factory()->LockServer(false);
  EXPECT_EQ(ServerObjectCount.load(), baseline_);
}

TEST_F(ComServerTest, ALiveSourceKeepsTheServerUntilShutDown) {
  ComPtr<IMFMediaSourceEx> source;
  ASSERT_EQ(Factory()->CreateInstance(nullptr, IMFMediaSourceEx::IID,
                                      source.put_void()),
            S_OK);
  // Every factory is gone; the source and its stream remain.
  EXPECT_EQ(ServerObjectCount.load(), baseline_ + 2);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  // Shutdown has to come before the last release: the stream holds a reference to its source, so
  // reset alone would leave both alive and the count at baseline_ + 2.
  source->Shutdown();
  source.reset();
  EXPECT_EQ(ServerObjectCount.load(), baseline_);
}

TEST_F(ComServerTest, ActivationObjectCarriesItsItemsIntoEachNewSource) {
  ComPtr<IMFActivate> act;
  ASSERT_EQ(
      Factory()->CreateInstance(nullptr, IMFActivate::IID, act.put_void()),
      S_OK);
  std::uint32_t n = 0;
  act->GetCount(&n);
  // The two items are the source type and the friendly name, set when the activation object is
  // created.
  EXPECT_EQ(n, 2u);
  char name[32];
  ASSERT_EQ(act->GetString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, name,
                           sizeof name, nullptr),
            S_OK);
  EXPECT_STREQ(name, "Vantorelix Camera");
  constexpr GUID kItem =
      platform::com::guid("1F0E0D0C-0B0A-0908-0706-050403020100");
  act->SetUINT32(kItem, 42);
  // Adding one item and deleting another keeps the count at 2: the friendly name and kItem. The
  // new source puts the source type back, which gives the 3 expected below.
  act->DeleteItem(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE);

  ComPtr<IMFMediaSourceEx> a, b;
  ASSERT_EQ(act->ActivateObject(IMFMediaSourceEx::IID, a.put_void()), S_OK);
  ASSERT_EQ(act->ActivateObject(IMFMediaSourceEx::IID, b.put_void()), S_OK);
  // Each activation makes a fresh source instead of handing out a shared one.
  EXPECT_NE(a.get(), b.get());
  ComPtr<IMFAttributes> attrs;
  ASSERT_EQ(a->GetSourceAttributes(attrs.put()), S_OK);
  std::uint32_t v = 0;
  EXPECT_EQ(attrs->GetUINT32(kItem, &v), S_OK);
  EXPECT_EQ(v, 42u);
  // Exactly the activation object's items, with the source type set again.
  attrs->GetCount(&n);
  EXPECT_EQ(n, 3u);
  GUID type;
  EXPECT_EQ(attrs->GetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, &type), S_OK);
  EXPECT_EQ(type, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
  // This attribute was not set on the activation object, so finding it would mean the source had
  // kept items of its own.
  EXPECT_EQ(
      attrs->GetUINT32(MF_VIRTUALCAMERA_PROVIDE_ASSOCIATED_CAMERA_SOURCES, &v),
      MF_E_ATTRIBUTENOTFOUND);

  // Neither call reaches sources already handed out: a still reports its characteristics and
  // creates a presentation descriptor afterwards.
  EXPECT_EQ(act->ShutdownObject(), S_OK);
  EXPECT_EQ(act->DetachObject(), S_OK);
  std::uint32_t c = 0;
  EXPECT_EQ(a->GetCharacteristics(&c), S_OK);
  ComPtr<IMFPresentationDescriptor> pd;
  EXPECT_EQ(a->CreatePresentationDescriptor(pd.put()), S_OK);
  pd.reset();
  attrs.reset();
  a->Shutdown();
  b->Shutdown();
}

TEST_F(ComServerTest, ARefusedSourceIsGoneAtOnce) {
  ComPtr<IMFActivate> act;
  // IUnknown is not one of the source interfaces, so the factory returns an activation object. Its
  // QueryInterface answers IUnknown with its IMFActivate pointer, which is why act can receive it.
  ASSERT_EQ(Factory()->CreateInstance(nullptr, IUnknown::IID, act.put_void()),
            S_OK);
  void* out = reinterpret_cast<void*>(1);
  // A media source is no class factory, so the source is created and then refused, taking the
  // failure path of ActivateObject.
  EXPECT_EQ(act->ActivateObject(IClassFactory::IID, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // Only the activation object is alive: no source or stream was left.
  EXPECT_EQ(ServerObjectCount.load(), baseline_ + 1);
  act.reset();
  EXPECT_EQ(DllCanUnloadNow(), baseline_ == 0 ? S_OK : S_FALSE);
}

TEST_F(ComServerTest, NoActivationObjectWithoutItsStore) {
  // Replaces the attribute store factory with one that fails, to reach a path that is hard to
  // provoke otherwise.
  auto no_store = [](IMFAttributes** out, std::uint32_t) {
    *out = nullptr;
    return E_OUTOFMEMORY;
  };
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CreateVirtualCameraActivate(IMFActivate::IID, &out, no_store),
            E_OUTOFMEMORY);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ServerObjectCount.load(), baseline_);
  ComPtr<IMFAttributes> wrong;
  // Here the store exists but the interface is refused, so a complete activation object must be
  // destroyed again; TearDown checks the count.
  EXPECT_EQ(
      Factory()->CreateInstance(nullptr, IClassFactory::IID, wrong.put_void()),
      E_NOINTERFACE);
}

// Redirects both hives through environment variables into a fresh folder, so registration in these
// tests does not touch the real ones.
class RegistrationTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vcam-reg-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // mkdtemp replaces the X characters in place, so the path is taken from tmpl after the call.
    root_ = tmpl;
    ::setenv(platform::registry::MACHINE_HIVE_ENV, (root_ / "machine").c_str(),
             1);
    ::setenv(platform::registry::USER_HIVE_ENV, (root_ / "user").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(platform::registry::MACHINE_HIVE_ENV);
    ::unsetenv(platform::registry::USER_HIVE_ENV);
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(RegistrationTest, WritesBothHivesAndRemovesThemAgain) {
  EXPECT_EQ(DllUnregisterServer(), S_OK);  // nothing registered yet
  ASSERT_EQ(DllRegisterServer(), S_OK);
  // The server code is part of the test program, so the module path is that of the executable.
  // canonical resolves symbolic links, as ModulePath does.
  const std::string exe = fs::canonical("/proc/self/exe").string();
  for (const RegistryHive& hive :
       {RegistryHive::machine(), RegistryHive::user()}) {
    SCOPED_TRACE(hive.root()->string());
    auto cls = hive.read_key(ClsidKeyPath());
    ASSERT_TRUE(cls);
    EXPECT_EQ(*cls, (KeyValues{{"", "Vantorelix Virtual Camera Source"}}));
    auto server = hive.read_key(ServerKeyPath());
    ASSERT_TRUE(server);
    EXPECT_EQ(*server, (KeyValues{{"", exe}, {"ThreadingModel", "Both"}}));
  }
  EXPECT_EQ(ClsidKeyPath(),
            "Software\\Classes\\CLSID\\{8E4C7D21-6C5A-4F88-9B3E-2D90A4B7C11E}");
  ASSERT_EQ(DllUnregisterServer(), S_OK);
  // A failed read is the proof of removal, since reading a missing key gives no value.
  EXPECT_FALSE(RegistryHive::machine().read_key(ClsidKeyPath()));
  EXPECT_FALSE(RegistryHive::user().read_key(ClsidKeyPath()));
}

// Returns the result of DllRegisterServer with the machine hive read-only:
// as root, in a child with a private mount namespace and the hive's folder
// bind-mounted read-only (root ignores modes); otherwise by its modes.
platform::com::HRESULT RegisterWithReadOnlyMachineHive(const fs::path& hive) {
  fs::create_directories(hive);
  if (::geteuid() != 0) {
    ::chmod(hive.c_str(), 0555);
    platform::com::HRESULT hr = DllRegisterServer();
    ::chmod(hive.c_str(), 0755);
    return hr;
  }
  // The child sends its HRESULT through a pipe because an exit status carries just 8 bits.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return platform::com::E_FAIL;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // Stays in place if a mount step fails, so a broken setup cannot pass for the access error the
    // test expects.
    platform::com::HRESULT hr = platform::com::E_UNEXPECTED;
    // The order matters. Making the tree private keeps the mounts from spreading to the parent's
    // namespace, and binding the folder onto itself turns it into a mount point, which the last
    // call can then remount read-only without affecting the rest of the file system.
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount(hive.c_str(), hive.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
        ::mount(nullptr, hive.c_str(), nullptr,
                MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0)
      hr = DllRegisterServer();
    (void)!::write(pipe_fds[1], &hr, sizeof hr);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  platform::com::HRESULT hr = platform::com::E_FAIL;
  // The parent has closed its own write end, so if the child dies before writing, read returns 0
  // instead of blocking and the result becomes E_FAIL.
  if (::read(pipe_fds[0], &hr, sizeof hr) != sizeof hr)
    hr = platform::com::E_FAIL;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return hr;
}

TEST_F(RegistrationTest,
       AnUnwritableMachineHiveFailsEvenThoughTheUserHiveIsWritten) {
  platform::com::HRESULT hr =
      RegisterWithReadOnlyMachineHive(root_ / "machine");
  // A read-only mount and a folder without write permission raise different errno values, yet both
  // must arrive as access denied.
  EXPECT_EQ(hr, platform::com::hresult_from_win32(
                    platform::com::ERROR_ACCESS_DENIED));
  EXPECT_FALSE(RegistryHive::machine().read_key(ServerKeyPath()));
  // The user key is on disk even when a child process wrote it, so the parent can read it here.
  auto user = RegistryHive::user().read_key(ServerKeyPath());
  ASSERT_TRUE(user);
  EXPECT_EQ(user->at("ThreadingModel"), "Both");
}

}  // namespace
}  // namespace vantorelix::winmf
