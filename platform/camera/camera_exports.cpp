// libvx_camera.so: the virtual-camera API over CameraProcess.
#include <dlfcn.h>

#include <chrono>
#include <filesystem>
#include <new>

#include "core/common/contain.h"
#include "platform/camera/camera_process.h"
#include "platform/camera/virtual_camera_api.h"
#include "platform/com/guid.h"

struct VxVirtualCamera {
  platform::camera::CameraProcess process;
};

namespace {

namespace com = platform::com;

// The host serves its first frame within a second on an idle machine. Built
// with the sanitizers it runs several times slower (starting them, loading
// the server and building that frame), and on a machine busy with other
// work it can take more than 8 s: test builds wait longer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds kReadyWait{30'000};
#else
constexpr std::chrono::milliseconds kReadyWait{8'000};
#endif

// The camera host sits beside this library.
std::filesystem::path HostPath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&HostPath), &info) == 0 ||
      !info.dli_fname)
    return platform::camera::HOST_PROGRAM;
  return std::filesystem::path(info.dli_fname).parent_path() /
         platform::camera::HOST_PROGRAM;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t MFCreateVirtualCamera(
    const char* friendly_name, const char* source_id, VxVirtualCamera** out) {
  if (!out) return com::E_POINTER;
  *out = nullptr;
  if (!friendly_name || !source_id || !com::parse_guid(source_id))
    return com::E_INVALIDARG;
  auto* camera = new (std::nothrow) VxVirtualCamera();
  if (!camera) return com::E_OUTOFMEMORY;
  // Nothing thrown crosses the export; a host already started ends with
  // the camera.
  com::HRESULT hr = com::E_FAIL;
  core::contain([&] { hr = camera->process.Start(HostPath(), source_id, kReadyWait); });
  if (com::failed(hr)) {
    delete camera;
    return hr;
  }
  *out = camera;
  return com::S_OK;
}

__attribute__((visibility("default"))) int32_t VxVirtualCameraStart(
    VxVirtualCamera* camera) {
  if (!camera) return com::E_POINTER;
  return camera->process.Check();
}

__attribute__((visibility("default"))) int32_t VxVirtualCameraStop(
    VxVirtualCamera* camera) {
  if (!camera) return com::E_POINTER;
  camera->process.End();
  return com::S_OK;
}

__attribute__((visibility("default"))) int32_t VxVirtualCameraRemove(
    VxVirtualCamera* camera) {
  if (!camera) return com::E_POINTER;
  camera->process.End();
  return com::S_OK;
}

__attribute__((visibility("default"))) void VxVirtualCameraRelease(
    VxVirtualCamera* camera) {
  delete camera;
}

}  // extern "C"
