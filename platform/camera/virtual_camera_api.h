// The virtual-camera API that libvx_camera.so exports, looked up by name at
// run time. A camera is a vx-camera-host process serving the class id's
// media source as a PipeWire camera node; it runs as the calling user and
// ends with the calling process.
#pragma once

#include <stdint.h>

extern "C" {

typedef struct VxVirtualCamera VxVirtualCamera;

// Starts the camera host for `source_id` (a class id in registry form) and
// waits for it to serve. S_OK with *out set, else a failure HRESULT:
// 0x80070002 no camera host, 0x80040154 class not registered, E_FAIL else.
typedef int32_t (*VxCreateVirtualCameraFn)(const char* friendly_name,
                                           const char* source_id,
                                           VxVirtualCamera** out);
// S_OK while the host serves; the failure it ended with once it has ended.
typedef int32_t (*VxVirtualCameraStartFn)(VxVirtualCamera* camera);
// Both end the host (by its pid) and wait for it.
typedef int32_t (*VxVirtualCameraStopFn)(VxVirtualCamera* camera);
typedef int32_t (*VxVirtualCameraRemoveFn)(VxVirtualCamera* camera);
// Ends the host when still running and frees the object.
typedef void (*VxVirtualCameraReleaseFn)(VxVirtualCamera* camera);

}  // extern "C"

namespace platform::camera {

inline constexpr const char* API_LIBRARY = "libvx_camera.so";
inline constexpr const char* CREATE_ENTRY = "MFCreateVirtualCamera";
inline constexpr const char* START_ENTRY = "VxVirtualCameraStart";
inline constexpr const char* STOP_ENTRY = "VxVirtualCameraStop";
inline constexpr const char* REMOVE_ENTRY = "VxVirtualCameraRemove";
inline constexpr const char* RELEASE_ENTRY = "VxVirtualCameraRelease";
// The camera host's file name, looked for beside the library.
inline constexpr const char* HOST_PROGRAM = "vx-camera-host";

}  // namespace platform::camera
