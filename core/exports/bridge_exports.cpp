// The C entry points of the UI call bridge. Each is a thin shell over
// core::bridge; nothing thrown inside may leave through the C boundary.
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "core/bridge/call_handler.h"
#include "core/bridge/function_table.h"
#include "core/exports/vx_ffi.h"

// C linkage keeps the names unmangled, and default visibility exports them even when the build
// hides symbols by default.
#define VX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using core::bridge::ArgumentBuffer;
using core::bridge::process_call_handler;
using core::bridge::process_reply_poster;

// The C header and the C++ bridge each declare the hash and the post type, so a change to just one
// of them stops the build here.
static_assert(::BRIDGE_CONTENT_HASH == core::bridge::BRIDGE_CONTENT_HASH);
static_assert(std::is_same_v<::BridgePostFn, core::bridge::BridgePostFn>);

// Runs from the app's side as a plain C function, so a throw from shut_down() is swallowed instead
// of ending the process.
void shutdown_hook() noexcept {
  try {
    process_reply_poster().shut_down();
  } catch (...) {
  }
}

}  // namespace

VX_EXPORT BridgeSyncReply bridge_dispatch_sync(int32_t function_id,
                                               uint8_t* buffer, int32_t size,
                                               int32_t data_length) {
  // Built before the try so that the buffer already has an owner if process_call_handler() throws
  // before the move.
  ArgumentBuffer args(buffer, size, data_length);
  try {
    auto reply =
        process_call_handler().dispatch_sync(function_id, std::move(args));
    return {reply.bytes, reply.length};
  } catch (...) {
    // Length 0 makes bridge_release_sync_reply a no-op, so the caller can hand this reply back
    // like any other.
    return {nullptr, 0};
  }
}

// Has no return value, so even a failure to get the handler must reach the caller as a message on
// `port`.
VX_EXPORT void bridge_dispatch_async(int32_t function_id, int64_t port,
                                     uint8_t* buffer, int32_t size,
                                     int32_t data_length) {
  ArgumentBuffer args(buffer, size, data_length);
  try {
    process_call_handler().dispatch_async(function_id, port, std::move(args));
  } catch (...) {
    // The handler could not be made; the panic reply names why.
    process_reply_poster().post(
        port, function_id,
        core::bridge::text_reply(core::bridge::TAG_PANIC,
                                 "bridge call handler could not start"));
  }
}

VX_EXPORT void bridge_deliver_output(int32_t call_id, uint8_t* buffer,
                                     int32_t size, int32_t data_length) {
  ArgumentBuffer args(buffer, size, data_length);
  try {
    process_call_handler().deliver_output(call_id, std::move(args));
  } catch (...) {
  }
}

VX_EXPORT int32_t bridge_content_hash(void) {
  return core::bridge::BRIDGE_CONTENT_HASH;
}

VX_EXPORT uint8_t* bridge_allocate_buffer(int32_t size) {
  // A negative size would turn into a huge size_t in calloc.
  if (size < 0) return nullptr;
  // calloc may return null for 0 bytes, which the caller would take for a failure, so size 0 asks
  // for one byte.
  return static_cast<uint8_t*>(std::calloc(size > 0 ? size : 1, 1));
}

VX_EXPORT uint8_t* bridge_resize_buffer(uint8_t* buffer, int32_t old_size,
                                        int32_t new_size) {
  if (old_size < 0 || new_size < 0) return nullptr;
  auto* grown =
      static_cast<uint8_t*>(std::realloc(buffer, new_size > 0 ? new_size : 1));
  // realloc leaves added bytes unset. Growing from 16 to 24 clears bytes 16 to 23; shrinking
  // clears nothing.
  if (grown && new_size > old_size)
    std::memset(grown + old_size, 0, new_size - old_size);
  return grown;
}

VX_EXPORT void bridge_release_sync_reply(BridgeSyncReply reply) {
  if (reply.length > 0) std::free(reply.bytes);
}

VX_EXPORT void bridge_register_post_function(BridgePostFn post) {
  try {
    process_reply_poster().set(post);
  } catch (...) {
  }
}

VX_EXPORT bool bridge_init_messaging(int32_t api_version) {
  return api_version == BRIDGE_MESSAGING_API_VERSION;
}

VX_EXPORT BridgeShutdownHook bridge_create_shutdown_hook(void) {
  return &shutdown_hook;
}
