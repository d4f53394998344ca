/* A stand-in for the core library's frame registration exports: keeps the
 * latest pair of each kind so a test can play the core's worker threads. */
#include <stddef.h>
#include <stdint.h>

typedef void (*AnyCallback)(void);

static AnyCallback slot_cb, video_cb, audio_cb;
static void *slot_ud, *video_ud, *audio_ud;
static int registrations;

void vx_register_slot_video_frame_callback(AnyCallback cb, void* ud) {
  slot_cb = cb;
  slot_ud = ud;
  ++registrations;
}
void vx_register_video_frame_callback(AnyCallback cb, void* ud) {
  video_cb = cb;
  video_ud = ud;
  ++registrations;
}
void vx_register_audio_frame_callback(AnyCallback cb, void* ud) {
  audio_cb = cb;
  audio_ud = ud;
  ++registrations;
}

/* kind: 0 slot video, 1 single-stream video, 2 audio. */
AnyCallback fake_core_callback(int kind, void** user_data) {
  switch (kind) {
    case 0: *user_data = slot_ud; return slot_cb;
    case 1: *user_data = video_ud; return video_cb;
    default: *user_data = audio_ud; return audio_cb;
  }
}
int fake_core_registrations(void) { return registrations; }
