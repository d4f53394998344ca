/* A core offering only the single-stream and audio registrations. */
#include <stddef.h>

typedef void (*AnyCallback)(void);
static AnyCallback video_cb;
static void* video_ud;

void vx_register_video_frame_callback(AnyCallback cb, void* ud) {
  video_cb = cb;
  video_ud = ud;
}
AnyCallback fake_single_core_callback(void** user_data) {
  *user_data = video_ud;
  return video_cb;
}
