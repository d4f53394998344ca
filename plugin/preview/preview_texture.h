// A preview texture: three 32-bit pixel buffers handed from the plug-in's
// writers to the UI engine's reader as a triple buffer, so that the engine
// never reads a buffer being written and a writer never waits for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/embedding/texture_registrar.h"

namespace plugin::preview {

using platform::embedding::PixelBuffer;
using platform::embedding::PixelBufferTexture;

// One preview texture's buffers and hand-over, with the pixel-buffer texture
// the engine's registrar is given (its callback is ProvidePixelBuffer). Owned
// by the plug-in's texture map; it neither copies nor moves, and it must
// outlive the registration.
//
// Threads: the writers (PublishNv12Frame, FillTestPattern) run on slot
// threads and the main thread and must be serialised by the caller (the
// plug-in's texture-map mutex); ProvidePixelBuffer runs on the engine's raster
// thread, one call at a time, and takes only this texture's own mutex. No
// call blocks on another for longer than an index swap.
class PreviewTexture {
 public:
  // Three buffers of `width` x `height` opaque white pixels; the test
  // pattern of frame 0 is then handed over.
  PreviewTexture(std::uint32_t width, std::uint32_t height);
  PreviewTexture(const PreviewTexture&) = delete;
  PreviewTexture& operator=(const PreviewTexture&) = delete;

  // The id the texture registrar gave; -1 until registered.
  std::int64_t texture_id() const { return texture_id_; }
  void set_texture_id(std::int64_t id) { texture_id_ = id; }

  // Writer: converts the NV12 picture into the back buffer, which first
  // takes the picture's size when it had another, and hands it over.
  void PublishNv12Frame(const std::uint8_t* picture, std::uint32_t width,
                        std::uint32_t height, std::uint32_t stride);

  // Writer: draws test pattern frame `frame_index` into the back buffer at
  // that buffer's own size and hands it over.
  void FillTestPattern(std::uint32_t frame_index);

  // Reader: returns the newest picture handed over (the one shown before
  // when nothing new came). The requested size is unused. The description
  // and its pixels stay untouched until the next call.
  const PixelBuffer* ProvidePixelBuffer(std::size_t width, std::size_t height);

  // What to register with the engine's texture registrar.
  PixelBufferTexture* texture() { return &texture_; }

 private:
  // Makes the back buffer the newest complete one.
  void hand_over();

  std::int64_t texture_id_ = -1;
  std::array<std::vector<std::uint8_t>, 3> pixels_;
  std::array<std::uint32_t, 3> widths_{};
  std::array<std::uint32_t, 3> heights_{};
  std::array<PixelBuffer, 3> pixel_buffers_{};

  std::mutex mutex_;               // guards the indices and fresh_
  std::uint32_t front_index_ = 0;  // the buffer the engine reads
  std::uint32_t ready_index_ = 1;  // the newest complete buffer
  // The buffer the next writer fills; changed only by writers, so they read
  // it without the mutex.
  std::uint32_t back_index_ = 2;
  bool fresh_ = false;  // ready_index_ holds a picture not yet taken

  PixelBufferTexture texture_;
};

}  // namespace plugin::preview
