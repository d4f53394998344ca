/* Test-only entry points that hand frames to the registered callbacks the
 * way the media receiver does. Built into the test copy of the library,
 * never into libvx_ffi.so. */
#ifndef VX_FFI_TEST_HOOKS_H
#define VX_FFI_TEST_HOOKS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void vx_test_dispatch_video_frame(uint8_t slot, const uint8_t* data, size_t len,
                                  uint8_t codec, uint8_t keyframe,
                                  uint64_t timestamp_us, int is_active);
void vx_test_dispatch_audio_frame(const uint8_t* data, size_t len,
                                  uint8_t codec, uint64_t timestamp_us);

#ifdef __cplusplus
}
#endif

#endif /* VX_FFI_TEST_HOOKS_H */
