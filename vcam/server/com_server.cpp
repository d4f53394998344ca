/*
 * Serves the virtual camera class to COM hosts and maintains its registry entries.
 * DllGetClassObject hands out a class factory, whose CreateInstance makes a media source for the
 * two source interfaces and otherwise asks for an activation object that makes sources later.
 * Factories and server locks add to the shared ServerObjectCount, which DllCanUnloadNow compares
 * with zero. Registration looks up the path of the loaded module and writes it under both the
 * machine and the user hive.
 */
#include "vcam/server/com_server.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>

#include "core/common/contain.h"
#include "platform/com/com_ptr.h"
#include "platform/com/ref_counted.h"
#include "platform/mf/media_source.h"
#include "vcam/server/virtual_camera_activate.h"
#include "vcam/source/media_source.h"
#include "vcam/source/server_object_count.h"

namespace vantorelix::winmf {

using platform::com::CLASS_E_CLASSNOTAVAILABLE;
using platform::com::CLASS_E_NOAGGREGATION;
using platform::com::E_NOINTERFACE;
using platform::com::E_OUTOFMEMORY;
using platform::com::E_POINTER;
using platform::com::failed;
using platform::com::hresult_from_win32;
using platform::com::IClassFactory;
using platform::com::IUnknown;
using platform::com::S_FALSE;
using platform::com::S_OK;
using platform::registry::RegistryHive;

namespace {

class VantorelixClassFactory final
    : public platform::com::RefCounted<IClassFactory> {
 public:
  VantorelixClassFactory() { ServerObjectCount.fetch_add(1); }
  VantorelixClassFactory(const VantorelixClassFactory&) = delete;
  VantorelixClassFactory& operator=(const VantorelixClassFactory&) = delete;

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    void* p = nullptr;
    // An interface the factory lacks leaves p null, which the caller sees as E_NOINTERFACE.
    if (iid == IUnknown::IID || iid == IClassFactory::IID) p = this;
    return Answer(p, out);
  }

  HRESULT CreateInstance(IUnknown* outer, const GUID& iid,
                         void** out) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == platform::mf::IMFMediaSource::IID ||
        iid == platform::mf::IMFMediaSourceEx::IID) {
      VantorelixMediaSource* source = VantorelixMediaSource::Create();
      if (!source) return E_OUTOFMEMORY;
      HRESULT hr = source->QueryInterface(iid, out);
      // Drops the creation reference, so that after a successful QueryInterface the caller's
      // reference is the one that counts.
      source->Release();
      return hr;
    }
    // Other interfaces, IUnknown included, end here; an unsupported one is refused by the
    // activation object's QueryInterface.
    return CreateVirtualCameraActivate(iid, out);
  }

  // A lock is a count of its own and outlives the factory that took it. Each true needs one
  // matching false, which may come through a different factory.
  HRESULT LockServer(bool lock) override {
    if (lock)
      ServerObjectCount.fetch_add(1);
    else
      ServerObjectCount.fetch_sub(1);
    return S_OK;
  }

 private:
  ~VantorelixClassFactory() { ServerObjectCount.fetch_sub(1); }
};

HRESULT FromRegistryError(const platform::registry::RegistryError& e) {
  return hresult_from_win32(platform::registry::win32_error(e));
}

}  // namespace

HRESULT RegisterServerUnderRoot(const RegistryHive& root,
                                const std::string& module_path) {
  if (auto r = root.write_key(ClsidKeyPath(), {{"", kClassKeyDefaultValue}});
      !r)
    return FromRegistryError(r.error());
  if (auto r = root.write_key(
          ServerKeyPath(),
          {{"", module_path}, {kThreadingModelValueName, kThreadingModel}});
      !r)
    return FromRegistryError(r.error());
  return S_OK;
}

core::Expected<std::string, int> ModulePath() {
  // Looking up the address of a function in this module yields the module's own file, not the host
  // program that loaded it.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) == 0 ||
      !info.dli_fname)
    return core::unexpected(ENOENT);
  char resolved[PATH_MAX];
  if (!::realpath(info.dli_fname, resolved)) return core::unexpected(errno);
  return std::string(resolved);
}

}  // namespace vantorelix::winmf

using namespace vantorelix::winmf;

extern "C" {

platform::com::HRESULT DllCanUnloadNow() {
  return ServerObjectCount.load() == 0 ? S_OK : S_FALSE;
}

platform::com::HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid,
                                         void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (clsid != kVirtualCameraSourceClsid) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new (std::nothrow) VantorelixClassFactory();
  if (!factory) return E_OUTOFMEMORY;
  HRESULT hr = factory->QueryInterface(iid, out);
  // If the interface was refused, this is the last reference: the factory is destroyed and its
  // count taken back.
  factory->Release();
  return hr;
}

platform::com::HRESULT DllRegisterServer() {
  // Nothing thrown crosses the export.
  HRESULT machine = platform::com::E_FAIL;
  core::contain([&] {
    auto path = ModulePath();
    if (!path) {
      machine = hresult_from_win32(platform::com::win32_error_from_errno(path.error()));
      return;
    }
    machine = RegisterServerUnderRoot(RegistryHive::machine(), *path);
    // The user hive is written even when the machine write failed, but the machine result alone is
    // returned.
    RegisterServerUnderRoot(RegistryHive::user(), *path);
  });
  return machine;
}

// Deleting the class key as a tree also removes the server key beneath it. Delete results are
// dropped, so unregistering with nothing registered still gives S_OK.
platform::com::HRESULT DllUnregisterServer() {
  (void)RegistryHive::machine().delete_tree(ClsidKeyPath());
  (void)RegistryHive::user().delete_tree(ClsidKeyPath());
  return S_OK;
}

}  // extern "C"
