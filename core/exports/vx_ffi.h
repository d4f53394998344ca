/* The core library's encoded-frame entry points, as plain C.
 *
 * Desktop side: a plug-in registers callbacks that receive every frame the
 * core receives, on the core's worker threads. Phone side: an encoder pushes
 * encoded frames that the core sends to the desktop. All functions are safe
 * to call from any thread; none of them raises anything. */
#ifndef VX_FFI_H
#define VX_FFI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the push functions. */
#define VX_PUSH_SENT 1     /* every datagram handed to the connection */
#define VX_PUSH_NOT_SENT 0 /* no sender session, or paused / muted */
#define VX_PUSH_INVALID_ARGUMENT (-1) /* null data, len 0, or len too large */
#define VX_PUSH_UNKNOWN_CODEC (-2)    /* codec not one of 1, 2, 3, 16, 17 */
#define VX_PUSH_PACKETIZE_FAILED (-3) /* the frame could not be cut up */
#define VX_PUSH_SEND_FAILED (-4)      /* a datagram could not be sent */

/* One encoded access unit of camera `slot` (0..3). `data` is valid only
 * during the call; copy what you keep. `keyframe` is 0 or 1, `codec` the
 * codec byte, `timestamp_us` the capture time in microseconds since the
 * Unix epoch. */
typedef void (*VxSlotVideoFrameCallback)(uint8_t slot, const uint8_t* data,
                                         size_t len, uint8_t codec,
                                         uint8_t keyframe,
                                         uint64_t timestamp_us,
                                         void* user_data);
/* One encoded access unit of the active camera. */
typedef void (*VxVideoFrameCallback)(const uint8_t* data, size_t len,
                                     uint8_t codec, uint8_t keyframe,
                                     uint64_t timestamp_us, void* user_data);
/* One audio frame; `len` is in bytes, `sample_rate` 48000, `channels` 1. */
typedef void (*VxAudioFrameCallback)(const int16_t* data, size_t len,
                                     uint8_t codec, uint32_t sample_rate,
                                     uint8_t channels, uint64_t timestamp_us,
                                     void* user_data);

/* Register `callback` with `user_data`, replacing the previous pair; a null
 * callback removes it. Each returns only after a running call of that
 * callback has finished, so after (NULL, NULL) the old pair is never used
 * again. A callback must not register its own kind. */
void vx_register_slot_video_frame_callback(VxSlotVideoFrameCallback callback,
                                           void* user_data);
void vx_register_video_frame_callback(VxVideoFrameCallback callback,
                                      void* user_data);
void vx_register_audio_frame_callback(VxAudioFrameCallback callback,
                                      void* user_data);

/* Send one encoded frame to the desktop. Video frames are at most 2,097,152
 * bytes, audio frames at most 65,536. A non-zero `keyframe` marks a key
 * frame; `timestamp_us` 0 means now. Returns a VX_PUSH_* value. */
int32_t vx_push_encoded_video_frame(const uint8_t* data, size_t len,
                                    uint8_t codec, uint8_t keyframe,
                                    uint64_t timestamp_us);
int32_t vx_push_encoded_audio_frame(const uint8_t* data, size_t len,
                                    uint8_t codec, uint64_t timestamp_us);

/* Returns 1 once when the desktop has asked for a key frame, else 0. */
uint8_t vx_take_pending_idr_request(void);

#ifdef __cplusplus
}
#endif

#endif /* VX_FFI_H */
