/* The entry points as a C program sees them: header compiles as C, results
 * of the pushes, registration from many threads. Built twice: against
 * libvx_ffi.so, and with VX_FFI_TEST_HOOKS against the test copy of the
 * library, whose hooks deliver frames the way the media receiver does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/exports/vx_ffi.h"

#ifdef VX_FFI_TEST_HOOKS
#include "core/exports/vx_ffi_test_hooks.h"
#endif

/* Atomic because CHECK also runs on the pusher threads. main turns the total into the exit status. */
static atomic_int failures;

/* Counts a failure and goes on, so one run reports them all. The condition is evaluated once and
   in every build type, so it may do real work such as pthread_create; the do-while makes the macro
   a single statement in an unbraced loop. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      atomic_fetch_add(&failures, 1);                                          \
    }                                                                          \
  } while (0)

/* One byte longer than the video limit of 2,097,152, so the "one over" case still points at real
   memory for its whole length. */
static uint8_t frame[2097153];

/* ---- pushes without a sender session ---------------------------------- */

struct push_case {
  const char* name;
  int audio;
  /* Sends NULL while `len` stays valid, so the pointer is the only thing wrong with the call. */
  int null_data;
  size_t len;
  uint8_t codec;
  int32_t expected;
};

/* No sender session exists, so a push with good arguments yields NOT_SENT, while a bad one must be
   refused before the session matters. That is how 65536 audio bytes (NOT_SENT) and 65537
   (INVALID_ARGUMENT) pin the limit. Codec 17 passes the codec check on the video path too. */
static const struct push_case push_cases[] = {
    {"video at the limit", 0, 0, 2097152, 1, VX_PUSH_NOT_SENT},
    {"video one over", 0, 0, 2097153, 1, VX_PUSH_INVALID_ARGUMENT},
    {"video null data", 0, 1, 100, 1, VX_PUSH_INVALID_ARGUMENT},
    {"video empty", 0, 0, 0, 1, VX_PUSH_INVALID_ARGUMENT},
    {"video codec 4", 0, 0, 100, 4, VX_PUSH_UNKNOWN_CODEC},
    {"video codec 17", 0, 0, 100, 17, VX_PUSH_NOT_SENT},
    {"audio at the limit", 1, 0, 65536, 17, VX_PUSH_NOT_SENT},
    {"audio one over", 1, 0, 65537, 17, VX_PUSH_INVALID_ARGUMENT},
    {"audio null data", 1, 1, 10, 17, VX_PUSH_INVALID_ARGUMENT},
    {"audio codec 0", 1, 0, 10, 0, VX_PUSH_UNKNOWN_CODEC},
};

static int32_t push(const struct push_case* c) {
  const uint8_t* data = c->null_data ? NULL : frame;
  return c->audio ? vx_push_encoded_audio_frame(data, c->len, c->codec, 0)
                  : vx_push_encoded_video_frame(data, c->len, c->codec, 1, 0);
}

static void test_push_results(void) {
  for (size_t i = 0; i < sizeof push_cases / sizeof push_cases[0]; ++i) {
    int32_t r = push(&push_cases[i]);
    /* CHECK prints just the expression, which is the same for every row, so the row's name is
       printed here. */
    if (r != push_cases[i].expected)
      fprintf(stderr, "case \"%s\": got %d\n", push_cases[i].name, (int)r);
    CHECK(r == push_cases[i].expected);
  }
  CHECK(vx_take_pending_idr_request() == 0);
}

/* ---- what the library lets a program see -------------------------------- */

static void test_only_entry_points_are_visible(void) {
  /* dlsym finds just what a library exports, so these lookups test symbol visibility and not
     merely that the functions exist. */
  CHECK(dlsym(RTLD_DEFAULT, "vx_push_encoded_video_frame") != NULL);
  CHECK(dlsym(RTLD_DEFAULT, "vx_register_audio_frame_callback") != NULL);
  /* The core's own C++ functions stay inside the library. */
  CHECK(dlsym(RTLD_DEFAULT, "_ZN4core7service8frame_ioEv") == NULL);
#ifndef VX_FFI_TEST_HOOKS
  /* Left out of the hooks build, where this symbol is meant to be found. */
  CHECK(dlsym(RTLD_DEFAULT, "vx_test_dispatch_video_frame") == NULL);
#endif
}

