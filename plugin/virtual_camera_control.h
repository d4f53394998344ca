// What the plug-in asks of the virtual camera host: whether the system's
// virtual-camera API and our media source are there, starting and stopping
// the camera, the one-time set-up and the driver status. The plug-in holds
// one; every call comes on the platform thread.
//
// The real host is not built yet: until it is, MissingVirtualCameraHost
// answers as a system without the API does, and the real host plugs in
// here, in VxTexturePlugin's options.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/com/hresult.h"

namespace vx_texture {

struct VirtualCameraDriverStatus {
  bool supported = false;
  bool installed = false;
  bool update_required = false;
  std::string message;
};

// The HRESULT a start answers when the system has no virtual-camera API.
inline constexpr platform::com::HRESULT kVirtualCameraApiMissing =
    platform::com::make_hresult(0x80070032);

class VirtualCameraControl {
 public:
  virtual ~VirtualCameraControl() = default;
  virtual bool IsVirtualCameraApiAvailable() = 0;
  virtual bool IsComServerRegistered() = 0;
  // Creates and starts the camera; a failure HRESULT leaves none.
  virtual platform::com::HRESULT StartVirtualCamera(std::string_view friendly_name) = 0;
  // Stops and removes the camera; safe at any time.
  virtual void StopVirtualCamera() = 0;
  virtual VirtualCameraDriverStatus GetVirtualCameraDriverStatus() = 0;
  // Runs the set-up and answers its message; `reopen_ring` reopens the
  // frame ring once the media source is registered.
  virtual std::string RegisterVirtualCameraDriver(const std::function<void()>& reopen_ring) = 0;
};

// Stands in for the host until it exists: no API, so nothing starts and the
// status says so.
class MissingVirtualCameraHost : public VirtualCameraControl {
 public:
  bool IsVirtualCameraApiAvailable() override { return false; }
  bool IsComServerRegistered() override { return false; }
  platform::com::HRESULT StartVirtualCamera(std::string_view) override {
    return kVirtualCameraApiMissing;
  }
  void StopVirtualCamera() override {}
  VirtualCameraDriverStatus GetVirtualCameraDriverStatus() override {
    return {false, false, false, "Windows 11 MFCreateVirtualCamera unavailable on this OS."};
  }
  // No media source ships beside the program yet.
  std::string RegisterVirtualCameraDriver(const std::function<void()>&) override {
    return "vx_vcam_com.dll not found next to vantorelix_desktop.exe.";
  }
};

}  // namespace vx_texture
