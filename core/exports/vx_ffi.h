/* The core library's encoded-frame entry points, as plain C.
 *
 * Desktop side: a plug-in registers callbacks that receive every frame the
 * core receives, on the core's worker threads. Phone side: an encoder pushes
 * encoded frames that the core sends to the desktop. All functions are safe
 * to call from any thread; none of them raises anything. */
#ifndef VX_FFI_H
#define VX_FFI_H

#include <stdbool.h>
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

/* ---- UI call bridge ----------------------------------------------------
 * The app calls every core operation by function id with its arguments in
 * a buffer allocated here; the core frees that buffer on every path. A
 * reply starts with a tag byte: 0 success, 1 the operation's error text,
 * 3 an unexpected failure with its text. */

/* The bridge layout both halves are built with (0x894CEF2D). */
enum { BRIDGE_CONTENT_HASH = -1991446739 };
/* The posting interface that bridge_init_messaging accepts. */
#define BRIDGE_MESSAGING_API_VERSION 1

/* A synchronous reply: `length` bytes at `bytes`, the whole allocation.
 * Read it in place, then hand it to bridge_release_sync_reply. */
typedef struct BridgeSyncReply {
  uint8_t* bytes;
  int32_t length;
} BridgeSyncReply;

/* Frees the bytes of a posted reply; called once by the app's runtime. */
typedef void (*BridgeReleaseFn)(uint8_t* bytes, int32_t length);
/* The app's runtime: posts `length` bytes at `bytes` to `port` without
 * copying. Returns false when it could not; on true it calls `release`
 * once the bytes are no longer needed. */
typedef bool (*BridgePostFn)(int64_t port, uint8_t* bytes, int32_t length,
                             BridgeReleaseFn release);
/* Called by the app when its runtime shuts down. */
typedef void (*BridgeShutdownHook)(void);

/* Runs sync function `function_id` with `data_length` argument bytes of
 * the `size`-byte buffer at `buffer` (which it frees) and returns the
 * reply. */
BridgeSyncReply bridge_dispatch_sync(int32_t function_id, uint8_t* buffer,
                                     int32_t size, int32_t data_length);
/* Decodes the arguments of async function `function_id`, queues the
 * operation and returns; its reply, or the decoding failure, is posted to
 * `port` as exactly one message. */
void bridge_dispatch_async(int32_t function_id, int64_t port, uint8_t* buffer,
                           int32_t size, int32_t data_length);
/* Hands the result of a UI callback to the core; frees the buffer. */
void bridge_deliver_output(int32_t call_id, uint8_t* buffer, int32_t size,
                           int32_t data_length);
/* Returns BRIDGE_CONTENT_HASH; needs nothing set up. */
int32_t bridge_content_hash(void);

/* Returns `size` zeroed bytes for an argument buffer, or NULL. */
uint8_t* bridge_allocate_buffer(int32_t size);
/* Resizes an argument buffer from `old_size` to `new_size` bytes; new
 * bytes are zero. Returns the (maybe moved) buffer, or NULL when it cannot
 * (the old one then stays valid). */
uint8_t* bridge_resize_buffer(uint8_t* buffer, int32_t old_size,
                              int32_t new_size);
/* Frees a reply of bridge_dispatch_sync; a length of 0 frees nothing. */
void bridge_release_sync_reply(BridgeSyncReply reply);
/* Stores the function that posts async replies; call once before the
 * first async call. */
void bridge_register_post_function(BridgePostFn post);
/* Returns true when the core speaks posting interface `api_version`. */
bool bridge_init_messaging(int32_t api_version);
/* Returns the hook the app runs when its runtime shuts down: it clears the
 * posting function, waiting for a post in progress, so later replies are
 * dropped and freed. */
BridgeShutdownHook bridge_create_shutdown_hook(void);

#ifdef __cplusplus
}
#endif

#endif /* VX_FFI_H */