/* ---- callbacks ----------------------------------------------------------- */

/* Each callback checks that it got its own user data, so a torn update of a
 * registration's pair would show. */
static int tag_a, tag_b;
/* Also counts a wrong sample rate or channel count seen by audio_a. */
static atomic_int wrong_user_data;
static atomic_int slot_calls, video_calls, audio_calls;

static void slot_a(uint8_t slot, const uint8_t* data, size_t len, uint8_t codec,
                   uint8_t keyframe, uint64_t ts, void* user) {
  (void)slot, (void)data, (void)len, (void)codec, (void)keyframe, (void)ts;
  if (user != &tag_a) atomic_fetch_add(&wrong_user_data, 1);
  atomic_fetch_add(&slot_calls, 1);
}
/* Pairs with tag_b as slot_a does with tag_a, so a swap that mixes one pair's function with the
   other's data is counted. */
static void slot_b(uint8_t slot, const uint8_t* data, size_t len, uint8_t codec,
                   uint8_t keyframe, uint64_t ts, void* user) {
  (void)slot, (void)data, (void)len, (void)codec, (void)keyframe, (void)ts;
  if (user != &tag_b) atomic_fetch_add(&wrong_user_data, 1);
  atomic_fetch_add(&slot_calls, 1);
}
static void video_a(const uint8_t* data, size_t len, uint8_t codec,
                    uint8_t keyframe, uint64_t ts, void* user) {
  (void)data, (void)len, (void)codec, (void)keyframe, (void)ts;
  if (user != &tag_a) atomic_fetch_add(&wrong_user_data, 1);
  atomic_fetch_add(&video_calls, 1);
}
static void audio_a(const int16_t* data, size_t len, uint8_t codec,
                    uint32_t rate, uint8_t channels, uint64_t ts, void* user) {
  (void)data, (void)len, (void)codec, (void)ts;
  /* The audio hook takes neither rate nor channels, so this tests the values the library fills in. */
  if (user != &tag_a || rate != 48000 || channels != 1)
    atomic_fetch_add(&wrong_user_data, 1);
  atomic_fetch_add(&audio_calls, 1);
}

static void unregister_all(void) {
  vx_register_slot_video_frame_callback(NULL, NULL);
  vx_register_video_frame_callback(NULL, NULL);
  vx_register_audio_frame_callback(NULL, NULL);
}

/* ---- pushing and delivering while another thread re-registers --------- */

static atomic_int workers_left;

/* Each pusher starts at a different row and cycles through the ten cases: id 3 at i = 9 uses row
   (3 + 9) % 10 = 2, "video null data". Results must not change while callbacks come and go. */
static void* pusher(void* arg) {
  const size_t id = (size_t)arg;
  for (int i = 0; i < 400; ++i) {
    const struct push_case* c =
        &push_cases[(id + (size_t)i) %
                    (sizeof push_cases / sizeof push_cases[0])];
    CHECK(push(c) == c->expected);
  }
  atomic_fetch_sub(&workers_left, 1);
  return NULL;
}

#ifdef VX_FFI_TEST_HOOKS
static void* deliverer(void* arg) {
  (void)arg;
  const int16_t pcm[4] = {1, 2, 3, 4};
  for (int i = 0; i < 400; ++i) {
    /* Cycles through slots 0 to 3 and marks odd rounds active, so frames of slots 1 and 3 are the
       active camera's. */
    vx_test_dispatch_video_frame((uint8_t)(i % 4), frame, 64, 1, 0, 1, i % 2);
    vx_test_dispatch_audio_frame((const uint8_t*)pcm, sizeof pcm, 17, 1);
  }
  atomic_fetch_sub(&workers_left, 1);
  return NULL;
}
#endif

