// What the plug-in asks of the virtual camera host: whether the system's
// virtual-camera API and our media source are there, starting and stopping
// the camera, the one-time set-up and the driver status. The plug-in holds
// one (VirtualCameraHost unless its options name another); every call comes
// on the platform thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/com/hresult.h"

namespace vx_texture {

struct VirtualCameraDriverStatus {
  bool supported = false;
  bool installed = false;
  bool updateRequired = false;
  std::string message;

  bool operator==(const VirtualCameraDriverStatus&) const = default;
};

// The name the plug-in starts the camera with, as applications list it.
inline constexpr const char* kVirtualCameraFriendlyName = "Vantorelix Camera";

// The HRESULT a start answers when the system has no virtual-camera API.
inline constexpr platform::com::HRESULT kVirtualCameraApiMissing =
    platform::com::make_hresult(0x80070032);

class VirtualCameraControl {
 public:
  virtual ~VirtualCameraControl() = default;
  virtual bool IsVirtualCameraApiAvailable() const = 0;
  virtual bool IsComServerRegistered() const = 0;
  // Creates and starts the camera; a failure HRESULT leaves none.
  virtual platform::com::HRESULT StartVirtualCamera(std::string_view friendly_name) = 0;
  // Stops and removes the camera; safe at any time.
  virtual void StopVirtualCamera() = 0;
  virtual VirtualCameraDriverStatus GetVirtualCameraDriverStatus() const = 0;
  // Runs the set-up and answers its message; `reopen_ring` (may be empty)
  // reopens the frame ring once the media source is registered, before the
  // camera starts.
  virtual std::string RegisterVirtualCameraDriver(const std::function<void()>& reopen_ring) = 0;
};

}  // namespace vx_texture
