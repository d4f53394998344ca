/*
 * Passes frames from C tests straight to the dispatch functions of core::service, whose C++ names
 * a C program cannot call, so that tests can trigger the registered callbacks themselves.
 */
#include "core/exports/vx_ffi_test_hooks.h"

#include "core/service/frame_io.h"

#define VX_EXPORT extern "C" __attribute__((visibility("default")))

VX_EXPORT void vx_test_dispatch_video_frame(uint8_t slot, const uint8_t* data,
                                            size_t len, uint8_t codec,
                                            uint8_t keyframe,
                                            uint64_t timestamp_us,
                                            int is_active) {
  // C callers pass an int, so any non-zero value counts as active.
  core::service::dispatch_video_frame(slot, data, len, codec, keyframe,
                                      timestamp_us, is_active != 0);
}

VX_EXPORT void vx_test_dispatch_audio_frame(const uint8_t* data, size_t len,
                                            uint8_t codec,
                                            uint64_t timestamp_us) {
  core::service::dispatch_audio_frame(data, len, codec, timestamp_us);
}
