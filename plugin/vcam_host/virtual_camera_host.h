// The plug-in's side of the virtual camera: whether the camera API exists,
// whether the camera server is registered and current, the one-time
// elevated set-up that installs it, and creating, starting and stopping the
// camera (a camera host process run through libvx_camera.so).
// One per plug-in, called on the platform thread only: no lock. Does file
// I/O and starts processes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/camera/virtual_camera_api.h"
#include "platform/com/hresult.h"
#include "platform/elevate/elevated_setup.h"
#include "plugin/virtual_camera_control.h"

namespace vx_texture {

inline constexpr const char* kShippedServerName = "libvx_vcam_com.so";
inline constexpr const char* kRegistrationToolName = "vx-regsvr";

struct VirtualCameraHostSettings {
  // The camera API library, loaded by name.
  std::string api_library = platform::camera::API_LIBRARY;
  // Where the shipped server and the registration tool are looked for;
  // none: the running executable's folder.
  std::optional<std::filesystem::path> executable_dir;
  // How the set-up is launched and how long it is waited for.
  platform::elevate::LaunchSettings setup;
};

using Sha256Digest = std::array<std::uint8_t, 32>;

// The file's SHA-256; none when it cannot be opened or a read fails.
std::optional<Sha256Digest> Sha256OfFile(const std::filesystem::path& path);
std::string Sha256Hex(const Sha256Digest& digest);

class VirtualCameraHost : public VirtualCameraControl {
 public:
  explicit VirtualCameraHost(VirtualCameraHostSettings settings = {});
  ~VirtualCameraHost() override;
  VirtualCameraHost(const VirtualCameraHost&) = delete;
  VirtualCameraHost& operator=(const VirtualCameraHost&) = delete;

  bool IsVirtualCameraApiAvailable() const override;
  bool IsComServerRegistered() const override;
  platform::com::HRESULT StartVirtualCamera(std::string_view friendly_name) override;
  void StopVirtualCamera() override;
  VirtualCameraDriverStatus GetVirtualCameraDriverStatus() const override;
  // `reopen_ring` runs after a set-up that registered the server, before
  // the camera starts.
  std::string RegisterVirtualCameraDriver(const std::function<void()>& reopen_ring) override;

  std::optional<std::filesystem::path> ReadRegisteredServerPath() const;
  std::filesystem::path PathNextToExecutable(std::string_view name) const;

  bool active() const { return active_; }

 private:
  VirtualCameraHostSettings settings_;
  void* library_ = nullptr;
  VxVirtualCamera* camera_ = nullptr;
  bool active_ = false;
  VxVirtualCameraStartFn start_ = nullptr;
  VxVirtualCameraStopFn stop_ = nullptr;
  VxVirtualCameraRemoveFn remove_ = nullptr;
  VxVirtualCameraReleaseFn release_ = nullptr;
};

}  // namespace vx_texture