static void* registrar(void* arg) {
  (void)arg;
  /* Runs until the last worker has counted itself out, so registrations overlap the whole of the
     pushing and delivering. */
  for (int round = 0; atomic_load(&workers_left) > 0; ++round) {
    switch (round % 3) {
      case 0:
        vx_register_slot_video_frame_callback(slot_a, &tag_a);
        vx_register_video_frame_callback(video_a, &tag_a);
        vx_register_audio_frame_callback(audio_a, &tag_a);
        break;
      case 1:
        /* Replaces the slot pair directly, with no removal in between; the video and audio pairs
           of the round before stay. */
        vx_register_slot_video_frame_callback(slot_b, &tag_b);
        break;
      default:
        unregister_all();
        break;
    }
  }
  return NULL;
}

static void test_pushes_while_registering(void) {
  enum { PUSHERS = 4, DELIVERERS = 2 };
  pthread_t workers[PUSHERS + DELIVERERS], reg;
  int n = 0;
  atomic_store(&wrong_user_data, 0);
  /* Set before any thread starts, because a registrar that saw 0 would stop at once. With the
     hooks the total is 4 + 2 = 6. */
  atomic_store(&workers_left, PUSHERS);
#ifdef VX_FFI_TEST_HOOKS
  atomic_fetch_add(&workers_left, DELIVERERS);
#endif
  CHECK(pthread_create(&reg, NULL, registrar, NULL) == 0);
  for (size_t i = 0; i < PUSHERS; ++i)
    CHECK(pthread_create(&workers[n++], NULL, pusher, (void*)i) == 0);
#ifdef VX_FFI_TEST_HOOKS
  for (int i = 0; i < DELIVERERS; ++i)
    CHECK(pthread_create(&workers[n++], NULL, deliverer, NULL) == 0);
#endif
  /* The workers are joined first, since the registrar's loop ends when they are done. */
  for (int i = 0; i < n; ++i) pthread_join(workers[i], NULL);
  pthread_join(reg, NULL);
  /* The registrar can stop after any round and leave callbacks registered, which would disturb the
     later tests. */
  unregister_all();
  CHECK(atomic_load(&wrong_user_data) == 0);
}

#ifdef VX_FFI_TEST_HOOKS

/* Splits the time because nanosleep rejects 1,000,000,000 or more nanoseconds: 1500 ms becomes 1 s
   and 500,000,000 ns. */
static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* ---- delivery order and format ---------------------------------------- */

static char order[8];
/* Next place in `order`. The callbacks take it modulo 8, so surplus calls stay inside the array
   and show up in this count instead. */
static atomic_int order_len;

static void slot_order(uint8_t slot, const uint8_t* data, size_t len,
                       uint8_t codec, uint8_t keyframe, uint64_t ts,
                       void* user) {
  (void)data, (void)len, (void)codec, (void)keyframe, (void)ts, (void)user;
  order[atomic_fetch_add(&order_len, 1) % 8] = (char)('0' + slot);
}
static void video_order(const uint8_t* data, size_t len, uint8_t codec,
                        uint8_t keyframe, uint64_t ts, void* user) {
  (void)data, (void)codec, (void)keyframe, (void)user;
  CHECK(len == 64 && ts == 77);
  order[atomic_fetch_add(&order_len, 1) % 8] = 'V';
}

/* Slot 2 is active and gives '2', then 'V'; slot 3 is not and gives '3'; the slot 1 frame comes
   after removal and gives nothing. Hence "2V3" and a count of 3. */
