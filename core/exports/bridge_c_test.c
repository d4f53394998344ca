/* The bridge as the app uses it: a C program that loads libvx_ffi.so at
 * run time, binds the bridge_ exports by name and makes the studio's first
 * calls. It starts the receiver on 48291, so ctest runs it in a network
 * namespace of its own inside the test script's (own_netns.sh); elsewhere
 * it is skipped. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <libgen.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "core/exports/vx_ffi.h"


#define SKIPPED 77

static int failures;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* The exports, bound by name as the app binds them. */
static BridgeSyncReply (*dispatch_sync)(int32_t, uint8_t*, int32_t, int32_t);
static void (*dispatch_async)(int32_t, int64_t, uint8_t*, int32_t, int32_t);
static int32_t (*content_hash)(void);
static uint8_t* (*allocate_buffer)(int32_t);
static uint8_t* (*resize_buffer)(uint8_t*, int32_t, int32_t);
static void (*release_sync_reply)(BridgeSyncReply);
static void (*register_post_function)(BridgePostFn);
static bool (*init_messaging)(int32_t);
static BridgeShutdownHook (*create_shutdown_hook)(void);

static void* bind(void* lib, const char* name) {
  void* f = dlsym(lib, name);
  if (!f) {
    fprintf(stderr, "missing export %s\n", name);
    exit(1);
  }
  return f;
}

/* ---- an argument buffer grown like the app grows it -------------------- */

struct args {
  uint8_t* data;
  int32_t size;
  int32_t used;
};

static void args_init(struct args* a) {
  a->size = 8;
  a->used = 0;
  a->data = allocate_buffer(a->size);
}

static void put(struct args* a, const void* bytes, int32_t n) {
  if (a->used + n > a->size) {
    int32_t want = a->size * 2 > a->used + n ? a->size * 2 : a->used + n;
    a->data = resize_buffer(a->data, a->size, want);
    a->size = want;
  }
  memcpy(a->data + a->used, bytes, (size_t)n);
  a->used += n;
}

static void put_u8(struct args* a, uint8_t v) { put(a, &v, 1); }
static void put_u16(struct args* a, uint16_t v) {
  uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
  put(a, b, 2);
}
static void put_text(struct args* a, const char* s) {
  uint32_t n = (uint32_t)strlen(s);
  uint8_t b[4] = {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16),
                  (uint8_t)(n >> 24)};
  put(a, b, 4);
  put(a, s, (int32_t)n);
}

/* ---- posted replies --------------------------------------------------------- */

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t arrived = PTHREAD_COND_INITIALIZER;
static int64_t posted_port = -1;
static uint8_t posted[4096];
static int32_t posted_length;

static bool post(int64_t port, uint8_t* bytes, int32_t length,
                 BridgeReleaseFn release) {
  pthread_mutex_lock(&mu);
  posted_port = port;
  posted_length = length < (int32_t)sizeof posted ? length : (int32_t)sizeof posted;
  memcpy(posted, bytes, (size_t)posted_length);
  pthread_cond_broadcast(&arrived);
  pthread_mutex_unlock(&mu);
  release(bytes, length);
  return true;
}

/* Dispatches async function `id` and waits up to 30 s for its reply. */
static int32_t call_async(int32_t id, int64_t port, struct args* a,
                          uint8_t* out, int32_t cap) {
  pthread_mutex_lock(&mu);
  posted_port = -1;
  pthread_mutex_unlock(&mu);
  dispatch_async(id, port, a->data, a->size, a->used);
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 30;
  pthread_mutex_lock(&mu);
  while (posted_port != port)
    if (pthread_cond_timedwait(&arrived, &mu, &deadline) != 0) break;
  int32_t n = posted_port == port ? posted_length : 0;
  if (n > cap) n = cap;
  memcpy(out, posted, (size_t)n);
  pthread_mutex_unlock(&mu);
  return n;
}

static uint32_t read_u32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
         (uint32_t)p[3] << 24;
}

