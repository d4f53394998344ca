/* A stand-in for the core library's frame registration exports. Like the
 * core, each kind has its own mutex, held while its callback runs and taken
 * by its registration, so after (NULL, NULL) the old pair is never called. */
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

typedef void (*AnyCallback)(void);
typedef void (*SlotCallback)(uint8_t, const uint8_t*, size_t, uint8_t, uint8_t, uint64_t, void*);

static pthread_mutex_t locks[3] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                   PTHREAD_MUTEX_INITIALIZER};
static AnyCallback callbacks[3];
static void* user_data[3];

static void store(int kind, AnyCallback cb, void* ud) {
  pthread_mutex_lock(&locks[kind]);
  callbacks[kind] = cb;
  user_data[kind] = ud;
  pthread_mutex_unlock(&locks[kind]);
}

void vx_register_slot_video_frame_callback(AnyCallback cb, void* ud) { store(0, cb, ud); }
void vx_register_video_frame_callback(AnyCallback cb, void* ud) { store(1, cb, ud); }
void vx_register_audio_frame_callback(AnyCallback cb, void* ud) { store(2, cb, ud); }

/* kind: 0 slot video, 1 single-stream video, 2 audio. */
AnyCallback fake_core_callback(int kind, void** ud) {
  pthread_mutex_lock(&locks[kind]);
  AnyCallback cb = callbacks[kind];
  *ud = user_data[kind];
  pthread_mutex_unlock(&locks[kind]);
  return cb;
}

/* Plays a worker thread delivering one slot frame; returns 1 when a
 * callback was called. */
int fake_core_deliver_slot(uint8_t slot, const uint8_t* data, size_t len, uint8_t codec,
                           uint8_t keyframe, uint64_t timestamp_us) {
  pthread_mutex_lock(&locks[0]);
  SlotCallback cb = (SlotCallback)callbacks[0];
  if (cb != NULL) cb(slot, data, len, codec, keyframe, timestamp_us, user_data[0]);
  pthread_mutex_unlock(&locks[0]);
  return cb != NULL;
}