static void test_delivery_order(void) {
  atomic_store(&order_len, 0);
  memset(order, 0, sizeof order);
  vx_register_slot_video_frame_callback(slot_order, NULL);
  vx_register_video_frame_callback(video_order, NULL);
  vx_test_dispatch_video_frame(2, frame, 64, 1, 1, 77, 1);
  /* Another camera's frame goes to the slot callback only. */
  vx_test_dispatch_video_frame(3, frame, 64, 1, 0, 77, 0);
  unregister_all();
  vx_test_dispatch_video_frame(1, frame, 64, 1, 0, 77, 1);
  CHECK(atomic_load(&order_len) == 3);
  CHECK(strcmp(order, "2V3") == 0);

  atomic_store(&audio_calls, 0);
  atomic_store(&wrong_user_data, 0);
  vx_register_audio_frame_callback(audio_a, &tag_a);
  vx_test_dispatch_audio_frame(frame, 100, 16, 5);
  vx_register_audio_frame_callback(NULL, NULL);
  /* Sent after the removal, so the count must stay at 1. */
  vx_test_dispatch_audio_frame(frame, 100, 16, 5);
  CHECK(atomic_load(&audio_calls) == 1);
  CHECK(atomic_load(&wrong_user_data) == 0);
}

/* ---- removing a callback while it runs ---------------------------------- */

static atomic_int gate_entered, gate_open, gate_calls, removed;
/* Becomes 1 when the callback reaches its end before the removal has returned, which is the order
   the test demands. */
static atomic_int returned_before_removal;

static void gated(uint8_t slot, const uint8_t* data, size_t len, uint8_t codec,
                  uint8_t keyframe, uint64_t ts, void* user) {
  (void)slot, (void)data, (void)len, (void)codec, (void)keyframe, (void)ts;
  (void)user;
  /* Just the first call goes through the gate. Later ones return at once but are still counted, so
     a call after the removal is noticed. */
  if (atomic_fetch_add(&gate_calls, 1) != 0) return;
  atomic_store(&gate_entered, 1);
  while (!atomic_load(&gate_open)) sleep_ms(1);
  /* Give a removal that does not wait the chance to return early. */
  sleep_ms(20);
  atomic_store(&returned_before_removal, !atomic_load(&removed));
}

static void* deliver_one(void* arg) {
  (void)arg;
  vx_test_dispatch_video_frame(0, frame, 10, 1, 0, 1, 0);
  return NULL;
}

/* Sets `removed` after the registration call returns. If that call did not wait for the running
   callback, the flag could be up before gated() reads it. */
static void* remove_gated(void* arg) {
  (void)arg;
  vx_register_slot_video_frame_callback(NULL, NULL);
  atomic_store(&removed, 1);
  return NULL;
}

/* The gate variables are never reset, so this test can run once per process. */
static void test_removal_waits_for_delivery(void) {
  pthread_t delivery, remover;
  vx_register_slot_video_frame_callback(gated, &tag_a);
  CHECK(pthread_create(&delivery, NULL, deliver_one, NULL) == 0);
  while (!atomic_load(&gate_entered)) sleep_ms(1);
  /* Started once the callback is known to be running, so the removal meets a call in progress. */
  CHECK(pthread_create(&remover, NULL, remove_gated, NULL) == 0);
  /* Must come before the joins: the remover waits for the callback and the callback waits for the
     gate, so joining first would hang. */
  atomic_store(&gate_open, 1);
  pthread_join(remover, NULL);
  pthread_join(delivery, NULL);
  CHECK(atomic_load(&returned_before_removal) == 1);
  /* Nothing reaches the removed callback afterwards. */
  vx_test_dispatch_video_frame(0, frame, 10, 1, 0, 1, 0);
  CHECK(atomic_load(&gate_calls) == 1);
}

#endif /* VX_FFI_TEST_HOOKS */

int main(void) {
  memset(frame, 0x42, sizeof frame);
  test_push_results();
  test_only_entry_points_are_visible();
  test_pushes_while_registering();
#ifdef VX_FFI_TEST_HOOKS
  test_delivery_order();
  test_removal_waits_for_delivery();
#endif
  const int f = atomic_load(&failures);
  printf("%s: %d failed checks\n", f ? "FAILED" : "passed", f);
  /* Returns 1 rather than the count, since an exit status keeps 8 bits and 256 failures would read
     as success. */
  return f ? 1 : 0;
}