int main(void) {
  const char* netns = getenv("VX_IN_NETNS");
  if (!netns || strcmp(netns, "1") != 0) {
    fprintf(stderr, "skipped: starts the receiver; run by the test script\n");
    return SKIPPED;
  }
  char dir[] = "/tmp/vx-bridge-c-XXXXXX";
  CHECK(mkdtemp(dir) != NULL);
  setenv("LOCALAPPDATA", dir, 1);

  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  CHECK(n > 0);
  exe[n > 0 ? n : 0] = '\0';
  char path[PATH_MAX + 32];
  snprintf(path, sizeof path, "%s/libvx_ffi.so", dirname(exe));
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
    return 1;
  }
  *(void**)&dispatch_sync = bind(lib, "bridge_dispatch_sync");
  *(void**)&dispatch_async = bind(lib, "bridge_dispatch_async");
  *(void**)&content_hash = bind(lib, "bridge_content_hash");
  *(void**)&allocate_buffer = bind(lib, "bridge_allocate_buffer");
  *(void**)&resize_buffer = bind(lib, "bridge_resize_buffer");
  *(void**)&release_sync_reply = bind(lib, "bridge_release_sync_reply");
  *(void**)&register_post_function = bind(lib, "bridge_register_post_function");
  *(void**)&init_messaging = bind(lib, "bridge_init_messaging");
  *(void**)&create_shutdown_hook = bind(lib, "bridge_create_shutdown_hook");

  /* The app's order: the hash first, then the posting function. */
  CHECK(content_hash() == -1991446739);
  CHECK(content_hash() == BRIDGE_CONTENT_HASH);
  register_post_function(&post);
  CHECK(init_messaging(BRIDGE_MESSAGING_API_VERSION));
  CHECK(!init_messaging(BRIDGE_MESSAGING_API_VERSION + 1));
  BridgeShutdownHook shutdown = create_shutdown_hook();
  CHECK(shutdown != NULL);

  /* A resized buffer keeps its bytes and zeroes the new ones. */
  uint8_t* grown = resize_buffer(allocate_buffer(2), 2, 64);
  CHECK(grown != NULL && grown[0] == 0 && grown[63] == 0);
  BridgeSyncReply first = dispatch_sync(15, grown, 64, 0);
  CHECK(first.length > 0);
  release_sync_reply(first);

  struct args a;
  args_init(&a);
  put_text(&a, "Vantorelix Studio");
  put_u8(&a, 0);
  BridgeSyncReply info = dispatch_sync(18, a.data, a.size, a.used);
  CHECK(info.length > 0 && info.bytes[0] == 0);
  release_sync_reply(info);

  args_init(&a);
  BridgeSyncReply status = dispatch_sync(15, a.data, a.size, a.used);
  CHECK(status.length > 9 && status.bytes[0] == 0);
  CHECK(status.length > 9 && read_u32(status.bytes + 1) == 5 &&
        memcmp(status.bytes + 5, "Ready", 5) == 0);
  release_sync_reply(status);

  uint8_t reply[4096];
  args_init(&a);
  put_u16(&a, 48291);
  int32_t len = call_async(30, 1, &a, reply, sizeof reply);
  CHECK(len == 3 && reply[0] == 0x00 && reply[1] == 0xA3 && reply[2] == 0xBC);

  /* Only loopback exists in the namespace: the offer names 127.0.0.1. */
  args_init(&a);
  put_u8(&a, 0);
  len = call_async(5, 2, &a, reply, sizeof reply);
  CHECK(len > 5 && reply[0] == 0);
  if (len > 5 && reply[0] == 0) {
    int32_t at = 1;
    at += 4 + (int32_t)read_u32(reply + at); /* qr_payload */
    at += 4 + (int32_t)read_u32(reply + at); /* device_id */
    CHECK(read_u32(reply + at) == 1);
    at += 4;
    const char* want = "127.0.0.1:48291";
    CHECK(read_u32(reply + at) == strlen(want) &&
          memcmp(reply + at + 4, want, strlen(want)) == 0);
  }

  args_init(&a);
  len = call_async(31, 3, &a, reply, sizeof reply);
  CHECK(len == 1 && reply[0] == 0);

  /* After the hook nothing is posted; the reply is dropped and freed. */
  shutdown();
  pthread_mutex_lock(&mu);
  posted_port = -1;
  pthread_mutex_unlock(&mu);
  args_init(&a);
  dispatch_async(31, 4, a.data, a.size, a.used);
  struct timespec pause = {0, 200 * 1000 * 1000};
  nanosleep(&pause, NULL);
  pthread_mutex_lock(&mu);
  CHECK(posted_port == -1);
  pthread_mutex_unlock(&mu);

  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  /* Like an app whose runtime has shut down: the process ends with the
   * core's threads still running, so no static destructor may run under
   * them. */
  fflush(stderr);
  _exit(failures ? 1 : 0);
}
