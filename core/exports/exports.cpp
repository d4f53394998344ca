// The C entry points of the core library. Each is a thin shell over
// core::service; nothing thrown inside may leave through the C boundary.
#include <type_traits>

#include "core/exports/vx_ffi.h"
#include "core/service/frame_io.h"

#define VX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using core::service::frame_io;
using core::service::PushResult;

// The callback types are declared once for C and once in core::service; these checks keep pointers
// passed between them compatible.
static_assert(std::is_same_v<::VxSlotVideoFrameCallback,
                             core::service::VxSlotVideoFrameCallback>);
static_assert(std::is_same_v<::VxVideoFrameCallback,
                             core::service::VxVideoFrameCallback>);
static_assert(std::is_same_v<::VxAudioFrameCallback,
                             core::service::VxAudioFrameCallback>);

// Constexpr so that the asserts below can compare each enumerator with its C macro at compile
// time. A renumbered PushResult then fails to build instead of returning a wrong code to C
// callers.
constexpr std::int32_t value(PushResult r) {
  return static_cast<std::int32_t>(r);
}
static_assert(value(PushResult::Sent) == VX_PUSH_SENT);
static_assert(value(PushResult::NotSent) == VX_PUSH_NOT_SENT);
static_assert(value(PushResult::InvalidArgument) == VX_PUSH_INVALID_ARGUMENT);
static_assert(value(PushResult::UnknownCodec) == VX_PUSH_UNKNOWN_CODEC);
static_assert(value(PushResult::PacketizeFailed) == VX_PUSH_PACKETIZE_FAILED);
static_assert(value(PushResult::SendFailed) == VX_PUSH_SEND_FAILED);

}  // namespace

VX_EXPORT void vx_register_slot_video_frame_callback(
    VxSlotVideoFrameCallback callback, void* user_data) {
  // Registration has no result to report through, so an exception ends here and the caller is not
  // told.
  try {
    frame_io().register_slot_video_frame_callback(callback, user_data);
  } catch (...) {
  }
}

VX_EXPORT void vx_register_video_frame_callback(VxVideoFrameCallback callback,
                                                void* user_data) {
  try {
    frame_io().register_video_frame_callback(callback, user_data);
  } catch (...) {
  }
}

VX_EXPORT void vx_register_audio_frame_callback(VxAudioFrameCallback callback,
                                                void* user_data) {
  try {
    frame_io().register_audio_frame_callback(callback, user_data);
  } catch (...) {
  }
}

// Checks no argument itself: null data, length and codec go on as they are, and the PushResult
// that comes back becomes the C return value.
VX_EXPORT int32_t vx_push_encoded_video_frame(const uint8_t* data, size_t len,
                                              uint8_t codec, uint8_t keyframe,
                                              uint64_t timestamp_us) {
  try {
    return value(frame_io().push_encoded_video_frame(data, len, codec, keyframe,
                                                     timestamp_us));
  } catch (...) {
    // An exception has no code of its own, so -4 covers it along with a datagram that could not be
    // sent.
    return VX_PUSH_SEND_FAILED;
  }
}

VX_EXPORT int32_t vx_push_encoded_audio_frame(const uint8_t* data, size_t len,
                                              uint8_t codec,
                                              uint64_t timestamp_us) {
  try {
    return value(
        frame_io().push_encoded_audio_frame(data, len, codec, timestamp_us));
  } catch (...) {
    return VX_PUSH_SEND_FAILED;
  }
}

// Taking the request also clears it, so one caller should poll and act on a 1; a second poller
// would find 0.
VX_EXPORT uint8_t vx_take_pending_idr_request(void) {
  try {
    // Turns the bool into exactly 1 or 0 for C callers.
    return frame_io().take_pending_idr_request() ? 1 : 0;
  } catch (...) {
    // A failure reads as no request, so the encoder simply carries on.
    return 0;
  }
}
